#pragma once

// The language-model package in one include: the provider interface and its
// records, the OpenAI provider and the service.
#include "services/llm/interfaces.h"
#include "services/llm/openai_provider.h"
#include "services/llm/service.h"

#include <array>
#include <string_view>

namespace quillora::llm {

inline constexpr std::array<std::string_view, 7> PUBLIC_NAMES{
    "LLMProvider", "Message", "LLMResponse", "StreamCallback", "ToolCall", "OpenAIProvider", "LLMService"};

}  // namespace quillora::llm
