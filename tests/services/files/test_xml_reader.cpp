#include "services/files/xml_reader.h"

#include "core/error.h"

#include <QTest>

#include <algorithm>
#include <cstring>
#include <string>

using quillora::xml::Limits;
using quillora::xml::Reader;

Q_DECLARE_METATYPE(std::string)

namespace {

const std::string NS = "urn:test";

// A source handing out `document` `piece` bytes at a time, counting what it gave.
struct Source {
    std::string document;
    std::size_t piece;
    std::size_t given = 0;

    quillora::xml::ByteSource function() {
        return [this](char* buffer, std::size_t size) {
            const std::size_t n = std::min({size, piece, document.size() - given});
            std::memcpy(buffer, document.data() + given, n);
            given += n;
            return n;
        };
    }
};

const std::size_t PIECES[] = {1, 2, 3, 7, 65536};

// The root's text() read with every piece size; all must agree.
std::string root_text(const std::string& document, std::string* attribute = nullptr, const char* name = "x") {
    std::string first;
    for (const std::size_t piece : PIECES) {
        Source source{document, piece};
        std::int64_t elements = 1000;
        Reader reader(source.function(), "part.xml", Limits{}, elements);
        if (!reader.next_child()) throw quillora::Error("no root");
        if (attribute) *attribute = std::string(reader.attribute(name));
        const std::string text = reader.text();
        if (piece == PIECES[0])
            first = text;
        else if (text != first)
            throw quillora::Error("pieces of " + std::to_string(piece) + " read differently");
    }
    return first;
}

// Reads the whole document, every element skipped.
void read_through(const std::string& document, const Limits& limits = Limits{}, std::int64_t elements = 1000,
                  std::size_t piece = 65536, std::size_t* given = nullptr) {
    Source source{document, piece};
    try {
        Reader reader(source.function(), "part.xml", limits, elements);
        while (reader.next_child()) reader.skip();
    } catch (...) {
        if (given) *given = source.given;
        throw;
    }
    if (given) *given = source.given;
}

std::string utf16(const std::string& ascii, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char c : ascii) {
        out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
}

}  // namespace

