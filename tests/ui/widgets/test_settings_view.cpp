#include "ui/widgets/settings_view.h"

#include "services/database/user_settings_repository.h"
#include "services/secrets.h"
#include "services/updater.h"
#include "ui/styles/styles.h"

#include "support/http_test_server.h"
#include "support/keyring.h"
#include "support/panel_host.h"
#include "support/pulse_audio.h"
#include "support/recording_opener.h"
#include "support/screenshots.h"
#include "support/temp_database.h"
#include "support/test_files.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

namespace fs = std::filesystem;
using quillora::OPENAI_API_KEY;
using quillora::secrets;
using quillora::SettingsView;
using quillora::Updater;
using quillora::UserSettings;
using quillora::testing::HttpTestServer;
using quillora::testing::OpenerAction;
using quillora::testing::OpenerCall;
using quillora::testing::PanelHost;
using quillora::testing::ScriptedResponse;
using quillora::testing::TempDatabase;
namespace styles = quillora::ui::styles;

namespace {

// The item texts of a combo, and the identifiers they carry ("" for none).
QStringList items_of(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
}
QStringList ids_of(const QComboBox* combo) {
    QStringList ids;
    for (int i = 0; i < combo->count(); ++i) {
        const QVariant id = combo->itemData(i);
        ids << (id.isValid() ? id.toString() : QString());
    }
    return ids;
}

void store_settings(TempDatabase& db, const std::function<void(UserSettings&)>& change) {
    quillora::database::UserSettingsRepository repo(db.db());
    UserSettings settings = repo.get();
    change(settings);
    repo.update(settings);
}

UserSettings stored_settings(TempDatabase& db) { return quillora::database::UserSettingsRepository(db.db()).get(); }

void set_stored_key(const std::optional<std::string>& key) {
    if (key)
        secrets().set(OPENAI_API_KEY, *key);
    else if (secrets().get(OPENAI_API_KEY))
        secrets().remove(OPENAI_API_KEY);
}

QVariantMap offer(const std::string& url, const QString& notes = "Faster answers.") {
    return {{"available", true}, {"version", "0.2.0"}, {"url", QString::fromStdString(url)}, {"notes", notes}};
}

QString sha256_of(const std::string& bytes) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex());
}

// A settings page on a fresh database and home folder, shown in the panel.
struct ShownPage {
    TempDatabase db;
    SettingsView* page;
    PanelHost host;

    explicit ShownPage(const std::function<void(TempDatabase&)>& prepare = {}) : page(make(db, prepare)), host(page) {}

    static SettingsView* make(TempDatabase& db, const std::function<void(TempDatabase&)>& prepare) {
        if (prepare) prepare(db);
        return new SettingsView(db.db(), Updater());
    }

    fs::path downloads() const { return db.home().path() / "Downloads"; }
};

// Waits for the download's outcome to reach the button.
bool wait_for_button(QPushButton* button, const QString& text) {
    return QTest::qWaitFor([&] { return button->text() == text; }, 20000);
}

}  // namespace

class TestSettingsView : public QObject {
    Q_OBJECT

    quillora::testing::SavedApiKey saved;  // the run's own key comes back afterwards
    std::unique_ptr<HttpTestServer> server;

private slots:
    void initTestCase() { server = std::make_unique<HttpTestServer>(); }
    void cleanupTestCase() { server.reset(); }

    // ---- devices ----

