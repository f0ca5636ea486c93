#pragma once

// Stand-ins for the pages of the page stack until each real page lands:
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
