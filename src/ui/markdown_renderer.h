#pragma once

#include <string>
#include <string_view>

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
// - HTML written in the text passes through as written.
// Bare URLs are not linked, and a single line end inside a paragraph stays a
// line end. Throws Error only when memory runs out.
std::string render_markdown(std::string_view text);

}  // namespace quillora::ui
