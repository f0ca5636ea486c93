#include "ui/styles/feed_style.h"

#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"

#include <QBoxLayout>
#include <QLabel>

namespace quillora::ui::styles {

namespace {

namespace names = feed_names;

// A rule for a frame and every frame inside it (its labels among them), as a
// sheet of the frame's own with a plain "QFrame" rule would reach them.
QString frame_and_inner_frames_rule(const char* frame_name, const QString& declarations) {
    const QString frame = id_selector("QFrame", frame_name);
    return frame + QStringLiteral(", ") + frame + QStringLiteral(" QFrame { ") + declarations + QStringLiteral(" }\n");
}

QString bullet(const char* object_name, const QString& colour) {
    return rule("QLabel", {object_name}, text_style(colour, QStringLiteral("14px")));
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
           rule("QLabel", {names::LINE_YOU}, text_style(TRANSCRIPT_YOU_COLOR, QStringLiteral("11px"))) +
           rule("QLabel", {names::LINE_OTHER}, text_style(TRANSCRIPT_OTHER_COLOR, QStringLiteral("11px"))) +
           // Questions and status lines
           frame_and_inner_frames_rule(names::QUESTION, rounded_background(FEED_QUESTION_BG)) +
           rule("QLabel", {names::QUESTION_TEXT},
                text_style(TEXT_PRIMARY, QStringLiteral("13px"), QStringLiteral(" font-weight: 500;"))) +
           rule("QLabel", {names::STATUS_TEXT},
                text_style(FEED_STATUS_COLOR, QStringLiteral("11px"), QStringLiteral(" font-style: italic;"))) +
           // The group's border stays off the rows inside: the rule selects the group alone.
           rule("QFrame", {names::QUERY_GROUP},
                QStringLiteral("border-left: 2px solid ") + QUERY_GROUP_BORDER +
                    QStringLiteral("; margin-left: 4px; padding-left: 4px;")) +
           // The answer lies on the feed's ground; the page's sheet pads text
           // edits, which would move the answer off its bullet.
           rule("QTextBrowser", {names::ANSWER_BROWSER},
                QStringLiteral("background: transparent; border: none; padding: 0;")) +
           // Tool-call cards
           frame_and_inner_frames_rule(names::TOOL_CARD, rounded_background(BG_CARD)) +
           rule("QLabel", {names::TOOL_SUMMARY}, text_style(TEXT_SECONDARY, QStringLiteral("13px"))) +
           rule("QLabel", {names::TOOL_DETAIL}, text_style(TEXT_DIM, QStringLiteral("11px"))) +
           // Rating and export rows: a button shows only its glyph, and a
           // rounded square under the mouse.
           rule("QLabel", {names::DIM_TEXT}, text_style(TEXT_DIM, QStringLiteral("11px"))) +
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
