#pragma once

// The program's worker threads, together: each runs one job off the event
// loop through WorkerThread and reports back with queued signals.
//
//   ModelDownloadThread         the embedding and speech model downloads
//   EmbedderLoadThread          loading the embedding model after the window is up
//   IndexThread                 indexing a brain's files and folders
//   EstimateThread              counting what an index would take
//   AudioThread                 recording and live transcription
//   QueryExecutionThread        one question to the language model
//   UrlScrapeThread             describing a web page for a template
//   WhisperTranscriptionThread  cloud transcription of a recording
//   AuditTimelineThread         reading a session's timeline for the audit window
//   AuditCopyThread             the audit window's copy text of a session
//   UpdateCheckThread           the update check of a program start
//   UpdateDownloadThread        downloading an offered update

#include "core/worker_thread.h"
#include "ui/threads/audio_thread.h"
#include "ui/threads/audit_threads.h"
#include "ui/threads/embedder_load_thread.h"
#include "ui/threads/index_threads.h"
#include "ui/threads/model_download_thread.h"
#include "ui/threads/query_execution_thread.h"
#include "ui/threads/update_thread.h"
#include "ui/threads/url_scrape_thread.h"
#include "ui/threads/whisper_thread.h"

#include <type_traits>

namespace quillora::threads_package {

template <typename... Threads>
constexpr bool all_worker_threads = (std::is_base_of_v<WorkerThread, Threads> && ...);

// A thread class that bypassed WorkerThread would lose its failure reporting.
static_assert(all_worker_threads<ModelDownloadThread, EmbedderLoadThread, IndexThread, EstimateThread, AudioThread,
                                 QueryExecutionThread, UrlScrapeThread, WhisperTranscriptionThread, UpdateCheckThread,
                                 UpdateDownloadThread, AuditTimelineThread, AuditCopyThread>);

}  // namespace quillora::threads_package
