#include "services/embeddings/embedder.h"

#include "core/error.h"
#include "core/paths.h"
#include "services/embeddings/embedding_runtime.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace quillora {

namespace {

constexpr std::string_view QUERY_PREFIX = "task: search result | query: ";
constexpr std::string_view DOC_PREFIX = "title: none | text: ";
constexpr std::string_view PAD_TOKEN = "<pad>";
constexpr std::uint32_t PAD_ID = 0;
// How far a vector of a padded run may stray from the text's own run, as a
// share of its largest value: float sums taken in another order, no more.
constexpr float PADDING_TOLERANCE = 1e-5f;
// How many texts embed_many tokenizes and orders by length at a time.
constexpr std::size_t SORTING_WINDOW = 8 * Embedder::MAX_BATCH_TEXTS;

tokenizer::Tokenizer load_tokenizer(const std::filesystem::path& path) {
    tokenizer::Tokenizer loaded = tokenizer::Tokenizer::from_file(path, Embedder::tokenizer_form_path());
    loaded.enable_padding({.pad_id = PAD_ID, .pad_token = std::string(PAD_TOKEN)});
    loaded.enable_truncation({.max_length = Embedder::MAX_TOKENS});
    return loaded;
}

// A model whose input_ids have a first dimension other than a fixed 1
// takes several texts per run.
bool takes_batches(Ort::Session& session) {
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
        Ort::AllocatorWithDefaultOptions allocator;
        if (std::string_view(session.GetInputNameAllocated(i, allocator).get()) != "input_ids") continue;
        const std::vector<std::int64_t> dims = session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
        return !dims.empty() && dims[0] != 1;
    }
    return false;
}

std::vector<std::string> output_names_of(Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
        names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    return names;
}

}  // namespace

std::string Embedder::get_model_dir() {
    return (paths::app_support_dir() / "models" / std::string(MODEL_FOLDER_NAME)).string();
}

std::filesystem::path Embedder::model_path() {
    return std::filesystem::path(get_model_dir()) / "onnx" / "model_q4.onnx";
}

std::filesystem::path Embedder::tokenizer_form_path() {
    return std::filesystem::path(get_model_dir()).parent_path() / (std::string(MODEL_FOLDER_NAME) + "-tokenizer.bin");
}

Embedder::Embedder() : Embedder(embedding_runtime::SessionUse::QUESTIONS) {}

Embedder::Embedder(embedding_runtime::SessionUse use) : Embedder(embedding_runtime::settings_for(use)) {}

Embedder::Embedder(const embedding_runtime::SessionSettings& settings) : Embedder(model_path(), settings, nullptr) {}

Embedder::Embedder(std::filesystem::path model, const embedding_runtime::SessionSettings& settings,
                   std::shared_ptr<const tokenizer::Tokenizer> shared_tokenizer)
    : session(embedding_runtime::open_session(model, settings)),
      // After the model, as before: a missing model is what is reported.
      tokenizer(shared_tokenizer ? std::move(shared_tokenizer)
                                 : std::make_shared<const tokenizer::Tokenizer>(
                                       load_tokenizer(std::filesystem::path(get_model_dir()) / "tokenizer.json"))),
      query_prefix(QUERY_PREFIX),
      doc_prefix(DOC_PREFIX),
      output_names_(output_names_of(*session)),
      takes_batches_(takes_batches(*session)),
      settings_(settings),
      model_(std::move(model)) {}

std::shared_ptr<const Embedder> Embedder::for_use(embedding_runtime::SessionUse use) const {
    const std::lock_guard guard(sessions_lock_);
    std::weak_ptr<const Embedder>& open = sessions_[static_cast<std::size_t>(use)];
    if (std::shared_ptr<const Embedder> shared = open.lock()) return shared;
    // The private constructor is out of make_shared's reach.
    std::shared_ptr<const Embedder> made(new Embedder(model_, embedding_runtime::settings_for(use), tokenizer));
    open = made;
    return made;
}

Embedder::~Embedder() = default;

std::vector<float> Embedder::embed(std::string_view text, bool is_query) const {
    const TokenRow ids = token_ids(text, is_query);
    std::vector<std::vector<float>> rows = run({&ids});
    if (rows.empty()) throw Error("the embedding model's second output has no rows");
    return std::move(rows.front());
}

std::vector<std::vector<float>> Embedder::embed_many(const std::vector<std::string>& texts, bool is_query) const {
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    // A window of texts at a time is tokenized and ordered, so that a file
    // of thousands of chunks never holds all their tokens at once.
    for (std::size_t start = 0; start < texts.size(); start += SORTING_WINDOW) {
        const std::size_t end = std::min(texts.size(), start + SORTING_WINDOW);
        for (std::vector<float>& vector : embed_window(texts, start, end, is_query))
            vectors.push_back(std::move(vector));
    }
    return vectors;
}

