#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The compact form of the stored vectors that the search scans: one signed
// byte per element and, beside each vector, how far the bytes may be from
// it. From the bytes and the query the search computes, for every row, an
// interval that is sure to hold the distance that the exact arithmetic
// (vectors::dot and vectors::cosine_distance) gives; only the rows whose
// interval can reach the nearest ones are then read from the table and
// measured exactly. The intervals come from bounds, not from estimates, so
// the exact re-ranking returns exactly the rows an exact scan returns.
//
// A row x is held as bytes c (|c[i]| <= 127) and a scale s, standing for
// s * c; its residual is |x - s * c|. The query q is held as 16-bit codes d
// with a scale t. Then, by the Cauchy-Schwarz inequality,
//     |q.x - s t (c.d)| <= |q| |x - s c| + |q - t d| |s c|,
// which bounds the cosine; a margin adds the rounding of the float sums of
// the exact distance.
namespace quillora::database::vectors {

// A row's numbers beside its bytes, each relative to the row's norm.
struct RowCoding {
    float scale = 0.0f;     // s / |x|
    float residual = 0.0f;  // at least |x - s c| / |x|
};

// Writes the `width` bytes of `x` to `codes` and returns its coding; none
// when `x` has no distance to any vector (a zero vector, or one whose
// squared norm is no finite float).
std::optional<RowCoding> encode_row(const float* x, std::size_t width, std::int8_t* codes);

// The query as the scan uses it.
struct CodedQuery {
    std::vector<std::int16_t> codes;
    double scale = 0.0;     // t / |q|
    double residual = 0.0;  // at least |q - t d| / |q|
    double margin = 0.0;    // the rounding of the exact distance's float sums
    // False when the query has no distance to any row (a zero vector, or
    // one whose squared norm is no finite float): nothing is found.
    bool defined = false;
};

CodedQuery encode_query(const float* q, std::size_t width);

// An interval that holds a row's exact distance to the query.
struct DistanceBounds {
    double lower = 0.0;
    double upper = 0.0;
};

// From the row's coding and the dot product of its bytes with the query's codes.
inline DistanceBounds distance_bounds(const CodedQuery& query, const RowCoding& row, std::int32_t code_dot) {
    const double cosine = query.scale * static_cast<double>(row.scale) * static_cast<double>(code_dot);
    const double residual = static_cast<double>(row.residual);
    const double spread = residual + query.residual * (1.0 + residual) + query.margin;
    return {1.0 - cosine - spread, 1.0 - cosine + spread};
}

// The dot products of `rows` consecutive rows of `width` bytes with the
// query's codes; exact integers.
void code_dots(const std::int8_t* codes, std::size_t rows, std::size_t width, const std::int16_t* query,
               std::int32_t* dots);

}  // namespace quillora::database::vectors