    void the_device_lists_offer_the_system_default_then_the_sound_servers_devices() {
        ShownPage shown;
        QCOMPARE(items_of(shown.page->mic_combo()).first(), QString("System Default"));
        QCOMPARE(ids_of(shown.page->mic_combo()), (QStringList{"", quillora::testing::MIC_SOURCE}));
        QVERIFY(!shown.page->mic_combo()->itemText(1).isEmpty());
        QVERIFY(shown.page->output_combo());
        QCOMPARE(items_of(shown.page->output_combo()).first(), QString("System Default"));
        QStringList sinks = ids_of(shown.page->output_combo()).mid(1);
        sinks.sort();
        QCOMPARE(sinks, (QStringList{quillora::testing::MIC_FEED_SINK, quillora::testing::SPEAKER_SINK}));
        QCOMPARE(shown.page->mic_combo()->objectName(), QString("settingsCombo"));
        QCOMPARE(shown.page->output_combo()->objectName(), QString("settingsCombo"));
        // Nothing stored yet: both on the default, the opt-in unticked.
        QCOMPARE(shown.page->mic_combo()->currentIndex(), 0);
        QCOMPARE(shown.page->output_combo()->currentIndex(), 0);
        QVERIFY(!shown.page->feedback_check()->isChecked());
        QVERIFY(shown.host.show_and_wait());
        quillora::testing::save_screenshot(shown.host, "default");
    }

    // The device choices look like what they are: a drop-down arrow on the
    // box, and a list that opens in the page's dark palette, top to bottom.
    void the_device_lists_show_their_arrow_and_open_in_the_pages_palette() {
        ShownPage shown;
        QVERIFY(shown.host.show_and_wait());
        QComboBox* combo = shown.page->mic_combo();
        const QImage box = combo->grab().toImage();
        quillora::testing::save_screenshot(box, "device-combo");
        // The arrow: pixels of the secondary text colour near the right end.
        const QColor arrow(styles::TEXT_SECONDARY);
        int arrow_pixels = 0;
        for (int x = box.width() * 3 / 4; x < box.width(); ++x) {
            for (int y = 0; y < box.height(); ++y) arrow_pixels += box.pixelColor(x, y) == arrow ? 1 : 0;
        }
        QVERIFY2(arrow_pixels >= 8, qPrintable(QString::number(arrow_pixels)));

        combo->showPopup();
        QWidget* popup = combo->view()->window();
        QVERIFY(QTest::qWaitForWindowExposed(popup));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QImage list = popup->grab().toImage();
        quillora::testing::save_screenshot(list, "device-list");
        // No light bar above, below or beside the rows: a column left of the texts, top to bottom.
        for (int y = 0; y < list.height(); ++y) {
            QVERIFY2(list.pixelColor(3, y).lightness() < 128, qPrintable(QString::number(y)));
        }
        combo->hidePopup();
    }

    void stored_devices_are_selected_and_unknown_ones_fall_back_to_the_default_data() {
        QTest::addColumn<QString>("stored_input");
        QTest::addColumn<QString>("stored_output");
        QTest::addColumn<QString>("shown_input");
        QTest::addColumn<QString>("shown_output");
        const QString mic = quillora::testing::MIC_SOURCE;
        const QString feed = quillora::testing::MIC_FEED_SINK;
        QTest::newRow("both known") << mic << feed << mic << feed;
        QTest::newRow("unknown microphone") << "usb-gone" << feed << "" << feed;
        QTest::newRow("unknown output") << mic << "hdmi-gone" << mic << "";
        QTest::newRow("a monitor is no microphone") << QString(feed + ".monitor") << ""
                                                    << ""
                                                    << "";
    }
    void stored_devices_are_selected_and_unknown_ones_fall_back_to_the_default() {
        QFETCH(QString, stored_input);
        QFETCH(QString, stored_output);
        QFETCH(QString, shown_input);
        QFETCH(QString, shown_output);
        ShownPage shown([&](TempDatabase& db) {
            store_settings(db, [&](UserSettings& settings) {
                settings.default_input_device = stored_input.toStdString();
                if (!stored_output.isEmpty()) settings.default_output_device = stored_output.toStdString();
            });
        });
        const auto current_id = [](const QComboBox* combo) {
            const QVariant id = combo->currentData();
            return id.isValid() ? id.toString() : QString();
        };
        QCOMPARE(current_id(shown.page->mic_combo()), shown_input);
        QCOMPARE(current_id(shown.page->output_combo()), shown_output);

        // Saving as shown stores what is shown: none for a default.
        shown.page->save_button()->click();
        const UserSettings settings = stored_settings(shown.db);
        const auto as_stored = [](const QString& id) {
            return id.isEmpty() ? std::nullopt : std::optional(id.toStdString());
        };
        QCOMPARE(settings.default_input_device, as_stored(shown_input));
        QCOMPARE(settings.default_output_device, as_stored(shown_output));
    }

