#include "services/secrets.h"
#include "ui/icons.h"
#include "ui/styles/styles.h"
#include "ui/widgets/onboarding/api_key_view.h"
#include "ui/widgets/onboarding/check_row.h"
#include "ui/widgets/onboarding/setup_view.h"
#include "ui/widgets/settings_view.h"

#include "support/panel_host.h"
#include "support/screenshots.h"
#include "support/stalling_keyring.h"
#include "support/temp_database.h"
#include "support/test_app.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace quillora;
using testing::PanelHost;
using testing::StallingKeyring;
namespace styles = ui::styles;

namespace {

const QString WAITING = QStringLiteral("Waiting for the keyring…");

// The event loop's pulse: a timer every 10 ms and the longest gap between
// two of its ticks, the measure of how long the main thread was held.
class Heartbeat {
public:
    Heartbeat() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (since_.isValid())
                longest_ = std::max(longest_, since_.restart());
            else
                since_.start();
            ++beats_;
        });
        timer_.start(10);
    }

    int beats() const { return beats_; }
    qint64 longest_gap_ms() const { return longest_; }

private:
    QTimer timer_;
    QElapsedTimer since_;
    int beats_ = 0;
    qint64 longest_ = 0;
};

// How long the main thread may be held at most while the keyring waits: far
// above a busy machine's hiccups, far below the keyring's wait.
constexpr qint64 LONGEST_GAP_MS = 1000;
// The keyring's wait: long enough that a main thread waiting on it shows.
constexpr int KEYRING_GIVES_UP_MS = 6000;

// While the keyring holds a call, the event loop turns many times over.
bool keeps_turning_while_held(const Heartbeat& heart, const StallingKeyring& keyring) {
    if (!QTest::qWaitFor([&] { return keyring.held() > 0; }, KEYRING_GIVES_UP_MS)) return false;
    const int before = heart.beats();
    return QTest::qWaitFor([&] { return heart.beats() >= before + 30; }, 3000) && keyring.held() > 0;
}

bool waits(const CheckRow& row) {
    return row.icon()->pixmap().toImage() ==
           ui::icons::pixmap("mdi.timer-sand", QColor(styles::TEXT_DIM), 20).toImage();
}

}  // namespace

// Runs on a session bus of its own (test_prompting_keyring_private_bus), where
// a keyring stand-in keeps every call waiting as a keyring asking its user
// does, until the test lets it refuse, as the user dismissing the prompt.
class TestPromptingKeyring : public QObject {
    Q_OBJECT

    std::unique_ptr<StallingKeyring> keyring_;

private slots:
    void initTestCase() {
        keyring_ = std::make_unique<StallingKeyring>(KEYRING_GIVES_UP_MS);
        if (!keyring_->is_serving()) QSKIP("runs on a session bus of its own as test_prompting_keyring_private_bus");
    }
    void init() { keyring_->hold(); }
    void cleanup() { keyring_->refuse(); }
    void cleanupTestCase() { keyring_.reset(); }

