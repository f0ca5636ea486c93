#include "ui/widgets/onboarding/check_row.h"

#include "ui/icons.h"
#include "ui/styles/styles.h"

#include "support/panel_host.h"
#include "support/screenshots.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

using quillora::CheckRow;
using quillora::testing::PanelHost;
namespace styles = quillora::ui::styles;

namespace {

QImage glyph(const char* name, const QString& colour) {
    return quillora::ui::icons::pixmap(name, QColor(colour), 20).toImage();
}

// "check" or "circle": which glyph the row shows.
QString shown_glyph(const CheckRow& row) {
    const QImage shown = row.icon()->pixmap().toImage();
    if (shown == glyph("mdi.check-circle", styles::ACCENT)) return "check";
    if (shown == glyph("mdi.circle-outline", styles::TEXT_DIM)) return "circle";
    return "other";
}

// "absent", "hidden" or "shown": the field and its "Save" together.
QString field_state(const CheckRow& row) {
    if (!row.input()) return row.save_button() ? "save without field" : "absent";
    const bool field = row.input()->isVisibleTo(&row);
    const bool save = row.save_button()->isVisibleTo(&row);
    if (field != save) return "field and save differ";
    return field ? "shown" : "hidden";
}

// Runs one step of the table's operation lists on the row.
void apply(CheckRow& row, const QString& operation) {
    if (operation == "set_action")
        row.set_action("Fix It", [] {});
    else if (operation == "add_input")
        row.add_input("sk-...", [](const QString&) {});
    else if (operation == "show_input")
        row.show_input();
    else if (operation == "ok")
        row.set_status(true);
    else if (operation == "fail")
        row.set_status(false);
    else if (operation == "hide_action")
        row.action_button()->hide();
    else
        QFAIL(qPrintable("unknown operation " + operation));
}

}  // namespace

class TestCheckRow : public QObject {
    Q_OBJECT

private slots:
    void each_operation_leaves_the_row_as_the_state_table_says_data() {
        QTest::addColumn<QStringList>("operations");
        QTest::addColumn<QString>("glyph");
        QTest::addColumn<bool>("action");
        QTest::addColumn<QString>("field");
        QTest::newRow("new row") << QStringList{} << "circle" << false << "absent";
        QTest::newRow("failing without an action") << QStringList{"fail"} << "circle" << false << "absent";
        QTest::newRow("action set") << QStringList{"set_action"} << "circle" << true << "absent";
        QTest::newRow("passing") << QStringList{"set_action", "ok"} << "check" << false << "absent";
        QTest::newRow("action set on a passing row") << QStringList{"ok", "set_action"} << "check" << true << "absent";
        QTest::newRow("field added") << QStringList{"set_action", "add_input"} << "circle" << true << "hidden";
        QTest::newRow("field opened") << QStringList{"set_action", "add_input", "show_input"} << "circle" << false
                                      << "shown";
        QTest::newRow("passing closes the field")
            << QStringList{"set_action", "add_input", "show_input", "ok"} << "check" << false << "hidden";
        QTest::newRow("failing keeps the field open")
            << QStringList{"set_action", "add_input", "show_input", "fail"} << "circle" << true << "shown";
        QTest::newRow("failing after passing keeps the field closed")
            << QStringList{"set_action", "add_input", "show_input", "ok", "fail"} << "circle" << true << "hidden";
        QTest::newRow("show_input without a field")
            << QStringList{"set_action", "show_input"} << "circle" << false << "absent";
        QTest::newRow("hidden by the owner")
            << QStringList{"set_action", "hide_action"} << "circle" << false << "absent";
        QTest::newRow("hidden by the owner, then failing")
            << QStringList{"set_action", "hide_action", "fail"} << "circle" << true << "absent";
        QTest::newRow("hidden by the owner, then another action")
            << QStringList{"set_action", "hide_action", "set_action"} << "circle" << true << "absent";
    }
    void each_operation_leaves_the_row_as_the_state_table_says() {
        QFETCH(QStringList, operations);
        QFETCH(QString, glyph);
        QFETCH(bool, action);
        QFETCH(QString, field);
        CheckRow row("AI model");
        for (const QString& operation : operations) apply(row, operation);
        QCOMPARE(shown_glyph(row), glyph);
        QCOMPARE(row.action_button()->isVisibleTo(&row), action);
        QCOMPARE(field_state(row), field);
        QCOMPARE(row.label()->text(), QString("AI model"));
        QVERIFY(row.icon()->isVisibleTo(&row));
    }

