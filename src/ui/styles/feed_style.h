#pragma once

#include <QString>

class QBoxLayout;
class QLabel;
class QWidget;

// The looks of the chat feed's rows: one sheet, set on the feed, whose rules
// select the rows' widgets by object name. A stored session opens with
// thousands of rows; one shared sheet styles them several times faster than a
// sheet of each label's own.
namespace quillora::feed_names {

// Bullets "•" at 14 px, in the colour of what the row shows.
inline constexpr char BULLET_YOU[] = "feedBulletYou";            // TRANSCRIPT_YOU_COLOR
inline constexpr char BULLET_OTHER[] = "feedBulletOther";        // TRANSCRIPT_OTHER_COLOR
inline constexpr char BULLET_QUESTION[] = "feedBulletQuestion";  // ROLE_QUESTION_COLOR
inline constexpr char BULLET_STATUS[] = "feedBulletStatus";      // FEED_STATUS_COLOR
inline constexpr char BULLET_ANSWER[] = "feedBulletAnswer";      // ROLE_ANSWER_COLOR
inline constexpr char BULLET_TOOL[] = "feedBulletTool";          // ROLE_TOOL_COLOR

// Transcript lines, in the speaker's colour.
inline constexpr char LINE_YOU[] = "feedLineYou";
inline constexpr char LINE_OTHER[] = "feedLineOther";

// A question: its frame (which gives its labels its background) and its text.
inline constexpr char QUESTION[] = "feedQuestion";
inline constexpr char QUESTION_TEXT[] = "feedQuestionText";

inline constexpr char STATUS_TEXT[] = "feedStatusText";

// The question group, under the name its left border rule has always selected.
inline constexpr char QUERY_GROUP[] = "queryGroup";

inline constexpr char ANSWER_BROWSER[] = "feedAnswerBrowser";

// A tool-call card (which gives its labels its background), its summary and
// its detail lines.
inline constexpr char TOOL_CARD[] = "feedToolCard";
inline constexpr char TOOL_SUMMARY[] = "feedToolSummary";
inline constexpr char TOOL_DETAIL[] = "feedToolDetail";

// The rating and export rows: their dim labels and glyph buttons.
inline constexpr char DIM_TEXT[] = "feedDimText";
inline constexpr char GLYPH_BUTTON[] = "feedGlyphButton";

}  // namespace quillora::feed_names

namespace quillora::ui::styles {

// The rules of every object name above, in the palette's colours; built at
// the first call (the palette is initialised with the program).
const QString& feed_style();

}  // namespace quillora::ui::styles

namespace quillora {

// A feed bullet's fixed width, and the room between it and what it marks.
inline constexpr int FEED_BULLET_WIDTH = 10;
inline constexpr int FEED_BULLET_SPACING = 6;

// A bullet "•" of FEED_BULLET_WIDTH, top-aligned, named `bullet_name` for its
// colour in the feed's sheet.
QLabel* make_feed_bullet(const char* bullet_name, QWidget* parent = nullptr);

// Lays a bullet named `bullet_name` and then `content`, which takes the
// remaining width, into `row` (spacing FEED_BULLET_SPACING). Most feed rows
// and the tool-call card are built on this.
void add_bullet_row(QBoxLayout* row, const char* bullet_name, QWidget* content);

}  // namespace quillora
