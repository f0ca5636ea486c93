#include "ui/widgets/brain_edit_view.h"

#include "core/text.h"
#include "services/database/database.h"
#include "services/files/scanner.h"
#include "ui/dialogs.h"
#include "ui/folder_indexer.h"
#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"
#include "ui/widgets/plain_text_box.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace quillora {

namespace {

const QString UNNAMED_BRAIN = QStringLiteral("Unnamed Brain");
const QString NEW_QUESTION_TEXT = QStringLiteral("New question");
// From the fifth image on, each "+ Add image" warns of the cost.
constexpr std::int64_t IMAGE_WARNING_COUNT = 5;
// The question list scrolls beyond this height.
constexpr int QUESTIONS_MAX_HEIGHT = 160;

const QString LINK_BUTTON_STYLE =
    QStringLiteral("background: transparent; border: none; color: #6eb5ff; text-align: left;");

QPushButton* link_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setStyleSheet(LINK_BUTTON_STYLE);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Takes every item out of the layout from the first, leaving the last
// `keep` items; their widgets go with the next turn of the event loop.
void clear_layout(QVBoxLayout* layout, int keep = 0) {
    while (layout->count() > keep) {
        QLayoutItem* item = layout->takeAt(0);
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
}

std::string trimmed(const QString& text) { return text::strip(text.toStdString()); }

}  // namespace

BrainEditView::BrainEditView(database::Database& _db, FolderIndexer& indexer, QWidget* parent)
    : QWidget(parent), db(_db), _indexer(indexer), brain_repo(_db), question_repo(_db), resource_repo(_db) {
    ui::styles::apply_shared_style_sheet(*this);
    _build_ui();
    _connect_indexer();
}

// ---- layout ----

void BrainEditView::_build_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(16, 12, 16, 12);
    _build_header(layout);
    QVBoxLayout* body = _build_body(layout);
    _build_name_and_instructions(body);
    _build_questions(body);
    _build_resources(body);
    body->addStretch();
    _build_footer(layout);
    _connect_controls();
}

void BrainEditView::_build_header(QVBoxLayout* layout) {
    auto* header = new QHBoxLayout;
    _back_btn = make_icon_button("mdi.arrow-left", QStringLiteral("#6eb5ff"), this);
    header->addWidget(_back_btn);
    header->addStretch();
    _title = new QLabel(QStringLiteral("Edit Brain"), this);
    _title->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 14px; color: #e0e0e0;"));
    header->addWidget(_title);
    header->addStretch();
    header->addSpacing(24);
    layout->addLayout(header);
}

// Between the header and the buttons the page scrolls once a brain has more
// resources than the panel's height holds, so Save stays in reach. Returns
// the layout of what scrolls.
QVBoxLayout* BrainEditView::_build_body(QVBoxLayout* layout) {
    _body_scroll = new QScrollArea(this);
    _body_scroll->setWidgetResizable(true);
    _body_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _body_scroll->verticalScrollBar()->setStyleSheet(ui::styles::THIN_SCROLL_BAR_STYLE);
    auto* body = new QWidget;
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setSpacing(12);
    body_layout->setContentsMargins(0, 0, 0, 0);
    _body_scroll->setWidget(body);
    layout->addWidget(_body_scroll, 1);
    return body_layout;
}

void BrainEditView::_build_name_and_instructions(QVBoxLayout* body_layout) {
    QWidget* body = body_layout->parentWidget();
    body_layout->addWidget(new QLabel(QStringLiteral("Name"), body));
    _name_input = new QLineEdit(body);
    body_layout->addWidget(_name_input);

    body_layout->addWidget(new QLabel(QStringLiteral("What should this brain focus on?"), body));
    _desc_input = make_plain_text_box(QStringLiteral("Describe what this brain should help with..."), body);
    _desc_input->setMaximumHeight(80);
    body_layout->addWidget(_desc_input);
}