class TestXmlReader : public QObject {
    Q_OBJECT

private slots:
    void text_is_decoded_in_every_piece_size_data() {
        QTest::addColumn<std::string>("document");
        QTest::addColumn<std::string>("text");
        auto row = [](const char* name, std::string document, std::string text) {
            QTest::newRow(name) << document << text;
        };
        row("plain", "<a>hello</a>", "hello");
        row("declaration and blanks", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n  <a>hi</a>\n", "hi");
        row("predefined entities", "<a>&lt;&gt;&amp;&quot;&apos;</a>", "<>&\"'");
        row("character references", "<a>&#65;&#x42;&#x10000;&#233;</a>", "AB\xF0\x90\x80\x80\xC3\xA9");
        row("line ends", "<a>1\r\n2\r3\n4</a>", "1\n2\n3\n4");
        row("a referenced carriage return stays", "<a>1&#13;2</a>", "1\r2");
        row("character data", "<a>x<![CDATA[<b>&amp; ]]]]>y</a>", "x<b>&amp; ]]y");
        row("line ends in character data", "<a><![CDATA[1\r\n2\r3]]></a>", "1\n2\n3");
        row("comments and instructions", "<a>x<!-- <b> -->y<?p q?>z</a>", "xyz");
        row("children skipped", "<a>1<b>2<c>3</c></b>4<d/>5</a>", "145");
        row("multi-byte text", "<a>caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80</a>",
            "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80");
        row("byte-order mark", "\xEF\xBB\xBF<a>b</a>", "b");
        row("UTF-16 little-endian", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>x&#233;y</a>", true),
            "x\xC3\xA9y");
        row("UTF-16 big-endian", utf16("<a>xy</a>", false), "xy");
        row("Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>", "caf\xC3\xA9");
        row("empty element", "<a/>", "");
    }
    void text_is_decoded_in_every_piece_size() {
        QFETCH(std::string, document);
        QFETCH(std::string, text);
        QCOMPARE(root_text(document), text);
    }

    void attribute_values_are_decoded_and_normalised() {
        std::string value;
        root_text("<a x=\"1&lt;&#65;\r\n2\t3\nend\" y='q\"uote'/>", &value);
        QCOMPARE(value, std::string("1<A 2 3 end"));
        root_text("<a x=\"1\" y='q\"uote'/>", &value, "y");
        QCOMPARE(value, std::string("q\"uote"));
        root_text("<a x=\"1\"/>", &value, "missing");
        QCOMPARE(value, std::string());
    }

    void namespaces_follow_their_declarations() {
        const std::string document = "<r:root xmlns:r=\"" + NS +
                                     "\" xmlns=\"urn:default\" r:id=\"7\" id=\"8\">"
                                     "<child/>"
                                     "<r:child xmlns:r=\"urn:other\"/>"
                                     "<r:child/>"
                                     "<plain xmlns=\"\"/>"
                                     "</r:root>";
        Source source{document, 3};
        std::int64_t elements = 100;
        Reader reader(source.function(), "part.xml", Limits{}, elements);
        reader.enter_root(NS, "root");
        QCOMPARE(reader.attribute(NS, "id"), std::string_view("7"));
        QCOMPARE(reader.attribute("id"), std::string_view("8"));
        QCOMPARE(reader.attribute("r:id"), std::string_view("7"));
        QVERIFY(reader.next_child());
        QVERIFY(reader.is("urn:default", "child"));
        reader.skip();
        QVERIFY(reader.next_child());
        QVERIFY(reader.is("urn:other", "child"));
        QVERIFY(!reader.is(NS, "child"));
        reader.skip();
        QVERIFY(reader.next_child());
        QVERIFY(reader.is(NS, "child"));  // the redeclaration ended with its element
        reader.skip();
        QVERIFY(reader.next_child());
        QVERIFY(reader.is("", "plain"));
        reader.skip();
        QVERIFY(!reader.next_child());
        QVERIFY(!reader.next_child());
    }

    void malformed_documents_fail_data() {
        QTest::addColumn<std::string>("document");
        QTest::addColumn<std::string>("message");
        auto row = [](const char* name, std::string document, std::string message) {
            QTest::newRow(name) << document << message;
        };
        row("mismatched end tag", "<a><b></a></b>", "does not close");
        row("unclosed", "<a><b>", "unexpected end");
        row("no root", "  ", "no root element");
        row("text before the root", "x<a/>", "before the root");
        row("text after the root", "<a/>x", "after the root");
        row("second root", "<a/><b/>", "second root");
        row("undeclared element prefix", "<p:a/>", "not declared");
        row("undeclared attribute prefix", "<a p:x=\"1\"/>", "not declared");
        row("undefined entity", "<a>&nbsp;</a>", "undeclared entity");
        row("unterminated reference", "<a>&amp</a>", "does not end");
        row("null character reference", "<a>&#0;</a>", "does not allow");
        row("huge character reference", "<a>&#x110000;</a>", "beyond Unicode");
        row("document type", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
            "document type declarations are not accepted");
        row("invalid UTF-8", "<a>caf\xE9</a>", "not valid UTF-8");
        row("a sequence cut short", "<a>\xE6\x97x</a>", "not valid UTF-8");
        row("value without quotes", "<a x=1/>", "without quotes");
        row("attributes run together", "<a x=\"1\"y=\"2\"/>", "separated by blanks");
        row("less-than in a value", "<a x=\"<\"/>", "holds '<'");
        row("unterminated comment", "<a><!-- x", "unexpected end");
        row("unsupported encoding", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a/>", "not supported");
        row("unpaired surrogate", utf16("<a>", true) + std::string("\x00\xD8", 2) + utf16("</a>", true).substr(2),
            "surrogate");
    }
    void malformed_documents_fail() {
        QFETCH(std::string, document);
        QFETCH(std::string, message);
        for (const std::size_t piece : PIECES) {
            try {
                read_through(document, Limits{}, 1000, piece);
                QFAIL("no failure");
            } catch (const quillora::Error& failure) {
                QVERIFY2(std::string(failure.what()).find(message) != std::string::npos, failure.what());
            }
        }
    }

    void limits_fail_while_reading_data() {
        QTest::addColumn<std::string>("document");
        QTest::addColumn<std::string>("message");
        QTest::addColumn<int>("elements");
        auto repeat = [](const std::string& unit, std::size_t count) {
            std::string out;
            for (std::size_t i = 0; i < count; ++i) out += unit;
            return out;
        };
        std::string attributes = "<a";
        for (int i = 0; i < 513; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
        QTest::newRow("depth") << repeat("<a>", 1'000'000) << std::string("nests elements more than 512 deep")
                               << 10'000'000;
        QTest::newRow("attributes") << attributes + "/>" << std::string("more than 512 attributes") << 10;
        QTest::newRow("tag length") << "<a x=\"" + std::string(2 << 20, 'x') + "\"/>" << std::string("longer than")
                                    << 10;
        QTest::newRow("elements") << "<a>" + repeat("<b/>", 1'000'000) + "</a>" << std::string("more elements") << 1000;
        QTest::newRow("text") << "<a>" + std::string(33 << 20, 'x') + "</a>" << std::string("too much text") << 10;
    }
    void limits_fail_while_reading() {
        QFETCH(std::string, document);
        QFETCH(std::string, message);
        QFETCH(int, elements);
        try {
            Source source{document, 65536};
            std::int64_t left = elements;
            Reader reader(source.function(), "part.xml", Limits{}, left);
            QVERIFY(reader.next_child());
            reader.text();
            QFAIL("no failure");
        } catch (const quillora::Error& failure) {
            QVERIFY2(std::string(failure.what()).find(message) != std::string::npos, failure.what());
        }
    }

    void limits_hold_at_their_values() {
        std::string deep;
        for (int i = 0; i < 512; ++i) deep += "<a>";
        for (int i = 0; i < 512; ++i) deep += "</a>";
        read_through(deep);
        std::string attributes = "<a";
        for (int i = 0; i < 512; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
        read_through(attributes + "/>");
        read_through("<a><b/><b/></a>", Limits{}, 3);
        QVERIFY_THROWS_EXCEPTION(quillora::Error, read_through("<a><b/><b/></a>", Limits{}, 2));
    }

    void a_bomb_fails_after_reading_little_of_it() {
        // What the reader pulls before it fails is bounded by the limit, not
        // by the document.
        std::string bomb;
        for (int i = 0; i < 2'000'000; ++i) bomb += "<a>";
        std::size_t given = 0;
        QVERIFY_THROWS_EXCEPTION(quillora::Error, read_through(bomb, Limits{}, 10'000'000, 65536, &given));
        QVERIFY2(given <= 2 * 65536, qPrintable(QString::number(given)));
    }
};

QTEST_APPLESS_MAIN(TestXmlReader)
#include "test_xml_reader.moc"
