#include "ui/widgets/answer_item.h"

#include "ui/markdown_renderer.h"
#include "ui/styles/feed_style.h"
#include "ui/styles/styles.h"

#include "support/recording_opener.h"
#include "support/screenshots.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTextTable>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <thread>

using namespace quillora;
namespace ui = quillora::ui;
using quillora::testing::OpenerAction;
using quillora::testing::OpenerCall;
using quillora::testing::ScopedOpener;
namespace styles = quillora::ui::styles;

Q_DECLARE_METATYPE(std::vector<quillora::FileReference>)
Q_DECLARE_METATYPE(quillora::testing::OpenerAction)

namespace {

FileReference reference(const std::string& display_name, const std::string& filepath,
                        std::optional<Json> source_meta = std::nullopt) {
    FileReference ref;
    ref.display_name = display_name;
    ref.filepath = filepath;
    ref.source_meta = std::move(source_meta);
    return ref;
}

// The answer's HTML after the style block, without the body element around it.
QString body_of(const AnswerItem& item) {
    const QString& html = item.shown_html();
    const QString start = QStringLiteral("</style><body>");
    const qsizetype end = html.indexOf(start);
    if (end < 0 || !html.endsWith(QStringLiteral("</body>"))) return QStringLiteral("<unexpected: %1>").arg(html);
    return html.mid(end + start.size()).chopped(7);
}

// The colour the browser draws the answer's first character in.
QColor text_colour(const AnswerItem& item) {
    const QTextBlock first = item.browser()->document()->begin();
    return first.begin().fragment().charFormat().foreground().color();
}

QTimer* render_timer(AnswerItem& item) { return item.findChild<QTimer*>(); }

// Where the browser shows `text`, in its viewport's coordinates.
QPoint point_on(QTextBrowser* browser, const QString& text) {
    QTextCursor found = browser->document()->find(text);
    if (found.isNull()) return {};
    QTextCursor middle(browser->document());
    middle.setPosition((found.selectionStart() + found.selectionEnd()) / 2);
    return browser->cursorRect(middle).center();
}

// The runs of characters that are not blanks, in order.
QStringList words_of(const QString& text) {
    return text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

QString properties_text(const QTextFormat& format) {
    QString text;
    QDebug out(&text);
    const QMap<int, QVariant> properties = format.properties();
    for (auto property = properties.begin(); property != properties.end(); ++property)
        if (property.key() != QTextFormat::ObjectIndex) out << property.key() << property.value();
    return text;
}

// What a document shows, block by block: its text in fragments with their
// character formats, its block format, the list or table cell it is in.
QStringList layout_of(QTextDocument* document) {
    QStringList blocks;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        QString line = properties_text(block.blockFormat());
        if (const QTextList* list = block.textList())
            line +=
                QStringLiteral(" | item %1 of %2").arg(list->itemNumber(block)).arg(properties_text(list->format()));
        if (const QTextTable* table = QTextCursor(block).currentTable()) {
            const QTextTableCell cell = table->cellAt(block.position());
            line += QStringLiteral(" | cell %1,%2 of %3x%4 %5")
                        .arg(cell.row())
                        .arg(cell.column())
                        .arg(table->rows())
                        .arg(table->columns())
                        .arg(properties_text(table->format()));
        }
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment)
            line += QStringLiteral(" | [%1] %2")
                        .arg(fragment.fragment().text(), properties_text(fragment.fragment().charFormat()));
        blocks.push_back(line);
    }
    return blocks;
}

// Sections of an answer as the model writes them, each about 1.5 KB.
QString long_answer(int sections, bool with_tables) {
    QString answer;
    for (int i = 0; i < sections; ++i) {
        answer += QStringLiteral(
                      "## Section %1\n\nThe **figures** of part %1 grew; `total_%1` is in "
                      "[the report](Report %1.pdf) and the notes say *unchanged*.\n\n"
                      "- first point of %1\n- second point\n  1. nested step\n  2. another\n\n"
                      "> A quote of section %1,\n> over two lines.\n\n"
                      "```python\ndef part_%1(a, b):\n    return a < b\n```\n\n")
                      .arg(i);
        if (with_tables)
            answer += QStringLiteral("| Area | Q%1 |\n|:--|--:|\n| Marketing | %1 |\n| Hiring | 3 |\n\n").arg(i);
        if (i % 7 == 3) answer += QStringLiteral("---\n\n");
    }
    return answer;
}

