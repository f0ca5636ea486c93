#pragma once

#include "models/records.h"
#include "services/database/brain_repository.h"
#include "services/database/question_repository.h"
#include "services/database/resource_repository.h"
#include "ui/widgets/brain_edit_rows.h"

#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QVBoxLayout;

namespace quillora {

class FolderIndexer;
namespace database {
class Database;
}

// The page on which the user edits one brain (title "Edit Brain") or builds
// a new one by hand ("Build Your Own"): its name, description, preset
// questions, files, images and folders. Questions are stored by Save;
// resources as soon as they are attached, a new brain with them. Folders are
// indexed in the background by the shared FolderIndexer, and each folder's
// row shows its status and the run's progress ("Scanning 3/120...").
class BrainEditView : public QWidget {
    Q_OBJECT
public:
    BrainEditView(database::Database& db, FolderIndexer& indexer, QWidget* parent = nullptr);

    // Loads a stored brain with its questions and resources; Delete shows.
    // Pending folders of the brain without a run get one.
    void load_brain(const QString& brain_id);
    // Starts an unsaved brain with an empty name and description; Delete hides.
    void load_new();

signals:
    // The back arrow was pressed; nothing is saved.
    void navigate_back();
    // Save stored the brain and its questions.
    void brain_saved(const QString& brain_id);
    // Delete removed the brain.
    void brain_deleted();

public:
    // The page's operations, public for the tests that drive them as the
    // buttons do.
    void _add_question();
    void _save();
    void _delete_brain();
    void _add_files();
    void _add_folder();
    void _add_image();

    const std::optional<Brain>& brain() const { return _brain; }
    bool is_new() const { return _is_new; }
    const std::vector<QuestionEditRow*>& question_rows() const { return _question_rows; }
    std::vector<ResourceRow*> resource_rows() const;

    // The widgets, in the order the page shows them; read by the tests.
    QPushButton* _back_btn = nullptr;
    QLabel* _title = nullptr;
    QScrollArea* _body_scroll = nullptr;  // everything between the header and the buttons
    QLineEdit* _name_input = nullptr;
    QTextEdit* _desc_input = nullptr;
    QScrollArea* _questions_scroll = nullptr;
    QWidget* _questions_container = nullptr;
    QVBoxLayout* _questions_layout = nullptr;  // the rows, then one closing stretch
    QPushButton* _add_q_btn = nullptr;
    QWidget* _resources_container = nullptr;
    QVBoxLayout* _resources_layout = nullptr;  // one ResourceRow per resource, nothing else
    QPushButton* _add_file_btn = nullptr;
    QPushButton* _add_folder_btn = nullptr;
    QPushButton* _add_image_btn = nullptr;
    QPushButton* _delete_btn = nullptr;
    QPushButton* _save_btn = nullptr;

protected:
    // Refits the question list when its width changes.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The page from top to bottom: the header, then in what scrolls the
    // name and instructions, the questions and the resources, then the footer
    // with "Delete" and "Save".
    void _build_ui();
    void _build_header(QVBoxLayout* layout);
    QVBoxLayout* _build_body(QVBoxLayout* layout);
    void _build_name_and_instructions(QVBoxLayout* body_layout);
    void _build_questions(QVBoxLayout* body_layout);
    void _build_resources(QVBoxLayout* body_layout);
    void _build_footer(QVBoxLayout* layout);
    void _connect_controls();
    QLabel* _section_label(const QString& text);
    void _connect_indexer();
    void _populate();

    // Questions.
    void _load_questions();
    void _insert_question_row(const Question& question);
    void _remove_question(QuestionEditRow* row);
    void _fit_question_list();
    void _save_questions();

    // Resources.
    void _load_resources();
    void _remove_resource(const Resource& resource);
    void _ensure_brain_saved();
    void _take_fields_into_brain();
    void _check_image_count_warning();
    void _add_folder_resource(const std::string& path);
    void _add_file_resource(const std::string& path);
    // A new resource of the page's brain, stored and linked.
    Resource _store_resource(ResourceType type, const std::string& path, IndexStatus status);

    // Folder indexing (the runs themselves are the indexer's).
    void _start_indexing(const Resource& resource);
    void _on_file_progress(const QString& resource_id, qint64 current, qint64 total);

    database::Database& db;
    FolderIndexer& _indexer;
    database::BrainRepository brain_repo;
    database::QuestionRepository question_repo;
    database::ResourceRepository resource_repo;

    std::optional<Brain> _brain;                     // none until the first load, or for an id that names no brain
    bool _is_new = false;                            // `_brain` is not stored yet
    std::vector<QuestionEditRow*> _question_rows;    // in display order
    std::vector<std::string> _deleted_question_ids;  // removed since the last load, in order
};

}  // namespace quillora
