#include "support/scripted_dialogs.h"

namespace quillora::testing {

QStringList ScriptedDialogs::next_answer() {
    if (answers.empty()) return {};
    QStringList answer = answers.front();
    answers.pop_front();
    return answer;
}

QString ScriptedDialogs::next_path() {
    const QStringList answer = next_answer();
    return answer.isEmpty() ? QString() : answer.front();
}

QString ScriptedDialogs::get_save_file_name(QWidget* parent, const QString& caption, const QString& proposed_path,
                                            const QString& filter) {
    calls.push_back({.kind = DialogKind::SaveFileName,
                     .parent = parent,
                     .caption = caption,
                     .proposed = proposed_path,
                     .filter = filter});
    return next_path();
}

QString ScriptedDialogs::get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                            const QString& filter) {
    calls.push_back(
        {.kind = DialogKind::OpenFileName, .parent = parent, .caption = caption, .proposed = dir, .filter = filter});
    return next_path();
}

QStringList ScriptedDialogs::get_open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                                 const QString& filter) {
    calls.push_back(
        {.kind = DialogKind::OpenFileNames, .parent = parent, .caption = caption, .proposed = dir, .filter = filter});
    return next_answer();
}

QString ScriptedDialogs::get_existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
    calls.push_back({.kind = DialogKind::ExistingDirectory, .parent = parent, .caption = caption, .proposed = dir});
    return next_path();
}

void ScriptedDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    calls.push_back({.kind = DialogKind::Warning, .parent = parent, .title = title, .text = text});
}

void ScriptedDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    calls.push_back({.kind = DialogKind::Information, .parent = parent, .title = title, .text = text});
}

ScopedDialogs::ScopedDialogs() {
    auto dialogs = std::make_unique<ScriptedDialogs>();
    dialogs_ = dialogs.get();
    previous_ = ui::dialogs::replace_dialog_backend(std::move(dialogs));
}

ScopedDialogs::~ScopedDialogs() { ui::dialogs::replace_dialog_backend(std::move(previous_)); }

}  // namespace quillora::testing
