#include "ui/widgets/template_wizard_view.h"

#include "core/error.h"
#include "core/text.h"
#include "ui/dialogs.h"
#include "ui/folder_indexer.h"
#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"
#include "ui/widgets/plain_text_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace quillora {

namespace {

// Stack indices of the three screens, one per input type.
constexpr int TEXT_SCREEN = 0;
constexpr int FOLDER_SCREEN = 1;
constexpr int URL_SCREEN = 2;

const QString LINK_STYLE = QStringLiteral("border: none; color: #6eb5ff; background: transparent;");
const QString TEXT_PLACEHOLDER = QStringLiteral("Type or paste content here...");

// A step screen: its widgets stacked 8 px below the description.
QVBoxLayout* screen_layout(QWidget* screen, int spacing) {
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

std::string trimmed_text(const QTextEdit* box) { return text::strip(box->toPlainText().toStdString()); }

}  // namespace

TemplateWizardView::TemplateWizardView(TemplateService& template_service, FolderIndexer& indexer, QWidget* parent)
    : QWidget(parent), _service(template_service), _indexer(indexer) {
    ui::styles::apply_shared_style_sheet(*this);
    _setup_ui();
}

// ---- layout ----

void TemplateWizardView::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(16, 12, 16, 12);

    auto* header = new QHBoxLayout;
    _back_btn = new QPushButton(QStringLiteral("\u2190 Back"), this);
    _back_btn->setStyleSheet(LINK_STYLE);
    _back_btn->setCursor(Qt::PointingHandCursor);
    header->addWidget(_back_btn);
    header->addStretch();
    _step_label = make_plain_label(QString(), this);
    _step_label->setStyleSheet(ui::styles::text_style(ui::styles::TEXT_SECONDARY, QStringLiteral("12px")));
    header->addWidget(_step_label);
    layout->addLayout(header);

    _title = make_plain_label(QString(), this);
    _title->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 15px; color: ") + ui::styles::TEXT_PRIMARY +
                          QStringLiteral(";"));
    layout->addWidget(_title);

    _description = make_plain_label(QString(), this);
    _description->setStyleSheet(ui::styles::text_style(ui::styles::TEXT_SECONDARY, QStringLiteral("12px")));
    _description->setWordWrap(true);
    layout->addWidget(_description);

    _content_stack = new QStackedWidget(this);
    _text_page = _build_text_page();
    _folder_page = _build_folder_page();
    _url_page = _build_url_page();
    _content_stack->addWidget(_text_page);
    _content_stack->addWidget(_folder_page);
    _content_stack->addWidget(_url_page);
    layout->addWidget(_content_stack, 1);

    auto* footer = new QHBoxLayout;
    _skip_btn = new QPushButton(QStringLiteral("Skip"), this);
    footer->addWidget(_skip_btn);
    footer->addStretch();
    _next_btn = new QPushButton(QStringLiteral("Next"), this);
    _next_btn->setStyleSheet(ui::styles::button_colours(ui::styles::ACCENT_BG, ui::styles::ACCENT_BORDER));
    footer->addWidget(_next_btn);
    layout->addLayout(footer);

    connect(_back_btn, &QPushButton::clicked, this, &TemplateWizardView::_go_back);
    connect(_skip_btn, &QPushButton::clicked, this, &TemplateWizardView::_skip_step);
    connect(_next_btn, &QPushButton::clicked, this, &TemplateWizardView::_next_step);
    connect(_upload_btn, &QPushButton::clicked, this, &TemplateWizardView::_upload_pdf);
    connect(_folder_btn, &QPushButton::clicked, this, &TemplateWizardView::_select_folder);
    connect(_url_link, &QPushButton::clicked, this, &TemplateWizardView::_toggle_url_input);
    connect(_generate_btn, &QPushButton::clicked, this, &TemplateWizardView::_generate_from_url);
}

QWidget* TemplateWizardView::_build_text_page() {
    auto* page = new QWidget(_content_stack);
    QVBoxLayout* layout = screen_layout(page, 8);
    _text_edit = make_plain_text_box(TEXT_PLACEHOLDER, page);
    layout->addWidget(_text_edit, 1);
    _upload_btn = new QPushButton(QStringLiteral("Upload PDF"), page);
    layout->addWidget(_upload_btn);
    return page;
}