// Stands in for the writer of a named pipe: its opens succeed, and unblock a
// reader, only once something has opened the pipe for reading. Lives longer
// than the widgets of a test, so a test that fails never hangs.
class PipeWatch {
public:
    explicit PipeWatch(const QString& pipe) : pipe_(pipe.toLocal8Bit()), thread_([this] { watch(); }) {}
    ~PipeWatch() {
        stop_ = true;
        thread_.join();
    }
    bool opened() const { return opened_; }

private:
    void watch() {
        while (!stop_) {
            const int fd = ::open(pipe_.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                opened_ = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const QByteArray pipe_;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> opened_ = false;
    std::thread thread_;
};

// An answer shown in a window of its own, laid out.
struct ShownAnswer {
    QWidget window;
    QWidget* feed_ground = new QWidget(&window);
    AnswerItem* item;
    ShownAnswer() : item(new AnswerItem(feed_ground)) {
        window.setStyleSheet(styles::STYLE_SHEET);         // as the live page sets it on itself
        feed_ground->setStyleSheet(styles::feed_style());  // as the feed sets it on itself
        auto* fill = new QVBoxLayout(&window);
        fill->setContentsMargins(0, 0, 0, 0);
        fill->addWidget(feed_ground);
        window.resize(420, 300);
        item->setGeometry(0, 0, 420, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
};

}  // namespace

// Records the web links that reach the desktop services.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void handle(const QUrl& url) { urls.push_back(url); }
};

class TestAnswerItem : public QObject {
    Q_OBJECT

private slots:
    void deltas_show_together_one_interval_after_the_first();
    void a_running_render_timer_is_not_restarted();
    void an_empty_delta_renders_nothing();
    void completion_shows_pending_text_at_once_faded_and_no_render_follows();
    void the_style_block_leads_every_render();
    void a_stored_answer_is_shown_again_without_source_links();
    void a_stored_text_shows_what_text_then_completion_shows();
    void source_links_point_at_the_cited_files_data();
    void source_links_point_at_the_cited_files();
    void a_click_opens_or_reveals_the_cited_file_data();
    void a_click_opens_or_reveals_the_cited_file();
    void a_file_link_the_model_wrote_is_never_launched();
    void only_http_https_and_mailto_links_open_data();
    void only_http_https_and_mailto_links_open();
    void resources_named_in_an_answer_are_never_read();
    void the_browser_fits_its_answer_and_refits_on_resize();
    void an_answer_rendered_off_screen_fits_once_shown();
    void html_in_an_answer_shows_every_word_data();
    void html_in_an_answer_shows_every_word();
    void a_long_answer_shows_as_one_document_would_data();
    void a_long_answer_shows_as_one_document_would();
    void a_long_answer_goes_in_over_turns_without_shrinking();
    void html_and_lines_beyond_a_bound_show_as_text();
};

void TestAnswerItem::deltas_show_together_one_interval_after_the_first() {
    AnswerItem item;
    QElapsedTimer clock;
    clock.start();
    item.append_delta(QStringLiteral("Hel"));
    item.append_delta(QStringLiteral("lo *there*"));
    QCOMPARE(item.get_text(), QString());
    QVERIFY(item.shown_html().isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(item.get_text(), QStringLiteral("Hello *there*"), 2000);
    QVERIFY2(clock.elapsed() >= AnswerItem::RENDER_INTERVAL_MS - 5, "rendered before the interval passed");
    QCOMPARE(body_of(item), QStringLiteral("<p>Hello <em>there</em></p>\n"));
    QVERIFY(item.shown_html().contains(QStringLiteral("body { color: ") + styles::FEED_ANSWER_ACTIVE));
    QVERIFY(!item.is_complete());
}

void TestAnswerItem::a_running_render_timer_is_not_restarted() {
    AnswerItem item;
    item.append_delta(QStringLiteral("a"));
    QTimer* timer = render_timer(item);
    QVERIFY(timer->isActive());
    QTest::qWait(25);
    const int remaining = timer->remainingTime();
    item.append_delta(QStringLiteral("b"));
    QVERIFY(timer->remainingTime() <= remaining);
    QTRY_COMPARE_WITH_TIMEOUT(item.get_text(), QStringLiteral("ab"), 2000);
    QVERIFY(!timer->isActive());
}

void TestAnswerItem::an_empty_delta_renders_nothing() {
    AnswerItem item;
    item.append_delta(QString());
    QVERIFY(render_timer(item)->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!render_timer(item)->isActive(), 2000);
    QVERIFY(item.shown_html().isEmpty());
    QCOMPARE(item.browser()->minimumHeight(), 0);
}

void TestAnswerItem::completion_shows_pending_text_at_once_faded_and_no_render_follows() {
    AnswerItem item;
    item.append_delta(QStringLiteral("Done."));
    item.set_complete();
    QCOMPARE(item.get_text(), QStringLiteral("Done."));
    QVERIFY(item.is_complete());
    QVERIFY(!render_timer(item)->isActive());
    const QString shown = item.shown_html();
    QVERIFY(shown.contains(QStringLiteral("body { color: ") + styles::FEED_ANSWER_FADED));
    QCOMPARE(body_of(item), QStringLiteral("<p>Done.</p>\n"));

    QTest::qWait(AnswerItem::RENDER_INTERVAL_MS * 2);
    QCOMPARE(item.shown_html(), shown);
}

void TestAnswerItem::the_style_block_leads_every_render() {
    AnswerItem item;
    item.set_text(QStringLiteral("x"));
    const QString style =
        QStringLiteral(
            "<style>\n"
            "body { color: %1; font-size: 13px; font-family: %2; margin: 0; padding: 0; }\n"
            "code { background: %3; padding: 1px 4px; border-radius: 3px; font-size: 11px; }\n"
            "pre { background: %3; padding: 8px; border-radius: 6px; }\n"
            "pre code { background: none; padding: 0; }\n"
            "a { color: %4; }\n"
            "h1, h2, h3 { margin: 8px 0 4px 0; }\n"
            "p { margin: 4px 0; }\n"
            "ul, ol { margin: 4px 0; padding-left: 20px; }\n"
            "</style>")
            .arg(styles::FEED_ANSWER_ACTIVE, styles::FONT_FAMILY, styles::BG_SECONDARY, styles::LINK_COLOR);
    QCOMPARE(item.shown_html(), style + QStringLiteral("<body><p>x</p>\n</body>"));
    QCOMPARE(text_colour(item), QColor(styles::FEED_ANSWER_ACTIVE));
    item.set_complete();
    QCOMPARE(item.shown_html(), QString(style).replace(styles::FEED_ANSWER_ACTIVE, styles::FEED_ANSWER_FADED) +
                                    QStringLiteral("<body><p>x</p>\n</body>"));
    QCOMPARE(text_colour(item), QColor(styles::FEED_ANSWER_FADED));
    QCOMPARE(item.browser()->document()->documentMargin(), 0.0);
}

void TestAnswerItem::a_stored_answer_is_shown_again_without_source_links() {
    AnswerItem item;
    item.set_text(QStringLiteral("See [Plan](plan.pdf)."));
    item.set_complete();
    QCOMPARE(body_of(item), QStringLiteral("<p>See <a href=\"plan.pdf\">Plan</a>.</p>\n"));
    QVERIFY(item.is_complete());
}

void TestAnswerItem::a_stored_text_shows_what_text_then_completion_shows() {
    const QString stored = QStringLiteral("## Plan\n\nSee [Plan](plan.pdf) and `x`.\n\n- one\n- two\n");
    AnswerItem two_steps;
    two_steps.set_text(stored);
    two_steps.set_complete();
    AnswerItem at_once;
    at_once.append_delta(QStringLiteral("a delta still pending"));
    at_once.set_stored_text(stored);
    QCOMPARE(at_once.shown_html(), two_steps.shown_html());
    QCOMPARE(at_once.get_text(), stored);
    QVERIFY(at_once.is_complete());
    QVERIFY(!render_timer(at_once)->isActive());
    QTest::qWait(AnswerItem::RENDER_INTERVAL_MS * 2);
    QCOMPARE(at_once.shown_html(), two_steps.shown_html());
}

void TestAnswerItem::source_links_point_at_the_cited_files_data() {
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<std::vector<FileReference>>("references");
    QTest::addColumn<QString>("body");

    QTest::newRow("a cited file") << QStringLiteral("See [the plan](Plan Q3.pdf).")
                                  << std::vector{reference("Plan Q3.pdf", "/docs/Plan Q3.pdf")}
                                  << QStringLiteral("<p>See <a href=\"file:///docs/Plan Q3.pdf\">the plan</a>.</p>\n");
    QTest::newRow("the later of two references with one name")
        << QStringLiteral("[a](notes.md)")
        << std::vector{reference("notes.md", "/old/notes.md"), reference("notes.md", "/new/notes.md")}
        << QStringLiteral("<p><a href=\"file:///new/notes.md\">a</a></p>\n");
    QTest::newRow("a page number adds its fragment")
        << QStringLiteral("[p. 3](manual.pdf)")
        << std::vector{reference("manual.pdf", "/m/manual.pdf", Json{{"page", 3}})}
        << QStringLiteral("<p><a href=\"file:///m/manual.pdf#page=3\">p. 3</a></p>\n");
    QTest::newRow("page zero adds none") << QStringLiteral("[m](manual.pdf)")
                                         << std::vector{reference("manual.pdf", "/m/manual.pdf", Json{{"page", 0}})}
                                         << QStringLiteral("<p><a href=\"file:///m/manual.pdf\">m</a></p>\n");
    QTest::newRow("metadata without a page adds none")
        << QStringLiteral("[m](manual.pdf)")
        << std::vector{reference("manual.pdf", "/m/manual.pdf", Json{{"sheet", "Q1"}})}
        << QStringLiteral("<p><a href=\"file:///m/manual.pdf\">m</a></p>\n");
    QTest::newRow("no metadata adds none")
        << QStringLiteral("[m](manual.pdf)") << std::vector{reference("manual.pdf", "/m/manual.pdf")}
        << QStringLiteral("<p><a href=\"file:///m/manual.pdf\">m</a></p>\n");
    QTest::newRow("link text over a line end stays")
        << QStringLiteral("[two\nlines](a.pdf)") << std::vector{reference("a.pdf", "/a.pdf")}
        << QStringLiteral("<p><a href=\"a.pdf\">two\nlines</a></p>\n");
    QTest::newRow("a link to no cited file stays")
        << QStringLiteral("[x](other.pdf) and [y](a.pdf)") << std::vector{reference("a.pdf", "/d/a.pdf")}
        << QStringLiteral("<p><a href=\"other.pdf\">x</a> and <a href=\"file:///d/a.pdf\">y</a></p>\n");
    QTest::newRow("a link with a title stays")
        << QStringLiteral("[x](a.pdf \"A\")") << std::vector{reference("a.pdf", "/d/a.pdf")}
        << QStringLiteral("<p><a href=\"a.pdf\" title=\"A\">x</a></p>\n");
    QTest::newRow("link text with markup")
        << QStringLiteral("[**bold** name](a.pdf)") << std::vector{reference("a.pdf", "/d/a.pdf")}
        << QStringLiteral("<p><a href=\"file:///d/a.pdf\"><strong>bold</strong> name</a></p>\n");
    QTest::newRow("a display name with an ampersand")
        << QStringLiteral("[r](R&D notes.txt)") << std::vector{reference("R&D notes.txt", "/d/R&D notes.txt")}
        << QStringLiteral("<p><a href=\"file:///d/R%26D notes.txt\">r</a></p>\n");
    QTest::newRow("path characters that would change the URL")
        << QStringLiteral("[f](f.txt)") << std::vector{reference("f.txt", "/d/100% #1? \"q\" é.txt")}
        << QStringLiteral("<p><a href=\"file:///d/100%25 %231%3F %22q%22 é.txt\">f</a></p>\n");
    QTest::newRow("no references") << QStringLiteral("[f](f.txt)") << std::vector<FileReference>{}
                                   << QStringLiteral("<p><a href=\"f.txt\">f</a></p>\n");
}

void TestAnswerItem::source_links_point_at_the_cited_files() {
    QFETCH(QString, markdown);
    QFETCH(std::vector<FileReference>, references);
    QFETCH(QString, body);
    AnswerItem item;
    item.append_delta(markdown);
    item.set_complete(references);
    QCOMPARE(body_of(item), body);
}

void TestAnswerItem::a_click_opens_or_reveals_the_cited_file_data() {
    QTest::addColumn<QString>("file_name");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<OpenerAction>("action");

    const QStringList names = {QStringLiteral("Quarterly Report 2024.pdf"), QStringLiteral("Überblick née.docx"),
                               QStringLiteral("#1 plan? 100% & \"final\".txt")};
    for (const QString& name : names) {
        const QByteArray row = name.toUtf8();
        QTest::newRow((row + " plain").constData()) << name << Qt::KeyboardModifiers() << OpenerAction::Open;
        QTest::newRow((row + " with Control").constData())
            << name << Qt::KeyboardModifiers(Qt::ControlModifier) << OpenerAction::Reveal;
        QTest::newRow((row + " with Super").constData())
            << name << Qt::KeyboardModifiers(Qt::MetaModifier) << OpenerAction::Open;
    }
}

void TestAnswerItem::a_click_opens_or_reveals_the_cited_file() {
    QFETCH(QString, file_name);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(OpenerAction, action);
    ScopedOpener opener;
    const std::string path = "/home/user/Documents/" + file_name.toStdString();

    ShownAnswer shown;
    shown.item->append_delta(QStringLiteral("Figures are in [the source](cited.pdf) on page two."));
    shown.item->set_complete({reference("cited.pdf", path, Json{{"page", 2}})});
    QVERIFY(body_of(*shown.item).contains(QStringLiteral("#page=2\">")));

    const QPoint on_link = point_on(shown.item->browser(), QStringLiteral("the source"));
    QVERIFY(!on_link.isNull());
    QTest::mouseClick(shown.item->browser()->viewport(), Qt::LeftButton, modifiers, on_link);
    QCOMPARE(opener->calls(), (std::vector<OpenerCall>{{action, path}}));
}

void TestAnswerItem::a_file_link_the_model_wrote_is_never_launched() {
    ScopedOpener opener;
    ShownAnswer shown;
    shown.item->append_delta(QStringLiteral("[passwords](file:///etc/shadow) and [cited](a.pdf) and [raw](</bin/sh>)"));
    shown.item->set_complete({reference("a.pdf", "/d/a.pdf")});
    for (const char* text : {"passwords", "raw"}) {
        const QPoint on_link = point_on(shown.item->browser(), QString::fromLatin1(text));
        QVERIFY(!on_link.isNull());
        QTest::mouseClick(shown.item->browser()->viewport(), Qt::LeftButton, Qt::KeyboardModifiers(), on_link);
    }
    emit shown.item->browser()->anchorClicked(QUrl(QStringLiteral("file:///usr/bin/xterm")));
    QVERIFY(opener->calls().empty());

    QTest::mouseClick(shown.item->browser()->viewport(), Qt::LeftButton, Qt::KeyboardModifiers(),
                      point_on(shown.item->browser(), QStringLiteral("cited")));
    QCOMPARE(opener->calls(), (std::vector<OpenerCall>{{OpenerAction::Open, "/d/a.pdf"}}));
}

void TestAnswerItem::only_http_https_and_mailto_links_open_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("opens");
    QTest::newRow("https") << QStringLiteral("https://example.org/a?b=1") << true;
    QTest::newRow("http") << QStringLiteral("http://example.org/") << true;
    QTest::newRow("mailto") << QStringLiteral("mailto:team@example.org") << true;
    QTest::newRow("ftp") << QStringLiteral("ftp://example.org/x") << false;
    QTest::newRow("smb") << QStringLiteral("smb://server/share") << false;
    QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
    QTest::newRow("data") << QStringLiteral("data:text/html,hi") << false;
    QTest::newRow("a made-up scheme") << QStringLiteral("x-launch:calc") << false;
}

void TestAnswerItem::only_http_https_and_mailto_links_open() {
    QFETCH(QString, link);
    QFETCH(bool, opens);
    UrlRecorder recorder;
    const QString scheme = QUrl(link).scheme();
    QDesktopServices::setUrlHandler(scheme, &recorder, "handle");

    ShownAnswer shown;
    shown.item->append_delta(QStringLiteral("[the link](") + link + QStringLiteral(")"));
    shown.item->set_complete();
    QTest::mouseClick(shown.item->browser()->viewport(), Qt::LeftButton, Qt::KeyboardModifiers(),
                      point_on(shown.item->browser(), QStringLiteral("the link")));
    QDesktopServices::unsetUrlHandler(scheme);
    QCOMPARE(recorder.urls, opens ? QList<QUrl>{QUrl(link)} : QList<QUrl>{});
}

void TestAnswerItem::resources_named_in_an_answer_are_never_read() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe.png"));
    QCOMPARE(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString picture = dir.filePath(QStringLiteral("picture.png"));
    QImage real(8, 6, QImage::Format_ARGB32);
    real.fill(Qt::red);
    QVERIFY(real.save(picture));
    const QString huge = dir.filePath(QStringLiteral("huge.png"));
    {
        QFile file(huge);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(64) << 20));  // sparse
    }

    PipeWatch watch(fifo);
    QElapsedTimer clock;
    clock.start();
    ShownAnswer shown;
    shown.item->append_delta(QStringLiteral("![pipe](%1)\n\n<img src=\"file://%1\">\n\n![real](%2)\n\n"
                                            "![huge](%3)\n\n"
                                            "<link rel=\"stylesheet\" href=\"%1\">")
                                 .arg(fifo, picture, huge));
    shown.item->set_complete();
    shown.item->browser()->viewport()->repaint();
    const qint64 elapsed = clock.elapsed();

    QVERIFY2(!watch.opened(), "the answer opened a pipe it named");
    QVERIFY2(elapsed < 1000, "showing the answer took a second or more");
    const QVariant shown_picture =
        shown.item->browser()->document()->resource(QTextDocument::ImageResource, QUrl(picture));
    QCOMPARE(qvariant_cast<QImage>(shown_picture).size(), QSize(1, 1));
    const QVariant shown_huge = shown.item->browser()->document()->resource(QTextDocument::ImageResource, QUrl(huge));
    QCOMPARE(qvariant_cast<QImage>(shown_huge).size(), QSize(1, 1));
}

void TestAnswerItem::the_browser_fits_its_answer_and_refits_on_resize() {
    ShownAnswer shown;
    QTextBrowser* browser = shown.item->browser();
    shown.item->set_text(QString(QStringLiteral("A long sentence that wraps over several lines. ")).repeated(12));
    const auto fitted = [browser] {
        return browser->height() == static_cast<int>(browser->document()->size().height()) + 4 &&
               browser->minimumHeight() == browser->maximumHeight();
    };
    QTRY_VERIFY(fitted());
    const int wide_height = browser->height();

    shown.window.resize(220, 600);
    shown.item->setGeometry(0, 0, 220, 600);
    QTRY_VERIFY(fitted());
    QVERIFY(browser->height() > wide_height);
    QCOMPARE(browser->document()->textWidth(), static_cast<qreal>(browser->viewport()->width()));
    QCOMPARE(browser->viewport()->height(), browser->height());
    QCOMPARE(browser->verticalScrollBar()->maximum(), 0);
}

void TestAnswerItem::an_answer_rendered_off_screen_fits_once_shown() {
    QWidget window;
    window.resize(300, 400);
    auto* empty = new AnswerItem(&window);
    auto* stored = new AnswerItem(&window);
    empty->setGeometry(0, 0, 300, 100);
    stored->setGeometry(0, 100, 300, 300);
    empty->set_complete();
    stored->set_text(QStringLiteral("A stored answer, long enough to wrap over a few lines of the narrow window."));
    stored->set_complete();
    QCOMPARE(stored->browser()->minimumHeight(), 0);  // not laid out off screen

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (AnswerItem* item : {empty, stored}) {
        QTextBrowser* browser = item->browser();
        QTRY_COMPARE(browser->height(), static_cast<int>(browser->document()->size().height()) + 4);
        QCOMPARE(browser->minimumHeight(), browser->maximumHeight());
    }
    QVERIFY(stored->browser()->height() > empty->browser()->height());
}

void TestAnswerItem::html_in_an_answer_shows_every_word_data() {
    QTest::addColumn<QString>("tag");
    const auto row = [](const char* name, const char* tag) { QTest::newRow(name) << QString::fromUtf8(tag); };
    row("link", "<link rel=\"stylesheet\" href=\"theme.css\">");
    row("head", "<head>");
    row("meta", "<meta http-equiv=\"refresh\" content=\"0; url=https://example.org\">");
    row("style", "<style>p { display: none; } body { color: white; }</style>");
    row("script", "<script>document.write('shown')</script>");
    row("title", "<title>Hidden title</title>");
    row("img", "<img src=\"https://example.org/x.png\" alt=\"picture\">");
    row("iframe", "<iframe src=\"https://example.org\"></iframe>");
    row("base", "<base href=\"https://example.org/\">");
    row("unclosed comment", "<!-- never closed");
    row("unclosed tag", "<div class=\"open\"");
    row("nested", "<html><head><title>t</title></head><body><b>deep <i>nested</i></b></body></html>");
}

// The model's HTML is text to show: on a line of its own, after a paragraph
// line and inside a paragraph, no tag hides a word after it.
void TestAnswerItem::html_in_an_answer_shows_every_word() {
    QFETCH(QString, tag);
    const QString answer = QStringLiteral("Before the tag\n\n") + tag +
                           QStringLiteral("\nText after the tag line\n\n") + QStringLiteral("A paragraph line\n") +
                           tag + QStringLiteral("\nand its next line\n\n") + QStringLiteral("Words before ") + tag +
                           QStringLiteral(" and words after it.\n\nLast paragraph.");
    ShownAnswer streamed;
    streamed.item->append_delta(answer);
    streamed.item->set_complete();
    QCOMPARE(words_of(streamed.item->browser()->toPlainText()), words_of(answer));
    ShownAnswer stored;
    stored.item->set_stored_text(answer);
    QCOMPARE(words_of(stored.item->browser()->toPlainText()), words_of(answer));
}

void TestAnswerItem::a_long_answer_shows_as_one_document_would_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("streamed");
    QString plain;
    for (int i = 0; i < 3000; ++i) plain += QStringLiteral("- item %1 of a long list\n").arg(i);
    QString long_paragraphs;
    for (int i = 0; i < 8; ++i) {
        long_paragraphs += QStringLiteral("Paragraph %1:").arg(i) +
                           QStringLiteral(" some words").repeated(1480 + 3 * i) +
                           QStringLiteral("\n\n| A | B |\n|---|---|\n| %1 | two |\n\n").arg(i);
    }
    QString tables;
    for (int i = 0; i < 400; ++i)
        tables += QStringLiteral("| A | B |\n|---|---|\n| %1 | two |\n| three | four |\n\n").arg(i);
    for (const bool streamed : {false, true}) {
        const char* const how = streamed ? "streamed" : "stored";
        QTest::addRow("%s sections", how) << long_answer(80, false) << streamed;
        QTest::addRow("%s sections with tables", how) << long_answer(80, true) << streamed;
        QTest::addRow("%s list with plain text after its bound", how)
            << plain + QStringLiteral("\nThe end.") << streamed;
        QTest::addRow("%s tables only", how) << tables << streamed;
        QTest::addRow("%s tables after long paragraphs", how) << long_paragraphs << streamed;
    }
}