    void the_readiness_page_answers_while_the_keyring_asks_and_shows_it_waits() {
        testing::TestApp app;  // its own pages wait for the keyring from here on
        auto* page = new SetupView(app.app(), true);
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        Heartbeat heart;
        page->run_checks();
        CheckRow& row = *page->key_row();
        QVERIFY(waits(row));
        QVERIFY(!row.action_button()->isVisible());
        QCOMPARE(page->key_problem_label()->text(), WAITING);
        QVERIFY(page->key_problem_label()->isVisible());
        QVERIFY(keeps_turning_while_held(heart, *keyring_));
        testing::save_screenshot(host, "readiness-waiting");

        // The prompt is dismissed: the key reads as missing, saying why.
        keyring_->refuse();
        QTRY_COMPARE_WITH_TIMEOUT(page->key_problem_label()->text(), QString("Keyring locked or unavailable"), 10000);
        QVERIFY(!waits(row));
        QVERIFY(row.action_button()->isVisible());

        // A key typed while the keyring asks again: the page waits with it,
        // then the refusal ends as it always has.
        keyring_->hold();
        QTest::mouseClick(row.action_button(), Qt::LeftButton);
        row.input()->setText(QStringLiteral("sk-prompted"));
        QTest::mouseClick(row.save_button(), Qt::LeftButton);
        QCOMPARE(page->key_problem_label()->text(), WAITING);
        QVERIFY(!row.save_button()->isEnabled());
        QVERIFY(keeps_turning_while_held(heart, *keyring_));
        testing::save_screenshot(host, "readiness-saving");
        keyring_->refuse();
        QTRY_COMPARE_WITH_TIMEOUT(page->key_problem_label()->text(), QString("Not saved: the keyring refused it"),
                                  10000);
        QVERIFY(row.save_button()->isEnabled());
        QCOMPARE(row.input()->text(), QString("sk-prompted"));
        QVERIFY2(heart.longest_gap_ms() < LONGEST_GAP_MS, qPrintable(QString::number(heart.longest_gap_ms())));
    }

    void the_api_key_page_answers_while_the_keyring_asks_and_shows_it_waits() {
        Heartbeat heart;
        auto* page = new ApiKeyView;
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        QSignalSpy submitted(page, &ApiKeyView::api_key_submitted);
        page->input()->setText(QStringLiteral("sk-prompted"));
        QTest::mouseClick(page->button(), Qt::LeftButton);
        QCOMPARE(page->status()->text(), WAITING);
        QVERIFY(page->status()->isVisible());
        QVERIFY(keeps_turning_while_held(heart, *keyring_));
        // Another click while it waits sends nothing more.
        QTest::mouseClick(page->button(), Qt::LeftButton);
        testing::save_screenshot(host, "api-key-waiting");
        keyring_->refuse();
        QTRY_COMPARE_WITH_TIMEOUT(page->status()->text(), QString("Not saved: the keyring refused it"), 10000);
        QCOMPARE(submitted.count(), 0);
        QCOMPARE(page->input()->text(), QString("sk-prompted"));
        QVERIFY2(heart.longest_gap_ms() < LONGEST_GAP_MS, qPrintable(QString::number(heart.longest_gap_ms())));
    }

    void the_settings_page_answers_while_the_keyring_asks_and_shows_it_waits() {
        Heartbeat heart;
        testing::TempDatabase db;
        auto* page = new SettingsView(db.db(), Updater());
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        QCOMPARE(page->key_status()->text(), WAITING);
        QVERIFY(keeps_turning_while_held(heart, *keyring_));
        keyring_->refuse();
        QTRY_COMPARE_WITH_TIMEOUT(page->key_status()->text(), QString("Keyring locked or unavailable"), 10000);

        keyring_->hold();
        page->key_input()->setText(QStringLiteral("sk-prompted"));
        page->feedback_check()->setChecked(true);
        QTest::mouseClick(page->save_button(), Qt::LeftButton);
        QCOMPARE(page->key_status()->text(), WAITING);
        QVERIFY(!page->save_button()->isEnabled());
        QVERIFY(keeps_turning_while_held(heart, *keyring_));
        testing::save_screenshot(host, "settings-saving");
        keyring_->refuse();
        QTRY_COMPARE_WITH_TIMEOUT(page->key_status()->text(), QString("Not saved: the keyring refused it"), 10000);
        QVERIFY(page->save_button()->isEnabled());
        QVERIFY(!page->save_status()->isVisible());
        // Nothing else was stored while the key failed.
        QCOMPARE(database::UserSettingsRepository(db.db()).get().feedback_opt_in, std::nullopt);
        QVERIFY2(heart.longest_gap_ms() < LONGEST_GAP_MS, qPrintable(QString::number(heart.longest_gap_ms())));
    }
};

QTEST_MAIN(TestPromptingKeyring)
#include "test_prompting_keyring.moc"
