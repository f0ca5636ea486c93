#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QWidget;

// The one seam through which pages ask the user for files and show message
// boxes. The system back end opens Qt's standard modal dialogs; tests install
// a scripted one that records each question and answers it at once.
namespace quillora::ui::dialogs {

// The chosen path, or an empty text when the user cancelled.
QString get_save_file_name(QWidget* parent, const QString& caption, const QString& proposed_path,
                           const QString& filter);
QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
// The chosen paths in the dialog's order; empty when the user cancelled.
QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir);

// Modal message boxes with the standard OK button; the text is shown as plain text.
void warning(QWidget* parent, const QString& title, const QString& text);
void information(QWidget* parent, const QString& title, const QString& text);

class DialogBackend {
public:
    virtual ~DialogBackend() = default;
    virtual QString get_save_file_name(QWidget* parent, const QString& caption, const QString& proposed_path,
                                       const QString& filter) = 0;
    virtual QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                       const QString& filter) = 0;
    virtual QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                            const QString& filter) = 0;
    virtual QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
};

// Installs `backend` (none: Qt's dialogs again) and returns the one it replaces.
std::unique_ptr<DialogBackend> replace_dialog_backend(std::unique_ptr<DialogBackend> backend);

}  // namespace quillora::ui::dialogs
