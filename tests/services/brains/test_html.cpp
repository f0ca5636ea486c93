#include "services/brains/html.h"

#include "core/text.h"

#include <QtTest>

#include <random>

using quillora::html::Attributes;
using quillora::html::TokenHandler;

Q_DECLARE_METATYPE(std::string)

namespace {

// The tokens of a document as one line: "<tag name=value>", "</tag>" and
// "[text]", in order.
class TokenTrace : public TokenHandler {
public:
    void handle_starttag(const std::string& tag, const Attributes& attributes) override {
        std::string token = "<" + tag;
        for (const auto& attribute : attributes) {
            token += " " + attribute.name;
            if (attribute.value) token += "=" + *attribute.value;
        }
        trace += token + ">";
    }
    void handle_endtag(const std::string& tag) override { trace += "</" + tag + ">"; }
    void handle_data(const std::string& data) override { trace += "[" + data + "]"; }

    std::string trace;
};

std::string trace_of(const std::string& document) {
    TokenTrace trace;
    quillora::html::tokenize(document, trace);
    return trace.trace;
}

// Checks what every token of any input must satisfy.
class InvariantCheck : public TokenHandler {
public:
    explicit InvariantCheck(bool input_is_utf8) : input_is_utf8_(input_is_utf8) {}

    void handle_starttag(const std::string& tag, const Attributes& attributes) override {
        check_tag(tag);
        for (const auto& attribute : attributes) {
            check_lower(attribute.name);
            if (attribute.value) check_text(*attribute.value);
        }
        ++tokens;
    }
    void handle_endtag(const std::string& tag) override {
        check_tag(tag);
        ++tokens;
    }
    void handle_data(const std::string& data) override {
        if (data.empty()) failure = "an empty text run";
        check_text(data);
        ++tokens;
    }

    std::string failure;
    std::size_t tokens = 0;

private:
    void check_tag(const std::string& tag) {
        if (tag.empty()) failure = "an empty tag name";
        check_lower(tag);
    }
    void check_lower(const std::string& name) {
        for (char c : name) {
            if (c >= 'A' && c <= 'Z') failure = "an upper-case name: " + name;
        }
    }
    // References decode to whole characters, so UTF-8 stays UTF-8.
    void check_text(const std::string& text) {
        if (input_is_utf8_ && !quillora::text::is_valid_utf8(text)) failure = "invalid UTF-8 out of valid input";
    }

    bool input_is_utf8_;
};

// Pieces that markup is made of, for the mutations.
const std::vector<std::string> FRAGMENTS = {"<",
                                            ">",
                                            "</",
                                            "/>",
                                            "<!--",
                                            "-->",
                                            "--!>",
                                            "<!",
                                            "<?",
                                            "?>",
                                            "&",
                                            "&#",
                                            "&#x",
                                            ";",
                                            "&amp",
                                            "&amp;",
                                            "&NotEqualTilde;",
                                            "&#99999999999;",
                                            "'",
                                            "\"",
                                            "=",
                                            " ",
                                            "\n",
                                            "\t",
                                            "/",
                                            "script",
                                            "style",
                                            "</script>",
                                            "<script>",
                                            "<style>",
                                            "</STYLE >",
                                            "<a href=",
                                            "<![CDATA[",
                                            "]]>",
                                            "<meta charset=",
                                            "latin1",
                                            "é",
                                            "😀",
                                            std::string(1, '\0'),
                                            "\xff",
                                            "\xc3",
                                            "\x80",
                                            "<p",
                                            "<b>",
                                            "x"};

const std::vector<std::string> SEEDS = {
    "<html><head><title>A &amp; B</title><style>p { color: red }</style></head>"
    "<body><!-- note --><p class=\"x\" id=y disabled>Hello <b>world</b>&copy;</p>"
    "<script>if (a < b) { s = '</div>'; }</script><br/></body></html>",
    "<!DOCTYPE html><meta charset='windows-1252'><div><p>one<p>two</div>",
    "text &#128; &#x1F600; &notit; <img src=a.png alt='a > b'> tail",
    "<SCRIPT type=text/javascript>document.write('<p>')</SCRIPT ><?php echo 1 ?>end",
};

std::string mutate(std::string input, std::mt19937& random) {
    std::uniform_int_distribution<int> operation(0, 4);
    const int edits = std::uniform_int_distribution<int>(1, 8)(random);
    for (int edit = 0; edit < edits; ++edit) {
        const std::size_t at = input.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, input.size())(random);
        switch (operation(random)) {
            case 0:  // insert a fragment
                input.insert(at,
                             FRAGMENTS[std::uniform_int_distribution<std::size_t>(0, FRAGMENTS.size() - 1)(random)]);
                break;
            case 1:  // delete a span
                if (at < input.size()) input.erase(at, std::uniform_int_distribution<std::size_t>(1, 16)(random));
                break;
            case 2:  // replace a byte by any byte
                if (at < input.size())
                    input[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
                break;
            case 3: {  // duplicate a span
                if (at >= input.size()) break;
                const std::string span = input.substr(at, std::uniform_int_distribution<std::size_t>(1, 64)(random));
                input.insert(std::uniform_int_distribution<std::size_t>(0, input.size())(random), span);
                break;
            }
            default:  // splice in part of another seed
                const std::string& other =
                    SEEDS[std::uniform_int_distribution<std::size_t>(0, SEEDS.size() - 1)(random)];
                const std::size_t from = std::uniform_int_distribution<std::size_t>(0, other.size() - 1)(random);
                input.insert(at, other.substr(from, 40));
                break;
        }
    }
    return input.size() > 8192 ? input.substr(0, 8192) : input;
}

}  // namespace

