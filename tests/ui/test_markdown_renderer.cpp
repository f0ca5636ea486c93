#include "ui/markdown_renderer.h"

#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <string>

using quillora::ui::render_markdown;
using quillora::ui::render_markdown_blocks;
namespace ui = quillora::ui;

namespace {

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// The text an HTML fragment shows: its tags left out, the character
// references the converter writes read back.
QString shown_text(const QString& html) {
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QString text = html;
    text.remove(tag);
    return text.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

// The runs of characters that are not blanks, in order.
QStringList words_of(const QString& text) {
    return text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// The letters and digits of a text, in order (what Markdown's markers leave).
QString letters_of(const QString& text) {
    QString letters;
    for (const QChar c : text)
        if (c.isLetterOrNumber()) letters += c;
    return letters;
}

// The names of the elements an HTML fragment opens, once each.
QStringList element_names(const QString& html) {
    static const QRegularExpression opening(QStringLiteral("<([a-z0-9]+)[ />]"));
    QStringList names;
    for (const QRegularExpressionMatch& match : opening.globalMatch(html))
        if (!names.contains(match.captured(1))) names.push_back(match.captured(1));
    return names;
}

// The deepest lists and quotes go inside each other, a quote counted twice.
int deepest_nesting(const QString& html) {
    static const QRegularExpression tag(QStringLiteral("<(/?)(ul|ol|blockquote)[ >]"));
    int depth = 0;
    int deepest = 0;
    for (const QRegularExpressionMatch& match : tag.globalMatch(html)) {
        const int levels = match.captured(2) == u"blockquote" ? 2 : 1;
        depth += match.captured(1).isEmpty() ? levels : -levels;
        deepest = std::max(deepest, depth);
    }
    return deepest;
}

}  // namespace

class TestMarkdownRenderer : public QObject {
    Q_OBJECT

private slots:
    void every_construct_has_its_html_shape_data();
    void every_construct_has_its_html_shape();
    void a_reference_definition_holds_within_one_answer_only();
    void a_streamed_fence_becomes_a_code_block_once_closed();
    void fences_without_their_closing_line_all_stay_text();
    void html_in_the_text_is_shown_as_written_data();
    void html_in_the_text_is_shown_as_written();
    void beyond_a_bound_the_rest_of_the_block_is_plain_text_data();
    void beyond_a_bound_the_rest_of_the_block_is_plain_text();
    void the_blocks_split_the_html_where_top_level_blocks_end();
};

void TestMarkdownRenderer::every_construct_has_its_html_shape_data() {
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("html");
    const auto row = [](const char* name, const char* markdown, const char* html) {
        QTest::newRow(name) << QString::fromUtf8(markdown) << QString::fromUtf8(html);
    };

    row("empty text", "", "");
    row("blank lines only", "\n  \n\t\n", "");
    row("paragraphs", "one\n\ntwo", "<p>one</p>\n<p>two</p>\n");
    row("a single line end stays a line end", "a\nb", "<p>a\nb</p>\n");
    row("two trailing spaces break the line", "a  \nb", "<p>a<br />\nb</p>\n");
    row("hash headings", "# One\n\n###### Six", "<h1>One</h1>\n<h6>Six</h6>\n");
    row("underlined headings", "One\n===\n\nTwo\n---", "<h1>One</h1>\n<h2>Two</h2>\n");
    row("emphasis, strong, inline code", "*a* _b_ **c** `d`",
        "<p><em>a</em> <em>b</em> <strong>c</strong> <code>d</code></p>\n");
    row("bulleted list", "- a\n- b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n");
    row("numbered list", "1. a\n2. b", "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n");
    row("block quote", "> said", "<blockquote>\n<p>said</p>\n</blockquote>\n");
    row("horizontal rule", "***", "<hr />\n");
    row("image", "![a chart](chart.png)", "<p><img src=\"chart.png\" alt=\"a chart\" /></p>\n");
    row("image target with blanks", "![x](my chart.png)", "<p><img src=\"my chart.png\" alt=\"x\" /></p>\n");

    row("link without title", "[Report](report.pdf)", "<p><a href=\"report.pdf\">Report</a></p>\n");
    row("link with title", "[Report](report.pdf \"The report\")",
        "<p><a href=\"report.pdf\" title=\"The report\">Report</a></p>\n");
    row("ampersand in the target", "[q](https://e.org/?a=1&b=2)",
        "<p><a href=\"https://e.org/?a=1&amp;b=2\">q</a></p>\n");
    row("character reference in the target stays", "[q](R&amp;D.pdf)", "<p><a href=\"R&amp;D.pdf\">q</a></p>\n");
    row("blanks in the target", "[Plan](Q3 plan final.pdf)", "<p><a href=\"Q3 plan final.pdf\">Plan</a></p>\n");
    row("blanks in the target, with title", "[Plan](Q3 plan.pdf \"Plan for Q3\")",
        "<p><a href=\"Q3 plan.pdf\" title=\"Plan for Q3\">Plan</a></p>\n");
    row("non-ASCII target", "[Café](Résumé été.docx)", "<p><a href=\"Résumé été.docx\">Café</a></p>\n");
    row("reference link", "[the notes][n]\n\n[n]: notes.md", "<p><a href=\"notes.md\">the notes</a></p>\n");
    row("URL in angle brackets", "<https://example.org>",
        "<p><a href=\"https://example.org\">https://example.org</a></p>\n");
    row("link text over a line end", "[two\nlines](a.pdf)", "<p><a href=\"a.pdf\">two\nlines</a></p>\n");

    row("text escapes", "x < y & z > w", "<p>x &lt; y &amp; z &gt; w</p>\n");
    row("inline HTML is shown as text", "a <span class=\"k\">b</span> & <b>c</b>",
        "<p>a &lt;span class=\"k\"&gt;b&lt;/span&gt; &amp; &lt;b&gt;c&lt;/b&gt;</p>\n");
    row("an HTML block is shown as its lines", "<div>\nkept <i>as is</i>\n</div>",
        "<p>&lt;div&gt;<br />\nkept &lt;i&gt;as is&lt;/i&gt;<br />\n&lt;/div&gt;</p>\n");
    row("inline code escapes everything", "`a<b>&amp;`", "<p><code>a&lt;b&gt;&amp;amp;</code></p>\n");
    row("link syntax inside inline code", "`[a](b c)`", "<p><code>[a](b c)</code></p>\n");

    row("indented code block", "    if a < b && c:\n        go()",
        "<pre><code>if a &lt; b &amp;&amp; c:\n    go()\n</code></pre>\n");
    row("fenced code with language", "```python\nx = 1 < 2\n```",
        "<pre><code class=\"language-python\">x = 1 &lt; 2\n</code></pre>\n");
    row("fenced code without language", "```\nplain\n```", "<pre><code>plain\n</code></pre>\n");
    row("tilde fence", "~~~\nt\n~~~", "<pre><code>t\n</code></pre>\n");
    row("fence keeps blank lines and indentation", "```\na\n\n    b\n```", "<pre><code>a\n\n    b\n</code></pre>\n");
    row("fence after a paragraph line", "Run:\n```sh\nls\n```\nDone.",
        "<p>Run:</p>\n<pre><code class=\"language-sh\">ls\n</code></pre>\n<p>Done.</p>\n");
    row("longer fence holds a shorter one", "````\n```\ninner\n```\n````",
        "<pre><code>```\ninner\n```\n</code></pre>\n");
    row("fence text is not Markdown", "```\n*not em* [a](b c)\n```", "<pre><code>*not em* [a](b c)\n</code></pre>\n");
    row("unclosed fence is ordinary text", "```python\ndef f(*a*):", "<p>```python\ndef f(<em>a</em>):</p>\n");
    row("indented fence opens nothing", "  ```\nx\n  ```", "<p>```\nx\n```</p>\n");
    row("fence inside a list item opens nothing", "- step\n\n  ```\n  run\n  ```",
        "<ul>\n<li><p>step</p>\n<p>```\nrun\n```</p>\n</li>\n</ul>\n");
    row("fence inside a quote opens nothing", "> ```\n> q\n> ```", "<blockquote>\n<p>```\nq\n```</p>\n</blockquote>\n");
    row("fence-looking line inside indented code stays", "    ```\n    x", "<pre><code>```\nx\n</code></pre>\n");
    row("carriage returns", "a\r\n```js\r\nx\r\n```\r\n",
        "<p>a</p>\n<pre><code class=\"language-js\">x\n</code></pre>\n");

    row("table with alignments", "| L | C | R | N |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |",
        "<table>\n<thead>\n<tr>\n<th align=\"left\">L</th>\n<th align=\"center\">C</th>\n"
        "<th align=\"right\">R</th>\n<th>N</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td align=\"left\">1</td>\n"
        "<td align=\"center\">2</td>\n<td align=\"right\">3</td>\n<td>4</td>\n</tr>\n</tbody>\n</table>\n");
    row("table without its separator row is a paragraph", "| a | b |\n| 1 | 2 |", "<p>| a | b |\n| 1 | 2 |</p>\n");

    row("bare URLs stay text", "see https://example.org and www.example.org",
        "<p>see https://example.org and www.example.org</p>\n");
    row("no strikethrough or task lists", "~~gone~~\n\n- [ ] task",
        "<p>~~gone~~</p>\n<ul>\n<li>[ ] task</li>\n</ul>\n");
    row("no typographic quotes or dashes", "\"q\" -- a...", "<p>\"q\" -- a...</p>\n");
    row("no heading identifiers", "## Section", "<h2>Section</h2>\n");
}

void TestMarkdownRenderer::every_construct_has_its_html_shape() {
    QFETCH(QString, markdown);
    QFETCH(QString, html);
    QCOMPARE(QString::fromStdString(render_markdown(markdown.toStdString())), html);
}

void TestMarkdownRenderer::a_reference_definition_holds_within_one_answer_only() {
    QCOMPARE(render_markdown("[n]: notes.md"), std::string());
    QCOMPARE(render_markdown("[the notes][n]"), std::string("<p>[the notes][n]</p>\n"));
}

void TestMarkdownRenderer::a_streamed_fence_becomes_a_code_block_once_closed() {
    const std::string opened = "Here:\n\n```cpp\nint main() { return a < b; }\n";
    QVERIFY(render_markdown(opened).find("<pre>") == std::string::npos);
    QCOMPARE(render_markdown(opened + "```\n"),
             std::string("<p>Here:</p>\n<pre><code class=\"language-cpp\">int main() { return a &lt; b; }\n"
                         "</code></pre>\n"));
}

void TestMarkdownRenderer::fences_without_their_closing_line_all_stay_text() {
    std::string answer;
    for (int i = 0; i < 2000; ++i) answer += "````lang" + std::to_string(i) + "\n- ```\n[x](a b\n";
    answer += "```\nthe only block\n```\n";
    const std::string html = render_markdown(answer);
    QCOMPARE(html.find("<pre>"), html.rfind("<pre>"));
    QVERIFY(html.find("<pre><code>the only block\n</code></pre>") != std::string::npos);
    QVERIFY(html.find("````lang1999") != std::string::npos);
}

void TestMarkdownRenderer::html_in_the_text_is_shown_as_written_data() {
    QTest::addColumn<QString>("tag");
    const auto row = [](const char* name, const char* tag) { QTest::newRow(name) << QString::fromUtf8(tag); };
    row("link", "<link rel=\"stylesheet\" href=\"theme.css\">");
    row("head", "<head>");
    row("meta", "<meta http-equiv=\"refresh\" content=\"0; url=https://example.org\">");
    row("style", "<style>body { display: none; }</style>");
    row("script", "<script>alert('shown');</script>");
    row("title", "<title>Hidden title</title>");
    row("img", "<img src=\"file:///etc/passwd\" alt=\"picture\">");
    row("iframe", "<iframe src=\"https://example.org\"></iframe>");
    row("base", "<base href=\"https://example.org/\">");
    row("unclosed", "<div class=\"open\"");
    row("nested", "<div><span><b>deep <i>nested</i></b></span></div>");
    row("comment", "<!-- a comment -->");
    row("closing tag alone", "</body>");
}

// On its own line, after a paragraph line and inside a paragraph, a tag is
// text like any other: every word after it is still there.
void TestMarkdownRenderer::html_in_the_text_is_shown_as_written() {
    QFETCH(QString, tag);
    const QString answer = QStringLiteral("Before the tag\n\n") + tag +
                           QStringLiteral("\nText after the tag line\n\n") + QStringLiteral("A paragraph line\n") +
                           tag + QStringLiteral("\nand its next line\n\n") + QStringLiteral("Words before ") + tag +
                           QStringLiteral(" and words after it.\n\nLast paragraph.");
    const QString html = QString::fromStdString(render_markdown(answer.toStdString()));
    QCOMPARE(words_of(shown_text(html)), words_of(answer));
    for (const QString& name : element_names(html)) QVERIFY2(name == u"p" || name == u"br", qPrintable(html));
}

void TestMarkdownRenderer::beyond_a_bound_the_rest_of_the_block_is_plain_text_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("plain_lines");  // paragraphs of plain text
    QTest::addColumn<QString>("ending");   // the HTML of the answer's end, rendered as Markdown
    const std::size_t blocks = ui::MAX_TOP_LEVEL_BLOCKS;
    const auto row = [](const char* name, const std::string& answer, int plain_lines, const char* ending) {
        QTest::newRow(name) << QString::fromStdString(answer) << plain_lines << QString::fromUtf8(ending);
    };
    const std::string after = "\n\nAfter *the* end.\n";
    const char* const after_html = "<p>After <em>the</em> end.</p>\n";

    row("a list nested to the bound", repeated("- ", ui::MAX_NESTING) + "deep" + after, 0, after_html);
    row("a list nested deeper", repeated("- ", ui::MAX_NESTING + 1) + "deep" + after, 1, after_html);
    // Its first line of 20 KB is two paragraphs.
    row("quotes nested 10,000 deep", repeated("> ", 10000) + "deep\nlazy line" + after, 3, after_html);
    row("quotes nested to the bound", repeated("> ", ui::MAX_NESTING / 2) + "deep" + after, 0, after_html);
    row("quotes nested deeper", repeated("> ", ui::MAX_NESTING / 2 + 1) + "deep" + after, 1, after_html);
    row("quotes and lists nested deeper", repeated("> - ", ui::MAX_NESTING / 3 + 1) + "deep" + after, 1, after_html);
    row(
        "a staircase of lists nested deeper",
        [] {
            std::string answer;
            for (int level = 0; level < 40; ++level)
                answer += std::string(2 * level, ' ') + "- level " + std::to_string(level) + "\n";
            return answer;
        }() +
            after,
        40 - ui::MAX_NESTING, after_html);

    std::string items;
    for (std::size_t i = 0; i < blocks + 10; ++i) items += "- item " + std::to_string(i) + "\n";
    // The list itself is a block: the last items that fit are one fewer.
    row("a list of more items than the bound", items + after, 11, after_html);
    row("50,000 list items", repeated("- item\n", 50000) + after, 50000 - static_cast<int>(blocks) + 1, after_html);

    std::string table = "| a | b |\n|---|---|\n";
    for (std::size_t i = 0; i < blocks / 2; ++i) table += "| row " + std::to_string(i) + " | x |\n";
    // table, thead, its row and two cells, tbody, then three blocks a row
    row("a table of more cells than the bound", table + after, static_cast<int>(blocks / 2 - (blocks - 6) / 3),
        after_html);

    std::string words;
    for (int i = 0; words.size() < ui::MAX_TOP_LEVEL_TEXT + 100; ++i) words += "word" + std::to_string(i) + " ";
    const int segments = static_cast<int>((words.size() + ui::PLAIN_SEGMENT_SIZE - 1) / ui::PLAIN_SEGMENT_SIZE);
    row("a paragraph longer than the text bound", "Short one.\n\n" + words + after, segments, after_html);
    row("a 1 MB line", repeated("a word ", (1 << 20) / 7) + after,
        static_cast<int>((1 << 20) / ui::PLAIN_SEGMENT_SIZE) + 1, after_html);
    row("a line of one 100 KB word", std::string(100 << 10, 'x') + after, 7, after_html);
    row("fenced code longer than the text bound",
        "```\n" + repeated("int x = a < b;\n", ui::MAX_TOP_LEVEL_TEXT / 10) + "```" + after,
        static_cast<int>(ui::MAX_TOP_LEVEL_TEXT / 10) + 2, after_html);
    row("text within every bound", repeated("Some words here.\n\n", 500) + "- a\n- b" + after, 0, after_html);
}

// Every character of the answer is still shown, in order; the Markdown
// after the block that went beyond a bound is rendered as Markdown again.
void TestMarkdownRenderer::beyond_a_bound_the_rest_of_the_block_is_plain_text() {
    QFETCH(QString, answer);
    QFETCH(int, plain_lines);
    QFETCH(QString, ending);
    const ui::RenderedMarkdown rendered = render_markdown_blocks(answer.toStdString());
    const QString html = QString::fromStdString(rendered.html);

    QCOMPARE(html.count(QString::fromLatin1(ui::PLAIN_LINE_START)), plain_lines);
    QVERIFY(html.endsWith(ending));
    QVERIFY(deepest_nesting(html) <= ui::MAX_NESTING);
    std::size_t begin = 0;
    for (const std::size_t end : rendered.block_ends) {
        const std::string_view block = std::string_view(rendered.html).substr(begin, end - begin);
        static const QRegularExpression opening(
            QStringLiteral("<(li|p|td|th|tr|h[1-6]|pre|blockquote|ul|ol|table)[ >]"));
        QVERIFY(QString::fromUtf8(block.data(), static_cast<qsizetype>(block.size())).count(opening) <=
                static_cast<qsizetype>(ui::MAX_TOP_LEVEL_BLOCKS));
        QVERIFY(block.size() < 2 * ui::MAX_TOP_LEVEL_TEXT);
        begin = end;
    }
    QCOMPARE(letters_of(shown_text(html)), letters_of(answer));
}

void TestMarkdownRenderer::the_blocks_split_the_html_where_top_level_blocks_end() {
    const std::string answer =
        "# Title\n\nA paragraph\nover two lines.\n\n- one\n- two\n  > quoted\n\n"
        "```\ncode\n```\n| a |\n|---|\n| 1 |\n\n<div>\nraw\n</div>\n\n---\n" +
        repeated("- ", ui::MAX_NESTING + 1) + "deep\nline two\n\nEnd.";
    const ui::RenderedMarkdown rendered = render_markdown_blocks(answer);
    QCOMPARE(rendered.html, render_markdown(answer));
    std::vector<std::string> blocks;
    std::size_t begin = 0;
    for (const std::size_t end : rendered.block_ends) {
        blocks.push_back(rendered.html.substr(begin, end - begin));
        begin = end;
    }
    const std::string plain = std::string(ui::PLAIN_LINE_START);
    QCOMPARE(blocks,
             (std::vector<std::string>{
                 "<h1>Title</h1>\n",
                 "<p>A paragraph\nover two lines.</p>\n",
                 "<ul>\n<li>one</li>\n<li>two<blockquote>\n<p>quoted</p>\n</blockquote>\n</li>\n</ul>\n",
                 "<pre><code>code\n</code></pre>\n",
                 "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n</tr>\n</tbody>\n"
                 "</table>\n",
                 "<p>&lt;div&gt;<br />\nraw<br />\n&lt;/div&gt;</p>\n",
                 // A block without text just before the one beyond the bound joins its plain text.
                 plain + "---</p>\n",
                 plain + repeated("- ", ui::MAX_NESTING + 1) + "deep</p>\n",
                 plain + "line two</p>\n",
                 "<p>End.</p>\n",
             }));
}

QTEST_APPLESS_MAIN(TestMarkdownRenderer)
#include "test_markdown_renderer.moc"
