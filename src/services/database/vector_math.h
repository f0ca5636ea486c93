#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The arithmetic and the text form of the engine's 32-bit float vectors.
namespace quillora::database::vectors {

// The widest vector the functions accept, as libSQL's limit.
constexpr std::size_t MAX_DIMENSIONS = 65536;

// Sum of a[i] * b[i]. The summation order is fixed (independent lanes, then
// a fixed reduction) and the same whatever the processor, so a distance
// computed by the search and by vector_distance_cos is the same number.
float dot(const float* a, const float* b, std::size_t count);

// Cosine distance (1 - cosine similarity) from a dot product and the two
// squared norms; none when a vector is zero and the angle is undefined.
std::optional<double> cosine_distance(float dot_product, float squared_norm_a, float squared_norm_b);

// Reads the text form "[1, 0.5, -2e-3]": a bracketed list of finite numbers
// separated by commas, blanks allowed anywhere between them. Throws
// ValueError naming what is wrong (never the numbers themselves).
std::vector<float> parse_text(std::string_view text);

// Reads the blob form: little-endian float32 values, four bytes each.
std::vector<float> parse_blob(const void* bytes, std::size_t size);

// The blob form of `values`.
std::string to_blob(const std::vector<float>& values);

}  // namespace quillora::database::vectors
