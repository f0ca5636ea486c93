#include "ui/widgets/onboarding/api_key_view.h"

#include "services/secrets.h"

#include "support/keyring.h"
#include "support/panel_host.h"
#include "support/screenshots.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using quillora::ApiKeyView;
using quillora::OPENAI_API_KEY;
using quillora::secrets;
using quillora::testing::PanelHost;

namespace {

std::optional<std::string> stored_key() { return secrets().get(OPENAI_API_KEY); }

void submit(ApiKeyView& page, bool by_enter) {
    if (by_enter)
        QTest::keyClick(page.input(), Qt::Key_Return);
    else
        QTest::mouseClick(page.button(), Qt::LeftButton);
}

}  // namespace

class TestApiKeyView : public QObject {
    Q_OBJECT

    quillora::testing::SavedApiKey saved;  // the run's own key comes back afterwards

private slots:
    void a_typed_key_is_stored_and_announced_without_its_surrounding_blanks_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("by_enter");
        QTest::newRow("spaces, Next") << "  sk-proj-Abc123  "
                                      << "sk-proj-Abc123" << false;
        QTest::newRow("spaces, Enter") << "  sk-proj-Abc123  "
                                       << "sk-proj-Abc123" << true;
        QTest::newRow("tabs and line breaks") << "\t sk-tab\n"
                                              << "sk-tab" << false;
        QTest::newRow("wide space") << QString::fromUtf8("\u3000sk-wide\u2003") << "sk-wide" << true;
        QTest::newRow("no prefix check") << "not-a-key"
                                         << "not-a-key" << false;
    }
    void a_typed_key_is_stored_and_announced_without_its_surrounding_blanks() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(bool, by_enter);
        secrets().set(OPENAI_API_KEY, "the earlier key");
        auto* page = new ApiKeyView;
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        QSignalSpy submitted(page, &ApiKeyView::api_key_submitted);
        page->input()->setText(typed);
        submit(*page, by_enter);
        QVERIFY(submitted.wait(10000));
        QCOMPARE(submitted.count(), 1);
        QCOMPARE(submitted.first().first().toString(), stored);
        QCOMPARE(stored_key(), std::optional(stored.toStdString()));
        // The page stays as it was: the key still in the field, masked.
        QCOMPARE(page->input()->text(), typed);
        QCOMPARE(page->input()->echoMode(), QLineEdit::Password);
        QVERIFY(page->button()->isEnabled());
        QVERIFY(page->status()->isHidden());
    }

    void a_blank_field_stores_nothing_and_says_a_key_is_needed_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("by_enter");
        QTest::newRow("empty, Next") << "" << false;
        QTest::newRow("empty, Enter") << "" << true;
        QTest::newRow("spaces, Next") << "    " << false;
        QTest::newRow("tab and line break, Enter") << "\t\n" << true;
    }
    // "Next" never does nothing: with no key typed it says that one is needed.
    void a_blank_field_stores_nothing_and_says_a_key_is_needed() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        QFETCH(QString, typed);
        QFETCH(bool, by_enter);
        secrets().set(OPENAI_API_KEY, "the earlier key");
        auto* page = new ApiKeyView;
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        QSignalSpy submitted(page, &ApiKeyView::api_key_submitted);
        page->input()->setText(typed);
        submit(*page, by_enter);
        QVERIFY(page->status()->isVisible());
        QCOMPARE(page->status()->text(), QString("Paste your API key first."));
        QVERIFY(page->button()->isEnabled());
        QCOMPARE(submitted.count(), 0);
        QCOMPARE(stored_key(), std::optional<std::string>("the earlier key"));
        QCOMPARE(page->input()->text(), typed);
        if (QTest::currentDataTag() == QLatin1String("empty, Next")) {
            quillora::testing::save_screenshot(host, "next-without-a-key");
        }
        // A key typed then goes through, and the hint goes.
        page->input()->setText(QStringLiteral("sk-now"));
        submit(*page, by_enter);
        QVERIFY(submitted.wait(10000));
        QVERIFY(page->status()->isHidden());
    }

    void a_second_submission_replaces_the_first() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        ApiKeyView page;
        QSignalSpy submitted(&page, &ApiKeyView::api_key_submitted);
        page.input()->setText("sk-first");
        submit(page, false);
        QVERIFY(submitted.wait(10000));
        page.input()->setText("sk-second");
        submit(page, true);
        QVERIFY(submitted.wait(10000));
        QCOMPARE(submitted.count(), 2);
        QCOMPARE(submitted.at(1).first().toString(), QString("sk-second"));
        QCOMPARE(stored_key(), std::optional<std::string>("sk-second"));
    }

    void the_page_reads_as_a_centred_column() {
        auto* page = new ApiKeyView;
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        QCOMPARE(page->input()->placeholderText(), QString("sk-..."));
        QVERIFY(page->input()->text().isEmpty());
        QCOMPARE(page->input()->width(), 320);
        QCOMPARE(page->button()->width(), 200);
        QCOMPARE(page->button()->text(), QString("Next"));
        const int middle = page->width() / 2;
        for (const QWidget* widget : {static_cast<QWidget*>(page->input()), static_cast<QWidget*>(page->button())}) {
            QVERIFY(qAbs(widget->mapTo(page, widget->rect().center()).x() - middle) <= 2);
        }
        quillora::testing::save_screenshot(host, "empty");
        page->input()->setText("sk-proj-typed-key");
        quillora::testing::save_screenshot(host, "typed");
    }

    // Run by its own CTest entry on a session bus without a Secret Service.
    void without_a_keyring_the_key_is_not_stored_and_the_page_says_so() {
        if (quillora::testing::keyring_is_running()) QSKIP("runs as test_api_key_view_without_keyring");
        auto* page = new ApiKeyView;
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        QSignalSpy submitted(page, &ApiKeyView::api_key_submitted);
        page->input()->setText("  sk-nowhere  ");
        submit(*page, false);
        QVERIFY(page->status()->isVisible());
        QTRY_COMPARE(page->status()->text(), QString("Not saved: no keyring available"));
        QCOMPARE(submitted.count(), 0);
        QCOMPARE(page->input()->text(), QString("  sk-nowhere  "));
        quillora::testing::save_screenshot(host, "no-keyring");
    }
};

QTEST_MAIN(TestApiKeyView)
#include "test_api_key_view.moc"
