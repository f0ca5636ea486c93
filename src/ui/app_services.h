#pragma once

#include "ui/threads/embedder_load_thread.h"

#include <memory>
#include <string>

namespace quillora {

class AudioService;
class Embedder;
class FolderIndexer;
class TemplateService;
class Updater;
class WhisperTranscriptionService;
namespace database {
class BrainRepository;
class Database;
class QuestionRepository;
}  // namespace database
namespace llm {
class LLMService;
}

// What the pages may use of the program: its long-lived services and
// repositories, the embedding model with its loads, and where questions go.
// The application controller provides it; pages see nothing of the shell
// (status item, panel, hot key). Pages read the services whenever they need
// them, not once.
class AppServices {
public:
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    // Where every request to the language model goes.
    virtual const std::string& llm_base_url() const = 0;

    // Starts loading the embedding model on a worker thread when its file
    // exists (a model already loaded is kept, a load already running goes
    // on), else starts its download unless one runs. A model file that
    // cannot be loaded counts as missing and is downloaded again. The
    // readiness page calls it again after its own download succeeded.
    virtual void _init_embedder() = 0;

    // The model as a question or an index run gets it: the one loaded (or
    // none), or the load still running, which they wait for.
    virtual EmbedderHandle current_embedder() const = 0;
    // Its loads, for the pages that follow them (the readiness page's model
    // check counts a model that could not be loaded as missing).
    virtual EmbedderLoader& embedder_loader() const = 0;
    // True from the moment the controller starts its own model download,
    // before the download's worker has announced it to the updater.
    virtual bool model_download_running() const = 0;

    // The services, in the order they are built.
    std::unique_ptr<database::Database> db;
    std::unique_ptr<database::BrainRepository> brain_repo;
    std::unique_ptr<database::QuestionRepository> question_repo;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<AudioService> audio_service;
    std::unique_ptr<llm::LLMService> llm_service;
    std::unique_ptr<TemplateService> template_service;
    // The cloud re-transcription of past sessions.
    std::unique_ptr<WhisperTranscriptionService> whisper_service;
    // Indexes brains' folders in the background for the brain editor and the
    // template wizard; at start it takes up every folder left pending or cut
    // short by the last run of the program.
    std::unique_ptr<FolderIndexer> folder_indexer;
    // The embedding model; empty until it is loaded. Question and index
    // threads share it, so replacing it never unloads one in use.
    std::shared_ptr<const Embedder> embedder;

protected:
    AppServices() = default;
    // Only the provider ends the services, which it built.
    virtual ~AppServices() = default;
};

}  // namespace quillora