    void the_opened_field_takes_the_focus() {
        auto* row = new CheckRow("OpenAI API key");
        row->set_action("Enter Key", [] {});
        row->add_input("sk-...", [](const QString&) {});
        PanelHost host(row);
        QVERIFY(host.show_and_wait());
        host.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&host));
        row->show_input();
        QTRY_VERIFY(row->input()->hasFocus());
        QCOMPARE(row->input()->echoMode(), QLineEdit::Password);
        QCOMPARE(row->input()->placeholderText(), QString("sk-..."));
        QCOMPARE(row->save_button()->text(), QString("Save"));
    }

    void a_submission_hands_on_the_text_without_surrounding_white_space_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("submitted");
        QTest::addColumn<bool>("by_enter");
        QTest::newRow("spaces around, Enter") << "  sk-abc123  "
                                              << "sk-abc123" << true;
        QTest::newRow("spaces around, Save") << "  sk-abc123  "
                                             << "sk-abc123" << false;
        QTest::newRow("tabs and a line break") << "\tsk-x\n"
                                               << "sk-x" << false;
        QTest::newRow("wide and no-break spaces") << QString::fromUtf8("\u3000sk-y\u00a0") << "sk-y" << true;
        QTest::newRow("inner blanks stay") << " sk a b "
                                           << "sk a b" << true;
        QTest::newRow("empty, Enter") << ""
                                      << "" << true;
        QTest::newRow("empty, Save") << ""
                                     << "" << false;
        QTest::newRow("only blanks") << "   "
                                     << "" << true;
    }
    void a_submission_hands_on_the_text_without_surrounding_white_space() {
        QFETCH(QString, typed);
        QFETCH(QString, submitted);
        QFETCH(bool, by_enter);
        CheckRow row("OpenAI API key");
        QStringList received;
        row.add_input("sk-...", [&](const QString& text) { received << text; });
        row.show_input();
        row.input()->setText(typed);
        if (by_enter)
            QTest::keyClick(row.input(), Qt::Key_Return);
        else
            row.save_button()->click();
        QCOMPARE(received, QStringList{submitted});
        // The row neither clears nor closes the field: the owner decides.
        QCOMPARE(row.input()->text(), typed);
        QCOMPARE(field_state(row), QString("shown"));
    }

    void one_click_runs_every_action_in_the_order_they_were_set() {
        CheckRow row("Microphone access");
        QStringList ran;
        row.set_action("Grant Access", [&] { ran << "first"; });
        row.set_action("Grant Access", [&] { ran << "second"; });
        row.action_button()->click();
        QCOMPARE(ran, (QStringList{"first", "second"}));
        QCOMPARE(row.action_button()->text(), QString("Grant Access"));
    }

    void the_rows_are_drawn_in_the_dark_palette() {
        auto* page = new QWidget;
        page->setStyleSheet(styles::BASE_STYLE + styles::INPUT_STYLE);
        auto* layout = new QVBoxLayout(page);
        auto* passing = new CheckRow("Microphone access");
        passing->set_action("Grant Access", [] {});
        passing->set_status(true);
        auto* failing = new CheckRow("AI model");
        failing->set_action("Download", [] {});
        auto* open = new CheckRow("OpenAI API key");
        open->set_action("Enter Key", [] {});
        open->add_input("sk-...", [](const QString&) {});
        open->show_input();
        open->input()->setText("sk-typed");
        open->set_status(false);
        for (CheckRow* row : {passing, failing, open}) layout->addWidget(row);
        layout->addStretch();
        PanelHost host(page, QSize(480, 200));
        QVERIFY(host.show_and_wait());
        const QString path = quillora::testing::save_screenshot(host, "rows");
        const QImage shot(path);
        // The action button is the accent green, with white text on it.
        const QRect button(failing->action_button()->mapTo(&host, QPoint(0, 0)), failing->action_button()->size());
        const qreal scale = shot.devicePixelRatio();
        QCOMPARE(shot.pixelColor(QPoint(button.left() + 3, button.center().y()) * scale), QColor(styles::ACCENT));
        QVERIFY(failing->action_button()->height() == 28);
    }
};

QTEST_MAIN(TestCheckRow)
#include "test_check_row.moc"
