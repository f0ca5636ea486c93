#include "ui/widgets/pending_pages.h"

#include "menubar/app.h"
#include "models/templates.h"
#include "services/audio_service.h"
#include "services/database/brain_repository.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "ui/icons.h"
#include "ui/styles.h"

#include <QColor>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <set>

namespace quillora {
namespace {

constexpr int HISTORY_LIMIT = 50;

QLabel* add_title(QVBoxLayout* layout, const QString& text) {
    auto* title = new QLabel(text);
    title->setObjectName(QStringLiteral("page_title"));
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title);
    return title;
}

QLabel* add_text(QVBoxLayout* layout, const QString& text = {}) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("page_text"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    layout->addWidget(label);
    return label;
}

QPushButton* add_button(QBoxLayout* layout, const QString& text, const char* object_name) {
    auto* button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(object_name));
    layout->addWidget(button);
    return button;
}

QPushButton* add_icon_button(QBoxLayout* layout, const char* icon, const QString& tooltip) {
    auto* button = new QPushButton;
    button->setObjectName(QStringLiteral("iconBtn"));
    button->setIcon(ui::icons::icon(icon, QColor(ui::styles::TEXT_SECONDARY)));
    button->setToolTip(tooltip);
    layout->addWidget(button);
    return button;
}

}  // namespace

// ---- LiveView ----

LiveView::LiveView(MenuBarApp& app, QWidget* parent)
    : QWidget(parent), app_(app), session_repo_(std::make_unique<database::SessionRepository>(*app.db)) {
    auto* layout = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    layout->addLayout(header);
    brain_selector_ = new QComboBox;
    brain_selector_->setObjectName(QStringLiteral("brain_selector"));
    header->addWidget(brain_selector_, 1);
    QPushButton* add = add_icon_button(header, "mdi.plus", QStringLiteral("New brain"));
    QPushButton* edit = add_icon_button(header, "mdi.pencil", QStringLiteral("Edit brain"));
    QPushButton* history = add_icon_button(header, "mdi.history", QStringLiteral("Session history"));
    QPushButton* settings = add_icon_button(header, "mdi.cog", QStringLiteral("Settings"));
    pop_out_button_ = add_icon_button(header, "mdi.open-in-new", QString());
    QPushButton* record = add_button(layout, QStringLiteral("Record"), "record_button");
    status_ = add_text(layout);
    layout->addStretch(1);
    set_detached(false);

    connect(brain_selector_, &QComboBox::currentIndexChanged, this, &LiveView::on_brain_selected);
    connect(add, &QPushButton::clicked, this, &LiveView::navigate_to_picker);
    connect(edit, &QPushButton::clicked, this, [this] {
        if (active_brain_) emit navigate_to_brain_edit(QString::fromStdString(active_brain_->id));
    });
    connect(history, &QPushButton::clicked, this, [this] {
        if (!active_brain_) return;
        emit navigate_to_history(QString::fromStdString(active_brain_->id),
                                 session_ ? QString::fromStdString(session_->id) : QString());
    });
    connect(settings, &QPushButton::clicked, this, &LiveView::navigate_to_settings);
    connect(pop_out_button_, &QPushButton::clicked, this, &LiveView::pop_out_requested);
    connect(record, &QPushButton::clicked, this, [this] {
        if (app_.audio_service->get_current_session()) _stop_recording();
        else _start_recording();
    });

    refresh_brains();
}

LiveView::~LiveView() = default;

void LiveView::refresh_brains() {
    const std::vector<Brain> brains = app_.brain_repo->get_all();
    {
        const QSignalBlocker blocker(brain_selector_);
        brain_selector_->clear();
        for (const Brain& brain : brains) {
            brain_selector_->addItem(QString::fromStdString(brain.name), QString::fromStdString(brain.id));
        }
    }
    if (brains.empty()) return;
    brain_selector_->setCurrentIndex(0);
    active_brain_ = brains.front();
    open_idle_session();
}

void LiveView::set_active_brain(const QString& brain_id) {
    const int index = brain_selector_->findData(brain_id);
    if (index < 0 || index == brain_selector_->currentIndex()) return;
    brain_selector_->setCurrentIndex(index);
}

void LiveView::on_brain_selected(int index) {
    if (index < 0) return;
    active_brain_ = app_.brain_repo->get(brain_selector_->itemData(index).toString().toStdString());
    open_idle_session();
}

void LiveView::set_detached(bool detached) {
    pop_out_button_->setIcon(
        ui::icons::icon(detached ? "mdi.arrow-collapse" : "mdi.open-in-new", QColor(ui::styles::TEXT_SECONDARY)));
    pop_out_button_->setToolTip(detached ? QStringLiteral("Back to menu bar") : QStringLiteral("Open in window"));
}