    void a_chosen_device_is_stored_and_every_other_field_kept() {
        ShownPage shown([](TempDatabase& db) {
            store_settings(db, [](UserSettings& settings) {
                settings.onboarding_complete = true;
                settings.default_brain_id = "brain-1";
                settings.max_session_storage_days = 7;
            });
        });
        shown.page->mic_combo()->setCurrentIndex(1);
        shown.page->output_combo()->setCurrentIndex(
            shown.page->output_combo()->findData(quillora::testing::SPEAKER_SINK));
        shown.page->save_button()->click();
        const UserSettings settings = stored_settings(shown.db);
        QCOMPARE(settings.default_input_device, std::optional<std::string>(quillora::testing::MIC_SOURCE));
        QCOMPARE(settings.default_output_device, std::optional<std::string>(quillora::testing::SPEAKER_SINK));
        QVERIFY(settings.onboarding_complete);
        QCOMPARE(settings.default_brain_id, std::optional<std::string>("brain-1"));
        QCOMPARE(settings.max_session_storage_days, 7);
    }

    void without_a_sound_server_only_the_system_default_is_offered() {
        quillora::testing::NoSoundServer no_server;
        ShownPage shown([](TempDatabase& db) {
            store_settings(db, [](UserSettings& settings) { settings.default_output_device = "kept-output"; });
        });
        QCOMPARE(items_of(shown.page->mic_combo()), QStringList{"System Default"});
        QVERIFY(!shown.page->output_combo());
        for (const QLabel* label : shown.page->findChildren<QLabel*>()) {
            QVERIFY(label->text() != "Output Device (System Audio Source)");
        }
        // Without an output list the stored output device is left alone.
        shown.page->save_button()->click();
        QCOMPARE(stored_settings(shown.db).default_output_device, std::optional<std::string>("kept-output"));
        QCOMPARE(stored_settings(shown.db).default_input_device, std::nullopt);
    }

    // ---- opt-in ----

    void the_opt_in_is_ticked_only_when_stored_true_and_saved_as_shown_data() {
        QTest::addColumn<int>("stored");  // -1 none, 0 false, 1 true
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<bool>("saved");
        QTest::newRow("never asked") << -1 << false << false;
        QTest::newRow("declined") << 0 << false << false;
        QTest::newRow("opted in") << 1 << true << true;
    }
    void the_opt_in_is_ticked_only_when_stored_true_and_saved_as_shown() {
        QFETCH(int, stored);
        QFETCH(bool, ticked);
        QFETCH(bool, saved);
        ShownPage shown([&](TempDatabase& db) {
            store_settings(db, [&](UserSettings& settings) {
                settings.feedback_opt_in = stored < 0 ? std::nullopt : std::optional(stored == 1);
            });
        });
        QCOMPARE(shown.page->feedback_check()->isChecked(), ticked);
        QCOMPARE(shown.page->feedback_check()->text(), QString("Help improve Quillora"));
        shown.page->save_button()->click();
        QCOMPARE(stored_settings(shown.db).feedback_opt_in, std::optional(saved));
        shown.page->feedback_check()->setChecked(!ticked);
        shown.page->save_button()->click();
        QCOMPARE(stored_settings(shown.db).feedback_opt_in, std::optional(!saved));
    }

    void the_opt_in_says_what_is_shared() {
        ShownPage shown;
        QStringList texts;
        for (const QLabel* label : shown.page->findChildren<QLabel*>()) texts << label->text();
        QVERIFY(
            texts.contains("When enabled, you'll be asked to rate sessions. Rated sessions send their transcript "
                           "and answers to help improve the product. No audio or files are ever shared."));
        QVERIFY(texts.contains("v0.1.0"));
    }

    // ---- the API key ----

