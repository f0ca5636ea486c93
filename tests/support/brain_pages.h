#pragma once

#include "models/records.h"
#include "services/database/brain_repository.h"
#include "services/database/document_chunk_repository.h"
#include "services/database/question_repository.h"
#include "services/database/resource_repository.h"
#include "support/scripted_dialogs.h"
#include "support/temp_database.h"
#include "ui/folder_indexer.h"

#include <QString>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// What the brain editor and the template wizard are built on in their tests:
// a fresh home folder and database, scripted dialogs, the repositories to
// read what the pages stored, and the folder indexer the pages share.
namespace quillora::testing {

struct BrainPages {
    TempDatabase temp;
    ScopedDialogs dialogs;
    database::BrainRepository brains{temp.db()};
    database::QuestionRepository questions{temp.db()};
    database::ResourceRepository resources{temp.db()};
    database::DocumentChunkRepository chunks{temp.db()};
    FolderIndexer indexer{temp.db()};

    // Waits for the indexer's workers to end, so no run outlives the database.
    ~BrainPages();

    // Places the tiny embedding model where the program looks for it.
    void install_model();

    Brain store_brain(const std::string& name, const std::vector<std::string>& question_texts = {});
    // A folder resource of the brain, stored as it is given.
    Resource store_folder(const Brain& brain, const std::filesystem::path& folder, IndexStatus status);

    // A file below the home folder with the given content (by default a
    // line naming it); its absolute path.
    QString file(const std::string& relative_path, const std::string& content = {});
    // A folder below the home folder holding the files (name to content).
    std::filesystem::path folder(const std::string& name, const std::map<std::string, std::string>& files);

    IndexStatus status(const std::string& resource_id);
    // Waits until the resource's stored status is `status` and no pipeline
    // of it runs any more; false on time-out.
    bool wait_for_status(const std::string& resource_id, IndexStatus status, int timeout_ms = 30000);
};

}  // namespace quillora::testing
