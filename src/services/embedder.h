#pragma once

#include "services/tokenizer/tokenizer.h"

#include <cstddef>
#include <filesystem>
#include <memory>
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

    // The model folder. Creates the application-support folder, but neither
    // "models" nor the model folder: it only names where the model lives.
    static std::string get_model_dir();
    // The file whose presence means the model is downloaded.
    static std::filesystem::path model_path();
    // The tokenizer's compact form, kept beside the model folder.
    static std::filesystem::path tokenizer_form_path();

    // Loads the model, then the tokenizer. Throws Error when either is
    // missing or unreadable; no Embedder exists then.
    Embedder();
    ~Embedder();
    Embedder(const Embedder&) = delete;
    Embedder& operator=(const Embedder&) = delete;

    // The model's second output, row 0. Safe to call from several threads at
    // once; fails when the model does not have exactly two outputs.
    std::vector<float> embed(std::string_view text, bool is_query = true) const;

private:
    std::unique_ptr<Ort::Session> session;
    tokenizer::Tokenizer tokenizer;

public:
    const std::string query_prefix;
    const std::string doc_prefix;

private:
    // Every output is asked for, so their names are read once at load.
    std::vector<std::string> output_names_;
};

}  // namespace quillora
