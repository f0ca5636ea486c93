#include "ui/styles/audit_style.h"

#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"

namespace quillora::ui::styles {

namespace {

namespace names = audit_names;

QString dot(const QString& colour) { return text_style(colour, QStringLiteral("8px")); }

// A frame inside the card, selected through the card so that its rule
// outweighs the card's rule for its rows.
QString card_rule(const char* frame_name, const QString& declarations) {
    return QStringLiteral("QFrame#") + QLatin1String(names::CARD) + QStringLiteral(" QFrame#") +
           QLatin1String(frame_name) + QStringLiteral(" { ") + declarations + QStringLiteral(" }\n");
}

QString build_audit_style() {
    return QStringLiteral("\n") +
           // Dots
           rule("QLabel", {names::DOT_QUESTION}, dot(ROLE_QUESTION_COLOR)) +
           rule("QLabel", {names::DOT_ANSWER}, dot(ROLE_ANSWER_COLOR)) +
           rule("QLabel", {names::DOT_YOU}, dot(TRANSCRIPT_YOU_COLOR)) +
           rule("QLabel", {names::DOT_OTHER}, dot(TRANSCRIPT_OTHER_COLOR)) +
           rule("QLabel", {names::DOT_PLAIN}, dot(TEXT_DIM)) +
           rule("QLabel", {names::DOT_STEP}, dot(AUDIT_STEP_COLOR)) +
           rule("QLabel", {names::DOT_TOOL}, dot(ROLE_TOOL_COLOR)) +
           // Sections: the whole header lights up under the mouse.
           rule("QFrame", {names::SECTION_HEADER}, QStringLiteral("padding: 4px 6px; border-radius: 3px;")) +
           QStringLiteral("QFrame#") + QLatin1String(names::SECTION_HEADER) +
           QStringLiteral(":hover { background-color: ") + BG_SECONDARY + QStringLiteral("; }\n") +
           rule("QLabel", {names::SECTION_ARROW}, text_style(TEXT_DIM, QStringLiteral("10px"))) +
           rule("QLabel", {names::SECTION_TITLE},
                text_style(AUDIT_STEP_COLOR, QStringLiteral("11px"), QStringLiteral(" font-weight: 500;"))) +
           // Feed rows
           rule("QLabel", {names::FEED_QUESTION},
                text_style(TEXT_SECONDARY, QStringLiteral("12px"), QStringLiteral(" font-weight: 500;"))) +
           rule("QLabel", {names::FEED_ANSWER}, text_style(FEED_ANSWER_FADED, QStringLiteral("12px"))) +
           rule("QLabel", {names::FEED_TRANSCRIPT}, text_style(TEXT_DIM, QStringLiteral("11px"))) +
           // Step rows
           rule("QLabel", {names::STEP_LABEL},
                text_style(AUDIT_STEP_COLOR, QStringLiteral("11px"), QStringLiteral(" font-style: italic;"))) +
           rule("QLabel", {names::STEP_STATUS}, text_style(TEXT_DIM, QStringLiteral("10px"))) +
           rule("QLabel", {names::STEP_STATUS_FAILED}, text_style(ERROR_COLOR, QStringLiteral("10px"))) +
           rule("QLabel", {names::STEP_DETAIL, names::TOOL_QUERY},
                text_style(TEXT_DIM, QStringLiteral("10px"), QStringLiteral(" padding-left: 4px;"))) +
           // The card: its rows lie on its own background, apart from the
           // message and result frames, whose rules outweigh this one.
           rule("QFrame", {names::CARD},
                QStringLiteral("background-color: ") + BG_CARD + QStringLiteral("; border-left: 2px solid ") +
                    QUERY_GROUP_BORDER + QStringLiteral("; border-radius: 0px; padding-left: 2px;")) +
           QStringLiteral("QFrame#") + QLatin1String(names::CARD) +
           QStringLiteral(" QWidget { background: transparent; }\n") +
           rule("QLabel", {names::CARD_QUESTION},
                text_style(TEXT_PRIMARY, QStringLiteral("12px"), QStringLiteral(" font-weight: 600;"))) +
           rule("QLabel",
                {names::TIME, names::TOOL_ENTRY, names::MESSAGE_CONTENT, names::ANSWER_LINE, names::TOOL_DURATION},
                text_style(TEXT_DIM, QStringLiteral("10px"))) +
           rule("QLabel", {names::SYSTEM_PROMPT, names::RESULT_TEXT},
                text_style(TEXT_DIM, QStringLiteral("10px"), QStringLiteral(" font-family: monospace;"))) +
           rule("QLabel", {names::MESSAGE_ROLE},
                text_style(AUDIT_STEP_COLOR, QStringLiteral("10px"), QStringLiteral(" font-weight: 600;"))) +
           rule("QLabel", {names::TOOL_NAME},
                text_style(AUDIT_STEP_COLOR, QStringLiteral("11px"), QStringLiteral(" font-weight: 500;"))) +
           rule("QLabel", {names::RESULT_META}, text_style(AUDIT_STEP_COLOR, QStringLiteral("10px"))) +
           card_rule(names::MESSAGE,
                     QStringLiteral("background-color: ") + BG_PRIMARY + QStringLiteral("; border-radius: 4px;")) +
           card_rule(names::RESULT, QStringLiteral("background-color: ") + BG_PRIMARY +
                                        QStringLiteral("; border-radius: 4px; padding: 6px;")) +
           rule("QFrame", {names::ANSWER_DIVIDER},
                QStringLiteral("background-color: ") + FEED_DIVIDER + QStringLiteral(";")) +
           // The window
           rule("QLabel", {names::WINDOW_TITLE},
                text_colour(TEXT_PRIMARY) + QStringLiteral(" font-weight: 600; font-size: 14px;")) +
           rule("QLabel", {names::NOTE},
                text_style(TEXT_SECONDARY, QStringLiteral("12px"), QStringLiteral(" padding: 24px;"))) +
           // A slim scroll bar in the palette, not the light one of the platform.
           QStringLiteral(
               "QScrollBar:vertical { background: transparent; width: 8px; margin: 0px; }\n"
               "QScrollBar::handle:vertical { background-color: ") +
           BG_BUTTON +
           QStringLiteral(
               "; border-radius: 4px; min-height: 24px; }\n"
               "QScrollBar::handle:vertical:hover { background-color: ") +
           BORDER_COLOR +
           QStringLiteral(
               "; }\n"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }\n"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }\n");
}

}  // namespace

const QString& audit_style() {
    static const QString sheet = build_audit_style();
    return sheet;
}

QString audit_window_style() {
    return STYLE_SHEET + QStringLiteral("\nQWidget { background-color: ") + BG_PRIMARY + QStringLiteral("; }") +
           audit_style();
}

}  // namespace quillora::ui::styles
