#include "ui/widgets/audit_rows.h"

#include "core/json.h"
#include "ui/styles/audit_style.h"
#include "ui/styles/styles.h"

#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QtTest>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

using quillora::_make_dot;
using quillora::AuditFeedItem;
using quillora::AuditStepItem;
using quillora::ChatFeedItem;
using quillora::CollapsibleSection;
using quillora::ExecutionStep;
using quillora::FeedItemType;
using quillora::make_timestamp;
using quillora::StepStatus;
using quillora::StepType;
using quillora::Timestamp;
namespace names = quillora::audit_names;
namespace styles = quillora::ui::styles;

namespace {

const Timestamp STARTED = make_timestamp(2025, 3, 5, 14, 0, 0);

// A widget under the audit sheet, as the window sets it, holding `row`.
struct Styled {
    QWidget host;
    explicit Styled(QWidget* row) {
        host.setStyleSheet(styles::STYLE_SHEET + styles::audit_style());
        auto* layout = new QVBoxLayout(&host);
        layout->addWidget(row);
        host.resize(400, 300);
        host.show();
    }
};

QString colour_of(QLabel* label) {
    label->ensurePolished();
    return label->palette().color(QPalette::WindowText).name(QColor::HexRgb);
}

QStringList texts(const QWidget& row) {
    QStringList shown;
    for (const QLabel* label : row.findChildren<QLabel*>()) shown << label->text();
    return shown;
}

void press(QWidget* target, Qt::MouseButton button = Qt::LeftButton) { QTest::mousePress(target, button); }

QLabel* child_named(const QWidget& row, const char* name) { return row.findChild<QLabel*>(QLatin1String(name)); }

ExecutionStep step(StepType type, StepStatus status, std::optional<std::chrono::microseconds> took = std::nullopt,
                   std::optional<std::string> details = std::nullopt) {
    ExecutionStep made{.step_type = type, .status = status, .details = std::move(details), .started_at = STARTED};
    if (took) made.completed_at = STARTED + *took;
    return made;
}

}  // namespace

class TestAuditRows : public QObject {
    Q_OBJECT

private slots:
    // ---- the dot

    void a_dot_is_a_new_top_aligned_bullet_each_time() {
        std::unique_ptr<QLabel> first(_make_dot(names::DOT_QUESTION));
        std::unique_ptr<QLabel> second(_make_dot(names::DOT_QUESTION));
        QVERIFY(first.get() != second.get());
        QCOMPARE(first->text(), QString::fromUtf8("\u25CF"));
        QCOMPARE(first->minimumWidth(), 12);
        QCOMPARE(first->maximumWidth(), 12);
        QCOMPARE(first->alignment(), Qt::Alignment(Qt::AlignTop));
        QVERIFY(first->parent() == nullptr);
    }

