#pragma once

#include "services/database/value.h"

#include <compare>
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

// One row of a search result: its id and its cosine distance to the query.
// Ordered by distance, equal distances by id.
struct Neighbour {
    double distance = 0.0;
    std::int64_t id = 0;

    auto operator<=>(const Neighbour&) const = default;
};

// The k nearest rows of an exact scan: offer every row's distance, then take
// them nearest first, equal distances in id order.
class NearestRows {
public:
    explicit NearestRows(std::size_t k);

    void offer(double distance, std::int64_t id);
    // Whether k rows are held, and the distance of the farthest of them:
    // a row farther than that is never taken.
    bool full() const { return k_ > 0 && best_.size() == k_; }
    double farthest() const { return best_.front().distance; }
    std::vector<Neighbour> take();
    std::vector<std::int64_t> take_ids();

private:
    std::size_t k_;
    std::vector<Neighbour> best_;  // a max-heap of the k nearest so far
};

// Reads the text form "[1, 0.5, -2e-3]": a bracketed list of finite numbers
// separated by commas, blanks allowed anywhere between them. Throws
// ValueError naming what is wrong (never the numbers themselves).
std::vector<float> parse_text(std::string_view text);

// Reads the blob form: little-endian float32 values, four bytes each.
std::vector<float> parse_blob(const void* bytes, std::size_t size);

// Throws ValueError unless `bytes` is a blob form whose every element is a
// finite float, as the text form requires of its numbers.
void check_finite_blob(const void* bytes, std::size_t size);

// Throws ValueError when an element is NaN or infinite; `what` names the
// vector in the message.
void check_finite(const float* values, std::size_t count, std::string_view what);

// The blob form of `values`.
Blob to_blob(const std::vector<float>& values);

}  // namespace quillora::database::vectors
