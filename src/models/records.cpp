#include "models/records.h"

namespace quillora {

double Resource::size_mb() const {
    constexpr double BYTES_PER_MB = 1048576.0;
    return static_cast<double>(size_bytes.value_or(0)) / BYTES_PER_MB;
}

}  // namespace quillora