// In chunks over several turns, and with the chunks that changed replaced
// while it streams, an answer is shown exactly as the browser shows its whole
// HTML set at once.
void TestAnswerItem::a_long_answer_shows_as_one_document_would() {
    QFETCH(QString, answer);
    QFETCH(bool, streamed);
    ShownAnswer shown;
    AnswerItem* item = shown.item;
    if (streamed) {
        constexpr int PIECES = 12;
        const qsizetype piece = answer.size() / PIECES + 1;
        for (qsizetype at = 0; at < answer.size(); at += piece) {
            item->append_delta(answer.mid(at, piece));
            QTRY_COMPARE_WITH_TIMEOUT(item->get_text().size(), std::min(answer.size(), at + piece), 5000);
        }
        item->set_complete({reference("Report 3.pdf", "/docs/Report 3.pdf")});
    } else {
        item->set_stored_text(answer);
    }
    QTRY_VERIFY_WITH_TIMEOUT(item->is_fully_shown(), 10000);
    QTextDocument* chunked = item->browser()->document();

    QTextDocument whole;
    whole.setDefaultFont(chunked->defaultFont());
    whole.setDefaultStyleSheet(chunked->defaultStyleSheet());
    whole.setDefaultTextOption(chunked->defaultTextOption());
    whole.setDocumentMargin(chunked->documentMargin());
    whole.setHtml(item->shown_html());
    whole.setTextWidth(chunked->textWidth());

    QCOMPARE(chunked->toPlainText(), whole.toPlainText());
    QCOMPARE(layout_of(chunked), layout_of(&whole));
    QCOMPARE(chunked->size(), whole.size());
    QCOMPARE(item->browser()->height(), static_cast<int>(whole.size().height()) + 4);
    if (streamed && answer.contains(QStringLiteral("(Report 3.pdf)")))
        QVERIFY(item->shown_html().contains(QStringLiteral("href=\"file:///docs/Report 3.pdf\"")));
}