QWidget* TemplateWizardView::_build_folder_page() {
    auto* page = new QWidget(_content_stack);
    QVBoxLayout* layout = screen_layout(page, 12);
    _folder_btn = new QPushButton(QStringLiteral("Select Folder"), page);
    layout->addWidget(_folder_btn);
    _folder_path_label = make_plain_label(QString(), page);
    _folder_path_label->setStyleSheet(ui::styles::text_style(ui::styles::TEXT_SECONDARY, QStringLiteral("12px")));
    _folder_path_label->setWordWrap(true);
    layout->addWidget(_folder_path_label);
    layout->addStretch();
    return page;
}

QWidget* TemplateWizardView::_build_url_page() {
    auto* page = new QWidget(_content_stack);
    QVBoxLayout* layout = screen_layout(page, 8);
    _url_text_edit = make_plain_text_box(TEXT_PLACEHOLDER, page);
    layout->addWidget(_url_text_edit, 1);

    _url_link = new QPushButton(QStringLiteral("Generate from URL"), page);
    _url_link->setStyleSheet(LINK_STYLE + QStringLiteral(" text-align: left;"));
    _url_link->setCursor(Qt::PointingHandCursor);
    layout->addWidget(_url_link);

    _url_input_row = new QWidget(page);
    auto* row = new QHBoxLayout(_url_input_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    _url_input = new QLineEdit(_url_input_row);
    _url_input->setPlaceholderText(QStringLiteral("https://..."));
    row->addWidget(_url_input, 1);
    _generate_btn = new QPushButton(QStringLiteral("Generate"), _url_input_row);
    _generate_btn->setStyleSheet(ui::styles::button_colours(ui::styles::ACCENT_BG, ui::styles::ACCENT_BORDER));
    row->addWidget(_generate_btn);
    _url_input_row->setVisible(false);
    layout->addWidget(_url_input_row);

    _url_status = make_plain_label(QString(), page);
    _url_status->setStyleSheet(ui::styles::text_style(ui::styles::TEXT_SECONDARY, QStringLiteral("11px"),
                                                      QStringLiteral(" font-style: italic;")));
    layout->addWidget(_url_status);
    return page;
}

// ---- step flow ----

void TemplateWizardView::load_template(const QString& template_key) {
    const Template& chosen = get_template(template_key.toStdString());
    _template_key = chosen.key;
    _steps = chosen.steps;
    _current_step = 0;
    _step_values = {};
    ++_pass;
    _render_step();
}

bool TemplateWizardView::_on_last_step() const { return _current_step == static_cast<int>(_steps.size()) - 1; }

void TemplateWizardView::_render_step() {
    const TemplateStep& step = _steps.at(static_cast<std::size_t>(_current_step));
    _step_label->setText(QStringLiteral("Step %1 of %2").arg(_current_step + 1).arg(_steps.size()));
    _title->setText(QString::fromStdString(step.label));
    _description->setText(QString::fromStdString(step.description));
    _next_btn->setText(_on_last_step() ? QStringLiteral("Create") : QStringLiteral("Next"));

    const auto saved = _step_values.find(step.key);
    const QString value = saved == _step_values.end() ? QString() : QString::fromStdString(saved->second);
    if (step.input_type == "text") {
        _text_edit->clear();
        _text_edit->setPlainText(value);
        _content_stack->setCurrentIndex(TEXT_SCREEN);
    } else if (step.input_type == "folder") {
        _folder_path_label->setText(value);
        _content_stack->setCurrentIndex(FOLDER_SCREEN);
    } else if (step.input_type == "text_with_url") {
        _url_text_edit->clear();
        _url_text_edit->setPlainText(value);
        _url_input_row->setVisible(false);
        _url_input->clear();
        _url_status->clear();
        _content_stack->setCurrentIndex(URL_SCREEN);
    }
}

std::string TemplateWizardView::_current_value() const {
    const std::string& input_type = _steps.at(static_cast<std::size_t>(_current_step)).input_type;
    if (input_type == "text") return trimmed_text(_text_edit);
    if (input_type == "folder") return _folder_path_label->text().toStdString();
    if (input_type == "text_with_url") return trimmed_text(_url_text_edit);
    return {};
}

void TemplateWizardView::_save_current_value() {
    // An empty screen keeps what was saved for the step before.
    std::string value = _current_value();
    if (!value.empty()) _step_values[_steps.at(static_cast<std::size_t>(_current_step)).key] = std::move(value);
}

void TemplateWizardView::_next_step() {
    _save_current_value();
    _advance();
}

void TemplateWizardView::_skip_step() {
    // What the screen shows is dropped; a value saved for the step earlier stays.
    _advance();
}

void TemplateWizardView::_advance() {
    if (_on_last_step()) {
        _create_brain();
        return;
    }
    ++_current_step;
    _render_step();
}

void TemplateWizardView::_go_back() {
    if (_current_step == 0) {
        emit navigate_back();
        return;
    }
    _save_current_value();
    --_current_step;
    _render_step();
}

void TemplateWizardView::_create_brain() {
    const Brain brain = _service.create_brain_from_template(*_template_key, _step_values);
    // The template's folders are stored pending; nothing else would index them.
    _indexer.index_pending_folders(brain.id);
    emit brain_created(QString::fromStdString(brain.id));
}

// ---- screen actions ----

void TemplateWizardView::_upload_pdf() {
    const QString path = ui::dialogs::get_open_file_name(this, QStringLiteral("Select PDF"), QString(),
                                                         QStringLiteral("PDF Files (*.pdf)"));
    if (path.isEmpty()) return;
    std::string extracted;
    try {
        extracted = _scanner.extract_text(path.toStdString());
    } catch (const Error& failure) {
        // A damaged file is the user's to know about, not a fault of the program.
        ui::dialogs::warning(this, QStringLiteral("Cannot Read PDF"), QString::fromStdString(failure.what()));
        return;
    }
    // A PDF without text (only the line feeds between empty pages) keeps what was typed.
    if (text::is_blank(extracted)) return;
    _text_edit->setPlainText(QString::fromStdString(extracted));
}

void TemplateWizardView::_select_folder() {
    const QString folder = ui::dialogs::get_existing_directory(this, QStringLiteral("Select Folder"), QString());
    if (!folder.isEmpty()) _folder_path_label->setText(folder);
}

void TemplateWizardView::_toggle_url_input() { _url_input_row->setVisible(_url_input_row->isHidden()); }

void TemplateWizardView::_generate_from_url() {
    const std::string url = text::strip(_url_input->text().toStdString());
    if (url.empty()) return;
    _generate_btn->setEnabled(false);
    _url_status->setText(QStringLiteral("Generating..."));

    const ScrapeRequest request{_pass, _steps.at(static_cast<std::size_t>(_current_step)).key};
    auto* thread = new UrlScrapeThread(url, _service);
    _scrape_thread = thread;
    connect(thread, &UrlScrapeThread::complete, this,
            [this, request](const QString& text) { _on_url_complete(request, text); });
    connect(thread, &UrlScrapeThread::error, this,
            [this, request](const QString& error) { _on_url_error(request, error); });
    // The thread outlives the page's interest in it and goes once its run ends.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

bool TemplateWizardView::_is_shown(const ScrapeRequest& request) const {
    return request.pass == _pass && _steps.at(static_cast<std::size_t>(_current_step)).key == request.step_key;
}

void TemplateWizardView::_on_url_complete(const ScrapeRequest& request, const QString& text) {
    _generate_btn->setEnabled(true);
    if (_is_shown(request)) {
        _url_text_edit->setPlainText(text);
        _url_status->clear();
        return;
    }
    // The user moved on: the description belongs to the step that asked for
    // it, as if it had been typed there and saved; one of another pass is dropped.
    const std::string value = text::strip(text.toStdString());
    if (request.pass == _pass && !value.empty()) _step_values[request.step_key] = value;
}

void TemplateWizardView::_on_url_error(const ScrapeRequest& request, const QString& error) {
    _generate_btn->setEnabled(true);
    // A failure of a step no longer shown is not shown on another one.
    if (_is_shown(request)) _url_status->setText(QStringLiteral("Failed: ") + error);
}

}  // namespace quillora
