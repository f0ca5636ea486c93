#include "ui/widgets/feed_rows.h"

#include "core/text.h"
#include "ui/styles.h"
#include "ui/widgets/answer_item.h"
#include "ui/widgets/feed_style.h"
#include "ui/widgets/tool_call_item.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace quillora {

namespace styles = ui::styles;
using feed_style::colour_style;
using feed_style::plain_label;

namespace {

constexpr int BULLET_WIDTH = 10;
constexpr int BULLET_SPACING = 6;
const QString USER_PREFIX = QStringLiteral("You:");

QString strip(const QString& text) { return QString::fromStdString(text::strip(text.toStdString())); }

QString speaker_name(SpeakerType speaker) {
    return speaker == SpeakerType::USER ? QStringLiteral("You") : QStringLiteral("Other");
}

const QString& speaker_colour(SpeakerType speaker) {
    return speaker == SpeakerType::USER ? styles::TRANSCRIPT_YOU_COLOR : styles::TRANSCRIPT_OTHER_COLOR;
}

}  // namespace

void add_bullet_row(QBoxLayout* row, const QString& bullet_colour, QWidget* content) {
    auto* bullet = new QLabel(QStringLiteral("•"));
    bullet->setFixedWidth(BULLET_WIDTH);
    bullet->setStyleSheet(colour_style(bullet_colour, "; font-size: 14px;"));
    bullet->setAlignment(Qt::AlignTop);
    row->setSpacing(BULLET_SPACING);
    row->addWidget(bullet);
    row->addWidget(content, 1);
}

// --- Transcript block ---

std::vector<TranscriptLine> parse_transcript_lines(const QString& text) {
    std::vector<TranscriptLine> lines;
    for (const QString& piece : strip(text).split(QLatin1Char('\n'))) {
        if (text::is_blank(piece.toStdString())) continue;
        TranscriptLine line;
        line.speaker = piece.startsWith(USER_PREFIX) ? SpeakerType::USER : SpeakerType::OTHER;
        const qsizetype colon = piece.indexOf(QLatin1Char(':'));
        line.content = colon < 0 ? piece : strip(piece.mid(colon + 1));
        lines.push_back(std::move(line));
    }
    return lines;
}

TranscriptItem::TranscriptItem(const QString& text, QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 3, 8, 3);
    layout->setSpacing(1);
    for (const TranscriptLine& line : parse_transcript_lines(text)) {
        // The speaker stays bold; the recogniser's words are shown as heard.
        auto* label = new QLabel;
        label->setTextFormat(Qt::RichText);
        label->setText(QStringLiteral("<b>") + speaker_name(line.speaker) + QStringLiteral("</b>  ") +
                       line.content.toHtmlEscaped());
        label->setWordWrap(true);
        label->setStyleSheet(colour_style(speaker_colour(line.speaker), "; font-size: 11px;"));
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        add_bullet_row(row, speaker_colour(line.speaker), label);
        layout->addLayout(row);
    }
}

std::vector<QLabel*> TranscriptItem::line_labels() const {
    std::vector<QLabel*> labels;
    for (int i = 0; i < layout()->count(); ++i) {
        QLayout* row = layout()->itemAt(i)->layout();
        labels.push_back(static_cast<QLabel*>(row->itemAt(1)->widget()));
    }
    return labels;
}

// --- Question and status line ---

QuestionItem::QuestionItem(const QString& text, QWidget* parent)
    : QFrame(parent),
      _text_label(plain_label(text, colour_style(styles::TEXT_PRIMARY, "; font-size: 13px; font-weight: 500;"))) {
    setStyleSheet(QStringLiteral("QFrame { background-color: ") + styles::FEED_QUESTION_BG +
                  QStringLiteral("; border-radius: 6px; }"));
    _text_label->setWordWrap(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    add_bullet_row(row, styles::ROLE_QUESTION_COLOR, _text_label);
}

StatusItem::StatusItem(const QString& text, QWidget* parent)
    : QFrame(parent),
      _text_label(plain_label(text, colour_style(styles::FEED_STATUS_COLOR, "; font-size: 11px; font-style: italic;"))) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 2, 8, 2);
    // The line stays one line; a long one (a failure's message) is cut at
    // the feed's edge rather than widening the feed past its view.
    _text_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    add_bullet_row(row, styles::FEED_STATUS_COLOR, _text_label);
}

void StatusItem::setText(const QString& text) { _text_label->setText(text); }

QString StatusItem::text() const { return _text_label->text(); }

// --- Question group ---

QueryGroup::QueryGroup(QWidget* parent) : QFrame(parent), _layout(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("queryGroup"));
    // The object name keeps the border off the rows inside.
    setStyleSheet(QStringLiteral("QFrame#queryGroup { border-left: 2px solid ") + styles::QUERY_GROUP_BORDER +
                  QStringLiteral("; margin-left: 4px; padding-left: 4px; }"));
    _layout->setContentsMargins(4, 4, 0, 4);
    _layout->setSpacing(4);
}

QuestionItem* QueryGroup::add_question(const QString& text) {
    auto* question = new QuestionItem(text);
    _layout->addWidget(question);
    return question;
}

AnswerItem* QueryGroup::add_answer() {
    _answer_item = new AnswerItem;
    _layout->addWidget(_answer_item);
    return _answer_item;
}

void QueryGroup::update_status(const QString& text) {
    if (_status_item) {
        _status_item->setText(text);
        return;
    }
    _status_item = new StatusItem(text);
    insert_before_answer(_status_item);
}

void QueryGroup::remove_status() {
    if (!_status_item) return;
    _status_item->deleteLater();
    _status_item = nullptr;
}

ToolCallItem* QueryGroup::add_tool_call(const ToolCallDetail& detail) {
    auto* card = new ToolCallItem(detail);
    insert_before_answer(card);
    return card;
}

std::vector<QWidget*> QueryGroup::rows() const {
    std::vector<QWidget*> rows;
    for (int i = 0; i < _layout->count(); ++i)
        if (QWidget* row = _layout->itemAt(i)->widget()) rows.push_back(row);
    return rows;
}

void QueryGroup::insert_before_answer(QWidget* row) {
    const int position = _answer_item ? _layout->indexOf(_answer_item) : _layout->count();
    _layout->insertWidget(position, row);
}

}  // namespace quillora
