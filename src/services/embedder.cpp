#include "services/embedder.h"

#include "core/error.h"
#include "core/paths.h"
#include "services/embedding_runtime.h"

#include <onnxruntime_cxx_api.h>

#include <array>

namespace quillora {

namespace {

constexpr std::string_view QUERY_PREFIX = "task: search result | query: ";
constexpr std::string_view DOC_PREFIX = "title: none | text: ";
constexpr std::string_view PAD_TOKEN = "<pad>";
constexpr std::uint32_t PAD_ID = 0;

tokenizer::Tokenizer load_tokenizer(const std::filesystem::path& path) {
    tokenizer::Tokenizer loaded = tokenizer::Tokenizer::from_file(path, Embedder::tokenizer_form_path());
    loaded.enable_padding({.pad_id = PAD_ID, .pad_token = std::string(PAD_TOKEN)});
    loaded.enable_truncation({.max_length = Embedder::MAX_TOKENS});
    return loaded;
}

std::vector<std::string> output_names_of(Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    return names;
}

}  // namespace

std::string Embedder::get_model_dir() {
    return (paths::app_support_dir() / "models" / std::string(MODEL_FOLDER_NAME)).string();
}

std::filesystem::path Embedder::model_path() { return std::filesystem::path(get_model_dir()) / "onnx" / "model_q4.onnx"; }

std::filesystem::path Embedder::tokenizer_form_path() {
    return std::filesystem::path(get_model_dir()).parent_path() / (std::string(MODEL_FOLDER_NAME) + "-tokenizer.bin");
}

Embedder::Embedder()
    : session(embedding_runtime::open_session(model_path())),
      tokenizer(load_tokenizer(std::filesystem::path(get_model_dir()) / "tokenizer.json")),
      query_prefix(QUERY_PREFIX),
      doc_prefix(DOC_PREFIX),
      output_names_(output_names_of(*session)) {}

Embedder::~Embedder() = default;

std::vector<float> Embedder::embed(std::string_view text, bool is_query) const {
    std::string input = is_query ? query_prefix : doc_prefix;
    input.append(text);
    const tokenizer::Encoding encoding = tokenizer.encode(input);

    if (output_names_.size() != 2) {
        throw Error("the embedding model has " + std::to_string(output_names_.size()) + " outputs; it must have exactly two");
    }
    std::vector<std::int64_t> ids(encoding.ids.begin(), encoding.ids.end());
    std::vector<std::int64_t> mask(encoding.attention_mask.begin(), encoding.attention_mask.end());
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
    try {
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::array<Ort::Value, 2> inputs{
            Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size()),
            Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), shape.size())};
        const std::array<const char*, 2> input_names{"input_ids", "attention_mask"};
        const std::array<const char*, 2> output_names{output_names_[0].c_str(), output_names_[1].c_str()};
        std::vector<Ort::Value> outputs = session->Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                                                       output_names.data(), output_names.size());
        if (outputs.size() != 2) throw Error("the embedding model gave " + std::to_string(outputs.size()) + " outputs; it must give two");
        const Ort::Value& vector_output = outputs[1];
        if (!vector_output.IsTensor()) throw Error("the embedding model's second output is not a tensor");
        const auto info = vector_output.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            throw Error("the embedding model's second output is not of 32-bit floats");
        }
        const std::vector<std::int64_t> dims = info.GetShape();
        if (dims.size() < 2 || dims[0] < 1) throw Error("the embedding model's second output has no rows");
        std::size_t row = 1;
        for (std::size_t i = 1; i < dims.size(); ++i) row *= static_cast<std::size_t>(dims[i]);
        const float* values = vector_output.GetTensorData<float>();
        return std::vector<float>(values, values + row);
    } catch (const Ort::Exception& error) {
        throw Error(std::string("the embedding model failed: ") + error.what());
    }
}

}  // namespace quillora
