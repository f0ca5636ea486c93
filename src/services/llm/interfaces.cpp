#include "services/llm/interfaces.h"

namespace quillora::llm {

const LLMResponse& DeltaStream::drain() {
    while (next()) {}
    return result();
}

}  // namespace quillora::llm
