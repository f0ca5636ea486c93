#include "ui/dialogs.h"

#include "platform/installed_platform.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QWindow>

namespace quillora::ui::dialogs {

namespace {

// The pages' style sheet makes every widget's background transparent; a
// dialog made as a page's child would inherit it and paint no background
// (black panels, light text over the desktop). So every dialog is made
// without a parent and keeps the system's own look whole. Its window still
// belongs to the page's window: it stands over it, centred, and is modal,
// and the panel counts it as its own, as it would a child.
void stand_over(QDialog& dialog, QWidget* parent) {
    dialog.setWindowModality(Qt::ApplicationModal);
    if (!parent) return;
    QWidget* window = parent->window();
    if (!window->windowHandle()) return;
    dialog.winId();  // the dialog's window, so it can name its owner
    dialog.windowHandle()->setTransientParent(window->windowHandle());
}

// A message box whose text is never read as rich text, whatever it contains.
void show_message_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    stand_over(box, parent);
    box.exec();
}

// Qt's file dialog as its static functions open it, made as above; the
// chosen paths, none when the user cancelled.
QStringList choose_files(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                         QFileDialog::FileMode mode, QFileDialog::AcceptMode accept) {
    QFileDialog dialog(nullptr, caption, dir, filter);
    dialog.setFileMode(mode);
    dialog.setAcceptMode(accept);
    if (mode == QFileDialog::Directory) dialog.setOption(QFileDialog::ShowDirsOnly);
    stand_over(dialog, parent);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

class QtDialogs : public DialogBackend {
public:
    QString get_save_file_name(QWidget* parent, const QString& caption, const QString& proposed_path,
                               const QString& filter) override {
        return choose_files(parent, caption, proposed_path, filter, QFileDialog::AnyFile, QFileDialog::AcceptSave)
            .value(0);
    }
    QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                               const QString& filter) override {
        return choose_files(parent, caption, dir, filter, QFileDialog::ExistingFile, QFileDialog::AcceptOpen).value(0);
    }
    QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                    const QString& filter) override {
        return choose_files(parent, caption, dir, filter, QFileDialog::ExistingFiles, QFileDialog::AcceptOpen);
    }
    QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir) override {
        return choose_files(parent, caption, dir, QString(), QFileDialog::Directory, QFileDialog::AcceptOpen).value(0);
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