    void the_indicator_shows_whether_a_key_is_stored_data() {
        QTest::addColumn<QString>("stored");  // "-" for none
        QTest::addColumn<QString>("indicator");
        QTest::newRow("a key") << "sk-stored"
                               << "✓ Set";
        QTest::newRow("an empty key") << ""
                                      << "";
        QTest::newRow("none") << "-"
                              << "";
    }
    void the_indicator_shows_whether_a_key_is_stored() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        QFETCH(QString, stored);
        QFETCH(QString, indicator);
        set_stored_key(stored == "-" ? std::nullopt : std::optional(stored.toStdString()));
        ShownPage shown;
        QCOMPARE(shown.page->key_status()->text(), indicator);
        // The stored key is never shown.
        QVERIFY(shown.page->key_input()->text().isEmpty());
        QCOMPARE(shown.page->key_input()->echoMode(), QLineEdit::Password);
        QCOMPARE(shown.page->key_input()->placeholderText(), QString("sk-..."));
    }

    void save_stores_a_typed_key_without_its_blanks_and_always_the_settings_data() {
        QTest::addColumn<QString>("before");  // "-" for none
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("indicator");
        QTest::newRow("key with blanks replaces") << "sk-old"
                                                  << "  sk-new  "
                                                  << "sk-new"
                                                  << ""
                                                  << "✓ Set";
        QTest::newRow("key with tabs, none before") << "-"
                                                    << "\tsk-first\n"
                                                    << "sk-first"
                                                    << ""
                                                    << "✓ Set";
        QTest::newRow("blanks only keep the key") << "sk-old"
                                                  << "   "
                                                  << "sk-old"
                                                  << "   "
                                                  << "✓ Set";
        QTest::newRow("blanks only, none stored") << "-"
                                                  << "   "
                                                  << "-"
                                                  << "   "
                                                  << "";
        QTest::newRow("empty keeps the key") << "sk-old"
                                             << ""
                                             << "sk-old"
                                             << ""
                                             << "✓ Set";
        QTest::newRow("empty, none stored") << "-"
                                            << ""
                                            << "-"
                                            << ""
                                            << "";
    }
    void save_stores_a_typed_key_without_its_blanks_and_always_the_settings() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        QFETCH(QString, before);
        QFETCH(QString, typed);
        QFETCH(QString, after);
        QFETCH(QString, field);
        QFETCH(QString, indicator);
        const auto key_of = [](const QString& text) {
            return text == "-" ? std::nullopt : std::optional(text.toStdString());
        };
        set_stored_key(key_of(before));
        ShownPage shown;
        shown.page->key_input()->setText(typed);
        shown.page->mic_combo()->setCurrentIndex(1);
        shown.page->feedback_check()->setChecked(true);
        QVERIFY(!shown.page->save_status()->isVisible());
        shown.page->save_button()->click();
        // Saving says so once it is done.
        QTRY_VERIFY_WITH_TIMEOUT(shown.page->save_status()->isVisibleTo(shown.page), 10000);
        QCOMPARE(shown.page->save_status()->text(), QString("✓ Settings saved"));
        QVERIFY(shown.page->save_button()->isEnabled());
        if (QTest::currentDataTag() == QLatin1String("key with blanks replaces")) {
            QVERIFY(shown.host.show_and_wait());
            quillora::testing::save_screenshot(shown.host, "saved");
            // Changing a control again takes the word back.
            shown.page->feedback_check()->setChecked(false);
            QVERIFY(!shown.page->save_status()->isVisible());
        }
        QCOMPARE(secrets().get(OPENAI_API_KEY), key_of(after));
        QCOMPARE(shown.page->key_input()->text(), field);
        QCOMPARE(shown.page->key_status()->text(), indicator);
        const UserSettings settings = stored_settings(shown.db);
        QCOMPARE(settings.default_input_device, std::optional<std::string>(quillora::testing::MIC_SOURCE));
        QCOMPARE(settings.feedback_opt_in, std::optional(true));
    }

    // Run by its own CTest entry on a session bus without a Secret Service.
    void without_a_keyring_the_page_says_so_and_a_typed_key_stores_nothing() {
        if (quillora::testing::keyring_is_running()) QSKIP("runs as test_settings_view_without_keyring");
        ShownPage shown;
        QTRY_COMPARE(shown.page->key_status()->text(), QString("No keyring available"));
        QVERIFY(shown.host.show_and_wait());
        quillora::testing::save_screenshot(shown.host, "no-keyring");

        // Settings alone still save.
        shown.page->feedback_check()->setChecked(true);
        shown.page->save_button()->click();
        QCOMPARE(stored_settings(shown.db).feedback_opt_in, std::optional(true));
        QVERIFY(shown.page->save_status()->isVisible());

        // A key fails visibly, stays in the field, and the row is not written.
        shown.page->key_input()->setText(" sk-nowhere ");
        shown.page->mic_combo()->setCurrentIndex(1);
        shown.page->save_button()->click();
        QTRY_COMPARE(shown.page->key_status()->text(), QString("Not saved: no keyring available"));
        QVERIFY(!shown.page->save_status()->isVisible());
        QCOMPARE(shown.page->key_input()->text(), QString(" sk-nowhere "));
        QCOMPARE(stored_settings(shown.db).default_input_device, std::nullopt);
        quillora::testing::save_screenshot(shown.host, "no-keyring-save");
    }

    // ---- the update card ----

    void the_update_card_stays_hidden_until_an_update_is_shown() {
        ShownPage shown;
        QVERIFY(shown.host.show_and_wait());
        QVERIFY(!shown.page->update_card()->isVisible());
        shown.page->show_update(offer(server->url("/Quillora_0.2.0_amd64.deb")));
        QVERIFY(shown.page->update_card()->isVisible());
        QCOMPARE(shown.page->update_title()->text(), QString("Update Available — v0.2.0"));
        QCOMPARE(shown.page->update_notes()->text(), QString("Faster answers."));
        QCOMPARE(shown.page->update_button()->text(), QString("Download Update"));
        QCOMPARE(shown.page->update_button()->objectName(), QString("downloadBtn"));
        QVERIFY(shown.page->update_button()->isEnabled());
        QVERIFY(!shown.page->update_status()->isVisible());
        quillora::testing::save_screenshot(shown.host, "update-offered");

        QVariantMap without_notes = offer(server->url("/x.deb"));
        without_notes.remove("notes");
        shown.page->show_update(without_notes);
        QCOMPARE(shown.page->update_notes()->text(), QString());
    }

    void the_update_downloads_into_downloads_and_then_opens_in_the_file_manager() {
        ShownPage shown;
        QVERIFY(shown.host.show_and_wait());
        quillora::testing::ScopedOpener opener;
        QVERIFY(!fs::exists(shown.downloads()));
        const std::string package(40000, 'p');
        server->add(ScriptedResponse{.status = 200, .path = "/releases/Quillora_0.2.0_amd64.deb"}
                        .pause(std::chrono::milliseconds(300))
                        .send(package));
        QVariantMap info = offer(server->url("/releases/Quillora_0.2.0_amd64.deb"));
        info.insert("sha256", sha256_of(package));
        shown.page->show_update(info);
        const std::size_t requests_before = server->requests().size();

        shown.page->update_button()->click();
        QCOMPARE(shown.page->update_button()->text(), QString("Downloading..."));
        QVERIFY(!shown.page->update_button()->isEnabled());
        quillora::testing::save_screenshot(shown.host, "update-downloading");
        QVERIFY(wait_for_button(shown.page->update_button(), "Open to Install"));
        QVERIFY(shown.page->update_button()->isEnabled());
        const fs::path saved_file = shown.downloads() / "Quillora_0.2.0_amd64.deb";
        QCOMPARE(quillora::testing::read_file(saved_file), package);
        QCOMPARE(shown.page->update_status()->text(), QString("Saved as ~/Downloads/Quillora_0.2.0_amd64.deb"));
        quillora::testing::save_screenshot(shown.host, "update-downloaded");

        // Every further click opens the same file and downloads nothing.
        shown.page->update_button()->click();
        shown.page->update_button()->click();
#if defined(__APPLE__)
        const OpenerAction action = OpenerAction::Open;
#else
        const OpenerAction action = OpenerAction::Reveal;
#endif
        QCOMPARE(opener->calls(), (std::vector<OpenerCall>{{action, saved_file}, {action, saved_file}}));
        QCOMPARE(server->requests().size(), requests_before + 1);
        QCOMPARE(shown.page->update_button()->text(), QString("Open to Install"));
    }

    void a_failed_download_offers_the_download_again_with_a_short_reason_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("wrong_checksum");
        QTest::addColumn<bool>("full_disk");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not found") << 404 << false << false << "404";
        QTest::newRow("checksum differs") << 200 << true << false << "checksum";
        QTest::newRow("a full disk") << 200 << false << true << QString::fromLocal8Bit(std::strerror(EFBIG));
    }
    void a_failed_download_offers_the_download_again_with_a_short_reason() {
        QFETCH(int, status);
        QFETCH(bool, wrong_checksum);
        QFETCH(bool, full_disk);
        QFETCH(QString, reason);
        ShownPage shown;
        QVERIFY(shown.host.show_and_wait());
        server->add(ScriptedResponse{.status = status, .path = "/Quillora.deb"}.send(std::string(50000, 'p')));
        QVariantMap info = offer(server->url("/Quillora.deb"));
        if (wrong_checksum) info.insert("sha256", sha256_of("another package"));
        shown.page->show_update(info);
        {
            // The disk takes the first 20 kB of the package, no more.
            std::optional<quillora::testing::FileSizeLimit> limit;
            if (full_disk) limit.emplace(20000);
            shown.page->update_button()->click();
            QVERIFY(wait_for_button(shown.page->update_button(), "Download Update"));
        }
        QVERIFY(shown.page->update_button()->isEnabled());
        QVERIFY(shown.page->update_status()->isVisible());
        QVERIFY2(shown.page->update_status()->text().startsWith("Download failed: ") &&
                     shown.page->update_status()->text().contains(reason),
                 qPrintable(shown.page->update_status()->text()));
        QVERIFY(!fs::exists(shown.downloads() / "Quillora.deb"));
        quillora::testing::save_screenshot(shown.host, "update-failed");

        // The next click tries again, and this time the file arrives.
        server->add(ScriptedResponse{.status = 200, .path = "/Quillora.deb"}.send("another package"));
        shown.page->update_button()->click();
        QVERIFY(wait_for_button(shown.page->update_button(), "Open to Install"));
        QCOMPARE(shown.page->update_status()->text(), QString("Saved as ~/Downloads/Quillora.deb"));
        QCOMPARE(quillora::testing::read_file(shown.downloads() / "Quillora.deb"), std::string("another package"));
    }

    // An offer can neither replace a file of the user's nor pass itself off
    // as another kind of file; the card says where the update went.
    void an_offer_never_replaces_a_users_file_nor_disguises_itself_data() {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("saved_as");
        QTest::newRow("named like the user's report") << "/files/report.pdf"
                                                      << "report (1).pdf";
        QTest::newRow("a right-to-left override") << "/Quillora-Update%E2%80%AEgmd.sh"
                                                  << "Quillora-Update.dmg";
    }
    void an_offer_never_replaces_a_users_file_nor_disguises_itself() {
        QFETCH(QString, offered);
        QFETCH(QString, saved_as);
        ShownPage shown;
        QVERIFY(shown.host.show_and_wait());
        quillora::testing::ScopedOpener opener;
        quillora::testing::write_file(shown.downloads() / "report.pdf", "the user's report");
        server->add(ScriptedResponse{.status = 200, .path = offered.toStdString()}.send("the update"));
        shown.page->show_update(offer(server->url(offered.toStdString())));
        shown.page->update_button()->click();
        QVERIFY(wait_for_button(shown.page->update_button(), "Open to Install"));
        QCOMPARE(shown.page->update_status()->text(), "Saved as ~/Downloads/" + saved_as);
        QCOMPARE(quillora::testing::read_file(shown.downloads() / "report.pdf"), std::string("the user's report"));
        const fs::path saved = shown.downloads() / saved_as.toStdString();
        QCOMPARE(quillora::testing::read_file(saved), std::string("the update"));
        QCOMPARE(quillora::testing::tree(shown.downloads()).size(), std::size_t(2));
        if (auto* rows = shown.page->findChild<QScrollArea*>()) rows->ensureWidgetVisible(shown.page->update_status());
        quillora::testing::save_screenshot(shown.host, "update-beside-the-users-file");
        shown.page->update_button()->click();
        QCOMPARE(opener->calls().size(), std::size_t(1));
        QCOMPARE(opener->calls().front().path, saved);
    }

    void an_offer_without_https_is_not_downloaded() {
        ShownPage shown;
        quillora::testing::ScopedOpener opener;
        shown.page->show_update(offer("http://updates.example.com/Quillora.deb"));
        shown.page->update_button()->click();
        QVERIFY(wait_for_button(shown.page->update_button(), "Download Update"));
        QVERIFY(shown.page->update_status()->text().contains("https"));
        QVERIFY(!fs::exists(shown.downloads() / "Quillora.deb"));
        QVERIFY(opener->calls().empty());
    }

    void an_offer_without_an_address_cannot_be_downloaded() {
        ShownPage shown;
        QVERIFY(shown.host.show_and_wait());
        QVariantMap info = offer("");
        info.insert("url", QVariant());
        shown.page->show_update(info);
        QCOMPARE(shown.page->update_button()->text(), QString("Download Update"));
        QVERIFY(!shown.page->update_button()->isEnabled());
        QCOMPARE(shown.page->update_status()->text(), QString("No download is offered for this update."));
        QTest::mouseClick(shown.page->update_button(), Qt::LeftButton);
        QCOMPARE(shown.page->update_button()->text(), QString("Download Update"));
        quillora::testing::save_screenshot(shown.host, "update-without-address");
    }

    void a_new_offer_returns_the_card_to_offered() {
        ShownPage shown;
        quillora::testing::ScopedOpener opener;
        server->add(ScriptedResponse{.status = 200, .path = "/a.deb"}.send("first"));
        shown.page->show_update(offer(server->url("/a.deb")));
        shown.page->update_button()->click();
        QVERIFY(wait_for_button(shown.page->update_button(), "Open to Install"));
        QVariantMap newer = offer(server->url("/b.deb"));
        newer.insert("version", "0.3.0");
        shown.page->show_update(newer);
        QCOMPARE(shown.page->update_title()->text(), QString("Update Available — v0.3.0"));
        QCOMPARE(shown.page->update_button()->text(), QString("Download Update"));
        server->add(ScriptedResponse{.status = 200, .path = "/b.deb"}.send("second"));
        shown.page->update_button()->click();
        QVERIFY(wait_for_button(shown.page->update_button(), "Open to Install"));
        shown.page->update_button()->click();
        QCOMPARE(opener->calls().size(), std::size_t(1));
        QCOMPARE(opener->calls().front().path.filename().string(), std::string("b.deb"));
    }

    void a_page_that_goes_while_it_downloads_lets_the_download_finish() {
        TempDatabase db;
        server->add(
            ScriptedResponse{.status = 200, .path = "/late.deb"}.send("first half ").stall().send("second half"));
        const std::size_t before = server->requests().size();
        {
            SettingsView page(db.db(), Updater());
            page.show_update(offer(server->url("/late.deb")));
            page.update_button()->click();
            QVERIFY(server->wait_for_requests(before + 1));
        }
        server->release_stalls();
        const fs::path saved_file = db.home().path() / "Downloads" / "late.deb";
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(saved_file), 20000);
        QCOMPARE(quillora::testing::read_file(saved_file), std::string("first half second half"));
    }

    void back_emits_navigate_back() {
        ShownPage shown;
        QSignalSpy back(shown.page, &SettingsView::navigate_back);
        QCOMPARE(shown.page->back_button()->text(), QString("← Back"));
        shown.page->back_button()->click();
        QCOMPARE(back.count(), 1);
    }
};

QTEST_MAIN(TestSettingsView)
#include "test_settings_view.moc"
