#pragma once

#include <QString>

// The looks of the audit window's rows: one sheet, set on the window, whose
// rules select the rows' widgets by object name. A long session has
// thousands of rows; one shared sheet styles them far faster than a sheet
// of each label's own.
namespace quillora::audit_names {

// Dots ("●") in the colour of what the row shows.
inline constexpr char DOT_QUESTION[] = "auditDotQuestion";  // ROLE_QUESTION_COLOR
inline constexpr char DOT_ANSWER[] = "auditDotAnswer";      // ROLE_ANSWER_COLOR
inline constexpr char DOT_YOU[] = "auditDotYou";            // TRANSCRIPT_YOU_COLOR
inline constexpr char DOT_OTHER[] = "auditDotOther";        // TRANSCRIPT_OTHER_COLOR
inline constexpr char DOT_PLAIN[] = "auditDotPlain";        // TEXT_DIM
inline constexpr char DOT_STEP[] = "auditDotStep";          // AUDIT_STEP_COLOR
inline constexpr char DOT_TOOL[] = "auditDotTool";          // ROLE_TOOL_COLOR

// Collapsible sections.
inline constexpr char SECTION_HEADER[] = "auditSectionHeader";
inline constexpr char SECTION_ARROW[] = "auditSectionArrow";
inline constexpr char SECTION_TITLE[] = "auditSectionTitle";

// Feed rows.
inline constexpr char FEED_QUESTION[] = "auditFeedQuestion";
inline constexpr char FEED_ANSWER[] = "auditFeedAnswer";
inline constexpr char FEED_TRANSCRIPT[] = "auditFeedTranscript";
inline constexpr char TIME[] = "auditTime";

// Step rows.
inline constexpr char STEP_LABEL[] = "auditStepLabel";
inline constexpr char STEP_STATUS[] = "auditStepStatus";
inline constexpr char STEP_STATUS_FAILED[] = "auditStepStatusFailed";
inline constexpr char STEP_DETAIL[] = "auditStepDetail";

// The interaction card and its tool-call rows.
inline constexpr char CARD[] = "auditGroup";
inline constexpr char CARD_QUESTION[] = "auditQuestion";
inline constexpr char SYSTEM_PROMPT[] = "auditSystemPrompt";
inline constexpr char TOOL_ENTRY[] = "auditToolEntry";
inline constexpr char MESSAGE[] = "auditMessage";
inline constexpr char MESSAGE_ROLE[] = "auditMessageRole";
inline constexpr char MESSAGE_CONTENT[] = "auditMessageContent";
inline constexpr char ANSWER_DIVIDER[] = "auditAnswerDivider";
inline constexpr char ANSWER_LINE[] = "auditAnswerLine";
inline constexpr char TOOL_NAME[] = "auditToolName";
inline constexpr char TOOL_DURATION[] = "auditToolDuration";
inline constexpr char TOOL_QUERY[] = "auditToolQuery";
inline constexpr char RESULT[] = "auditResult";
inline constexpr char RESULT_META[] = "auditResultMeta";
inline constexpr char RESULT_TEXT[] = "auditResultText";

// The window's own labels.
inline constexpr char WINDOW_TITLE[] = "auditTitle";
inline constexpr char NOTE[] = "auditNote";

}  // namespace quillora::audit_names

namespace quillora::ui::styles {

// The rules of every object name above, in the palette's colours; built at
// the first call (the palette is initialised with the program).
const QString& audit_style();

// The audit window's own sheet: the shared sheet, the window's dark ground,
// then the rules above.
QString audit_window_style();

}  // namespace quillora::ui::styles
