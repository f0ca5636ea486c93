#pragma once

// The service layer's main classes under one name, quillora::services, for
// callers that want them all from one place. It declares nothing of its own;
// callers that need a name left out here include its module directly.
#include "services/database/ai_response_repository.h"
#include "services/database/brain_repository.h"
#include "services/database/database.h"
#include "services/database/document_chunk_repository.h"
#include "services/database/execution_step_repository.h"
#include "services/database/interaction_repository.h"
#include "services/database/question_repository.h"
#include "services/database/rag_service.h"
#include "services/database/resource_repository.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"
#include "services/database/user_settings_repository.h"
#include "services/embeddings/embedder.h"
#include "services/files/scanner.h"
#include "services/llm/llm.h"
#include "services/question/query_execution.h"
#include "services/sessions/audio_service.h"
#include "services/updater.h"

#include <array>
#include <string_view>

namespace quillora::services {

using quillora::AudioService;
using quillora::Embedder;
using quillora::ExecutionCallbacks;
using quillora::FileScanner;
using quillora::QueryContext;
using quillora::QueryExecutionService;
using quillora::Updater;
using quillora::database::AIResponseRepository;
using quillora::database::BrainRepository;
using quillora::database::Database;
using quillora::database::DocumentChunkRepository;
using quillora::database::ExecutionStepRepository;
using quillora::database::InteractionRepository;
using quillora::database::QuestionRepository;
using quillora::database::RAGService;
using quillora::database::ResourceRepository;
using quillora::database::SessionRepository;
using quillora::database::TranscriptEntryRepository;
using quillora::database::UserSettingsRepository;
using quillora::llm::LLMProvider;
using quillora::llm::LLMResponse;
using quillora::llm::LLMService;
using quillora::llm::Message;
using quillora::llm::OpenAIProvider;
using quillora::llm::StreamCallback;

// The names offered here, in order.
inline constexpr std::array<std::string_view, 25> PUBLIC_NAMES{
    "Embedder",
    "FileScanner",
    "Updater",
    "Database",
    "BrainRepository",
    "QuestionRepository",
    "ResourceRepository",
    "DocumentChunkRepository",
    "SessionRepository",
    "TranscriptEntryRepository",
    "InteractionRepository",
    "AIResponseRepository",
    "ExecutionStepRepository",
    "UserSettingsRepository",
    "RAGService",
    "AudioService",
    "LLMService",
    "LLMProvider",
    "Message",
    "LLMResponse",
    "StreamCallback",
    "OpenAIProvider",
    "QueryExecutionService",
    "QueryContext",
    "ExecutionCallbacks",
};

}  // namespace quillora::services
