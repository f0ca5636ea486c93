#pragma once

// Stand-ins for the nine pages of the page stack until each real page lands:
// every class has the name, constructor, signals and operations the page
// stack and the controller use, and just enough behaviour to be seen working.
// A real page replaces its stand-in here (delete the class, include the
// page's own header) without any change to the page stack.

#include "models/records.h"
#include "ui/widgets/onboarding/onboarding.h"
#include "ui/widgets/settings_view.h"

#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quillora {

class MenuBarApp;
class TemplateService;
class Updater;
class WhisperTranscriptionService;
namespace database {
class Database;
class SessionRepository;
}

// The live session view: the active brain, its current session, recording.
class LiveView : public QWidget {
    Q_OBJECT
public:
    explicit LiveView(MenuBarApp& app, QWidget* parent = nullptr);
    ~LiveView() override;

    // Reloads the brain list; the newest brain becomes active with a new idle session.
    void refresh_brains();
    // Switches to that brain when the list holds it and it is not active yet.
    void set_active_brain(const QString& brain_id);
    void set_detached(bool detached);
    // Starts a recorded session for the active brain.
    void _start_recording();
    // Stops the recorded session; a new idle session follows.
    void _stop_recording();

signals:
    void navigate_to_picker();
    void navigate_to_brain_edit(const QString& brain_id);
    void navigate_to_settings();
    void navigate_to_history(const QString& brain_id, const QString& session_id);
    void pop_out_requested();
    // Whether a recording runs, each time that changes.
    void recording_changed(bool recording);

private:
    void on_brain_selected(int index);
    void open_idle_session();
    void end_current_session();

    MenuBarApp& app_;
    std::unique_ptr<database::SessionRepository> session_repo_;
    std::optional<Brain> active_brain_;
    std::shared_ptr<Session> session_;
    bool recording_ = false;
    int recording_number_ = 0;  // tells a finished audio thread from the current one
    QComboBox* brain_selector_;
    QPushButton* pop_out_button_;
    QLabel* status_;
};

// The template wizard.
class TemplateWizardView : public QWidget {
    Q_OBJECT
public:
    explicit TemplateWizardView(TemplateService& template_service, QWidget* parent = nullptr);
    void load_template(const QString& template_key);

signals:
    void brain_created(const QString& brain_id);
    void navigate_back();

private:
    QLabel* title_;
    QLabel* step_;
};

// The brain editor.
class BrainEditView : public QWidget {
    Q_OBJECT
public:
    explicit BrainEditView(database::Database& db, QWidget* parent = nullptr);
    void load_brain(const QString& brain_id);
    void load_new();

signals:
    void navigate_back();
    void brain_saved(const QString& brain_id);
    void brain_deleted();

private:
    database::Database& db_;
    QLabel* title_;
    QLineEdit* name_;
};

// The session history of a brain.
class SessionHistoryView : public QWidget {
    Q_OBJECT
public:
    SessionHistoryView(database::Database& db, WhisperTranscriptionService& whisper_service, QWidget* parent = nullptr);
    void load_brain(const QString& brain_id, const std::optional<QString>& exclude_session_id = std::nullopt);

signals:
    void navigate_back();

private:
    database::Database& db_;
    QLabel* empty_;
    QVBoxLayout* list_;
};

}  // namespace quillora
