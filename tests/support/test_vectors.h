#pragma once

#include "services/database/database.h"

#include <cmath>
#include <vector>

// Embeddings of the stored width whose similarities to each other are known:
// `toward(angle)` lies in the plane of the first two axes, so its cosine
// similarity to `toward(0)` is cos(angle).
namespace quillora::testing {

inline std::vector<float> toward(double angle) {
    std::vector<float> vector(database::Database::EMBEDDING_DIMENSION, 0.0f);
    vector[0] = static_cast<float>(std::cos(angle));
    vector[1] = static_cast<float>(std::sin(angle));
    return vector;
}

// A unit vector along one axis.
inline std::vector<float> axis(std::size_t index) {
    std::vector<float> vector(database::Database::EMBEDDING_DIMENSION, 0.0f);
    vector.at(index) = 1.0f;
    return vector;
}

}  // namespace quillora::testing