std::vector<std::vector<float>> Embedder::embed_window(const std::vector<std::string>& texts, std::size_t start,
                                                       std::size_t end, bool is_query) const {
    std::vector<TokenRow> rows;
    for (std::size_t i = start; i < end; ++i) rows.push_back(token_ids(texts[i], is_query));

    // Runs take texts in order of length, so that each pads little.
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rows[a].size() < rows[b].size(); });

    std::vector<std::vector<float>> vectors(rows.size());
    std::size_t begin = 0;
    while (begin < order.size()) {
        std::size_t stop = begin + 1;
        while (takes_batches_ && stop < order.size() && stop - begin < MAX_BATCH_TEXTS &&
               (stop - begin + 1) * rows[order[stop]].size() <= MAX_BATCH_TOKENS) {
            ++stop;
        }
        std::vector<const TokenRow*> batch;
        for (std::size_t i = begin; i < stop; ++i) batch.push_back(&rows[order[i]]);
        std::vector<std::vector<float>> results = run_batch(batch);
        for (std::size_t i = begin; i < stop; ++i) vectors[order[i]] = std::move(results[i - begin]);
        begin = stop;
    }
    return vectors;
}

Embedder::TokenRow Embedder::token_ids(std::string_view text, bool is_query) const {
    std::string input = is_query ? query_prefix : doc_prefix;
    input.append(text);
    const tokenizer::Encoding encoding = tokenizer->encode(input);
    return TokenRow(encoding.ids.begin(), encoding.ids.end());
}

std::vector<std::vector<float>> Embedder::run_batch(const std::vector<const TokenRow*>& rows) const {
    auto one_at_a_time = [&] {
        std::vector<std::vector<float>> vectors;
        for (const TokenRow* row : rows) {
            std::vector<std::vector<float>> single = run({row});
            if (single.empty()) throw Error("the embedding model's second output has no rows");
            vectors.push_back(std::move(single.front()));
        }
        return vectors;
    };
    if (rows.size() == 1 || padding_check_.load() == PaddingCheck::FAILED) return one_at_a_time();

    std::vector<std::vector<float>> vectors = run(rows);
    if (vectors.size() != rows.size()) {
        padding_check_.store(PaddingCheck::FAILED);
        return one_at_a_time();
    }
    // Rows come shortest first: the first carries the most padding.
    const bool padded = rows.front()->size() != rows.back()->size();
    if (padded && padding_check_.load() == PaddingCheck::PENDING) {
        padding_check_.store(padding_keeps_vectors(*rows.front(), vectors.front()) ? PaddingCheck::PASSED
                                                                                   : PaddingCheck::FAILED);
    }
    if (padded && padding_check_.load() == PaddingCheck::FAILED) return one_at_a_time();
    return vectors;
}

bool Embedder::padding_keeps_vectors(const TokenRow& shortest, const std::vector<float>& padded) const {
    const std::vector<std::vector<float>> single = run({&shortest});
    if (single.empty() || single.front().size() != padded.size()) return false;
    float largest = 1.0f;
    for (const float value : single.front()) largest = std::max(largest, std::abs(value));
    for (std::size_t i = 0; i < padded.size(); ++i) {
        if (std::abs(single.front()[i] - padded[i]) > PADDING_TOLERANCE * largest) return false;
    }
    return true;
}

std::vector<std::vector<float>> Embedder::run(const std::vector<const TokenRow*>& rows) const {
    if (output_names_.size() != 2) {
        throw Error("the embedding model has " + std::to_string(output_names_.size()) +
                    " outputs; it must have exactly two");
    }
    std::size_t width = 0;
    for (const TokenRow* row : rows) width = std::max(width, row->size());
    // Padding as the tokenizer's own settings say: pad id on the right, masked.
    std::vector<std::int64_t> ids(rows.size() * width, static_cast<std::int64_t>(PAD_ID));
    std::vector<std::int64_t> mask(rows.size() * width, 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::copy(rows[r]->begin(), rows[r]->end(), ids.begin() + static_cast<std::ptrdiff_t>(r * width));
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * width), rows[r]->size(), 1);
    }
    const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(width)};
    try {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::array<Ort::Value, 2> inputs{
            Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size()),
            Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), shape.size())};
        const std::array<const char*, 2> input_names{"input_ids", "attention_mask"};
        const std::array<const char*, 2> output_names{output_names_[0].c_str(), output_names_[1].c_str()};
        std::vector<Ort::Value> outputs =
            session->Run(embedding_runtime::run_options(settings_), input_names.data(), inputs.data(), inputs.size(),
                         output_names.data(), output_names.size());
        if (outputs.size() != 2)
            throw Error("the embedding model gave " + std::to_string(outputs.size()) + " outputs; it must give two");
        const Ort::Value& vector_output = outputs[1];
        if (!vector_output.IsTensor()) throw Error("the embedding model's second output is not a tensor");
        const auto info = vector_output.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            throw Error("the embedding model's second output is not of 32-bit floats");
        }
        const std::vector<std::int64_t> dims = info.GetShape();
        if (dims.size() < 2 || dims[0] < 1) return {};
        std::size_t row = 1;
        for (std::size_t i = 1; i < dims.size(); ++i) row *= static_cast<std::size_t>(dims[i]);
        const float* values = vector_output.GetTensorData<float>();
        const std::size_t count = std::min(rows.size(), static_cast<std::size_t>(dims[0]));
        std::vector<std::vector<float>> vectors;
        for (std::size_t r = 0; r < count; ++r) vectors.emplace_back(values + r * row, values + (r + 1) * row);
        return vectors;
    } catch (const Ort::Exception& error) {
        throw Error(std::string("the embedding model failed: ") + error.what());
    }
}

}  // namespace quillora
