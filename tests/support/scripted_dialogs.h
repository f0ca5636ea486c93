#pragma once

#include "ui/dialogs.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <vector>

class QWidget;

// A scripted dialog back end for page tests: every file dialog and message
// box is recorded and answered at once, without a modal loop. Installed for
// the life of a ScopedDialogs.
namespace quillora::testing {

enum class DialogKind { SaveFileName, OpenFileName, OpenFileNames, ExistingDirectory, Warning, Information };

struct DialogCall {
    DialogKind kind = DialogKind::Warning;
    QWidget* parent = nullptr;
    QString caption;   // file dialogs
    QString proposed;  // the proposed path (save) or start folder (open, folder)
    QString filter;
    QString title;  // message boxes
    QString text;
};

class ScriptedDialogs : public ui::dialogs::DialogBackend {
public:
    // What the next file dialogs answer, oldest first: the chosen paths, or an
    // empty list for a cancelled dialog. A file dialog asked when no answer is
    // left is cancelled.
    std::deque<QStringList> answers;
    std::vector<DialogCall> calls;

    void answer(const QString& path) { answers.push_back({path}); }
    void answer(const QStringList& paths) { answers.push_back(paths); }
    void cancel() { answers.push_back({}); }

    QString get_save_file_name(QWidget* parent, const QString& caption, const QString& proposed_path,
                               const QString& filter) override;
    QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                               const QString& filter) override;
    QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                    const QString& filter) override;
    QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;

private:
    QStringList next_answer();
    QString next_path();
};

class ScopedDialogs {
public:
    ScopedDialogs();
    ~ScopedDialogs();
    ScopedDialogs(const ScopedDialogs&) = delete;
    ScopedDialogs& operator=(const ScopedDialogs&) = delete;
    ScriptedDialogs* operator->() const { return dialogs_; }
    ScriptedDialogs& operator*() const { return *dialogs_; }

private:
    ScriptedDialogs* dialogs_;
    std::unique_ptr<ui::dialogs::DialogBackend> previous_;
};

}  // namespace quillora::testing