// The question list scrolls on its own beyond QUESTIONS_MAX_HEIGHT.
void BrainEditView::_build_questions(QVBoxLayout* body_layout) {
    QWidget* body = body_layout->parentWidget();
    body_layout->addWidget(_section_label(QStringLiteral("QUESTIONS")));
    _questions_scroll = new QScrollArea(body);
    _questions_scroll->setWidgetResizable(true);
    _questions_scroll->setMaximumHeight(QUESTIONS_MAX_HEIGHT);
    _questions_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _questions_scroll->verticalScrollBar()->setStyleSheet(ui::styles::THIN_SCROLL_BAR_STYLE);
    _questions_container = new QWidget;
    _questions_layout = new QVBoxLayout(_questions_container);
    _questions_layout->setSpacing(6);
    _questions_layout->setContentsMargins(0, 0, 0, 0);
    _questions_layout->addStretch();
    _questions_scroll->setWidget(_questions_container);
    _questions_scroll->viewport()->installEventFilter(this);
    body_layout->addWidget(_questions_scroll);

    _add_q_btn = link_button(QStringLiteral("+ Add question"), body);
    body_layout->addWidget(_add_q_btn);
}

void BrainEditView::_build_resources(QVBoxLayout* body_layout) {
    QWidget* body = body_layout->parentWidget();
    body_layout->addWidget(_section_label(QStringLiteral("FILES & FOLDERS")));
    _resources_container = new QWidget(body);
    _resources_layout = new QVBoxLayout(_resources_container);
    _resources_layout->setSpacing(6);
    _resources_layout->setContentsMargins(0, 0, 0, 0);
    body_layout->addWidget(_resources_container);

    auto* add_r_row = new QHBoxLayout;
    add_r_row->setContentsMargins(0, 0, 0, 0);
    _add_file_btn = link_button(QStringLiteral("+ Add files"), body);
    _add_folder_btn = link_button(QStringLiteral("+ Add folder"), body);
    _add_image_btn = link_button(QStringLiteral("+ Add image"), body);
    add_r_row->addWidget(_add_file_btn);
    add_r_row->addWidget(_add_folder_btn);
    add_r_row->addWidget(_add_image_btn);
    add_r_row->addStretch();
    body_layout->addLayout(add_r_row);
}

// "Delete" and "Save", right-aligned below what scrolls.
void BrainEditView::_build_footer(QVBoxLayout* layout) {
    auto* btn_row = new QHBoxLayout;
    btn_row->addStretch();
    _delete_btn = new QPushButton(QStringLiteral("Delete"), this);
    _delete_btn->setStyleSheet(ui::styles::button_colours(ui::styles::DANGER_BG, ui::styles::DANGER_BORDER));
    btn_row->addWidget(_delete_btn);
    _save_btn = new QPushButton(QStringLiteral("Save"), this);
    _save_btn->setStyleSheet(ui::styles::button_colours(ui::styles::ACCENT_BG, ui::styles::ACCENT_BORDER));
    btn_row->addWidget(_save_btn);
    layout->addLayout(btn_row);
}

void BrainEditView::_connect_controls() {
    connect(_back_btn, &QPushButton::clicked, this, &BrainEditView::navigate_back);
    connect(_add_q_btn, &QPushButton::clicked, this, &BrainEditView::_add_question);
    connect(_add_file_btn, &QPushButton::clicked, this, &BrainEditView::_add_files);
    connect(_add_folder_btn, &QPushButton::clicked, this, &BrainEditView::_add_folder);
    connect(_add_image_btn, &QPushButton::clicked, this, &BrainEditView::_add_image);
    connect(_delete_btn, &QPushButton::clicked, this, &BrainEditView::_delete_brain);
    connect(_save_btn, &QPushButton::clicked, this, &BrainEditView::_save);
}

QLabel* BrainEditView::_section_label(const QString& text) {
    auto* label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("sectionLabel"));
    return label;
}

void BrainEditView::_connect_indexer() {
    // Every stored status change rebuilds the list, whichever brain it is of.
    connect(&_indexer, &FolderIndexer::status_changed, this, [this] { _load_resources(); });
    connect(&_indexer, &FolderIndexer::file_progress, this, &BrainEditView::_on_file_progress);
}

// ---- loading ----

void BrainEditView::load_brain(const QString& brain_id) {
    _brain = brain_repo.get(brain_id.toStdString());
    _is_new = false;
    _title->setText(QStringLiteral("Edit Brain"));
    _delete_btn->setVisible(true);
    _populate();
}

void BrainEditView::load_new() {
    _brain = Brain{};
    _is_new = true;
    _title->setText(QStringLiteral("Build Your Own"));
    _delete_btn->setVisible(false);
    _populate();
}