class TestHtml : public QObject {
    Q_OBJECT

private slots:
    void the_tokenizer_reports_tags_and_text_runs_in_document_order_data() {
        QTest::addColumn<std::string>("document");
        QTest::addColumn<std::string>("tokens");
        QTest::newRow("tags and text") << std::string("<p class=x>Hi</p>") << std::string("<p class=x>[Hi]</p>");
        QTest::newRow("names in lower case")
            << std::string("<DIV ID='A'>x</Div >") << std::string("<div id=A>[x]</div>");
        QTest::newRow("self-closing tag") << std::string("<br/>after") << std::string("<br></br>[after]");
        QTest::newRow("bare and quoted attributes")
            << std::string("<input disabled value=\"a b\" x='1'>") << std::string("<input disabled value=a b x=1>");
        QTest::newRow("references in attribute values")
            << std::string("<a title='&lt;b&gt; &amp; c'>") << std::string("<a title=<b> & c>");
        QTest::newRow("quoted > inside a value") << std::string("<a title='x>y'>z") << std::string("<a title=x>y>[z]");
        QTest::newRow("slash in an unquoted value") << std::string("<a href=/x/>z") << std::string("<a href=/x/>[z]");
        QTest::newRow("whitespace runs between tags")
            << std::string("<ul>\n  <li>a</li>\n</ul>") << std::string("<ul>[\n  ]<li>[a]</li>[\n]</ul>");
        QTest::newRow("script is raw text") << std::string("<script>if (a<b) x='</div>&amp;';</script>t")
                                            << std::string("<script>[if (a<b) x='</div>&amp;';]</script>[t]");
        QTest::newRow("end of script in any case")
            << std::string("<style>p{}</STYLE >x") << std::string("<style>[p{}]</style>[x]");
        QTest::newRow("a longer name does not end a script")
            << std::string("<script>a</scripts>b</script>") << std::string("<script>[a</scripts>b]</script>");
        QTest::newRow("unclosed script runs to the end")
            << std::string("<script>x<p>y") << std::string("<script>[x<p>y]");
        QTest::newRow("self-closing script is not raw")
            << std::string("<script/><p>x") << std::string("<script></script><p>[x]");
        QTest::newRow("comment gives nothing") << std::string("a<!-- <b>c</b> -->d") << std::string("[a][d]");
        QTest::newRow("empty comments") << std::string("<!-->a<!--->b") << std::string("[a][b]");
        QTest::newRow("comment closed by --!>") << std::string("<!-- x --!>y") << std::string("[y]");
        QTest::newRow("doctype") << std::string("<!DOCTYPE html>x") << std::string("[x]");
        QTest::newRow("CDATA section") << std::string("<![CDATA[x]]>y") << std::string("[y]");
        QTest::newRow("processing instruction") << std::string("<?xml version='1.0'?>x") << std::string("[x]");
        QTest::newRow("a < that opens nothing is text") << std::string("1 < 2 <3 <") << std::string("[1 < 2 <3 <]");
        QTest::newRow("empty end tag dropped") << std::string("a</>b") << std::string("[a][b]");
        QTest::newRow("bogus end tag dropped") << std::string("a</ b>c") << std::string("[a][c]");
        QTest::newRow("end tag attributes dropped") << std::string("</p class=x>") << std::string("</p>");
        QTest::newRow("unfinished tag at the end") << std::string("a<b c='x") << std::string("[a]");
        QTest::newRow("unfinished comment at the end") << std::string("a<!-- b") << std::string("[a]");
        QTest::newRow("unfinished end tag at the end") << std::string("a</p") << std::string("[a]");
        QTest::newRow("< inside a tag name") << std::string("<div<p>text") << std::string("<div<p>[text]");
        QTest::newRow("references in text") << std::string("5 &lt 6 &amp;&amp; 7") << std::string("[5 < 6 && 7]");
        QTest::newRow("empty document") << std::string() << std::string();
    }
    void the_tokenizer_reports_tags_and_text_runs_in_document_order() {
        QFETCH(std::string, document);
        QFETCH(std::string, tokens);
        QCOMPARE(trace_of(document), tokens);
    }

