#include "services/llm/sse_parser.h"

#include <QtTest>

using quillora::llm::SseParser;

Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

std::vector<std::string> parse_in_pieces(const std::string& stream, size_t piece) {
    SseParser parser;
    std::vector<std::string> events;
    for (size_t at = 0; at < stream.size(); at += piece) {
        for (auto& event : parser.feed(std::string_view(stream).substr(at, piece))) events.push_back(event);
    }
    return events;
}

}  // namespace

class TestSseParser : public QObject {
    Q_OBJECT

private slots:
    void events_are_read_whatever_the_piece_size_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<std::vector<std::string>>("events");
        using Events = std::vector<std::string>;
        QTest::newRow("LF lines") << QByteArray("data: {\"a\": 1}\n\ndata: two\n\n") << Events{"{\"a\": 1}", "two"};
        QTest::newRow("CRLF lines") << QByteArray("data: one\r\n\r\ndata: two\r\n\r\n") << Events{"one", "two"};
        QTest::newRow("no blank after the colon") << QByteArray("data:tight\n\n") << Events{"tight"};
        QTest::newRow("only one blank dropped") << QByteArray("data:  two blanks\n\n") << Events{" two blanks"};
        QTest::newRow("multi-line data joined by LF")
            << QByteArray("data: first\ndata: second\r\ndata:third\n\n") << Events{"first\nsecond\nthird"};
        QTest::newRow("comments and other fields skipped")
            << QByteArray(": keep-alive\nevent: response.created\nid: 7\nretry: 100\ndata: x\n\n:\n\n") << Events{"x"};
        QTest::newRow("blank lines without data dispatch nothing")
            << QByteArray("\n\n\r\n\ndata: y\n\n") << Events{"y"};
        QTest::newRow("empty data is an event") << QByteArray("data\n\ndata:\n\n") << Events{"", ""};
        QTest::newRow("unterminated event dropped at the end") << QByteArray("data: a\n\ndata: b\n") << Events{"a"};
        QTest::newRow("UTF-8 kept byte for byte")
            << QByteArray("data: caf\xc3\xa9 \xe2\x9c\x93\n\n") << Events{"caf\xc3\xa9 \xe2\x9c\x93"};
    }
    void events_are_read_whatever_the_piece_size() {
        QFETCH(QByteArray, stream);
        QFETCH(std::vector<std::string>, events);
        const std::string text = stream.toStdString();
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), text.size()}) {
            QCOMPARE(parse_in_pieces(text, piece), events);
        }
    }
};

QTEST_GUILESS_MAIN(TestSseParser)
#include "test_sse_parser.moc"