    void a_dot_shows_the_colour_of_its_kind_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("colour");
        QTest::newRow("question") << names::DOT_QUESTION << styles::ROLE_QUESTION_COLOR;
        QTest::newRow("answer") << names::DOT_ANSWER << styles::ROLE_ANSWER_COLOR;
        QTest::newRow("your line") << names::DOT_YOU << styles::TRANSCRIPT_YOU_COLOR;
        QTest::newRow("their line") << names::DOT_OTHER << styles::TRANSCRIPT_OTHER_COLOR;
        QTest::newRow("anything else") << names::DOT_PLAIN << styles::TEXT_DIM;
        QTest::newRow("step") << names::DOT_STEP << styles::AUDIT_STEP_COLOR;
        QTest::newRow("tool call") << names::DOT_TOOL << styles::ROLE_TOOL_COLOR;
    }

    void a_dot_shows_the_colour_of_its_kind() {
        QFETCH(QString, name);
        QFETCH(QString, colour);
        QLabel* dot = _make_dot(qPrintable(name));
        Styled styled(dot);
        QCOMPARE(colour_of(dot), colour.toLower());
        QCOMPARE(dot->font().pixelSize(), 8);
    }

    // ---- the collapsible section

    void a_new_section_is_closed() {
        CollapsibleSection section(QStringLiteral("Tools (4)"));
        section.show();
        QVERIFY(!section.is_open());
        QCOMPARE(section.arrow_text(), QString::fromUtf8("\u25B8"));
        QCOMPARE(section.title(), QStringLiteral("Tools (4)"));
    }

    void a_press_anywhere_on_the_header_opens_and_the_next_closes_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("button");
        QTest::newRow("title, left button") << "title" << int(Qt::LeftButton);
        QTest::newRow("arrow, left button") << "arrow" << int(Qt::LeftButton);
        QTest::newRow("header padding, left button") << "header" << int(Qt::LeftButton);
        QTest::newRow("title, right button") << "title" << int(Qt::RightButton);
        QTest::newRow("title, middle button") << "title" << int(Qt::MiddleButton);
    }

    void a_press_anywhere_on_the_header_opens_and_the_next_closes() {
        QFETCH(QString, where);
        QFETCH(int, button);
        CollapsibleSection section(QStringLiteral("System Prompt"));
        section.show();
        QWidget* target = where == "title"   ? child_named(section, names::SECTION_TITLE)
                          : where == "arrow" ? child_named(section, names::SECTION_ARROW)
                                             : section.findChild<QFrame*>(QLatin1String(names::SECTION_HEADER));
        QVERIFY(target);

        press(target, Qt::MouseButton(button));
        QVERIFY(section.is_open());
        QCOMPARE(section.arrow_text(), QString::fromUtf8("\u25BE"));
        press(target, Qt::MouseButton(button));
        QVERIFY(!section.is_open());
        QCOMPARE(section.arrow_text(), QString::fromUtf8("\u25B8"));
    }

    void a_double_click_toggles_twice() {
        CollapsibleSection section(QStringLiteral("Messages (2)"));
        section.show();
        QVERIFY(QTest::qWaitForWindowExposed(&section));
        // Through the window, as the window system delivers one: press,
        // release, press, double-click, release.
        QLabel* title = child_named(section, names::SECTION_TITLE);
        QTest::mouseDClick(section.windowHandle(), Qt::LeftButton, {}, title->mapTo(&section, title->rect().center()));
        QVERIFY(!section.is_open());
        QCOMPARE(section.arrow_text(), QString::fromUtf8("\u25B8"));
        QTest::mouseClick(section.windowHandle(), Qt::LeftButton, {}, title->mapTo(&section, title->rect().center()),
                          600);
        QVERIFY(section.is_open());
    }

    void content_stays_hidden_until_opened_and_stacks_inside_the_margins() {
        CollapsibleSection section(QStringLiteral("Results (2)"));
        auto* first = new QLabel(QStringLiteral("first"));
        auto* second = new QLabel(QStringLiteral("second"));
        section.set_content(first);
        section.set_content(second);
        section.resize(300, 200);
        section.show();
        QVERIFY(!first->isVisible() && !second->isVisible());
        QVERIFY(!section.is_open());  // adding content opens nothing

        press(child_named(section, names::SECTION_TITLE));
        QVERIFY(first->isVisible() && second->isVisible());
        QWidget* body = first->parentWidget();
        QCOMPARE(second->parentWidget(), body);
        QCOMPARE(first->x(), 18);
        QCOMPARE(second->x(), 18);
        QCOMPARE(first->y(), 4);
        QCOMPARE(second->y(), first->geometry().bottom() + 1 + 2);
        QCOMPARE(body->layout()->contentsMargins(), QMargins(18, 4, 0, 4));
    }

    void a_section_without_content_still_opens() {
        CollapsibleSection section(QStringLiteral("Tools (0)"));
        section.show();
        press(child_named(section, names::SECTION_TITLE));
        QVERIFY(section.is_open());
    }

    void deferred_content_is_built_once_at_the_first_opening() {
        CollapsibleSection section(QStringLiteral("System Prompt"));
        int built = 0;
        section.set_content_factory([&built] {
            ++built;
            return new QLabel(QStringLiteral("the prompt"));
        });
        section.show();
        QCOMPARE(built, 0);
        QVERIFY(section.findChildren<QLabel*>().size() == 2);  // arrow and title only

        for (int i = 0; i < 4; ++i) press(child_named(section, names::SECTION_TITLE));
        QCOMPARE(built, 1);
        QVERIFY(texts(section).contains(QStringLiteral("the prompt")));
    }

    void an_empty_title_gives_an_empty_title_label() {
        CollapsibleSection section(QString{});
        QCOMPARE(section.title(), QString());
    }

    // ---- the feed row

    void a_feed_row_shows_its_kind_by_its_dot_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("dot");
        QTest::newRow("your line") << int(FeedItemType::TRANSCRIPT) << "You: shall we start?" << names::DOT_YOU;
        QTest::newRow("their line") << int(FeedItemType::TRANSCRIPT) << "Other: yes" << names::DOT_OTHER;
        QTest::newRow("no blank after the colon")
            << int(FeedItemType::TRANSCRIPT) << "You:no blank" << names::DOT_OTHER;
        QTest::newRow("lower case") << int(FeedItemType::TRANSCRIPT) << "you: lower" << names::DOT_OTHER;
        QTest::newRow("question") << int(FeedItemType::QUESTION) << "You: asked" << names::DOT_QUESTION;
        QTest::newRow("answer") << int(FeedItemType::ANSWER) << "It grew." << names::DOT_ANSWER;
        QTest::newRow("status") << int(FeedItemType::STATUS) << "Thinking..." << names::DOT_PLAIN;
    }

    void a_feed_row_shows_its_kind_by_its_dot() {
        QFETCH(int, type);
        QFETCH(QString, content);
        QFETCH(QString, dot);
        const ChatFeedItem item{.item_type = FeedItemType(type), .content = content.toStdString()};
        AuditFeedItem row(item);
        QVERIFY(child_named(row, qPrintable(dot)));
        QCOMPARE(QString::fromLatin1(AuditFeedItem::dot_name(item)), dot);
    }

    void a_feed_row_shows_its_content_unchanged_as_plain_text_above_its_time_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("label_name");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<int>("pixels");
        QTest::newRow("question") << int(FeedItemType::QUESTION) << names::FEED_QUESTION << styles::TEXT_SECONDARY
                                  << 12;
        QTest::newRow("answer") << int(FeedItemType::ANSWER) << names::FEED_ANSWER << styles::FEED_ANSWER_FADED << 12;
        QTest::newRow("transcript") << int(FeedItemType::TRANSCRIPT) << names::FEED_TRANSCRIPT << styles::TEXT_DIM
                                    << 11;
    }

    void a_feed_row_shows_its_content_unchanged_as_plain_text_above_its_time() {
        QFETCH(int, type);
        QFETCH(QString, label_name);
        QFETCH(QString, colour);
        QFETCH(int, pixels);
        const std::string content = "**Bold** <b>not bold</b> &amp; " + std::string(400, 'x');
        auto* row = new AuditFeedItem(ChatFeedItem{
            .item_type = FeedItemType(type), .content = content, .created_at = make_timestamp(2025, 3, 5, 9, 5, 3)});
        Styled styled(row);
        QLabel* label = child_named(*row, qPrintable(label_name));
        QVERIFY(label);
        QCOMPARE(label->text(), QString::fromStdString(content));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->wordWrap());
        QCOMPARE(colour_of(label), colour.toLower());
        QCOMPARE(label->font().pixelSize(), pixels);
        QLabel* time = child_named(*row, names::TIME);
        QCOMPARE(time->text(), QStringLiteral("09:05:03"));
        QVERIFY(time->y() > label->y());
        QCOMPARE(texts(*row).size(), 3);  // dot, content, time
    }

    void an_empty_answer_keeps_its_empty_content_label() {
        AuditFeedItem row(ChatFeedItem{.item_type = FeedItemType::ANSWER, .content = ""});
        QLabel* label = child_named(row, names::FEED_ANSWER);
        QVERIFY(label);
        QCOMPARE(label->text(), QString());
    }

    void a_status_row_shows_only_its_time() {
        AuditFeedItem row(ChatFeedItem{.item_type = FeedItemType::STATUS,
                                       .content = "Thinking...",
                                       .created_at = make_timestamp(2025, 3, 5, 21, 0, 0)});
        QCOMPARE(texts(row), (QStringList{QString::fromUtf8("\u25CF"), QStringLiteral("21:00:00")}));
    }

    void times_are_the_stored_utc_clock_whatever_the_local_zone_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::newRow("Tokyo") << QByteArray("JST-9");
        QTest::newRow("New York") << QByteArray("EST5EDT");
        QTest::newRow("UTC") << QByteArray("UTC0");
    }

    void times_are_the_stored_utc_clock_whatever_the_local_zone() {
        QFETCH(QByteArray, zone);
        const QByteArray previous = qgetenv("TZ");
        qputenv("TZ", zone);
        tzset();
        AuditFeedItem morning(ChatFeedItem{.created_at = make_timestamp(2025, 3, 5, 9, 5, 3, 999999)});
        AuditFeedItem evening(ChatFeedItem{.created_at = make_timestamp(2025, 12, 31, 21, 0, 0)});
        qputenv("TZ", previous);
        tzset();
        QCOMPARE(child_named(morning, names::TIME)->text(), QStringLiteral("09:05:03"));
        QCOMPARE(child_named(evening, names::TIME)->text(), QStringLiteral("21:00:00"));
    }

    // ---- the step row

    void a_step_row_names_its_step_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("label");
        QTest::newRow("listening") << int(StepType::LISTENING) << "Listening to conversation";
        QTest::newRow("searching") << int(StepType::SEARCHING_FILES) << "Looking through files";
        QTest::newRow("reading") << int(StepType::READING_FILE) << "Reading file";
        QTest::newRow("generating") << int(StepType::GENERATING) << "Thinking...";
    }

    void a_step_row_names_its_step() {
        QFETCH(int, type);
        QFETCH(QString, label);
        auto* row = new AuditStepItem(step(StepType(type), StepStatus::IN_PROGRESS));
        Styled styled(row);
        QLabel* shown = child_named(*row, names::STEP_LABEL);
        QCOMPARE(shown->text(), label);
        QCOMPARE(colour_of(shown), styles::AUDIT_STEP_COLOR.toLower());
        QVERIFY(shown->font().italic());
        QVERIFY(child_named(*row, names::DOT_STEP));
    }

    void a_step_row_shows_its_status_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("took_us");  // -1: no completion time
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        QTest::newRow("2.36 s") << int(StepStatus::COMPLETED) << qint64(2'360'000) << "2.4s" << styles::TEXT_DIM;
        QTest::newRow("the same instant") << int(StepStatus::COMPLETED) << qint64(0) << "0.0s" << styles::TEXT_DIM;
        QTest::newRow("a whole number") << int(StepStatus::COMPLETED) << qint64(3'000'000) << "3.0s"
                                        << styles::TEXT_DIM;
        QTest::newRow("a long step") << int(StepStatus::COMPLETED) << qint64(125'049'000) << "125.0s"
                                     << styles::TEXT_DIM;
        QTest::newRow("in progress") << int(StepStatus::IN_PROGRESS) << qint64(-1) << "in_progress" << styles::TEXT_DIM;
        QTest::newRow("failed") << int(StepStatus::FAILED) << qint64(-1) << "failed" << styles::ERROR_COLOR;
        QTest::newRow("failed after a while")
            << int(StepStatus::FAILED) << qint64(1'000'000) << "failed" << styles::ERROR_COLOR;
        // A damaged row: completed without its time. Shown, never thrown.
        QTest::newRow("completed without a time")
            << int(StepStatus::COMPLETED) << qint64(-1) << "completed" << styles::TEXT_DIM;
    }

    void a_step_row_shows_its_status() {
        QFETCH(int, status);
        QFETCH(qint64, took_us);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        ExecutionStep shown_step = step(StepType::GENERATING, StepStatus(status));
        if (took_us >= 0) shown_step.completed_at = STARTED + std::chrono::microseconds(took_us);
        auto* row = new AuditStepItem(shown_step);
        Styled styled(row);
        QLabel* shown = child_named(
            *row, StepStatus(status) == StepStatus::FAILED ? names::STEP_STATUS_FAILED : names::STEP_STATUS);
        QVERIFY(shown);
        QCOMPARE(shown->text(), text);
        QCOMPARE(colour_of(shown), colour.toLower());
    }

    void a_search_step_shows_its_query_and_the_files_found_data() {
        QTest::addColumn<QString>("details");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("three files in their order")
            << R"({"query": "budget \u00e9t\u00e9", "matched_files": ["b.md", "a.pdf", "c.docx"]})"
            << QStringList{QString::fromUtf8("Search: \"budget \u00e9t\u00e9\""), "Found: b.md, a.pdf, c.docx"};
        QTest::newRow("nothing asked, nothing found")
            << R"({"query": "", "matched_files": []})" << QStringList{"Search: \"\"", "Found: "};
        QTest::newRow("markup stays text") << R"({"query": "<b>x</b>", "matched_files": ["<i>y</i>"]})"
                                           << QStringList{"Search: \"<b>x</b>\"", "Found: <i>y</i>"};
    }

    void a_search_step_shows_its_query_and_the_files_found() {
        QFETCH(QString, details);
        QFETCH(QStringList, lines);
        AuditStepItem row(step(StepType::SEARCHING_FILES, StepStatus::COMPLETED, std::chrono::milliseconds(120),
                               details.toStdString()));
        const QList<QLabel*> shown = row.findChildren<QLabel*>(QLatin1String(names::STEP_DETAIL));
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[0]->text(), lines[0]);
        QCOMPARE(shown[1]->text(), lines[1]);
        QVERIFY(!shown[0]->wordWrap());
        QVERIFY(shown[1]->wordWrap());
        for (QLabel* label : shown) QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    void the_found_line_wraps_in_a_narrow_row() {
        auto* row =
            new AuditStepItem(step(StepType::SEARCHING_FILES, StepStatus::COMPLETED, std::chrono::milliseconds(5),
                                   R"({"query": "q", "matched_files": ["quarterly-report-2024.md", )"
                                   R"("hiring-plan-final.docx", "budget-overview.xlsx"]})"));
        Styled styled(row);
        styled.host.resize(160, 300);
        QApplication::processEvents();
        QLabel* found = row->findChildren<QLabel*>(QLatin1String(names::STEP_DETAIL)).at(1);
        QVERIFY2(found->height() > 2 * found->fontMetrics().height(), "the found line wraps over several lines");
    }

    void details_of_other_steps_and_empty_details_add_no_lines_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("details");  // "none" for no details
        QTest::newRow("a file read") << int(StepType::READING_FILE) << R"({"query": "", "matched_files": ["a.md"]})";
        QTest::newRow("a search without details") << int(StepType::SEARCHING_FILES) << "none";
        QTest::newRow("a search with empty details") << int(StepType::SEARCHING_FILES) << "";
    }

    void details_of_other_steps_and_empty_details_add_no_lines() {
        QFETCH(int, type);
        QFETCH(QString, details);
        AuditStepItem row(step(StepType(type), StepStatus::COMPLETED, std::chrono::milliseconds(5),
                               details == "none" ? std::nullopt : std::optional(details.toStdString())));
        QVERIFY(row.findChildren<QLabel*>(QLatin1String(names::STEP_DETAIL)).isEmpty());
        QCOMPARE(texts(row).size(), 3);  // dot, label, status
    }

    void search_details_of_another_form_are_shown_as_stored_data() {
        QTest::addColumn<QString>("details");
        QTest::newRow("not JSON") << "query=budget";
        QTest::newRow("a list") << R"(["budget"])";
        QTest::newRow("no query") << R"({"matched_files": []})";
        QTest::newRow("a query that is a number") << R"({"query": 5, "matched_files": []})";
        QTest::newRow("files that are not texts") << R"({"query": "q", "matched_files": [1, null]})";
        QTest::newRow("files that are no list") << R"({"query": "q", "matched_files": "a.md"})";
        QTest::newRow("a huge number") << R"({"query": 1e999999, "matched_files": []})";
    }

    void search_details_of_another_form_are_shown_as_stored() {
        QFETCH(QString, details);
        AuditStepItem row(step(StepType::SEARCHING_FILES, StepStatus::COMPLETED, std::chrono::milliseconds(5),
                               details.toStdString()));
        const QList<QLabel*> shown = row.findChildren<QLabel*>(QLatin1String(names::STEP_DETAIL));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0]->text(), QStringLiteral("Details: ") + details);
        QCOMPARE(shown[0]->textFormat(), Qt::PlainText);
    }
};

QTEST_MAIN(TestAuditRows)
#include "test_audit_rows.moc"
