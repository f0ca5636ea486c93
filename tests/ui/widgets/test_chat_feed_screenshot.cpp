#include "ui/styles/styles.h"
#include "ui/widgets/chat_feed.h"

#include "support/screenshots.h"

#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

using namespace quillora;
namespace styles = quillora::ui::styles;

namespace {

const char* const CITED_ANSWER = R"(## Budget summary

The **Q3 budget** grew by *4%* against plan; the details are in [the budget sheet](Budget 2024.xlsx) and [the board minutes](Board minutes.pdf).

- Marketing: up `12%`
- Hiring: two roles moved to Q4
- Travel: unchanged

```python
def growth(new, old):
    return (new - old) / old * 100  # percent
```

| Area | Q2 | Q3 |
|:-----|---:|---:|
| Marketing | 120 | 134 |
| Hiring | 300 | 280 |

> Numbers are in thousands of euros.
)";

const char* const STREAMING_ANSWER =
    "Looking at the transcript, the open questions are:\n\n1. Who owns the launch plan\n2. ";

FileReference cited(const std::string& name, Json source_meta = nullptr) {
    FileReference reference;
    reference.display_name = name;
    reference.filepath = "/home/user/Documents/" + name;
    if (!source_meta.is_null()) reference.source_meta = source_meta;
    return reference;
}

// The feed on the panel's dark ground, under the shared style sheet, as the
// live page shows it.
class FeedPanel : public QFrame {
public:
    FeedPanel() {
        setStyleSheet(QStringLiteral("background-color: ") + styles::BG_PRIMARY + QStringLiteral(";"));
        auto* content = new QWidget(this);
        content->setStyleSheet(styles::STYLE_SHEET);
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(8, 8, 8, 8);
        outer->addWidget(content);
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        feed = new ChatFeedWidget(content);
        layout->addWidget(feed);
        resize(440, 820);
    }
    ChatFeedWidget* feed;
};

}  // namespace

class TestChatFeedScreenshot : public QObject {
    Q_OBJECT

private slots:
    void a_feed_with_every_row_type();
    void a_long_session_shows_its_last_screen_before_the_rest_loads();
};

void TestChatFeedScreenshot::a_feed_with_every_row_type() {
    FeedPanel panel;
    ChatFeedWidget& feed = *panel.feed;
    feed.add_transcript(
        QStringLiteral("You: Shall we go through the Q3 numbers first?\n"
                       "Other: Yes, revenue is up 4% & costs are < plan.\n"
                       "You: Good. Then the hiring plan."));
    feed.add_question(QStringLiteral("What did we agree on last week?"));

    feed.add_query_group("done", QStringLiteral("Summarise the budget and cite the files"));
    feed.add_tool_call("done", {"Searched the brain's files for \"Q3 budget\"",
                                {{"query", "Q3 budget"}, {"results", "2"}, {"38ms", ""}}});
    ToolCallItem* opened = feed.add_tool_call(
        "done", {"Read Budget 2024.xlsx", {{"file", "Budget 2024.xlsx"}, {"sheet", "Q3"}, {"12ms", ""}}});
    feed.append_answer_delta("done", QString::fromUtf8(CITED_ANSWER));
    feed.set_answer_complete("done", {cited("Budget 2024.xlsx"), cited("Board minutes.pdf", Json{{"page", 3}})});

    feed.add_transcript(QStringLiteral("Other: And the launch?"));
    feed.add_query_group("running", QStringLiteral("What is still open?"));
    feed.update_status("running", QStringLiteral("Generating response..."));
    feed.append_answer_delta("running", QString::fromUtf8(STREAMING_ANSWER));

    feed.add_export_item();
    feed.add_feedback_item();

    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTest::mouseClick(opened, Qt::LeftButton, Qt::KeyboardModifiers(), QPoint(20, 10));
    QTRY_VERIFY(opened->is_expanded());
    QTRY_VERIFY(!feed.query_group("running")->answer_item()->get_text().isEmpty());
    QTest::qWait(100);
    QVERIFY2(feed.scroll_area()->verticalScrollBar()->maximum() == 0, "the picture must hold the whole feed");

    const QString path = quillora::testing::save_screenshot(panel, QStringLiteral("every-row"));
    const QImage saved(path);
    QCOMPARE(saved.size(), panel.size() * panel.devicePixelRatio());

    // The code block and the question rows draw their own grounds.
    const auto count_of = [&saved](const QString& colour) {
        const QColor wanted(colour);
        int pixels = 0;
        for (int y = 0; y < saved.height(); ++y)
            for (int x = 0; x < saved.width(); ++x)
                if (saved.pixelColor(x, y) == wanted) ++pixels;
        return pixels;
    };
    QVERIFY(count_of(styles::FEED_QUESTION_BG) > 2000);
    QVERIFY(count_of(styles::BG_CARD) > 2000);
}

void TestChatFeedScreenshot::a_long_session_shows_its_last_screen_before_the_rest_loads() {
    std::vector<ChatFeedItem> rows;
    const auto stored = [&rows](FeedItemType type, const std::string& content, std::optional<std::string> thread = {}) {
        ChatFeedItem row;
        row.item_type = type;
        row.content = content;
        row.thread_id = std::move(thread);
        rows.push_back(std::move(row));
    };
    for (int n = 0; n < 1000; ++n) {
        const std::string number = std::to_string(n);
        if (n % 6 == 5) {
            stored(FeedItemType::QUESTION, "What did they say about point " + number + "?");
            stored(FeedItemType::ANSWER, CITED_ANSWER, "t" + number);
        } else {
            stored(FeedItemType::TRANSCRIPT, (n % 2 ? "You: " : "Other: ") + std::string("line ") + number +
                                                 " of the call, about the numbers and the hiring plan");
        }
    }
    FeedPanel panel;
    ChatFeedWidget& feed = *panel.feed;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    feed.load_from_items(rows);
    QCoreApplication::sendPostedEvents();
    QVERIFY(feed.loading());
    const QImage first(quillora::testing::save_screenshot(panel, QStringLiteral("long-session-first-screen")));

    QTRY_VERIFY_WITH_TIMEOUT(!feed.loading(), 30000);
    QTest::qWait(AnswerItem::RENDER_INTERVAL_MS);
    QScrollBar* bar = feed.scroll_area()->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    const QImage loaded(quillora::testing::save_screenshot(panel, QStringLiteral("long-session-loaded")));
    // The same rows at the same places; only the scroll bar's handle shrank.
    const int rows_width = static_cast<int>((feed.scroll_area()->viewport()->width() + 8) * panel.devicePixelRatio());
    QCOMPARE(first.copy(0, 0, rows_width, first.height()), loaded.copy(0, 0, rows_width, loaded.height()));
}

QTEST_MAIN(TestChatFeedScreenshot)
#include "test_chat_feed_screenshot.moc"