void TestAnswerItem::a_long_answer_goes_in_over_turns_without_shrinking() {
    ShownAnswer shown;
    AnswerItem* item = shown.item;
    QString answer;
    for (int i = 0; i < 20000; ++i) answer += QStringLiteral("Paragraph %1 of a long answer.\n\n").arg(i);
    item->set_stored_text(answer);
    QVERIFY(!item->is_fully_shown());
    QVERIFY(item->browser()->document()->blockCount() < 20000);
    int height = item->browser()->height();
    QElapsedTimer clock;
    clock.start();
    while (!item->is_fully_shown() && clock.elapsed() < 20000) {
        QCoreApplication::processEvents();
        QVERIFY(item->browser()->minimumHeight() >= height);
        height = item->browser()->minimumHeight();
    }
    QVERIFY(item->is_fully_shown());
    QCOMPARE(item->browser()->document()->blockCount(), 20000);
    QCOMPARE(words_of(item->browser()->toPlainText()), words_of(answer));
}

// How the model's HTML and a list nested past the bound look: as the text
// they are, the rest of the answer rendered again.
void TestAnswerItem::html_and_lines_beyond_a_bound_show_as_text() {
    QString answer = QStringLiteral(
        "Before the tag\n\n<link rel=\"stylesheet\" href=\"theme.css\">\nText after the tag line\n\n"
        "<head>\n<title>Not a title</title>\n\nA paragraph with <b>markup</b> and <img src=\"x.png\"> in it.\n\n");
    QString shown_text = answer;
    for (int level = 0; level < ui::MAX_NESTING + 3; ++level) {
        const QString item = QStringLiteral("level %1\n").arg(level);
        answer += QString(2 * level, QLatin1Char(' ')) + QStringLiteral("- ") + item;
        // The levels beyond the bound show with their markers.
        shown_text += (level < ui::MAX_NESTING ? QString() : QStringLiteral("- ")) + item;
    }
    answer += QStringLiteral(
        "\nAnd **Markdown** again after the list.\n\n> > > > Quoted four deep.\n\n"
        "> > > > > Quoted five deep.\n\nThe end.");
    shown_text += QStringLiteral(
        "\nAnd Markdown again after the list.\n\nQuoted four deep.\n\n"
        "> > > > > Quoted five deep.\n\nThe end.");
    ShownAnswer shown;
    shown.window.resize(420, 800);
    shown.item->setGeometry(0, 0, 420, 800);
    shown.item->set_stored_text(answer);
    QTRY_VERIFY(shown.item->browser()->height() > 300);
    QCOMPARE(words_of(shown.item->browser()->toPlainText()), words_of(shown_text));
    quillora::testing::save_screenshot(shown.window, QStringLiteral("html-and-nesting"));
}

QTEST_MAIN(TestAnswerItem)
#include "test_answer_item.moc"
