#include "services/database/vector_codes.h"

#include "services/database/vector_math.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace quillora::database::vectors {

namespace {

constexpr int ROW_CODE_LIMIT = 127;
// The query's codes stay small enough that no sum of a row of any width
// (up to MAX_DIMENSIONS) leaves 32 bits: width * 127 * limit < 2^31.
constexpr int QUERY_CODE_LIMIT = 16383;

// Vectors whose squared norm lies outside this range are not bounded: their
// float sums may underflow or overflow, which the margin does not cover. Such
// a row is always a candidate; such a query makes every row one.
constexpr float LEAST_BOUNDED_SQUARED_NORM = 1e-30f;
constexpr float MOST_BOUNDED_SQUARED_NORM = 1e30f;
// A residual that makes every interval reach every other.
constexpr double UNBOUNDED = 1e30;

// The unit roundoff of float.
constexpr double FLOAT_ROUNDING = 1.0 / (1 << 24);

bool bounded(float squared_norm) {
    return squared_norm >= LEAST_BOUNDED_SQUARED_NORM && squared_norm <= MOST_BOUNDED_SQUARED_NORM;
}

bool has_distance(float squared_norm) { return squared_norm > 0.0f && std::isfinite(squared_norm); }

// The loops below keep independent lanes, as vectors::dot does, so the
// compiler runs them in vector registers without reordering any sum.
constexpr std::size_t FLOAT_LANES = 16;
constexpr std::size_t DOUBLE_LANES = 8;

float largest_magnitude(const float* x, std::size_t width) {
    float lanes[FLOAT_LANES] = {};
    std::size_t i = 0;
    for (; i + FLOAT_LANES <= width; i += FLOAT_LANES) {
        for (std::size_t lane = 0; lane < FLOAT_LANES; ++lane)
            lanes[lane] = std::max(lanes[lane], std::abs(x[i + lane]));
    }
    for (std::size_t lane = 0; i < width; ++i, ++lane) lanes[lane] = std::max(lanes[lane], std::abs(x[i]));
    return *std::max_element(std::begin(lanes), std::end(lanes));
}

double sum_of_lanes(const double (&lanes)[DOUBLE_LANES]) {
    double sum = 0.0;
    for (const double lane : lanes) sum += lane;
    return sum;
}

// Sums term(i) over the elements in DOUBLE_LANES lanes.
template <class Term>
double lane_sum(std::size_t width, Term term) {
    double lanes[DOUBLE_LANES] = {};
    std::size_t i = 0;
    for (; i + DOUBLE_LANES <= width; i += DOUBLE_LANES) {
        for (std::size_t lane = 0; lane < DOUBLE_LANES; ++lane) lanes[lane] += term(i + lane);
    }
    for (std::size_t lane = 0; i < width; ++i, ++lane) lanes[lane] += term(i);
    return sum_of_lanes(lanes);
}

double norm_of(const float* x, std::size_t width) {
    return std::sqrt(
        lane_sum(width, [x](std::size_t i) { return static_cast<double>(x[i]) * static_cast<double>(x[i]); }));
}

// Round to nearest, halves away from zero, within [-limit, limit].
int code_of(double value, int limit) {
    const double rounded = std::trunc(value + std::copysign(0.5, value));
    return static_cast<int>(std::clamp(rounded, static_cast<double>(-limit), static_cast<double>(limit)));
}

// A row's bytes: x / scale rounded, halves away from zero. |x| / scale stays
// below 127.5 (the scale is the largest magnitude over 127, rounded), so the
// clamp only guards.
void row_codes(const float* x, std::size_t width, float inverse_scale, std::int8_t* codes) {
    for (std::size_t i = 0; i < width; ++i) {
        const float scaled = x[i] * inverse_scale;
        const int code = static_cast<int>(scaled + (scaled < 0.0f ? -0.5f : 0.5f));
        codes[i] = static_cast<std::int8_t>(std::clamp(code, -ROW_CODE_LIMIT, ROW_CODE_LIMIT));
    }
}

// |x - scale * codes|: each difference is exact in double (scale * code has
// at most 31 significant bits, and x lies within 128 scales of it).
double row_residual(const float* x, std::size_t width, float scale, const std::int8_t* codes) {
    return std::sqrt(lane_sum(width, [=](std::size_t i) {
        const double difference = static_cast<double>(x[i]) - static_cast<double>(scale) * codes[i];
        return difference * difference;
    }));
}

// The smallest float not below `value`.
float float_at_least(double value) {
    float rounded = static_cast<float>(value);
    if (static_cast<double>(rounded) < value) rounded = std::nextafter(rounded, std::numeric_limits<float>::infinity());
    return rounded;
}

// The computed residual and norm carry the rounding of double sums (far below
// a billionth of them); the bound is widened by more than that.
double widened(double relative_residual) { return relative_residual * (1.0 + 1e-9) + 1e-12; }

// How far the distance that vectors::dot and vectors::cosine_distance give
// may lie from the true one: the float dot product and both squared norms
// are sums whose rounding is below (terms + 16) float roundoffs of the sum of
// the terms' magnitudes, which the Cauchy-Schwarz inequality bounds by the
// product of the norms; the row's scale is rounded to float once more; and
// products that underflow lose at most 2^-149 each, tiny against the least
// bounded norms.
double exact_distance_margin(std::size_t width) {
    const double sums = 2.02 * static_cast<double>(width + 16) * FLOAT_ROUNDING;
    return sums + 4.0 * FLOAT_ROUNDING + 1e-9;
}

}  // namespace

