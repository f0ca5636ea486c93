#pragma once

#include "models/templates.h"
#include "services/brains/template_service.h"
#include "services/files/scanner.h"
#include "ui/threads/url_scrape_thread.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTextEdit;

namespace quillora {

class FolderIndexer;

// The wizard that turns one built-in template into a brain: one screen per
// template step (a text box with "Upload PDF", a folder choice, or a text box
// that the language model can fill from a web page), with Back, Skip and
// Next ("Create" on the last step). The answers go to the template service,
// and the new brain's folders are handed to the folder indexer at once.
class TemplateWizardView : public QWidget {
    Q_OBJECT
public:
    TemplateWizardView(TemplateService& template_service, FolderIndexer& indexer, QWidget* parent = nullptr);

    // Starts the template afresh at its first step with nothing saved.
    // Throws KeyError for a key that names no template.
    void load_template(const QString& template_key);

    const StepValues& step_values() const { return _step_values; }
    int current_step() const { return _current_step; }

signals:
    // The brain was created from the last step; carries its id.
    void brain_created(const QString& brain_id);
    // Back on the first step.
    void navigate_back();

public:
    // The widgets, in the order the page shows them; read by the tests.
    QPushButton* _back_btn = nullptr;
    QLabel* _step_label = nullptr;
    QLabel* _title = nullptr;
    QLabel* _description = nullptr;
    QStackedWidget* _content_stack = nullptr;  // text, folder and URL screens, in that order
    QPushButton* _skip_btn = nullptr;
    QPushButton* _next_btn = nullptr;
    // Text screen.
    QWidget* _text_page = nullptr;
    QTextEdit* _text_edit = nullptr;
    QPushButton* _upload_btn = nullptr;
    // Folder screen.
    QWidget* _folder_page = nullptr;
    QPushButton* _folder_btn = nullptr;
    QLabel* _folder_path_label = nullptr;  // its text is the folder step's value
    // URL screen.
    QWidget* _url_page = nullptr;
    QTextEdit* _url_text_edit = nullptr;
    QPushButton* _url_link = nullptr;
    QWidget* _url_input_row = nullptr;
    QLineEdit* _url_input = nullptr;
    QPushButton* _generate_btn = nullptr;
    QLabel* _url_status = nullptr;

private:
    // Which pass through the wizard and which step asked for a description,
    // so that one arriving late lands where it was asked for.
    struct ScrapeRequest {
        int pass = 0;
        std::string step_key;
    };

    void _setup_ui();
    QWidget* _build_text_page();
    QWidget* _build_folder_page();
    QWidget* _build_url_page();

    // Step flow.
    void _render_step();
    void _go_back();
    void _skip_step();
    void _next_step();
    // On to the next step, or from the last one to creating the brain.
    void _advance();
    void _save_current_value();
    std::string _current_value() const;
    void _create_brain();
    bool _on_last_step() const;

    // Screen actions.
    void _upload_pdf();
    void _select_folder();
    void _toggle_url_input();
    void _generate_from_url();
    void _on_url_complete(const ScrapeRequest& request, const QString& text);
    void _on_url_error(const ScrapeRequest& request, const QString& error);
    // Whether the request's step is the one on screen, in the same pass.
    bool _is_shown(const ScrapeRequest& request) const;

    TemplateService& _service;
    FolderIndexer& _indexer;
    FileScanner _scanner;
    std::optional<std::string> _template_key;
    std::vector<TemplateStep> _steps;
    int _current_step = 0;
    StepValues _step_values;                   // only non-empty answers
    int _pass = 0;                             // counts load_template calls
    QPointer<UrlScrapeThread> _scrape_thread;  // the latest; each deletes itself once finished
};

}  // namespace quillora