    void character_references_decode_as_the_html_standard_says_data() {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<std::string>("decoded");
        QTest::newRow("named") << std::string("&amp;&lt;&gt;&quot;&apos;") << std::string("&<>\"'");
        QTest::newRow("historic name without ;") << std::string("&amp &AMP &lt&gt") << std::string("& & <>");
        QTest::newRow("historic name before letters") << std::string("&ampfoo &copy2024") << std::string("&foo ©2024");
        QTest::newRow("longest historic prefix") << std::string("&notit;") << std::string("¬it;");
        QTest::newRow("unknown name stays") << std::string("&unknown; &zz") << std::string("&unknown; &zz");
        QTest::newRow("two code points") << std::string("&NotEqualTilde;") << std::string("\u2242\u0338");
        QTest::newRow("decimal and hexadecimal")
            << std::string("&#65;&#x42;&#X43;&#x1F600;") << std::string("ABC\U0001F600");
        QTest::newRow("numeric without ;") << std::string("&#65 &#x41x") << std::string("A Ax");
        QTest::newRow("no digits stays") << std::string("&#; &#x; &# x") << std::string("&#; &#x; &# x");
        QTest::newRow("zero and surrogates") << std::string("&#0;&#xD800;") << std::string("\uFFFD\uFFFD");
        QTest::newRow("beyond Unicode") << std::string("&#1114112;&#99999999999999999999;")
                                        << std::string("\uFFFD\uFFFD");
        QTest::newRow("Windows-1252 numbers") << std::string("&#128;&#x93;&#x94;") << std::string("€“”");
        QTest::newRow("C1 without a letter") << std::string("&#x81;") << std::string("\u0081");
        QTest::newRow("control characters dropped") << std::string("a&#1;&#x7F;&#xFFFE;b") << std::string("ab");
        QTest::newRow("carriage return and form feed kept") << std::string("&#13;&#12;") << std::string("\r\f");
        QTest::newRow("lone ampersands") << std::string("& a && &amp;amp;") << std::string("& a && &amp;");
        QTest::newRow("non-ASCII after a name") << std::string("&ampé") << std::string("&é");
    }
    void character_references_decode_as_the_html_standard_says() {
        QFETCH(std::string, text);
        QFETCH(std::string, decoded);
        QCOMPARE(quillora::html::unescape(text), decoded);
    }

