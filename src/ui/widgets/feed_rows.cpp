#include "ui/widgets/feed_rows.h"

#include "core/text.h"
#include "ui/styles/feed_style.h"
#include "ui/widgets/answer_item.h"
#include "ui/widgets/plain_text_box.h"
#include "ui/widgets/tool_call_item.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace quillora {

namespace names = feed_names;

namespace {

const QString USER_PREFIX = QStringLiteral("You:");

// A transcript block: its margins and the room between its lines.
constexpr QMargins TRANSCRIPT_MARGINS(8, 3, 8, 3);
constexpr int TRANSCRIPT_LINE_SPACING = 1;

QString strip(const QString& text) { return QString::fromStdString(text::strip(text.toStdString())); }

QString speaker_name(SpeakerType speaker) {
    return speaker == SpeakerType::USER ? QStringLiteral("You") : QStringLiteral("Other");
}

const char* speaker_bullet(SpeakerType speaker) {
    return speaker == SpeakerType::USER ? names::BULLET_YOU : names::BULLET_OTHER;
}

const char* speaker_line(SpeakerType speaker) {
    return speaker == SpeakerType::USER ? names::LINE_YOU : names::LINE_OTHER;
}

// "<b>You</b>  " or "<b>Other</b>  ", then the line's words as heard.
QString line_html(const TranscriptLine& line) {
    return QStringLiteral("<b>") + speaker_name(line.speaker) + QStringLiteral("</b>  ") + line.content.toHtmlEscaped();
}

QLabel* make_line_label(SpeakerType speaker, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(speaker_line(speaker)));
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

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
    layout->setContentsMargins(TRANSCRIPT_MARGINS);
    layout->setSpacing(TRANSCRIPT_LINE_SPACING);
    for (const TranscriptLine& line : parse_transcript_lines(text)) {
        // The speaker stays bold; the recogniser's words are shown as heard.
        QLabel* label = make_line_label(line.speaker);
        label->setText(line_html(line));
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        add_bullet_row(row, speaker_bullet(line.speaker), label);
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

TranscriptHeights::TranscriptHeights(QWidget* parent)
    : _you{make_feed_bullet(names::BULLET_YOU, parent), make_line_label(SpeakerType::USER, parent)},
      _other{make_feed_bullet(names::BULLET_OTHER, parent), make_line_label(SpeakerType::OTHER, parent)} {
    for (const Look* look : {&_you, &_other}) {
        look->bullet->hide();
        look->line->hide();
    }
}

int TranscriptHeights::height_for_width(const QString& text, int width) const {
    // The item's column: its margins around its lines; each line a row of the
    // bullet and the label, which takes the width the bullet leaves.
    const int label_width =
        width - TRANSCRIPT_MARGINS.left() - TRANSCRIPT_MARGINS.right() - FEED_BULLET_WIDTH - FEED_BULLET_SPACING;
    int height = TRANSCRIPT_MARGINS.top() + TRANSCRIPT_MARGINS.bottom();
    bool first = true;
    for (const TranscriptLine& line : parse_transcript_lines(text)) {
        const Look& look = look_of(line.speaker);
        look.line->ensurePolished();
        look.bullet->ensurePolished();
        look.line->setText(line_html(line));
        height += std::max(look.bullet->sizeHint().height(), look.line->heightForWidth(label_width));
        if (!first) height += TRANSCRIPT_LINE_SPACING;
        first = false;
    }
    return height;
}

// --- Question and status line ---

QuestionItem::QuestionItem(const QString& text, QWidget* parent)
    : QFrame(parent), _text_label(make_plain_label(text, nullptr, names::QUESTION_TEXT)) {
    // The question's background reaches its labels too (a label is a frame).
    setObjectName(QLatin1String(names::QUESTION));
    _text_label->setWordWrap(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    add_bullet_row(row, names::BULLET_QUESTION, _text_label);
}

StatusItem::StatusItem(const QString& text, QWidget* parent)
    : QFrame(parent), _text_label(make_plain_label(text, nullptr, names::STATUS_TEXT)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 2, 8, 2);
    // The line stays one line; a long one (a failure's message) is cut at
    // the feed's edge rather than widening the feed past its view.
    _text_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    add_bullet_row(row, names::BULLET_STATUS, _text_label);
}

void StatusItem::setText(const QString& text) { _text_label->setText(text); }

QString StatusItem::text() const { return _text_label->text(); }

// --- Question group ---

QueryGroup::QueryGroup(QWidget* parent) : QFrame(parent), _layout(new QVBoxLayout(this)) {
    // The border rule selects the group by this name, so it stays off the rows inside.
    setObjectName(QLatin1String(names::QUERY_GROUP));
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
    // A group not yet placed in the feed (a status set in the turn that
    // added it) would otherwise leave the new row hidden when it is shown.
    row->show();
}

}  // namespace quillora
