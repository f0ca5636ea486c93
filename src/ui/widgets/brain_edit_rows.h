#pragma once

#include "models/records.h"

#include <QFrame>
#include <QMetaType>
#include <QString>

#include <array>
#include <string_view>

class QLabel;
class QLineEdit;
class QPushButton;

// The rows of the brain editor's two lists: one preset question, edited in
// place, and one file, image or folder with its index status. Rows never
// touch the database and never remove themselves; they announce a deletion
// by a signal and the page takes them out.
namespace quillora {

// The editor's own image extensions (the question pipeline keeps a wider set).
inline constexpr std::array<std::string_view, 6> IMAGE_EXTENSIONS{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};

// Whether the last component of `path` ends in one of IMAGE_EXTENSIONS,
// whatever its case.
bool has_image_extension(std::string_view path);

// What a folder row says of its index status, and in which colour.
struct FolderStatus {
    QString text;
    QString colour;

    bool operator==(const FolderStatus&) const = default;
};
FolderStatus folder_status(const Resource& folder);

// The icon of a resource row: folder, image or file.
const char* resource_icon_name(const Resource& resource);

// One preset question: its text, a pencil that opens an inline editor, and a
// close cross. Enter commits a non-blank edit (trimmed) into `question`.
class QuestionEditRow : public QFrame {
    Q_OBJECT
public:
    explicit QuestionEditRow(Question question, QWidget* parent = nullptr);

    // The record the page saves; committed edits are written into its text.
    Question question;

    // Opens the editor on the current text, focused, all of it selected.
    void _start_edit();
    // Commits the editor's text when it is not blank, then closes it.
    void _finish_edit();
    bool is_editing() const;

signals:
    // The close cross was pressed; carries the question as last committed.
    void deleted(const Question& question);
    // A non-blank edit was committed.
    void changed();

private:
    QLabel* _label;
    QLineEdit* _input;
    QPushButton* _edit_btn;
};

// One file, image or folder: its icon, its name and, for a folder, its index
// status. Shows the resource as it was when the row was built; the page
// writes the progress of a run into `_status_label`.
class ResourceRow : public QFrame {
    Q_OBJECT
public:
    explicit ResourceRow(Resource resource, QWidget* parent = nullptr);

    const Resource resource;
    // The status of a folder; none in a file's row.
    QLabel* _status_label = nullptr;

signals:
    // The close cross was pressed.
    void removed(const Resource& resource);
};

// The small text-less icon button of the rows and the page's header.
QPushButton* make_icon_button(const char* icon_name, const QString& colour, QWidget* parent = nullptr);

}  // namespace quillora

// Row signals carry the records; QVariant and the tests' signal spies need them.
Q_DECLARE_METATYPE(quillora::Question)
Q_DECLARE_METATYPE(quillora::Resource)