    void a_page_decodes_by_its_declared_character_set_data() {
        QTest::addColumn<std::string>("content_type");  // "-" for no header
        QTest::addColumn<std::string>("body");
        QTest::addColumn<std::string>("text");
        const std::string none = "-";
        QTest::newRow("UTF-8 when nothing is declared") << none << std::string("café") << std::string("café");
        QTest::newRow("invalid UTF-8 bytes dropped") << none << std::string("caf\xe9!") << std::string("caf!");
        QTest::newRow("header Latin-1") << std::string("text/html; charset=ISO-8859-1") << std::string("caf\xe9")
                                        << std::string("café");
        QTest::newRow("Latin-1 label reads Windows-1252 letters")
            << std::string("text/html;charset=latin1") << std::string("\x93hi\x94 \x80") << std::string("“hi” €");
        QTest::newRow("header Windows-1252") << std::string("text/html; charset=windows-1252")
                                             << std::string("\x93hi\x94 \x80") << std::string("“hi” €");
        QTest::newRow("quoted header label")
            << std::string("text/html; charset=\"UTF-8\"") << std::string("café") << std::string("café");
        QTest::newRow("KOI8-R") << std::string("text/html; charset=koi8-r") << std::string("\xf0\xd2\xc9\xd7\xc5\xd4")
                                << std::string("Привет");
        QTest::newRow("meta charset") << none << std::string("<meta charset=\"windows-1252\"><p>caf\xe9</p>")
                                      << std::string("<meta charset=\"windows-1252\"><p>café</p>");
        QTest::newRow("meta http-equiv")
            << std::string("text/html")
            << std::string("<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=iso-8859-1'>\xe9")
            << std::string("<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=iso-8859-1'>é");
        QTest::newRow("header wins over meta")
            << std::string("text/html; charset=utf-8") << std::string("<meta charset=latin1>café")
            << std::string("<meta charset=latin1>café");
        QTest::newRow("unknown header label falls to meta")
            << std::string("text/html; charset=x-no-such-set") << std::string("<meta charset=latin1>\xe9")
            << std::string("<meta charset=latin1>é");
        QTest::newRow("unknown meta label falls to the next meta")
            << none << std::string("<meta charset=bogus><meta charset=latin1>\xe9")
            << std::string("<meta charset=bogus><meta charset=latin1>é");
        QTest::newRow("meta inside a script does not count")
            << none << std::string("<script>'<meta charset=latin1>'</script>caf\xe9")
            << std::string("<script>'<meta charset=latin1>'</script>caf");
        QTest::newRow("meta after the body start does not count")
            << none << std::string("<body><meta charset=latin1>caf\xe9")
            << std::string("<body><meta charset=latin1>caf");
        QTest::newRow("meta naming UTF-16 means UTF-8")
            << none << std::string("<meta charset=utf-16>café") << std::string("<meta charset=utf-16>café");
        QTest::newRow("label with converter options refused")
            << std::string("text/html; charset=\"latin1,swaplfnl\"") << std::string("caf\xe9") << std::string("caf");
        QTest::newRow("UTF-8 byte-order mark") << std::string("text/html; charset=latin1")
                                               << std::string(
                                                      "\xef\xbb\xbf"
                                                      "café")
                                               << std::string("café");
        QTest::newRow("UTF-16LE byte-order mark") << none
                                                  << std::string(
                                                         "\xff\xfe"
                                                         "h\0i\0",
                                                         6)
                                                  << std::string("hi");
    }
    void a_page_decodes_by_its_declared_character_set() {
        QFETCH(std::string, content_type);
        QFETCH(std::string, body);
        QFETCH(std::string, text);
        const auto header = content_type == "-" ? std::nullopt : std::optional<std::string>(content_type);
        QCOMPARE(quillora::html::decode_page(body, header), text);
    }

    void the_tokenizer_survives_mutated_markup() {
        std::mt19937 random(20240517);
        for (int round = 0; round < 30000; ++round) {
            const std::string& seed = SEEDS[static_cast<std::size_t>(round) % SEEDS.size()];
            const std::string input = mutate(seed, random);
            InvariantCheck check(quillora::text::is_valid_utf8(input));
            quillora::html::tokenize(input, check);
            QVERIFY2(check.failure.empty(), (check.failure + " from input: " + input).c_str());
            const std::string decoded = quillora::html::decode_page(input);
            QVERIFY2(quillora::text::is_valid_utf8(decoded), input.c_str());
        }
    }

    // Each of these would take minutes if any step rescanned the input.
    void pathological_inputs_are_read_in_one_pass_data() {
        QTest::addColumn<std::string>("document");
        const std::size_t n = 400000;
        auto repeat = [](const std::string& piece, std::size_t times) {
            std::string out;
            out.reserve(piece.size() * times);
            for (std::size_t i = 0; i < times; ++i) out += piece;
            return out;
        };
        QTest::newRow("nested comment openings") << repeat("<!--", n);
        QTest::newRow("dashes without a close") << "<!--" + repeat("-", 4 * n);
        QTest::newRow("ampersands") << repeat("&", 4 * n);
        QTest::newRow("long number") << "&#" + repeat("9", 4 * n);
        QTest::newRow("near-end tags in a script") << "<script>" + repeat("</scrip", n);
        QTest::newRow("attributes without an end") << "<a" + repeat(" b", n);
        QTest::newRow("many tags") << repeat("<b>x</b>", n / 2);
        QTest::newRow("lone angles") << repeat("<", 4 * n);
        QTest::newRow("unclosed quote") << "<a b='" + repeat("x", 4 * n);
    }
    void pathological_inputs_are_read_in_one_pass() {
        QFETCH(std::string, document);
        InvariantCheck check(true);
        quillora::html::tokenize(document, check);
        QVERIFY2(check.failure.empty(), check.failure.c_str());
        QVERIFY(quillora::text::is_valid_utf8(quillora::html::decode_page(document)));
    }
};

QTEST_GUILESS_MAIN(TestHtml)
#include "test_html.moc"
