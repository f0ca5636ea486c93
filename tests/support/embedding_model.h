#pragma once

#include <filesystem>
#include <string_view>

// The small embedding models generated at build time (see
// support/models/make_test_models.py) and their tiny tokenizer definition.
namespace quillora::testing {

std::filesystem::path test_models_dir();

inline constexpr std::string_view TWO_OUTPUT_MODEL = "embed_two_outputs.onnx";
inline constexpr std::string_view ONE_OUTPUT_MODEL = "embed_one_output.onnx";
inline constexpr std::string_view THREE_OUTPUT_MODEL = "embed_three_outputs.onnx";
// The two-output model's inputs and outputs with four 768-wide matrix
// multiplications per token: the cost shape of a real encoder.
inline constexpr std::string_view MATMUL_LAYERS_MODEL = "embed_matmul_layers.onnx";
// The two-output model for several texts per run ([batch, n]): its mean
// keeps to the positions the mask keeps, so padding changes no vector.
inline constexpr std::string_view BATCHED_MODEL = "embed_batched.onnx";
// The same, but its mean takes in the padding too, as a model that
// ignores the mask would.
inline constexpr std::string_view BATCHED_UNMASKED_MODEL = "embed_batched_unmasked.onnx";
inline constexpr std::string_view TINY_TOKENIZER = "tiny_tokenizer.json";
// The two-output model as the published model is laid out: the graph
// model_q4.onnx and its weights in model_q4.onnx_data, in this folder.
inline constexpr std::string_view EXTERNAL_DATA_MODEL_DIR = "external_data";

// Places a test model as onnx/model_q4.onnx in the model folder, and the tiny
// tokenizer as tokenizer.json beside it when asked.
void install_embedding_model(const std::filesystem::path& model_dir, std::string_view model = TWO_OUTPUT_MODEL,
                             bool with_tokenizer = true);

}  // namespace quillora::testing
