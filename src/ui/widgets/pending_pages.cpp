#include "ui/widgets/pending_pages.h"

#include "menubar/app.h"
#include "models/templates.h"
#include "services/database/brain_repository.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "ui/styles.h"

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

}  // namespace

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
