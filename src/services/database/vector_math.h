#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The k nearest rows of an exact scan: offer every row's distance, then take
// the ids nearest first, equal distances in id order.
class NearestRows {
public:
    explicit NearestRows(std::size_t k);

    void offer(double distance, std::int64_t id);
    std::vector<std::int64_t> take_ids();

private:
    using Hit = std::pair<double, std::int64_t>;
    std::size_t k_;
    std::vector<Hit> best_;  // a max-heap of the k nearest so far
};

// Reads the text form "[1, 0.5, -2e-3]": a bracketed list of finite numbers
// separated by commas, blanks allowed anywhere between them. Throws
// ValueError naming what is wrong (never the numbers themselves).
std::vector<float> parse_text(std::string_view text);

// Reads the blob form: little-endian float32 values, four bytes each.
std::vector<float> parse_blob(const void* bytes, std::size_t size);

// The blob form of `values`.
std::string to_blob(const std::vector<float>& values);

}  // namespace quillora::database::vectors
