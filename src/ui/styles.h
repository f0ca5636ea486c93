#pragma once

#include <QString>

class QWidget;

// The one dark palette of the program: named colours, the font stack and base
// size, and the shared Qt style sheets built from them. Pages apply a sheet to
// themselves and select its special rules by object name (iconBtn, downloadBtn,
// settingsCombo, sectionLabel, liveLabel, transcriptUser, transcriptOther,
// responseBox, questionRow); single widgets join a colour into a short sheet of
// their own, e.g. QStringLiteral("color: ") + styles::TEXT_DIM + "; font-size: 11px;".
namespace quillora::ui::styles {

// Backgrounds
extern const QString BG_PRIMARY;
extern const QString BG_SECONDARY;
extern const QString BG_BUTTON;
extern const QString BG_HOVER;
extern const QString BG_ICON_HOVER;
extern const QString BG_CARD;
extern const QString BG_CARD_HOVER;
extern const QString BG_RESPONSE;

// Text
extern const QString TEXT_PRIMARY;
extern const QString TEXT_SECONDARY;
extern const QString TEXT_LABEL;
extern const QString TEXT_DIM;
extern const QString TEXT_SECTION;

// Borders
extern const QString BORDER_COLOR;
extern const QString BORDER_HOVER;
extern const QString BORDER_FOCUS;

// Accent, danger and state colours
extern const QString ACCENT;
extern const QString ACCENT_BG;
extern const QString ACCENT_BORDER;
extern const QString DANGER_BG;
extern const QString DANGER_BORDER;
extern const QString RECORDING_COLOR;
extern const QString ERROR_COLOR;
extern const QString USER_COLOR;

// Chat feed, transcript and audit trail
extern const QString FEED_DIVIDER;
extern const QString FEED_QUESTION_BG;
extern const QString FEED_ANSWER_ACTIVE;
extern const QString FEED_ANSWER_FADED;
extern const QString FEED_STATUS_COLOR;
extern const QString TRANSCRIPT_YOU_COLOR;
extern const QString TRANSCRIPT_OTHER_COLOR;
extern const QString ROLE_QUESTION_COLOR;
extern const QString ROLE_ANSWER_COLOR;
extern const QString ROLE_TOOL_COLOR;
extern const QString QUERY_GROUP_BORDER;
extern const QString AUDIT_STEP_COLOR;
extern const QString LINK_COLOR;

// Fonts
extern const QString FONT_FAMILY;
extern const QString FONT_SIZE;

// Style sheets. STYLE_SHEET is the other six joined in this order, so later
// rules of equal weight win over earlier ones.
extern const QString BASE_STYLE;
extern const QString INPUT_STYLE;
extern const QString LABEL_STYLE;
extern const QString CARD_STYLE;
extern const QString SCROLL_STYLE;
extern const QString TOOLTIP_STYLE;
extern const QString STYLE_SHEET;

// Gives `page` the shared STYLE_SHEET unless a widget it sits in already
// carries it: a page of the page stack inherits the sheet (a second copy
// would only have every widget matched against the same rules twice), one
// shown on its own needs its own.
void apply_shared_style_sheet(QWidget& page);

// The settings page's device choices on top of the shared sheet: their
// drop-down arrow. Set on each such combo box itself.
extern const QString SETTINGS_COMBO_STYLE;

// The sheet of a thin dark vertical scroll bar, drawn only when the content
// does not fit: set on a scroll area's vertical bar itself.
extern const QString THIN_SCROLL_BAR_STYLE;

}  // namespace quillora::ui::styles
