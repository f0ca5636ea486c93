#include "ui/widgets/feed_style.h"

#include "ui/styles.h"

#include <QBoxLayout>
#include <QLabel>

#include <initializer_list>

namespace quillora::ui::styles {

namespace {

namespace names = feed_names;

QString id_selector(const char* type, const char* object_name) {
    return QLatin1String(type) + QLatin1Char('#') + QLatin1String(object_name);
}

// "<selectors> { <declarations> }", each selector a widget type and an object name.
QString rule(const char* type, std::initializer_list<const char*> object_names, const QString& declarations) {
    QString selectors;
    for (const char* name : object_names) {
        if (!selectors.isEmpty()) selectors += QStringLiteral(", ");
        selectors += id_selector(type, name);
    }
    return selectors + QStringLiteral(" { ") + declarations + QStringLiteral(" }\n");
}

// A rule for a frame and every frame inside it (its labels among them), as a
// sheet of the frame's own with a plain "QFrame" rule would reach them.
QString frame_and_inner_frames_rule(const char* frame_name, const QString& declarations) {
    const QString frame = id_selector("QFrame", frame_name);
    return frame + QStringLiteral(", ") + frame + QStringLiteral(" QFrame { ") + declarations + QStringLiteral(" }\n");
}

QString text(const QString& colour, const char* rest) { return QStringLiteral("color: ") + colour + QLatin1String(rest); }

QString bullet(const char* object_name, const QString& colour) {
    return rule("QLabel", {object_name}, text(colour, "; font-size: 14px;"));
}

QString rounded_background(const QString& colour) {
    return QStringLiteral("background-color: ") + colour + QStringLiteral("; border-radius: 6px;");
}

QString build_feed_style() {
    return QStringLiteral("\n") +
           // Bullets
           bullet(names::BULLET_YOU, TRANSCRIPT_YOU_COLOR) + bullet(names::BULLET_OTHER, TRANSCRIPT_OTHER_COLOR) +
           bullet(names::BULLET_QUESTION, ROLE_QUESTION_COLOR) + bullet(names::BULLET_STATUS, FEED_STATUS_COLOR) +
           bullet(names::BULLET_ANSWER, ROLE_ANSWER_COLOR) + bullet(names::BULLET_TOOL, ROLE_TOOL_COLOR) +
           // Transcript lines
           rule("QLabel", {names::LINE_YOU}, text(TRANSCRIPT_YOU_COLOR, "; font-size: 11px;")) +
           rule("QLabel", {names::LINE_OTHER}, text(TRANSCRIPT_OTHER_COLOR, "; font-size: 11px;")) +
           // Questions and status lines
           frame_and_inner_frames_rule(names::QUESTION, rounded_background(FEED_QUESTION_BG)) +
           rule("QLabel", {names::QUESTION_TEXT}, text(TEXT_PRIMARY, "; font-size: 13px; font-weight: 500;")) +
           rule("QLabel", {names::STATUS_TEXT}, text(FEED_STATUS_COLOR, "; font-size: 11px; font-style: italic;")) +
           // The group's border stays off the rows inside: the rule selects the group alone.
           rule("QFrame", {names::QUERY_GROUP},
                QStringLiteral("border-left: 2px solid ") + QUERY_GROUP_BORDER +
                    QStringLiteral("; margin-left: 4px; padding-left: 4px;")) +
           // The answer lies on the feed's ground; the page's sheet pads text
           // edits, which would move the answer off its bullet.
           rule("QTextBrowser", {names::ANSWER_BROWSER}, QStringLiteral("background: transparent; border: none; padding: 0;")) +
           // Tool-call cards
           frame_and_inner_frames_rule(names::TOOL_CARD, rounded_background(BG_CARD)) +
           rule("QLabel", {names::TOOL_SUMMARY}, text(TEXT_SECONDARY, "; font-size: 13px;")) +
           rule("QLabel", {names::TOOL_DETAIL}, text(TEXT_DIM, "; font-size: 11px;")) +
           // Rating and export rows: a button shows only its glyph, and a
           // rounded square under the mouse.
           rule("QLabel", {names::DIM_TEXT}, text(TEXT_DIM, "; font-size: 11px;")) +
           rule("QPushButton", {names::GLYPH_BUTTON}, QStringLiteral("background: transparent; border: none;")) +
           id_selector("QPushButton", names::GLYPH_BUTTON) + QStringLiteral(":hover { background-color: ") + BG_BUTTON +
           QStringLiteral("; border-radius: 4px; }\n");
}

}  // namespace

const QString& feed_style() {
    static const QString sheet = build_feed_style();
    return sheet;
}

}  // namespace quillora::ui::styles

namespace quillora {

QLabel* feed_plain_label(const QString& text, const char* object_name) {
    auto* label = new QLabel;
    label->setObjectName(QLatin1String(object_name));
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* make_feed_bullet(const char* bullet_name, QWidget* parent) {
    auto* bullet = new QLabel(QStringLiteral("•"), parent);
    bullet->setObjectName(QLatin1String(bullet_name));
    bullet->setFixedWidth(FEED_BULLET_WIDTH);
    bullet->setAlignment(Qt::AlignTop);
    return bullet;
}

void add_bullet_row(QBoxLayout* row, const char* bullet_name, QWidget* content) {
    row->setSpacing(FEED_BULLET_SPACING);
    row->addWidget(make_feed_bullet(bullet_name));
    row->addWidget(content, 1);
}

}  // namespace quillora