void BrainEditView::_populate() {
    _name_input->setText(_brain ? QString::fromStdString(_brain->name) : QString());
    _desc_input->setPlainText(_brain ? QString::fromStdString(_brain->description) : QString());
    _deleted_question_ids.clear();
    _load_questions();
    _load_resources();
}

// ---- questions ----

void BrainEditView::_load_questions() {
    _question_rows.clear();
    clear_layout(_questions_layout, 1);  // the closing stretch stays
    if (_is_new || !_brain) return;
    for (const Question& question : question_repo.get_by_brain(_brain->id)) _insert_question_row(question);
    _fit_question_list();
}

void BrainEditView::_insert_question_row(const Question& question) {
    auto* row = new QuestionEditRow(question);
    connect(row, &QuestionEditRow::deleted, this, [this, row] { _remove_question(row); });
    _question_rows.push_back(row);
    _questions_layout->insertWidget(_questions_layout->count() - 1, row);
    _fit_question_list();
}

void BrainEditView::_fit_question_list() {
    // The list keeps the height of its rows (up to its limit), so a long page
    // scrolls as a whole instead of squeezing the list to a sliver. Wrapped
    // questions are measured at the width the list shows them in.
    const int width = _questions_scroll->viewport()->width();
    int wanted = 0;
    for (QuestionEditRow* row : _question_rows) {
        if (wanted > 0) wanted += _questions_layout->spacing();
        wanted += width > 0 && row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
    }
    _questions_scroll->setMinimumHeight(std::min(QUESTIONS_MAX_HEIGHT, wanted));
}

bool BrainEditView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _questions_scroll->viewport() && event->type() == QEvent::Resize) _fit_question_list();
    return QWidget::eventFilter(watched, event);
}

void BrainEditView::_add_question() {
    _insert_question_row(Question{.brain_id = _brain ? _brain->id : std::string(),
                                  .text = NEW_QUESTION_TEXT.toStdString(),
                                  .position = static_cast<std::int64_t>(_question_rows.size())});
    _question_rows.back()->_start_edit();
}

void BrainEditView::_remove_question(QuestionEditRow* row) {
    const auto found = std::find(_question_rows.begin(), _question_rows.end(), row);
    if (found == _question_rows.end()) return;
    _question_rows.erase(found);
    _questions_layout->removeWidget(row);
    row->hide();
    row->deleteLater();
    _fit_question_list();
    if (!row->question.id.empty()) _deleted_question_ids.push_back(row->question.id);
}

// ---- save and delete ----

void BrainEditView::_save() {
    if (!_brain) return;
    // Text still open in an editor was typed to be kept.
    for (QuestionEditRow* row : _question_rows) {
        if (row->is_editing()) row->_finish_edit();
    }
    _take_fields_into_brain();
    if (_is_new) {
        brain_repo.create(*_brain);
        // The row exists from here on: a failure below leaves a brain that the
        // next Save updates rather than stores a second time.
        _is_new = false;
    } else {
        brain_repo.update(*_brain);
    }
    _save_questions();
    emit brain_saved(QString::fromStdString(_brain->id));
}

void BrainEditView::_save_questions() {
    for (const std::string& id : _deleted_question_ids) question_repo.delete_(id);
    std::set<std::string> existing_ids;
    for (const Question& stored : question_repo.get_by_brain(_brain->id)) existing_ids.insert(stored.id);
    std::int64_t position = 0;
    for (QuestionEditRow* row : _question_rows) {
        Question& question = row->question;
        question.brain_id = _brain->id;
        question.position = position++;
        if (existing_ids.contains(question.id)) {
            question_repo.update(question);
        } else {
            question_repo.create(question);
            existing_ids.insert(question.id);
        }
    }
}

void BrainEditView::_delete_brain() {
    if (!_brain) return;
    if (brain_repo.get_all().size() <= 1) {
        ui::dialogs::warning(this, QStringLiteral("Cannot Delete"), QStringLiteral("You need at least one assistant."));
        return;
    }
    brain_repo.delete_(_brain->id);
    emit brain_deleted();
}

// ---- resources ----

std::vector<ResourceRow*> BrainEditView::resource_rows() const {
    std::vector<ResourceRow*> rows;
    for (int i = 0; i < _resources_layout->count(); ++i) {
        if (auto* row = qobject_cast<ResourceRow*>(_resources_layout->itemAt(i)->widget())) rows.push_back(row);
    }
    return rows;
}

