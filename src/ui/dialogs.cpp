#include "ui/dialogs.h"

#include "platform/installed_platform.h"

#include <QFileDialog>
#include <QMessageBox>

namespace quillora::ui::dialogs {

namespace {

// A message box whose text is never read as rich text, whatever it contains.
void show_message_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

class QtDialogs : public DialogBackend {
public:
    QString get_save_file_name(QWidget* parent, const QString& caption, const QString& proposed_path,
                               const QString& filter) override {
        return QFileDialog::getSaveFileName(parent, caption, proposed_path, filter);
    }
    QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                               const QString& filter) override {
        return QFileDialog::getOpenFileName(parent, caption, dir, filter);
    }
    QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                    const QString& filter) override {
        return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
    }
    QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir) override {
        return QFileDialog::getExistingDirectory(parent, caption, dir);
    }
    void warning(QWidget* parent, const QString& title, const QString& text) override {
        show_message_box(QMessageBox::Warning, parent, title, text);
    }
    void information(QWidget* parent, const QString& title, const QString& text) override {
        show_message_box(QMessageBox::Information, parent, title, text);
    }
};

std::unique_ptr<DialogBackend> qt_dialogs() { return std::make_unique<QtDialogs>(); }

platform::InstalledPlatform<DialogBackend>& installed() {
    static platform::InstalledPlatform<DialogBackend> backend(&qt_dialogs);
    return backend;
}

}  // namespace

QString get_save_file_name(QWidget* parent, const QString& caption, const QString& proposed_path,
                           const QString& filter) {
    return installed().get().get_save_file_name(parent, caption, proposed_path, filter);
}

QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
    return installed().get().get_open_file_name(parent, caption, dir, filter);
}

QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
    return installed().get().get_open_file_names(parent, caption, dir, filter);
}

QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
    return installed().get().get_existing_directory(parent, caption, dir);
}

void warning(QWidget* parent, const QString& title, const QString& text) {
    installed().get().warning(parent, title, text);
}

void information(QWidget* parent, const QString& title, const QString& text) {
    installed().get().information(parent, title, text);
}

std::unique_ptr<DialogBackend> replace_dialog_backend(std::unique_ptr<DialogBackend> backend) {
    return installed().replace(std::move(backend));
}

}  // namespace quillora::ui::dialogs
