#pragma once

#include "services/embeddings/embedding_runtime.h"
#include "services/embeddings/tokenizer/tokenizer.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Ort {
struct Session;
}

namespace quillora {

// Turns one text into its embedding vector with the local embedding model:
// the ONNX model run by ONNX Runtime and the model's own tokenizer. Search
// queries and document chunks each get a prefix of their own.
class Embedder {
public:
    static constexpr std::size_t MAX_TOKENS = 2048;
    static constexpr std::string_view MODEL_FOLDER_NAME = "embeddinggemma-onnx";
    // A run of several texts holds at most this many rows and, padding
    // included, this many tokens.
    static constexpr std::size_t MAX_BATCH_TEXTS = 16;
    static constexpr std::size_t MAX_BATCH_TOKENS = 4096;

    // The model folder. Creates the application-support folder, but neither
    // "models" nor the model folder: it only names where the model lives.
    static std::string get_model_dir();
    // The file whose presence means the model is downloaded.
    static std::filesystem::path model_path();
    // The tokenizer's compact form, kept beside the model folder.
    static std::filesystem::path tokenizer_form_path();

    // Loads the model, then the tokenizer, for questions. Throws Error when
    // either is missing or unreadable; no Embedder exists then.
    Embedder();
    // The same, with the model's threads set for the given use.
    explicit Embedder(embedding_runtime::SessionUse use);
    // The same, with the model's threads set as given (the benchmarks compare settings).
    explicit Embedder(const embedding_runtime::SessionSettings& settings);
    ~Embedder();
    Embedder(const Embedder&) = delete;

    // Another session on the same model file, with the threads of the given
    // use, sharing this embedder's tokenizer: an index run opens one on its
    // thread and lets it go when it ends, so the model kept for questions
    // keeps its few threads. Runs at the same time share the one still
    // open, so that their threads never outnumber the cores. Safe from any
    // thread. Throws Error when the model cannot be loaded.
    std::shared_ptr<const Embedder> for_use(embedding_runtime::SessionUse use) const;
    // Whether this embedder's session has the threads of the use.
    bool serves(embedding_runtime::SessionUse use) const { return settings_ == embedding_runtime::settings_for(use); }

    Embedder& operator=(const Embedder&) = delete;

    // The model's second output, row 0. Safe to call from several threads at
    // once; fails when the model does not have exactly two outputs.
    std::vector<float> embed(std::string_view text, bool is_query = true) const;

    // The vectors of several texts, in their order, each what `embed` gives
    // for it. Texts of similar length share a run of the model, padded to
    // the longest of the run and masked, when the model takes several rows;
    // the first padded run checks once that padding leaves the vectors as
    // they are, and a model that fails the check is run one text at a time.
    std::vector<std::vector<float>> embed_many(const std::vector<std::string>& texts, bool is_query = true) const;

private:
    using TokenRow = std::vector<std::int64_t>;

    // The session on `model`; the tokenizer shared, or loaded from the model folder when none is given.
    Embedder(std::filesystem::path model, const embedding_runtime::SessionSettings& settings,
             std::shared_ptr<const tokenizer::Tokenizer> shared_tokenizer);

    TokenRow token_ids(std::string_view text, bool is_query) const;
    std::vector<std::vector<float>> embed_window(const std::vector<std::string>& texts, std::size_t start,
                                                 std::size_t end, bool is_query) const;
    // The second output's rows for the padded rows, one run of the model.
    std::vector<std::vector<float>> run(const std::vector<const TokenRow*>& rows) const;
    // One run of several rows, or one run per row when padding is not to be trusted.
    std::vector<std::vector<float>> run_batch(const std::vector<const TokenRow*>& rows) const;
    bool padding_keeps_vectors(const TokenRow& shortest, const std::vector<float>& padded) const;

    std::unique_ptr<Ort::Session> session;
    std::shared_ptr<const tokenizer::Tokenizer> tokenizer;

public:
    const std::string query_prefix;
    const std::string doc_prefix;

private:
    // Every output is asked for, so their names are read once at load.
    std::vector<std::string> output_names_;
    // Whether the model's inputs take more than one row.
    bool takes_batches_ = false;
    const embedding_runtime::SessionSettings settings_;
    const std::filesystem::path model_;  // the file the session was opened on
    // The sessions of for_use still in use somewhere, one per SessionUse.
    mutable std::mutex sessions_lock_;
    mutable std::array<std::weak_ptr<const Embedder>, 2> sessions_;
    // Whether padded runs have been checked against single ones: not yet,
    // found to keep the vectors, or found to change them.
    enum class PaddingCheck { PENDING, PASSED, FAILED };
    mutable std::atomic<PaddingCheck> padding_check_{PaddingCheck::PENDING};
};

}  // namespace quillora