void BrainEditView::_load_resources() {
    clear_layout(_resources_layout);
    if (!_brain || _is_new) return;
    std::vector<Resource> resources = resource_repo.get_by_brain(_brain->id);
    for (Resource& resource : resources) {
        resource = _indexer.recover_if_interrupted(resource);
        auto* row = new ResourceRow(resource);
        connect(row, &ResourceRow::removed, this, &BrainEditView::_remove_resource);
        _resources_layout->addWidget(row);
        if (const auto progress = _indexer.progress_of(resource.id)) {
            _on_file_progress(QString::fromStdString(resource.id), progress->first, progress->second);
        }
    }
    // Folders stored elsewhere (by the wizard) or cut short by an earlier run
    // of the program are indexed too; a failed folder waits for the user.
    for (const Resource& resource : resources) {
        if (FolderIndexer::needs_run(resource)) _start_indexing(resource);
    }
}

void BrainEditView::_remove_resource(const Resource& resource) {
    if (!_brain) return;
    resource_repo.unlink_from_brain(resource.id, _brain->id);
    _load_resources();
}

void BrainEditView::_take_fields_into_brain() {
    const std::string name = trimmed(_name_input->text());
    _brain->name = name.empty() ? UNNAMED_BRAIN.toStdString() : name;
    _brain->description = trimmed(_desc_input->toPlainText());
}

void BrainEditView::_ensure_brain_saved() {
    if (!_is_new) return;
    _take_fields_into_brain();
    brain_repo.create(*_brain);
    _is_new = false;
}

void BrainEditView::_add_files() {
    if (!_brain) return;
    const QStringList paths =
        ui::dialogs::get_open_file_names(this, QStringLiteral("Select Files"), QString(), QString());
    if (paths.isEmpty()) return;
    _ensure_brain_saved();
    for (const QString& path : paths) _add_file_resource(path.toStdString());
    _load_resources();
}

void BrainEditView::_add_folder() {
    if (!_brain) return;
    const QString folder = ui::dialogs::get_existing_directory(this, QStringLiteral("Select Folder"), QString());
    if (folder.isEmpty()) return;
    _ensure_brain_saved();
    _add_folder_resource(folder.toStdString());
    _load_resources();
}

void BrainEditView::_add_image() {
    if (!_brain) return;
    const QString path =
        ui::dialogs::get_open_file_name(this, QStringLiteral("Select Image"), QString(),
                                        QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
    if (path.isEmpty()) return;
    _ensure_brain_saved();
    _add_file_resource(path.toStdString());
    _load_resources();
    _check_image_count_warning();
}

void BrainEditView::_check_image_count_warning() {
    const std::vector<Resource> resources = resource_repo.get_by_brain(_brain->id);
    const auto images = std::count_if(resources.begin(), resources.end(), [](const Resource& resource) {
        return resource.resource_type == ResourceType::FILE && has_image_extension(resource.path);
    });
    if (images < IMAGE_WARNING_COUNT) return;
    ui::dialogs::information(this, QStringLiteral("Heads up"),
                             QStringLiteral("You have %1 images attached. Each image requires more processing which "
                                            "increases cost.")
                                 .arg(images));
}

void BrainEditView::_add_file_resource(const std::string& path) {
    // Files and images are read whole when a question is asked: nothing to index.
    _store_resource(ResourceType::FILE, path, IndexStatus::INDEXED);
}

void BrainEditView::_add_folder_resource(const std::string& path) {
    _start_indexing(_store_resource(ResourceType::FOLDER, path, IndexStatus::PENDING));
}

Resource BrainEditView::_store_resource(ResourceType type, const std::string& path, IndexStatus status) {
    const Resource resource{.resource_type = type, .name = file_name(path), .path = path, .index_status = status};
    resource_repo.create(resource);
    resource_repo.link_to_brain(resource.id, _brain->id);
    return resource;
}

// ---- folder indexing ----

void BrainEditView::_start_indexing(const Resource& resource) { _indexer.index_folder(resource); }

void BrainEditView::_on_file_progress(const QString& resource_id, qint64 current, qint64 total) {
    const std::string id = resource_id.toStdString();
    for (ResourceRow* row : resource_rows()) {
        if (row->resource.id != id || !row->_status_label) continue;
        row->_status_label->setText(QStringLiteral("Scanning %1/%2...").arg(current).arg(total));
        return;
    }
}

}  // namespace quillora
