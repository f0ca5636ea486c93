#include "support/brain_pages.h"

#include "services/embeddings/embedder.h"
#include "support/embedding_model.h"
#include "support/test_files.h"

#include <QTest>

namespace quillora::testing {

BrainPages::~BrainPages() {
    if (!QTest::qWaitFor([this] { return indexer.running_workers() == 0; }, 60000))
        qWarning("index workers still running; the indexer waits for them");
}

void BrainPages::install_model() { install_embedding_model(Embedder::get_model_dir()); }

Brain BrainPages::store_brain(const std::string& name, const std::vector<std::string>& question_texts) {
    const Brain brain = brains.create(Brain{.name = name});
    for (std::size_t i = 0; i < question_texts.size(); ++i) {
        questions.create(
            Question{.brain_id = brain.id, .text = question_texts[i], .position = static_cast<std::int64_t>(i)});
    }
    return brain;
}

Resource BrainPages::store_folder(const Brain& brain, const std::filesystem::path& folder, IndexStatus status) {
    const Resource resource = resources.create(Resource{.resource_type = ResourceType::FOLDER,
                                                        .name = folder.filename().string(),
                                                        .path = folder.string(),
                                                        .index_status = status});
    resources.link_to_brain(resource.id, brain.id);
    return resource;
}

QString BrainPages::file(const std::string& relative_path, const std::string& content) {
    const std::filesystem::path path = temp.home().path() / "files" / relative_path;
    write_file(path, content.empty() ? "content of " + relative_path : content);
    return QString::fromStdString(path.string());
}

std::filesystem::path BrainPages::folder(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::filesystem::path root = temp.home().path() / "folders" / name;
    std::filesystem::create_directories(root);
    for (const auto& [file_name, content] : files) write_file(root / file_name, content);
    return root;
}

IndexStatus BrainPages::status(const std::string& resource_id) { return resources.get(resource_id)->index_status; }

bool BrainPages::wait_for_status(const std::string& resource_id, IndexStatus wanted, int timeout_ms) {
    return QTest::qWaitFor([&] { return status(resource_id) == wanted && !FolderIndexer::is_live(resource_id); },
                           timeout_ms);
}

}  // namespace quillora::testing
