#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The embedding model of the real one's architecture and size, with random
// weights, written by bench/models/make_real_size_model.py into the build
// folder the first time a benchmark asks for it (and again when the script
// changes); never committed, never downloaded.
namespace quillora::bench {

enum class TokenTable { QUANTIZED, FLOAT };

// The token table the benchmarks use unless QUILLORA_BENCH_TABLE=float asks
// for the float one: the real export's q4 file keeps it 4-bit.
TokenTable chosen_token_table();
std::string to_text(TokenTable table);

// The model folder (with onnx/model_q4.onnx and its model_q4.onnx_data).
std::filesystem::path real_size_model(TokenTable table);
// One encoder layer's seven linear layers alone (input x [rows, 768]).
std::filesystem::path matmul_layer_model();
// Bytes of the model's files on disk.
std::uintmax_t model_bytes_on_disk(const std::filesystem::path& folder);

// Places the model (linked, not copied) and the real Gemma 3 tokenizer
// definition in the model folder, as the download leaves them.
void install_real_size_model(const std::filesystem::path& model_dir, TokenTable table);

// Multiply-adds of one text of `tokens` tokens through the model: the
// linear layers, attention's two products and the dense head (the token
// table is a lookup).
double multiply_adds(std::size_t tokens);
// Multiply-adds of one row through matmul_layer_model().
double layer_multiply_adds_per_row();

// Prose of about `bytes` bytes in sentences of ordinary words, different for
// every seed.
std::string prose(unsigned seed, std::size_t bytes);

}  // namespace quillora::bench