void LiveView::_start_recording() {
    end_current_session();
    auto session = std::make_shared<Session>();
    session->name = active_brain_ ? active_brain_->name : "Recording";
    if (active_brain_) session->current_brain_id = active_brain_->id;
    AudioThread* thread = app_.audio_service->start_session(session, [](const TranscriptEntry&, bool) {});
    session_ = app_.audio_service->get_current_session();
    recording_ = true;
    const int number = ++recording_number_;
    // An audio thread that ends by itself ends the recording, not the session.
    connect(thread, &QThread::finished, this, [this, number] {
        if (number != recording_number_ || !recording_) return;
        recording_ = false;
        emit recording_changed(false);
    });
    status_->setText(QStringLiteral("Recording"));
    emit recording_changed(true);
}

void LiveView::_stop_recording() {
    app_.audio_service->stop_session();
    session_.reset();
    ++recording_number_;
    recording_ = false;
    status_->setText(QStringLiteral("Stopped"));
    emit recording_changed(false);
    if (active_brain_) open_idle_session();
}

void LiveView::open_idle_session() {
    // A recorded session stays current until its stop.
    if (app_.audio_service->get_current_session()) return;
    end_current_session();
    auto session = std::make_shared<Session>();
    session->name = active_brain_->name;
    session->current_brain_id = active_brain_->id;
    session_repo_->create(*session);
    session_ = session;
}

void LiveView::end_current_session() {
    if (!session_) return;
    const std::optional<Session> stored = session_repo_->get(session_->id);
    if (stored && !stored->ended_at) session_repo_->end_session(session_->id);
    session_.reset();
}

// ---- TemplateWizardView ----

TemplateWizardView::TemplateWizardView(TemplateService&, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    QPushButton* back = add_button(layout, QStringLiteral("Back"), "back_button");
    title_ = add_title(layout, QString());
    step_ = add_text(layout);
    layout->addStretch(1);
    connect(back, &QPushButton::clicked, this, &TemplateWizardView::navigate_back);
}

void TemplateWizardView::load_template(const QString& template_key) {
    const Template& chosen = get_template(template_key.toStdString());
    title_->setText(QString::fromStdString(chosen.name));
    step_->setText(chosen.steps.empty() ? QString() : QString::fromStdString(chosen.steps.front().label));
}

// ---- BrainEditView ----

BrainEditView::BrainEditView(database::Database& db, QWidget* parent) : QWidget(parent), db_(db) {
    auto* layout = new QVBoxLayout(this);
    QPushButton* back = add_button(layout, QStringLiteral("←"), "back_button");
    title_ = add_title(layout, QString());
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("brain_name"));
    layout->addWidget(name_);
    layout->addStretch(1);
    connect(back, &QPushButton::clicked, this, &BrainEditView::navigate_back);
}

void BrainEditView::load_brain(const QString& brain_id) {
    const std::optional<Brain> brain = database::BrainRepository(db_).get(brain_id.toStdString());
    title_->setText(QStringLiteral("Edit Brain"));
    name_->setText(brain ? QString::fromStdString(brain->name) : QString());
}

void BrainEditView::load_new() {
    title_->setText(QStringLiteral("Build Your Own"));
    name_->clear();
}

// ---- SessionHistoryView ----

SessionHistoryView::SessionHistoryView(database::Database& db, WhisperTranscriptionService&, QWidget* parent)
    : QWidget(parent), db_(db) {
    auto* layout = new QVBoxLayout(this);
    QPushButton* back = add_button(layout, QStringLiteral("←"), "back_button");
    add_title(layout, QStringLiteral("Session history"));
    empty_ = add_text(layout, QStringLiteral("No past sessions yet"));
    list_ = new QVBoxLayout;
    layout->addLayout(list_);
    layout->addStretch(1);
    connect(back, &QPushButton::clicked, this, &SessionHistoryView::navigate_back);
}

void SessionHistoryView::load_brain(const QString& brain_id, const std::optional<QString>& exclude_session_id) {
    while (const std::unique_ptr<QLayoutItem> item{list_->takeAt(0)}) item->widget()->deleteLater();
    std::vector<std::string> candidates;
    for (const Session& session :
         database::SessionRepository(db_).get_recent_for_brain(brain_id.toStdString(), HISTORY_LIMIT * 4)) {
        if (exclude_session_id && session.id == exclude_session_id->toStdString()) continue;
        candidates.push_back(session.id);
    }
    const std::set<std::string> with_items = database::ChatFeedItemRepository(db_).get_session_ids_with_items(candidates);
    int shown = 0;
    for (const std::string& id : candidates) {
        if (!with_items.contains(id) || shown == HISTORY_LIMIT) continue;
        auto* row = new QLabel(QString::fromStdString(id));
        row->setTextFormat(Qt::PlainText);
        list_->addWidget(row);
        ++shown;
    }
    empty_->setVisible(shown == 0);
}

}  // namespace quillora
