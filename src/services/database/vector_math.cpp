#include "services/database/vector_math.h"

#include "core/error.h"

#include <algorithm>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace quillora::database::vectors {

namespace {

// Independent partial sums: the compiler keeps them in vector registers, and
// enough of them hide the latency of the additions.
constexpr std::size_t LANES = 32;

// The blob form is little-endian, which is the memory order of every
// processor the program is built for.
static_assert(std::endian::native == std::endian::little);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void skip_blanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && is_blank(text[at])) ++at;
}

}  // namespace

// One build runs on many processors: the loop is compiled for the wider
// vector units as well and the best one is chosen when the program loads.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
float dot(const float* a, const float* b, std::size_t count) {
    float lanes[LANES] = {};
    std::size_t i = 0;
    for (; i + LANES <= count; i += LANES) {
        for (std::size_t lane = 0; lane < LANES; ++lane) lanes[lane] += a[i + lane] * b[i + lane];
    }
    for (std::size_t lane = 0; i < count; ++i, ++lane) lanes[lane] += a[i] * b[i];
    for (std::size_t width = LANES / 2; width > 0; width /= 2) {
        for (std::size_t lane = 0; lane < width; ++lane) lanes[lane] += lanes[lane + width];
    }
    return lanes[0];
}

std::optional<double> cosine_distance(float dot_product, float squared_norm_a, float squared_norm_b) {
    const double norms = std::sqrt(static_cast<double>(squared_norm_a) * static_cast<double>(squared_norm_b));
    if (!(norms > 0.0) || !std::isfinite(norms)) return std::nullopt;
    return 1.0 - static_cast<double>(dot_product) / norms;
}

std::vector<float> parse_text(std::string_view text) {
    std::size_t at = 0;
    skip_blanks(text, at);
    if (at >= text.size() || text[at] != '[') throw ValueError("a vector text must start with '['");
    ++at;
    std::vector<float> values;
    skip_blanks(text, at);
    if (at < text.size() && text[at] == ']') throw ValueError("a vector must have at least one element");
    for (;;) {
        skip_blanks(text, at);
        if (at < text.size() && text[at] == '+') ++at;
        double number = 0.0;
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), number);
        if (error != std::errc{}) {
            throw ValueError("invalid number at element " + std::to_string(values.size()) + " of a vector text");
        }
        at = static_cast<std::size_t>(end - text.data());
        const auto element = static_cast<float>(number);
        if (!std::isfinite(element)) {
            throw ValueError("element " + std::to_string(values.size()) + " of a vector text is not a finite float");
        }
        values.push_back(element);
        if (values.size() > MAX_DIMENSIONS) throw ValueError("a vector has more than 65536 elements");
        skip_blanks(text, at);
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        if (at < text.size() && text[at] == ']') {
            ++at;
            break;
        }
        throw ValueError("expected ',' or ']' after element " + std::to_string(values.size() - 1) +
                         " of a vector text");
    }
    skip_blanks(text, at);
    if (at != text.size()) throw ValueError("unexpected text after the closing ']' of a vector");
    return values;
}

namespace {

void check_blob_size(std::size_t size) {
    if (size == 0) throw ValueError("a vector must have at least one element");
    if (size % sizeof(float) != 0) throw ValueError("a float32 vector blob must hold a multiple of 4 bytes");
    if (size / sizeof(float) > MAX_DIMENSIONS) throw ValueError("a vector has more than 65536 elements");
}

// A float32 whose exponent bits are all set is infinite or NaN.
constexpr std::uint32_t EXPONENT_BITS = 0x7f800000u;

}  // namespace

std::vector<float> parse_blob(const void* bytes, std::size_t size) {
    check_blob_size(size);
    std::vector<float> values(size / sizeof(float));
    std::memcpy(values.data(), bytes, size);
    return values;
}

void check_finite_blob(const void* bytes, std::size_t size) {
    check_blob_size(size);
    // The blob may lie anywhere in the engine's memory, so its elements are
    // read as unaligned words.
    const auto* at = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size / sizeof(float); ++i) {
        std::uint32_t word;
        std::memcpy(&word, at + i * sizeof(float), sizeof(word));
        if ((word & EXPONENT_BITS) == EXPONENT_BITS) {
            throw ValueError("element " + std::to_string(i) + " of a vector blob is not a finite float");
        }
    }
}

void check_finite(const float* values, std::size_t count, std::string_view what) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            throw ValueError("element " + std::to_string(i) + " of " + std::string(what) + " is not a finite float");
        }
    }
}

Blob to_blob(const std::vector<float>& values) {
    Blob blob;
    blob.bytes.resize(values.size() * sizeof(float));
    std::memcpy(blob.bytes.data(), values.data(), blob.bytes.size());
    return blob;
}

NearestRows::NearestRows(std::size_t k) : k_(k) { best_.reserve(std::min<std::size_t>(k, 4096)); }

void NearestRows::offer(double distance, std::int64_t id) {
    const Neighbour hit{distance, id};
    if (best_.size() < k_) {
        best_.push_back(hit);
        std::push_heap(best_.begin(), best_.end());
    } else if (k_ > 0 && hit < best_.front()) {
        std::pop_heap(best_.begin(), best_.end());
        best_.back() = hit;
        std::push_heap(best_.begin(), best_.end());
    }
}

std::vector<Neighbour> NearestRows::take() {
    std::sort_heap(best_.begin(), best_.end());
    return std::exchange(best_, {});
}

std::vector<std::int64_t> NearestRows::take_ids() {
    std::vector<std::int64_t> ids;
    ids.reserve(best_.size());
    for (const Neighbour& hit : take()) ids.push_back(hit.id);
    return ids;
}

}  // namespace quillora::database::vectors
