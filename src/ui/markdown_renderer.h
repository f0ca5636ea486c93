#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The one Markdown-to-HTML conversion of the chat feed: the model's answers are
// written in classic Markdown plus fenced code blocks and pipe tables.
namespace quillora::ui {

// Converts the whole Markdown source of one answer (UTF-8) to an HTML
// fragment: no document wrapper, no style. Nothing carries over between calls.
//
// The shapes that the answer view relies on:
// - a link without a title is exactly `<a href="TARGET">TEXT</a>`, TARGET as
//   written (blanks and non-ASCII kept) with &, <, > and " as character
//   references; a title adds ` title="..."` after the href;
// - a fenced code block opens only on a line that starts, unindented, with
//   three or more backticks or tildes and an optional language word, and only
//   once its closing fence is in the text; until then, and for an indented
//   fence, the lines are ordinary text;
// - code, indented or fenced, is one `pre` holding one `code`, with every
//   &, < and > written as a character reference;
// - pipe tables give `table`, `thead`, `tbody`, `th` and `td`, a column's
//   alignment carried on its cells as `align`;
// - HTML written in the text is shown as the text it is, never obeyed: a tag
//   in a line comes out with its angle brackets as character references, and
//   an HTML block as a paragraph of its lines, one line break between them.
// Bare URLs are not linked, and a single line end inside a paragraph stays a
// line end.
//
// The work a browser does for the result stays bounded whatever the text
// holds: lists are rendered as such only MAX_NESTING deep, quotes (which
// count twice) half as deep, and a
// top-level block only up to MAX_TOP_LEVEL_BLOCKS blocks (list items and
// table cells included) and MAX_TOP_LEVEL_TEXT bytes of text. From the first
// line of a block that goes beyond a bound (blocks without text right before
// it, such as a rule, included) to where the next top-level block's text
// begins, the lines are shown as plain text, as written: each line (blank
// lines around them left out) one paragraph that begins with
// PLAIN_LINE_START, escaped, a line longer than PLAIN_SEGMENT_SIZE bytes cut
// into paragraphs of at most that.
// Throws Error only when memory runs out.
std::string render_markdown(std::string_view text);

// What render_markdown returns, with where each of its top-level blocks (and
// each paragraph of plain text) ends: a browser can take the blocks in turn.
struct RenderedMarkdown {
    std::string html;
    std::vector<std::size_t> block_ends;  // ascending offsets in `html`; the last is its size
};
RenderedMarkdown render_markdown_blocks(std::string_view text);

// QTextDocument takes a list in time that grows with the square of its items
// (each new item marks every item before it changed) and nested blocks with
// the square of their depth, and a browser takes a top-level block in one
// step: these bounds keep each such step to tens of milliseconds. Each level
// of nesting also indents by 40 pixels (a quote on both sides), so that
// deeper text would leave a feed's width.
inline constexpr int MAX_NESTING = 8;
inline constexpr std::size_t MAX_TOP_LEVEL_BLOCKS = 1000;
inline constexpr std::size_t MAX_TOP_LEVEL_TEXT = 64 * 1024;
inline constexpr std::size_t PLAIN_SEGMENT_SIZE = 16 * 1024;
inline constexpr std::string_view PLAIN_LINE_START = "<p style=\"margin: 0; white-space: pre-wrap\">";

}  // namespace quillora::ui