std::optional<RowCoding> encode_row(const float* x, std::size_t width, std::int8_t* codes) {
    const float squared_norm = dot(x, x, width);
    if (!has_distance(squared_norm)) return std::nullopt;
    if (!bounded(squared_norm)) {
        std::fill_n(codes, width, std::int8_t{0});
        return RowCoding{.scale = 0.0f, .residual = static_cast<float>(UNBOUNDED)};
    }
    const float scale = largest_magnitude(x, width) / static_cast<float>(ROW_CODE_LIMIT);
    row_codes(x, width, 1.0f / scale, codes);
    const double residual = row_residual(x, width, scale, codes);
    const double norm = norm_of(x, width);
    return RowCoding{.scale = static_cast<float>(static_cast<double>(scale) / norm),
                     .residual = float_at_least(widened(residual / norm))};
}

CodedQuery encode_query(const float* q, std::size_t width) {
    CodedQuery query;
    query.codes.assign(width, 0);
    const float squared_norm = dot(q, q, width);
    query.defined = has_distance(squared_norm);
    if (!query.defined) return query;
    query.margin = exact_distance_margin(width);
    if (!bounded(squared_norm)) {
        query.residual = UNBOUNDED;
        return query;
    }
    const int limit = static_cast<int>(std::min<std::size_t>(
        QUERY_CODE_LIMIT,
        static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / (ROW_CODE_LIMIT * width)));
    const double scale = static_cast<double>(largest_magnitude(q, width)) / limit;
    double residual = 0.0;
    for (std::size_t i = 0; i < width; ++i) {
        const int code = code_of(static_cast<double>(q[i]) / scale, limit);
        query.codes[i] = static_cast<std::int16_t>(code);
        const double difference = static_cast<double>(q[i]) - scale * code;
        residual += difference * difference;
    }
    const double norm = norm_of(q, width);
    query.scale = scale / norm;
    query.residual = widened(std::sqrt(residual) / norm);
    return query;
}

// The sums are memory-bound: one build runs on many processors, so the loop
// is compiled for the wider vector units as well and the best one is chosen
// when the program loads.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
void code_dots(const std::int8_t* codes, std::size_t rows, std::size_t width, const std::int16_t* query,
               std::int32_t* dots) {
    for (std::size_t row = 0; row < rows; ++row, codes += width) {
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < width; ++i) sum += static_cast<std::int32_t>(codes[i]) * query[i];
        dots[row] = sum;
    }
}

}  // namespace quillora::database::vectors
