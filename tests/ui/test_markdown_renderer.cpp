#include "ui/markdown_renderer.h"

#include <QtTest>

#include <string>

using quillora::ui::render_markdown;

class TestMarkdownRenderer : public QObject {
    Q_OBJECT

private slots:
    void every_construct_has_its_html_shape_data();
    void every_construct_has_its_html_shape();
    void a_reference_definition_holds_within_one_answer_only();
    void a_streamed_fence_becomes_a_code_block_once_closed();
    void fences_without_their_closing_line_all_stay_text();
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
    row("fence text is not Markdown", "```\n*not em* [a](b c)\n```",
        "<pre><code>*not em* [a](b c)\n</code></pre>\n");
    row("unclosed fence is ordinary text", "```python\ndef f(*a*):", "<p>```python\ndef f(<em>a</em>):</p>\n");
    row("indented fence opens nothing", "  ```\nx\n  ```", "<p>```\nx\n```</p>\n");
    row("fence inside a list item opens nothing", "- step\n\n  ```\n  run\n  ```",
        "<ul>\n<li><p>step</p>\n<p>```\nrun\n```</p>\n</li>\n</ul>\n");
    row("fence inside a quote opens nothing", "> ```\n> q\n> ```", "<blockquote>\n<p>```\nq\n```</p>\n</blockquote>\n");
    row("fence-looking line inside indented code stays", "    ```\n    x",
        "<pre><code>```\nx\n</code></pre>\n");
    row("carriage returns", "a\r\n```js\r\nx\r\n```\r\n",
        "<p>a</p>\n<pre><code class=\"language-js\">x\n</code></pre>\n");

    row("table with alignments", "| L | C | R | N |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |",
        "<table>\n<thead>\n<tr>\n<th align=\"left\">L</th>\n<th align=\"center\">C</th>\n"
        "<th align=\"right\">R</th>\n<th>N</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td align=\"left\">1</td>\n"
        "<td align=\"center\">2</td>\n<td align=\"right\">3</td>\n<td>4</td>\n</tr>\n</tbody>\n</table>\n");
    row("table without its separator row is a paragraph", "| a | b |\n| 1 | 2 |", "<p>| a | b |\n| 1 | 2 |</p>\n");

    row("bare URLs stay text", "see https://example.org and www.example.org",
        "<p>see https://example.org and www.example.org</p>\n");
    row("no strikethrough or task lists", "~~gone~~\n\n- [ ] task", "<p>~~gone~~</p>\n<ul>\n<li>[ ] task</li>\n</ul>\n");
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

QTEST_APPLESS_MAIN(TestMarkdownRenderer)
#include "test_markdown_renderer.moc"
