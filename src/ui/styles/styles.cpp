#include "ui/styles/styles.h"

#include "ui/styles/sheet.h"

#include <QWidget>

namespace quillora::ui::styles {

// The definitions below are initialised in this order, colours and fonts
// before the sheets that read them.
const QString BG_PRIMARY = QStringLiteral("#1e1e1e");
const QString BG_SECONDARY = QStringLiteral("#2a2a2a");
const QString BG_BUTTON = QStringLiteral("#3a3a3a");
const QString BG_HOVER = QStringLiteral("#454545");
const QString BG_ICON_HOVER = QStringLiteral("#404040");
const QString BG_CARD = QStringLiteral("#252525");
const QString BG_CARD_HOVER = QStringLiteral("#2d2d2d");
const QString BG_RESPONSE = QStringLiteral("#1a1a1a");

const QString TEXT_PRIMARY = QStringLiteral("#e0e0e0");
const QString TEXT_SECONDARY = QStringLiteral("#888888");
const QString TEXT_LABEL = QStringLiteral("#b0b0b0");
const QString TEXT_DIM = QStringLiteral("#666666");
const QString TEXT_SECTION = QStringLiteral("#707070");

const QString BORDER_COLOR = QStringLiteral("#4a4a4a");
const QString BORDER_HOVER = QStringLiteral("#555555");
const QString BORDER_FOCUS = QStringLiteral("#505050");

const QString ACCENT = QStringLiteral("#4CAF50");
const QString ACCENT_BG = QStringLiteral("#2d4a2d");
const QString ACCENT_BORDER = QStringLiteral("#3a5a3a");
const QString DANGER_BG = QStringLiteral("#4a2020");
const QString DANGER_BORDER = QStringLiteral("#5a2525");
const QString RECORDING_COLOR = QStringLiteral("#ff4444");
const QString ERROR_COLOR = QStringLiteral("#ff6b6b");
const QString USER_COLOR = QStringLiteral("#5fb85f");

const QString FEED_DIVIDER = QStringLiteral("#3a3a3a");
const QString FEED_QUESTION_BG = QStringLiteral("#2a2a2a");
const QString FEED_ANSWER_ACTIVE = QStringLiteral("#e0e0e0");
const QString FEED_ANSWER_FADED = QStringLiteral("#999999");
const QString FEED_STATUS_COLOR = QStringLiteral("#707070");
const QString TRANSCRIPT_YOU_COLOR = QStringLiteral("#5a9a5a");
const QString TRANSCRIPT_OTHER_COLOR = QStringLiteral("#666666");
const QString ROLE_QUESTION_COLOR = QStringLiteral("#5b8def");
const QString ROLE_ANSWER_COLOR = QStringLiteral("#4CAF50");
const QString ROLE_TOOL_COLOR = QStringLiteral("#888888");
const QString QUERY_GROUP_BORDER = QStringLiteral("#3a3a3a");
const QString AUDIT_STEP_COLOR = QStringLiteral("#888888");
const QString LINK_COLOR = QStringLiteral("#6eb5ff");

const QString FONT_FAMILY = QStringLiteral("-apple-system, BlinkMacSystemFont, \"SF Pro Text\", sans-serif");
const QString FONT_SIZE = QStringLiteral("13px");

const QString BASE_STYLE = sheet({
    rule_block("QWidget", {{"background", "transparent"},
                           {"color", TEXT_PRIMARY},
                           {"font-family", FONT_FAMILY},
                           {"font-size", FONT_SIZE}}),
    rule_block("QPushButton", {{"background-color", BG_BUTTON},
                               {"border", solid_border(BORDER_COLOR)},
                               {"border-radius", "6px"},
                               {"padding", "6px 12px"},
                               {"color", TEXT_PRIMARY}}),
    rule_block("QPushButton:hover", {{"background-color", BG_HOVER}}),
    rule_block("QPushButton:pressed", {{"background-color", BG_SECONDARY}}),
    rule_block("QPushButton#downloadBtn", {{"background-color", ACCENT}, {"border", "none"}, {"font-weight", "500"}}),
    rule_block("QPushButton#iconBtn", {{"background", "transparent"},
                                       {"border", "none"},
                                       {"padding", "4px"},
                                       {"border-radius", "4px"},
                                       {"min-width", "24px"},
                                       {"max-width", "24px"}}),
    rule_block("QPushButton#iconBtn:hover", {{"background-color", BG_ICON_HOVER}}),
});

const QString INPUT_STYLE = sheet({
    rule_block("QLineEdit", {{"background-color", BG_PRIMARY},
                             {"border", solid_border(BG_BUTTON)},
                             {"border-radius", "8px"},
                             {"padding", "10px 12px"},
                             {"color", TEXT_PRIMARY},
                             {"font-size", FONT_SIZE}}),
    rule_block("QLineEdit:focus", {{"border-color", BORDER_FOCUS}}),
    rule_block("QTextEdit", {{"background-color", BG_PRIMARY},
                             {"border", "none"},
                             {"border-radius", "8px"},
                             {"padding", "12px"},
                             {"color", TEXT_PRIMARY},
                             {"font-size", FONT_SIZE}}),
    rule_block("QTextEdit#responseBox", {{"background-color", BG_RESPONSE}, {"border-radius", "10px"}}),
    rule_block("QComboBox", {{"background-color", "transparent"},
                             {"border", "none"},
                             {"padding", "4px 8px"},
                             {"color", TEXT_PRIMARY},
                             {"font-size", FONT_SIZE}}),
    rule_block("QComboBox:hover", {{"background-color", "#353535"}, {"border-radius", "4px"}}),
    rule_block("QComboBox::drop-down", {{"border", "none"}, {"width", "16px"}}),
    rule_block("QComboBox::down-arrow", {{"image", "none"}}),
    rule_block("QComboBox QAbstractItemView", {{"background-color", BG_SECONDARY},
                                               {"border", solid_border(BG_ICON_HOVER)},
                                               {"selection-background-color", BG_ICON_HOVER},
                                               {"color", TEXT_PRIMARY},
                                               {"padding", "4px"}}),
    rule_block("QComboBox#settingsCombo", {{"background-color", BG_PRIMARY},
                                           {"border", solid_border(BG_BUTTON)},
                                           {"border-radius", "8px"},
                                           {"padding", "8px 12px"}}),
});

const QString LABEL_STYLE = sheet({
    rule_block("QLabel", {{"color", TEXT_LABEL}}),
    rule_block("QLabel#sectionLabel",
               {{"color", TEXT_SECTION}, {"font-size", "11px"}, {"font-weight", "600"}, {"letter-spacing", "0.5px"}}),
    rule_block("QLabel#liveLabel", {{"font-weight", "600"}, {"font-size", FONT_SIZE}}),
    rule_block("QLabel#transcriptUser", {{"color", USER_COLOR}, {"font-size", FONT_SIZE}}),
    rule_block("QLabel#transcriptOther", {{"color", "#ffffff"}, {"font-size", FONT_SIZE}}),
});

const QString CARD_STYLE = sheet({
    rule_block("QFrame#questionRow", {{"background-color", BG_CARD}, {"border-radius", "6px"}}),
    rule_block("QFrame#questionRow:hover", {{"background-color", BG_CARD_HOVER}}),
});

const QString SCROLL_STYLE = sheet({
    rule_block("QScrollArea", {{"border", "none"}, {"background", "transparent"}}),
});

// A tip is a window of its own that takes the sheet of the widget it names;
// without this rule the base rule leaves it transparent with black words,
// which the dark panel shows as nothing at all.
const QString TOOLTIP_STYLE = sheet({
    rule_block("QToolTip", {{"background-color", BG_SECONDARY},
                            {"color", TEXT_PRIMARY},
                            {"border", solid_border(BORDER_COLOR)},
                            {"padding", "4px"},
                            {"font-size", "11px"}}),
});

const QString STYLE_SHEET = BASE_STYLE + INPUT_STYLE + LABEL_STYLE + CARD_STYLE + SCROLL_STYLE + TOOLTIP_STYLE;

// The shared sheet hides every combo box's arrow (the live view's brain
// selector reads as a title); a device choice needs its arrow to read as a
// choice rather than a text field. Its list opens below the box as a plain
// list: the menu-like pop-up would add margins above and below the list that
// no rule of the sheet paints.
const QString SETTINGS_COMBO_STYLE = sheet({
    rule_block("QComboBox#settingsCombo", {{"combobox-popup", "0"}}),
    rule_block("QComboBox#settingsCombo::drop-down", {{"subcontrol-origin", "padding"},
                                                      {"subcontrol-position", "center right"},
                                                      {"border", "none"},
                                                      {"width", "28px"}}),
    rule_block("QComboBox#settingsCombo::down-arrow",
               {{"image", "url(:/quillora/images/combo_arrow.svg)"}, {"width", "10px"}, {"height", "6px"}}),
});

const QString THIN_SCROLL_BAR_STYLE =
    QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
        " QScrollBar::handle:vertical { background-color: ") +
    BG_BUTTON +
    QStringLiteral(
        "; border-radius: 2px; min-height: 24px; }"
        " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");

void apply_shared_style_sheet(QWidget& page) {
    for (const QWidget* holder = page.parentWidget(); holder; holder = holder->parentWidget()) {
        if (holder->styleSheet() == STYLE_SHEET) return;
    }
    page.setStyleSheet(STYLE_SHEET);
}

}  // namespace quillora::ui::styles
