#include "services/permissions.h"

#include "audio/transcription/vosk_transcriber.h"
#include "platform/linux/granted_permissions.h"
#include "services/embeddings/embedder.h"
#include "services/secrets.h"
#include "support/scripted_shell.h"
#include "support/temp_home.h"

#include <QtTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace permissions = quillora::permissions;
using quillora::platform::MicrophoneAuthorization;
using quillora::testing::ScopedPermissions;

namespace {

// The answers a callback got, and the threads it ran on.
struct Answers {
    std::mutex lock;
    std::vector<bool> values;
    std::vector<std::thread::id> threads;

    permissions::Callback callback() {
        return [this](bool value) {
            std::lock_guard guard(lock);
            values.push_back(value);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return values.size();
    }
};

void write_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "model";
}

}  // namespace

class TestPermissions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service");
    }

    void only_an_authorised_microphone_counts_as_granted_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("granted");
        QTest::newRow("never asked") << 0 << false;
        QTest::newRow("restricted") << 1 << false;
        QTest::newRow("denied") << 2 << false;
        QTest::newRow("authorised") << 3 << true;
    }
    void only_an_authorised_microphone_counts_as_granted() {
        QFETCH(int, status);
        QFETCH(bool, granted);
        ScopedPermissions platform;
        platform->status = static_cast<MicrophoneAuthorization>(status);
        QCOMPARE(permissions::check_microphone(), granted);
        QCOMPARE(platform->outstanding(), std::size_t(0));  // nothing was asked
    }

    void the_screen_check_answers_later_with_whether_the_query_failed_data() {
        QTest::addColumn<bool>("request");
        QTest::addColumn<bool>("refused");
        QTest::newRow("check, allowed") << false << false;
        QTest::newRow("check, refused") << false << true;
        QTest::newRow("request, allowed") << true << false;
        QTest::newRow("request, refused") << true << true;
    }
    void the_screen_check_answers_later_with_whether_the_query_failed() {
        QFETCH(bool, request);
        QFETCH(bool, refused);
        ScopedPermissions platform;
        Answers answers;
        if (request)
            permissions::request_screen_recording(answers.callback());
        else
            permissions::check_screen_recording(answers.callback());
        QCOMPARE(answers.count(), std::size_t(0));
        QCOMPARE(permissions::pending_callback_count(), std::size_t(1));
        QVERIFY(platform->answer_content(refused ? std::optional<std::string>("declined") : std::nullopt));
        QCOMPARE(answers.values, std::vector<bool>{!refused});
        QVERIFY(answers.threads.front() != std::this_thread::get_id());
        QCOMPARE(permissions::pending_callback_count(), std::size_t(0));
    }

    void two_waiting_checks_are_kept_apart_and_each_answered_once() {
        ScopedPermissions platform;
        Answers first;
        Answers second;
        permissions::check_screen_recording(first.callback());
        permissions::check_screen_recording(second.callback());
        QCOMPARE(permissions::pending_callback_count(), std::size_t(2));
        QVERIFY(platform->answer_content(std::nullopt));
        QCOMPARE(permissions::pending_callback_count(), std::size_t(1));
        QVERIFY(platform->answer_content(std::string("declined")));
        QCOMPARE(first.values, std::vector<bool>{true});
        QCOMPARE(second.values, std::vector<bool>{false});
        QCOMPARE(permissions::pending_callback_count(), std::size_t(0));
    }

    void the_microphone_request_passes_the_answer_on_data() {
        QTest::addColumn<bool>("granted");
        QTest::newRow("granted") << true;
        QTest::newRow("refused") << false;
    }
    void the_microphone_request_passes_the_answer_on() {
        QFETCH(bool, granted);
        ScopedPermissions platform;
        Answers answers;
        permissions::request_microphone(answers.callback());
        QCOMPARE(permissions::pending_callback_count(), std::size_t(1));
        QVERIFY(platform->answer_microphone(granted));
        QCOMPARE(answers.values, std::vector<bool>{granted});
        QCOMPARE(permissions::pending_callback_count(), std::size_t(0));
    }

    // Linux asks no permission: everything is granted, the late answers still
    // from another thread.
    void on_linux_everything_is_granted_from_another_thread() {
        auto previous = quillora::platform::replace_permission_platform(
            quillora::platform::linux_desktop::make_permission_platform());
        Answers answers;
        QVERIFY(permissions::check_microphone());
        permissions::check_screen_recording(answers.callback());
        permissions::request_microphone(answers.callback());
        permissions::request_screen_recording(answers.callback());
        QTRY_COMPARE(answers.count(), std::size_t(3));
        QCOMPARE(answers.values, (std::vector<bool>{true, true, true}));
        for (const std::thread::id& thread : answers.threads) QVERIFY(thread != std::this_thread::get_id());
        QTRY_COMPARE(permissions::pending_callback_count(), std::size_t(0));
        quillora::platform::replace_permission_platform(std::move(previous));
    }

    void the_model_counts_when_its_file_is_a_regular_file_data() {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<bool>("downloaded");
        QTest::newRow("file") << "file" << true;
        QTest::newRow("empty file") << "empty" << true;
        QTest::newRow("link to a file") << "link" << true;
        QTest::newRow("dangling link") << "dangling" << false;
        QTest::newRow("a folder of that name") << "folder" << false;
        QTest::newRow("missing") << "missing" << false;
    }
    void the_model_counts_when_its_file_is_a_regular_file() {
        QFETCH(QString, shape);
        QFETCH(bool, downloaded);
        quillora::testing::TempHome home;
        const fs::path model = fs::path(quillora::Embedder::get_model_dir()) / "onnx" / "model_q4.onnx";
        fs::create_directories(model.parent_path());
        if (shape == "file") write_file(model);
        if (shape == "empty") std::ofstream{model};
        if (shape == "folder") fs::create_directories(model);
        if (shape == "link" || shape == "dangling") {
            const fs::path target = home.path() / "elsewhere.onnx";
            if (shape == "link") write_file(target);
            fs::create_symlink(target, model);
        }
        QCOMPARE(permissions::check_model_downloaded(), downloaded);
    }

    void the_check_creates_the_support_folder_but_not_the_models_folder() {
        quillora::testing::TempHome home;
        QVERIFY(!permissions::check_model_downloaded());
        const fs::path support = home.path() / "Library" / "Application Support" / "Quillora";
        QVERIFY(fs::is_directory(support));
        QVERIFY(!fs::exists(support / "models"));
    }

    void the_speech_model_counts_when_its_folder_exists() {
        quillora::testing::TempHome home;
        QVERIFY(!permissions::check_vosk_model_downloaded());
        fs::create_directories(quillora::audio::_model_dir());
        QVERIFY(permissions::check_vosk_model_downloaded());
    }

    void a_stored_key_counts_unless_it_is_empty_data() {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("present");
        QTest::newRow("none") << false << "" << false;
        QTest::newRow("empty") << true << "" << false;
        QTest::newRow("blanks") << true << "   " << true;
        QTest::newRow("a key") << true << "sk-test" << true;
    }
    void a_stored_key_counts_unless_it_is_empty() {
        QFETCH(bool, stored);
        QFETCH(QString, key);
        QFETCH(bool, present);
        // Stored through the program's own store, as every page stores it.
        quillora::CachedSecretsStore& keychain = quillora::secrets();
        try {
            keychain.remove(quillora::OPENAI_API_KEY);
        } catch (const quillora::SecretNotFoundError&) {}
        if (stored) keychain.set(quillora::OPENAI_API_KEY, key.toStdString());
        QCOMPARE(permissions::check_api_key(), present);
        // And as a later process reads it, from the keychain itself.
        quillora::KeychainStore later_process;
        QCOMPARE(permissions::check_api_key(quillora::SecretReading(later_process, quillora::OPENAI_API_KEY)), present);
        if (stored) keychain.remove(quillora::OPENAI_API_KEY);
    }
};

QTEST_GUILESS_MAIN(TestPermissions)
#include "test_permissions.moc"
