// The whole program as a user meets it: its test build started as scripts/run
// starts the program, on the test run's Xvfb with an XEmbed tray, the private
// PulseAudio sinks and keyring, every server on 127.0.0.1, and driven the way
// a person drives it: clicks on the tray item and on the widgets where the
// program says they are, typed text, the hot key, speech played into the
// sinks. Every wait is on a condition, with a generous bound.
#include "audio/transcription/vosk_transcriber.h"
#include "core/json.h"
#include "models/records.h"
#include "services/database/brain_repository.h"
#include "services/database/connection.h"
#include "services/database/database.h"
#include "services/database/question_repository.h"
#include "services/database/user_settings_repository.h"
#include "services/embeddings/embedder.h"
#include "services/secrets.h"
#include "support/embedding_model.h"
#include "support/http_test_server.h"
#include "support/keyring.h"
#include "support/probe_client.h"
#include "support/program_probe.h"
#include "support/pulse_audio.h"
#include "support/responses_stream.h"
#include "support/screenshots.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/x11_desktop.h"
#include "support/zip_builder.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace fs = std::filesystem;
namespace rs = quillora::testing::responses;
namespace x11 = quillora::testing::x11;
using namespace std::chrono_literals;
using quillora::Json;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;
using quillora::testing::probe::by_class;
using quillora::testing::probe::by_text;
using quillora::testing::probe::by_tooltip;
using quillora::testing::probe::named;
using quillora::testing::probe::ProbeClient;
using quillora::testing::probe::ShownWidget;

namespace {

constexpr char MODEL_ARCHIVE_PATH[] = "/models/embeddinggemma-onnx.zip";
constexpr char SPEECH_ARCHIVE_PATH[] = "/models/vosk-model.zip";
// Where the embedding model's repository lives on its server, as on Hugging Face's.
constexpr char MODEL_REPOSITORY[] = "/onnx-community/embeddinggemma-300m-ONNX/resolve/main";
constexpr char MODEL_WEIGHTS[] = "onnx/model_q4.onnx_data";
constexpr char API_KEY[] = "sk-journey-0123456789";
constexpr char PRESET_QUESTION[] = "What company info answers what they just asked?";
constexpr char USER_WORDS[] = "good morning and thank you for coming in today";
constexpr char OTHER_WORDS[] = "how many days of holiday do you offer";
// How long the recogniser may take to turn a played utterance into a line,
// and how often the speech is played before the test gives up: the captures
// and recognisers start a moment after the recording does, and may miss the
// first playing.
constexpr auto HEARING_LIMIT = 20s;
constexpr int PLAYINGS = 3;
constexpr auto EXIT_LIMIT_MS = 20000;

// ---- what the program gets from its servers ----

std::string embedding_archive() {
    const fs::path models = quillora::testing::test_models_dir();
    return quillora::testing::make_zip(
        {{"tokenizer.json", quillora::testing::read_file(models / quillora::testing::TINY_TOKENIZER)},
         {"onnx/model_q4.onnx", quillora::testing::read_file(models / quillora::testing::TWO_OUTPUT_MODEL)},
         {"padding.bin", quillora::testing::incompressible_bytes(600000)}});
}

// The embedding model's files as its repository publishes them: the test
// graph with its weights in an external-data file beside it.
std::map<std::string, std::string> published_model() {
    const fs::path models = quillora::testing::test_models_dir();
    const fs::path layout = models / quillora::testing::EXTERNAL_DATA_MODEL_DIR;
    return {{"tokenizer.json", quillora::testing::read_file(models / quillora::testing::TINY_TOKENIZER)},
            {"onnx/model_q4.onnx", quillora::testing::read_file(layout / "model_q4.onnx")},
            {MODEL_WEIGHTS, quillora::testing::read_file(layout / "model_q4.onnx_data")}};
}

// Where the content host serves a file of the repository, signed like a CDN's address.
std::string content_path(const std::string& file) { return "/xet/" + file + "?X-Amz-Signature=0f3c"; }

// The speech model's folder layout; it only has to be there.
std::string speech_archive() {
    const std::string folder = "vosk-model-small-en-us-0.15/";
    return quillora::testing::make_zip({{folder + "README", "Vosk speech model"},
                                        {folder + "am/final.mdl", quillora::testing::incompressible_bytes(300000)},
                                        {folder + "conf/model.conf", "--sample-frequency=16000\n"}});
}

// A download that sends a third of `body`, waits for the test, then the rest.
ScriptedResponse held_download(const char* path, const std::string& body) {
    return ScriptedResponse{.status = 200, .path = path}
        .send(body.substr(0, body.size() / 3))
        .stall()
        .send(body.substr(body.size() / 3));
}

// An event stream that stops after its first `shown` events until the test
// releases it.
ScriptedResponse held_stream(const std::vector<Json>& events, std::size_t shown) {
    ScriptedResponse response = rs::event_stream(events, 60ms);
    // Each event is a pause and a send.
    response.steps.insert(response.steps.begin() + static_cast<std::ptrdiff_t>(2 * shown),
                          ScriptedResponse::Step{.kind = ScriptedResponse::Step::Kind::stall});
    return response;
}

// ---- the documents of the brain ----

struct Documents {
    QTemporaryDir dir;
    fs::path path() const { return dir.path().toStdString(); }

    Documents() {
        quillora::testing::write_file(path() / "benefits.md",
                                      "# Benefits\n\nEvery employee gets 25 days of paid holiday a year, plus public "
                                      "holidays. Unused days carry over to the first quarter of the next year.\n");
        quillora::testing::write_file(path() / "working_hours.txt",
                                      "Core hours are ten to four. Fridays end at three in the summer months.\n");
        quillora::testing::write_file(path() / "onboarding.md",
                                      "# Onboarding\n\nNew starters meet their mentor on the first day and get "
                                      "their laptop from IT before nine.\n");
    }
};

// ---- the program's database, read from outside the program ----

using Rows = std::vector<std::vector<std::string>>;

// Through the program's own engine connection, which knows the vector
// functions the schema's indexes name; a file that is not there has no rows.
Rows query(const fs::path& database, const std::string& sql) {
    Rows rows;
    if (!fs::exists(database)) return rows;
    quillora::database::Connection connection(database.string());
    const std::vector<quillora::database::Row> found =
        connection.run([&](quillora::database::Operation& op) { return op.execute(sql).fetch_all(); });
    for (const quillora::database::Row& row : found) {
        std::vector<std::string>& texts = rows.emplace_back();
        for (const quillora::database::Value& value : row.values()) {
            if (value.kind() == quillora::database::Value::Kind::Text) {
                texts.push_back(value.as_text());
            } else if (value.kind() == quillora::database::Value::Kind::Integer) {
                texts.push_back(std::to_string(value.as_integer()));
            } else {
                texts.emplace_back();
            }
        }
    }
    return rows;
}

std::string integrity(const fs::path& database) {
    const Rows rows = query(database, "PRAGMA integrity_check");
    return rows.size() == 1 && !rows[0].empty() ? rows[0][0] : std::string("no answer");
}

// ---- the processes of the program ----

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string stat = quillora::testing::read_file(entry.path() / "stat");
        // The parent's id is the second field after the command's closing parenthesis.
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(stat.substr(end + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == pid) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // A zombie has ended; only its entry is left.
    const std::string stat = quillora::testing::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

// The processes running the test build's executable.
std::vector<pid_t> running_program_processes() {
    std::vector<pid_t> found;
    const fs::path program = fs::canonical(QUILLORA_JOURNEY_EXECUTABLE);
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe == program) {
            const pid_t pid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
            if (alive(pid)) found.push_back(pid);
        }
    }
    return found;
}

// ---- a WAV file as another program reads it ----

struct WavFacts {
    bool valid = false;
    std::uint32_t data_bytes = 0;
    std::uintmax_t file_bytes = 0;
};

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

WavFacts read_wav(const fs::path& path) {
    const std::string bytes = quillora::testing::read_file(path);
    WavFacts facts;
    facts.file_bytes = bytes.size();
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0 ||
        bytes.compare(36, 4, "data") != 0) {
        return facts;
    }
    facts.data_bytes = u32_at(bytes, 40);
    facts.valid = u32_at(bytes, 4) == bytes.size() - 8 && facts.data_bytes == bytes.size() - 44 &&
                  u32_at(bytes, 24) == 48000 && (static_cast<unsigned char>(bytes[22]) == 1);
    return facts;
}

// Samples in the file as sox reads them.
long sox_samples(const fs::path& path) {
    QProcess soxi;
    soxi.start(QStringLiteral("soxi"), {QStringLiteral("-s"), QString::fromStdString(path.string())});
    if (!soxi.waitForFinished(10000) || soxi.exitCode() != 0) return -1;
    return soxi.readAllStandardOutput().trimmed().toLong();
}

// ---- speech ----

fs::path speech_file(const fs::path& dir, const std::string& words, const std::string& name) {
    const fs::path once = quillora::testing::make_speech_wav(dir, words);
    const fs::path repeated = dir / (name + ".wav");
    QProcess sox;
    // Said twice with a pause, so the second utterance reaches a recogniser
    // that has settled on the levels of the first.
    sox.start(QStringLiteral("sox"),
              {QString::fromStdString(once.string()), QString::fromStdString(repeated.string()), QStringLiteral("pad"),
               QStringLiteral("0"), QStringLiteral("1.5"), QStringLiteral("repeat"), QStringLiteral("1")});
    if (!sox.waitForFinished(30000) || sox.exitCode() != 0) throw quillora::Error("sox could not repeat the speech");
    return repeated;
}

// The transcript lines the feed shows: "You good morning" (the speaker in
// bold, then the words).
Json transcript_lines() { return {{"class", "QLabel"}, {"within", {{"class", "quillora::TranscriptItem"}}}}; }

std::size_t lines_of(ProbeClient& probe, const std::string& speaker) {
    const QRegularExpression line(QStringLiteral("^%1\\s+\\S").arg(QString::fromStdString(speaker)));
    std::size_t count = 0;
    for (const ShownWidget& shown : probe.find(transcript_lines())) {
        count += line.match(QString::fromStdString(shown.text)).hasMatch() ? 1 : 0;
    }
    return count;
}

// Plays `speech` into `sink` until `heard` holds after a playing, at most
// PLAYINGS times.
bool play_until(const fs::path& speech, const char* sink, ProbeClient& probe, const std::function<bool()>& heard) {
    for (int playing = 0; playing < PLAYINGS; ++playing) {
        if (!quillora::testing::play_into_sink(speech, sink)) return false;
        if (probe.wait_until(heard, HEARING_LIMIT)) return true;
    }
    return false;
}

// Asks a preset question as a person does: turns the wheel over the list of
// questions until its row is wholly in view, then clicks it.
bool ask_preset(ProbeClient& probe, const std::string& text) {
    const Json row{{"text", text}, {"within", {{"class", "quillora::LiveQuestionRow"}}}};
    for (int turn = 0; turn < 12; ++turn) {
        const std::optional<ShownWidget> question = probe.find_one(row);
        if (!question) return false;
        if (question->wholly_shown()) return quillora::testing::probe::click_at(question->centre());
        std::optional<QPoint> over;
        for (const ShownWidget& shown : probe.find(by_class("quillora::LiveQuestionRow"))) {
            if (!shown.shown.isEmpty()) over = shown.centre();
        }
        if (!over || !x11::xdotool({QStringLiteral("mousemove"), QString::number(over->x()), QString::number(over->y()),
                                    QStringLiteral("click"), QStringLiteral("5")})) {
            return false;
        }
        probe.wait_until(
            [&] {
                const std::optional<ShownWidget> now = probe.find_one(row);
                return now && now->shown != question->shown;
            },
            2s);
    }
    return false;
}

// ---- the program, started and driven ----

// One run of the test build on a HOME of its own, with its servers.
class Program {
public:
    HttpTestServer downloads;     // model archives, update file, crash and feedback posts
    HttpTestServer model_server;  // the Responses and transcription endpoints
    // The embedding model's repository, which redirects each file to its
    // content host, both https with the test certificate.
    HttpTestServer repository{HttpTestServer::Scheme::https};
    HttpTestServer content{HttpTestServer::Scheme::https};
    // The embedding model comes from the repository, not as an archive.
    bool model_from_repository = false;

    explicit Program(const fs::path& home) : home_(home) {}
    ~Program() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
        downloads.release_stalls();
        model_server.release_stalls();
        content.release_stalls();
    }

    // The repository answers every file's address with a redirect to the
    // content host, which serves it as a file server does; the weights'
    // whole GET sends a third of the file, then waits for the test.
    void publish_model_with_held_weights() {
        for (const auto& [file, bytes] : published_model()) {
            repository.add(
                ScriptedResponse{.status = 302, .path = std::string(MODEL_REPOSITORY) + "/" + file, .repeat = true}
                    .header("Location", content.url(content_path(file))));
            if (file == MODEL_WEIGHTS) {
                content.add(ScriptedResponse{
                    .status = 200, .path = content_path(file), .when = quillora::testing::without_range()}
                                .send(bytes.substr(0, bytes.size() / 3))
                                .stall()
                                .send(bytes.substr(bytes.size() / 3)));
            }
            content.add(quillora::testing::served_file(content_path(file), bytes));
        }
    }

    fs::path database() const { return home_ / "Library" / "Application Support" / "Quillora" / "quillora.db"; }
    fs::path recordings() const { return home_ / "Library" / "Application Support" / "Quillora" / "recordings"; }
    ProbeClient& probe() { return *probe_; }
    QProcess& process() { return process_; }

    bool start() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), QString::fromStdString(home_.string()));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        for (const auto& [variable, path] :
             {std::pair{"QUILLORA_UPDATE_URL", "/update.json"}, std::pair{"QUILLORA_MODEL_URL", MODEL_ARCHIVE_PATH},
              std::pair{"QUILLORA_VOSK_MODEL_URL", SPEECH_ARCHIVE_PATH}, std::pair{"QUILLORA_CRASH_URL", "/crashes"},
              std::pair{"QUILLORA_FEEDBACK_URL", "/feedback"}}) {
            environment.insert(QString::fromLatin1(variable), QString::fromStdString(downloads.url(path)));
        }
        // The test's https servers, and the embedding model from its repository when asked.
        const QString certificate = runtime_.filePath(QStringLiteral("test-certificate.pem"));
        quillora::testing::write_file(certificate.toStdString(), quillora::testing::test_certificate());
        environment.insert(QStringLiteral("QUILLORA_TEST_CA_FILE"), certificate);
        if (model_from_repository) {
            environment.remove(QStringLiteral("QUILLORA_MODEL_URL"));
            environment.insert(QStringLiteral("QUILLORA_TEST_MODEL_REPOSITORY_URL"),
                               QString::fromStdString(repository.url(MODEL_REPOSITORY)));
        }
        environment.insert(QStringLiteral("QUILLORA_TEST_MODEL_BASE_URL"),
                           QString::fromStdString(model_server.url("/v1")));
        environment.insert(QStringLiteral("QUILLORA_TEST_TRANSCRIPTION_BASE_URL"),
                           QString::fromStdString(model_server.url("/v1")));
        // Crash reports would go out with the maker's key; a test run has none.
        environment.remove(QStringLiteral("QUILLORA_API_KEY"));
        const QString socket = runtime_.filePath(QStringLiteral("probe.sock"));
        environment.insert(QString::fromLatin1(quillora::testing::probe::SOCKET_VARIABLE), socket);
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(QStringLiteral(QUILLORA_JOURNEY_EXECUTABLE), {});
        if (!process_.waitForStarted(EXIT_LIMIT_MS)) return false;
        probe_ = std::make_unique<ProbeClient>(socket);
        return probe_->connect();
    }

    // The tray item, once the tray has docked it.
    std::optional<ShownWidget> tray_icon() {
        std::optional<ShownWidget> icon;
        std::optional<QRect> last;
        probe_->wait_until([&] {
            icon = probe_->find_one(by_class("QSystemTrayIconSys"));
            if (!icon || icon->frame.isEmpty()) return false;
            // Docked: the tray has placed it, and it stays where it is.
            const bool settled = last == icon->frame && icon->frame.top() < 40;
            last = icon->frame;
            return settled;
        });
        return icon;
    }

    // A left click on the tray item, and the panel it opens.
    std::optional<QRect> open_panel() {
        if (std::optional<QRect> shown = probe_->panel()) return shown;
        const std::optional<ShownWidget> icon = tray_icon();
        if (!icon || !quillora::testing::probe::click_at(icon->centre())) return std::nullopt;
        std::optional<QRect> panel;
        probe_->wait_until([&] { return (panel = probe_->panel()).has_value(); });
        return panel;
    }

    // "Quit Quillora" from the tray item's menu; true when the program ended with status 0.
    bool quit_from_tray() {
        const std::optional<ShownWidget> icon = tray_icon();
        if (!icon || !quillora::testing::probe::click_at(icon->centre(), 3)) return false;
        std::vector<ShownWidget> entries;
        if (!probe_->wait_until([&] { return !(entries = probe_->menu()).empty(); })) return false;
        if (entries.front().text != "Quit Quillora") return false;
        quillora::testing::probe::click_at(entries.front().centre());
        return ends_with_status_0();
    }

    bool ends_with_status_0() {
        return process_.waitForFinished(EXIT_LIMIT_MS) && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }

    // A picture of the screen where the program shows `frame`.
    void look_at(const QRect& frame, const QString& name) {
        const QImage picture = x11::grab_screen(frame);
        quillora::testing::save_screenshot(picture, name);
        QVERIFY2(x11::distinct_colours(picture) > 3, qPrintable(name + " is blank"));
    }
    void look_at_panel(const QString& name) {
        const std::optional<QRect> panel = probe_->panel();
        QVERIFY2(panel, "the panel is not shown");
        // The panel's last paint lands before the picture is taken.
        probe_->page();
        look_at(*panel, name);
    }

    std::size_t requests_for(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : downloads.requests()) count += request.target == path ? 1 : 0;
        return count;
    }

    // The whole-file GETs of a repository file at its content host (no range asked).
    std::size_t whole_fetches_of(const std::string& file) const {
        std::size_t count = 0;
        for (const auto& request : content.requests()) {
            count += request.target == content_path(file) && !request.header("Range") ? 1 : 0;
        }
        return count;
    }

private:
    fs::path home_;
    QTemporaryDir runtime_{qEnvironmentVariable("XDG_RUNTIME_DIR", QDir::tempPath()) +
                           QStringLiteral("/quillora-journey-XXXXXX")};
    QProcess process_;
    std::unique_ptr<ProbeClient> probe_;
};

// The test's HOME (a TempHome) as the program leaves it once it has run:
// both models in place, onboarding done, and an interview brain with its
// preset questions.
void prepare_returning_user() {
    quillora::testing::install_embedding_model(quillora::Embedder::get_model_dir());
    quillora::testing::write_file(fs::path(quillora::audio::_model_dir()) / "README", "Vosk speech model");
    quillora::database::Database db;
    db.initialize_schema();
    quillora::database::UserSettingsRepository settings_repo(db);
    quillora::UserSettings settings = settings_repo.get();
    settings.onboarding_complete = true;
    settings_repo.update(settings);
    const quillora::Brain brain = quillora::database::BrainRepository(db).create(
        quillora::Brain{.name = "Interview", .template_type = "interview"});
    quillora::database::QuestionRepository questions(db);
    questions.create(quillora::Question{.brain_id = brain.id, .text = PRESET_QUESTION, .position = 0});
    questions.create(
        quillora::Question{.brain_id = brain.id, .text = "Summarize this candidate so far", .position = 1});
}

// The question text the program asks the model, from a request body.
bool request_carries(const quillora::testing::RecordedRequest& request, const std::string& text) {
    return request.body.find(text) != std::string::npos;
}

}  // namespace

class TestJourney : public QObject {
    Q_OBJECT

    quillora::testing::SavedApiKey saved_key_;  // the run's own key comes back afterwards
    QTemporaryDir speech_dir_;
    fs::path user_speech_;
    fs::path other_speech_;

    // The panel's live page, open, with the program past its readiness page.
    void open_live_view(Program& program) {
        QVERIFY(program.open_panel());
        QVERIFY2(program.probe().wait_for_page("LiveView", 60s), program.probe().page().c_str());
    }

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY") && qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts Xvfb, the Secret Service and PulseAudio");
        QVERIFY(quillora::testing::keyring_is_running());
        // The test reads the program's copies from the display's clipboard.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        user_speech_ = speech_file(speech_dir_.path().toStdString(), USER_WORDS, "user");
        other_speech_ = speech_file(speech_dir_.path().toStdString(), OTHER_WORDS, "other");
    }

    void a_new_user_goes_from_the_first_start_to_quit();
    void a_stream_cut_off_mid_answer_fails_that_question_only();
    void a_model_archive_that_is_not_there_offers_its_download_again();
    void killed_mid_recording_it_keeps_what_it_stored();
};

// Steps 1 to 6 of a first day with the program.
void TestJourney::a_new_user_goes_from_the_first_start_to_quit() {
    if (quillora::secrets().get(quillora::OPENAI_API_KEY)) quillora::secrets().remove(quillora::OPENAI_API_KEY);
    x11::Tray tray;
    QVERIFY(tray.wait_until_ready());
    quillora::testing::TempHome home;
    const Documents documents;
    Program program(home.path());
    program.model_from_repository = true;
    program.publish_model_with_held_weights();
    program.downloads.add(held_download(SPEECH_ARCHIVE_PATH, speech_archive()));
    QVERIFY(program.start());
    ProbeClient& probe = program.probe();

    // 1. The tray item; its panel opens on the readiness page, whose model
    //    row follows the download the program started by itself: the three
    //    files of the model's repository, through its redirects.
    const std::optional<ShownWidget> icon = program.tray_icon();
    QVERIFY2(icon, "no tray item appeared");
    program.look_at(icon->frame.adjusted(-60, 0, 4, 0), QStringLiteral("01-tray-item"));
    QVERIFY(program.open_panel());
    QCOMPARE(probe.page(), std::string("SetupView"));
    const QRegularExpression downloading(QStringLiteral("^AI model — downloading [0-9]+%$"));
    QVERIFY2(probe.wait_until([&] {
        const auto label = probe.find_one(named("setup.model_label"));
        return label && downloading.match(QString::fromStdString(label->text)).hasMatch();
    }),
             "the model row shows no progress");
    program.look_at_panel(QStringLiteral("02-readiness-downloading"));
    program.content.release_stalls();
    QVERIFY2(probe.wait_until([&] {
        const auto label = probe.find_one(named("setup.model_label"));
        return label && label->text.starts_with("Speech model — downloading ");
    }),
             "the speech model's download shows no progress");
    program.look_at_panel(QStringLiteral("03-readiness-speech-model"));
    program.downloads.release_stalls();
    QVERIFY(probe.wait_until([&] {
        const auto label = probe.find_one(named("setup.model_label"));
        return label && label->text == "AI model" && !probe.find_one(named("setup.model_action"));
    }));
    QCOMPARE(program.requests_for(MODEL_ARCHIVE_PATH), std::size_t(0));
    QCOMPARE(program.requests_for(SPEECH_ARCHIVE_PATH), std::size_t(1));
    //    One download of each file, shared by the controller and the page,
    //    the files in place as published, and no key on any request of it.
    const fs::path model_dir =
        home.path() / "Library" / "Application Support" / "Quillora" / "models" / "embeddinggemma-onnx";
    for (const auto& [file, bytes] : published_model()) {
        QCOMPARE(program.whole_fetches_of(file), std::size_t(1));
        QVERIFY2(quillora::testing::read_file(model_dir / file) == bytes, file.c_str());
    }
    for (const HttpTestServer* server : {&program.repository, &program.content}) {
        for (const auto& request : server->requests()) {
            QVERIFY2(!request.header("Authorization") && !request.header("X-API-Key"), request.raw.c_str());
        }
    }

    //    The key, typed into its row, goes to the keyring.
    QVERIFY(probe.click(named("setup.key_action")));
    QVERIFY(probe.type_into(named("setup.key_input"), API_KEY));
    program.look_at_panel(QStringLiteral("04-readiness-key"));
    QVERIFY(probe.click(named("setup.key_save")));
    QVERIFY(probe.wait_until([&] {
        const auto status = probe.find_one(named("setup.status"));
        return status && status->text == "All set!";
    }));
    program.look_at_panel(QStringLiteral("05-readiness-all-set"));
    // What the program stored, read from the keychain itself: this process's
    // own store remembers what it read before the program wrote.
    QCOMPARE(quillora::KeychainStore().get(quillora::OPENAI_API_KEY).value_or(""), std::string(API_KEY));

    // 2. First run: welcome, the API-key page, the template picker, the wizard.
    QVERIFY(probe.wait_for_page("WelcomeView"));
    program.look_at_panel(QStringLiteral("06-welcome"));
    QVERIFY(probe.click(by_text("Get Started", "QPushButton")));
    QVERIFY(probe.wait_for_page("ApiKeyView"));
    QVERIFY(probe.type_into(named("api_key.input"), API_KEY));
    program.look_at_panel(QStringLiteral("07-api-key"));
    QVERIFY(probe.click(named("api_key.next")));
    QVERIFY(probe.wait_for_page("TemplatePickerView"));
    program.look_at_panel(QStringLiteral("08-templates"));
    QVERIFY(probe.click({{"text", "Interview"}, {"within", {{"class", "quillora::TemplateCard"}}}}));
    QVERIFY(probe.wait_for_page("TemplateWizardView"));
    QVERIFY(probe.type_into(named("wizard.text"), "Senior backend engineer. Go, Postgres, on-call once a month."));
    program.look_at_panel(QStringLiteral("09-wizard-text"));
    QVERIFY(probe.click(named("wizard.next")));
    QVERIFY(probe.wait_until([&] {
        const auto title = probe.find_one(named("wizard.title"));
        return title && title->text == "Candidate Resume";
    }));
    QVERIFY(probe.click(named("wizard.skip")));
    probe.answer_file_dialog({documents.path().string()});
    QVERIFY(probe.click(named("wizard.folder")));
    QVERIFY(probe.wait_until([&] {
        const auto chosen = probe.find_one(named("wizard.folder_path"));
        return chosen && chosen->text == documents.path().string();
    }));
    program.look_at_panel(QStringLiteral("10-wizard-folder"));
    QVERIFY(probe.click(by_text("Create", "QPushButton")));
    QVERIFY(probe.wait_for_page("LiveView"));
    QVERIFY2(probe.wait_until(
                 [&] {
                     return query(program.database(),
                                  "SELECT 1 FROM resources WHERE resource_type = 'folder' AND index_status = 'indexed'")
                                .size() == 1;
                 },
                 60s),
             "the brain's folder was not indexed");
    QCOMPARE(query(program.database(), "SELECT name FROM brains"), (Rows{{"Interview"}}));
    QVERIFY(query(program.database(), "SELECT COUNT(*) FROM document_chunks")[0][0] != "0");
    program.look_at_panel(QStringLiteral("11-live-view"));

    // 3. The hot key records; both speakers are heard; the tray item blinks.
    QVERIFY(quillora::testing::probe::press_keys("super+shift+l"));
    QVERIFY2(probe.wait_for(named("live.stop")), "the hot key did not start a recording");
    std::set<QByteArray> icon_pictures;
    probe.wait_until(
        [&] {
            const QImage picture = x11::grab_screen(icon->frame);
            icon_pictures.insert(QByteArray(reinterpret_cast<const char*>(picture.constBits()), picture.sizeInBytes()));
            return icon_pictures.size() >= 2;
        },
        5s);
    QVERIFY2(icon_pictures.size() >= 2, "the tray item does not blink while recording");
    QVERIFY2(
        play_until(user_speech_, quillora::testing::MIC_FEED_SINK, probe, [&] { return lines_of(probe, "You") > 0; }),
        "nothing of You was heard");
    QVERIFY2(
        play_until(other_speech_, quillora::testing::SPEAKER_SINK, probe, [&] { return lines_of(probe, "Other") > 0; }),
        "nothing of Other was heard");
    program.look_at_panel(QStringLiteral("12-recording"));

    // 4. A preset question: the model searches the files, then answers,
    //    streaming, and cites a document that the answer links to.
    program.model_server.add(rs::event_stream(
        rs::tool_round({{"call_1", "search_files", R"({"query": "holiday days per year"})"}}, "Let me check. ")));
    const std::vector<Json> answer =
        rs::text_round({"Every employee gets **25 days** of paid holiday a year, ",
                        "plus public holidays, and unused days carry over ", "([benefits.md](benefits.md))."});
    program.model_server.add(held_stream(answer, 3));
    QVERIFY(ask_preset(probe, PRESET_QUESTION));
    const Json answer_browser{{"class", "QTextBrowser"}, {"within", {{"class", "quillora::AnswerItem"}}}};
    QVERIFY2(probe.wait_until([&] {
        const auto shown = probe.find_one(answer_browser);
        return shown && shown->text.find("25 days") != std::string::npos;
    }),
             "the answer does not stream");
    QVERIFY(probe.find_one(by_class("quillora::ToolCallItem")));
    program.look_at_panel(QStringLiteral("13-answer-streaming"));
    program.model_server.release_stalls();
    const std::string cited = "file://" + (documents.path() / "benefits.md").string();
    QVERIFY2(probe.wait_until([&] {
        const auto shown = probe.find_one(answer_browser);
        return shown && std::find(shown->links.begin(), shown->links.end(), cited) != shown->links.end();
    }),
             "the answer does not link the cited document");
    program.look_at_panel(QStringLiteral("14-answer"));
    const auto requests = program.model_server.requests();
    QCOMPARE(requests.size(), std::size_t(2));
    QVERIFY(request_carries(requests[0], PRESET_QUESTION));
    QVERIFY(request_carries(requests[0], "Bearer " + std::string(API_KEY)) ||
            requests[0].header("Authorization") == "Bearer " + std::string(API_KEY));
    QVERIFY2(request_carries(requests[1], "function_call_output") && request_carries(requests[1], "benefits.md"),
             "the search's result did not go back to the model");

    //    Its audit trail, opened while the session is current, copied whole.
    QVERIFY(probe.click(by_tooltip("Session details")));
    std::optional<quillora::testing::probe::ShownWindow> audit;
    QVERIFY(probe.wait_until([&] { return (audit = probe.window("Session Details")).has_value(); }));
    QVERIFY(probe.wait_for(named("audit.copy")));
    program.look_at(audit->frame, QStringLiteral("15-audit-window"));
    // The first click into another window closes the panel, and does no more.
    QVERIFY(probe.click({{"text", "Session Details"}, {"window", "Session Details"}}));
    QVERIFY(probe.wait_until([&] { return !probe.panel(); }));
    QVERIFY(probe.click(named("audit.copy")));
    QString copied;
    QVERIFY2(probe.wait_until(
                 [&] {
                     copied = QApplication::clipboard()->text();
                     return copied.contains(QLatin1String(PRESET_QUESTION));
                 },
                 10s),
             qPrintable(QStringLiteral("the clipboard holds: ") + copied.left(300)));
    QVERIFY2(copied.contains(QLatin1String("search_files")), "the copy holds no tool call");
    QVERIFY2(copied.contains(QLatin1String("holiday days per year")), "the copy holds no tool arguments");
    QVERIFY2(copied.contains(QLatin1String("25 days")), "the copy holds no answer");
    QVERIFY(probe.click(named("audit.close")));
    QVERIFY(probe.wait_until([&] { return !probe.window("Session Details"); }));

    // 5. The stop button; the session exported as Markdown; the history.
    QVERIFY(program.open_panel());
    QVERIFY(probe.click(named("live.stop")));
    QVERIFY(probe.wait_for(named("live.record")));
    QTemporaryDir exports;
    const fs::path exported = fs::path(exports.path().toStdString()) / "interview.md";
    probe.answer_file_dialog({exported.string()});
    QVERIFY(probe.click({{"class", "QPushButton"}, {"within", {{"class", "quillora::ExportItem"}}}}));
    QVERIFY(probe.wait_until([&] { return fs::exists(exported); }));
    program.look_at_panel(QStringLiteral("16-stopped"));
    const std::string markdown = quillora::testing::read_file(exported);
    QVERIFY2(markdown.find(PRESET_QUESTION) != std::string::npos, markdown.c_str());
    QVERIFY2(markdown.find("25 days") != std::string::npos, markdown.c_str());
    QVERIFY2(markdown.find("You") != std::string::npos && markdown.find("Other") != std::string::npos,
             markdown.c_str());
    const std::vector<Json> asked = probe.dialogs();
    QVERIFY(!asked.empty() && asked.back()["kind"] == "save_file");

    QVERIFY(probe.click(by_tooltip("Session history")));
    QVERIFY(probe.wait_for_page("SessionHistoryView"));
    const Json cards = by_class("quillora::SessionCard");
    QVERIFY(probe.wait_until([&] { return probe.find(cards).size() == 1; }));
    QVERIFY(probe.find_one({{"contains", "1 question"}, {"within", cards}}));
    program.look_at_panel(QStringLiteral("17-history"));
    QVERIFY(probe.click(cards));
    QVERIFY(probe.wait_until([&] { return probe.find_one(answer_browser).has_value(); }));
    program.look_at_panel(QStringLiteral("18-history-session"));
    QVERIFY(probe.click(named("history.back")));

    // 6. Quit from the tray menu: status 0, nothing left running, the database whole.
    const pid_t pid = static_cast<pid_t>(program.process().processId());
    const std::vector<pid_t> children = children_of(pid);
    QVERIFY(program.quit_from_tray());
    for (pid_t child : children) QVERIFY2(!alive(child), "a child of the program still runs");
    QVERIFY(running_program_processes().empty());
    QCOMPARE(QString::fromStdString(integrity(program.database())), QStringLiteral("ok"));
    QCOMPARE(program.requests_for("/crashes"), std::size_t(0));
    for (const HttpTestServer* server : {&program.repository, &program.content}) {
        for (const auto& request : server->requests()) QVERIFY(!request_carries(request, API_KEY));
    }
}

// A stream that ends before its answer does: that question fails in the
// feed, its audit rows stay, and the next question is answered.
void TestJourney::a_stream_cut_off_mid_answer_fails_that_question_only() {
    quillora::secrets().set(quillora::OPENAI_API_KEY, API_KEY);
    x11::Tray tray;
    QVERIFY(tray.wait_until_ready());
    quillora::testing::TempHome home;
    prepare_returning_user();
    Program program(home.path());
    QVERIFY(program.start());
    ProbeClient& probe = program.probe();
    open_live_view(program);

    // Two pieces of the answer, then the connection closes: the message is never finished.
    std::vector<Json> events = rs::text_round({"The candidate asked about ", "holiday, and "});
    events.resize(2);
    program.model_server.add(rs::event_stream(events).cut());
    QVERIFY(probe.type_into(named("live.input"), "What did they ask about?"));
    QVERIFY(quillora::testing::probe::press_keys("Return"));
    const Json failure{{"contains", "Failed: "}, {"within", {{"class", "quillora::StatusItem"}}}};
    QVERIFY2(probe.wait_for(failure), "the cut stream does not show as a failure");
    program.look_at_panel(QStringLiteral("fault-stream-cut"));

    const Rows interactions = query(program.database(), "SELECT id FROM interactions");
    QCOMPARE(interactions.size(), std::size_t(1));
    const std::string interaction = interactions[0][0];
    const Rows steps = query(program.database(), "SELECT step_type FROM execution_steps WHERE interaction_id = '" +
                                                     interaction + "' ORDER BY started_at");
    QVERIFY2(steps.size() >= 2, "the question's steps were not stored");
    QCOMPARE(steps[0][0], std::string("listening"));
    QVERIFY(
        query(program.database(), "SELECT 1 FROM ai_responses WHERE interaction_id = '" + interaction + "'").empty());
    const Rows answer_rows =
        query(program.database(), "SELECT content FROM chat_feed_items WHERE item_type = 'answer'");
    QCOMPARE(answer_rows.size(), std::size_t(1));
    QVERIFY(answer_rows[0][0].starts_with("Failed: "));

    program.model_server.add(rs::event_stream(rs::text_round({"They asked how many **holiday** days there are."})));
    QVERIFY(ask_preset(probe, PRESET_QUESTION));
    QVERIFY(probe.wait_until([&] { return query(program.database(), "SELECT 1 FROM ai_responses").size() == 1; }));
    const Json answers{{"class", "QTextBrowser"}, {"within", {{"class", "quillora::AnswerItem"}}}};
    QVERIFY(probe.wait_until([&] {
        const std::vector<ShownWidget> shown = probe.find(answers);
        return shown.size() == 2 && shown.back().text.find("holiday days") != std::string::npos;
    }));
    program.look_at_panel(QStringLiteral("fault-next-question"));
    QVERIFY(program.quit_from_tray());
    QCOMPARE(QString::fromStdString(integrity(program.database())), QStringLiteral("ok"));
}

// Nothing at the model address: the readiness row offers "Download" again
// after each failed try, and everything else on the page still works.
void TestJourney::a_model_archive_that_is_not_there_offers_its_download_again() {
    if (quillora::secrets().get(quillora::OPENAI_API_KEY)) quillora::secrets().remove(quillora::OPENAI_API_KEY);
    x11::Tray tray;
    QVERIFY(tray.wait_until_ready());
    quillora::testing::TempHome home;
    Program program(home.path());
    program.downloads.add(ScriptedResponse{.status = 404, .path = MODEL_ARCHIVE_PATH}.send("Not Found"));
    QVERIFY(program.start());
    ProbeClient& probe = program.probe();
    QVERIFY(program.open_panel());
    QCOMPARE(probe.page(), std::string("SetupView"));
    // The program's own try at start has failed: the row offers its download.
    QVERIFY(probe.wait_until([&] { return program.requests_for(MODEL_ARCHIVE_PATH) == 1; }));
    QVERIFY(probe.wait_for(by_text("Download", "QPushButton")));

    program.downloads.add(ScriptedResponse{.status = 404, .path = MODEL_ARCHIVE_PATH}.send("Not Found"));
    QVERIFY(probe.click(named("setup.model_action")));
    QVERIFY(probe.wait_until([&] { return program.requests_for(MODEL_ARCHIVE_PATH) == 2; }));
    QVERIFY2(probe.wait_for(by_text("Download", "QPushButton")), "the row does not offer its download again");
    QCOMPARE(probe.find_one(named("setup.model_label"))->text, std::string("AI model"));
    program.look_at_panel(QStringLiteral("fault-model-404"));

    // Still usable: the key is stored, and a later download succeeds.
    QVERIFY(probe.click(named("setup.key_action")));
    QVERIFY(probe.type_into(named("setup.key_input"), API_KEY));
    QVERIFY(quillora::testing::probe::press_keys("Return"));
    QVERIFY(probe.wait_until(
        [&] { return !probe.find_one(named("setup.key_action")) && !probe.find_one(named("setup.key_input")); }));
    // What the program stored, read from the keychain itself: this process's
    // own store remembers what it read before the program wrote.
    QCOMPARE(quillora::KeychainStore().get(quillora::OPENAI_API_KEY).value_or(""), std::string(API_KEY));
    program.downloads.add(ScriptedResponse{.status = 200, .path = MODEL_ARCHIVE_PATH}.send(embedding_archive()));
    program.downloads.add(ScriptedResponse{.status = 200, .path = SPEECH_ARCHIVE_PATH}.send(speech_archive()));
    QVERIFY(probe.click(named("setup.model_action")));
    QVERIFY2(probe.wait_for_page("WelcomeView", 60s), "the page did not pass once the models came");
    QVERIFY(program.quit_from_tray());
}

// SIGKILL while a recording runs: the database is whole, the session's
// lines are stored, both recordings are readable up to the kill, and the
// program starts again with the session in its history.
void TestJourney::killed_mid_recording_it_keeps_what_it_stored() {
    quillora::secrets().set(quillora::OPENAI_API_KEY, API_KEY);
    x11::Tray tray;
    QVERIFY(tray.wait_until_ready());
    quillora::testing::TempHome home;
    prepare_returning_user();
    std::string session;
    std::vector<pid_t> children;
    {
        Program program(home.path());
        QVERIFY(program.start());
        ProbeClient& probe = program.probe();
        open_live_view(program);
        QVERIFY(probe.click(named("live.record")));
        QVERIFY(probe.wait_for(named("live.stop")));
        QVERIFY2(play_until(user_speech_, quillora::testing::MIC_FEED_SINK, probe,
                            [&] { return !query(program.database(), "SELECT 1 FROM transcript_entries").empty(); }),
                 "nothing was heard before the kill");
        const Rows live = query(program.database(), "SELECT id FROM sessions WHERE is_live = 1");
        QCOMPARE(live.size(), std::size_t(1));
        session = live[0][0];
        children = children_of(static_cast<pid_t>(program.process().processId()));
        QVERIFY2(!children.empty(), "the system audio's recogniser does not run in a child");
        QCOMPARE(::kill(static_cast<pid_t>(program.process().processId()), SIGKILL), 0);
        QVERIFY(program.process().waitForFinished(EXIT_LIMIT_MS));
        QCOMPARE(program.process().exitStatus(), QProcess::CrashExit);
    }
    // The recogniser child notices its parent is gone.
    QVERIFY2(QTest::qWaitFor([&] { return std::none_of(children.begin(), children.end(), alive); }, 10000),
             "the recogniser child outlived the killed program");

    const fs::path database = home.path() / "Library" / "Application Support" / "Quillora" / "quillora.db";
    QCOMPARE(QString::fromStdString(integrity(database)), QStringLiteral("ok"));
    const Rows lines =
        query(database, "SELECT speaker, text FROM transcript_entries WHERE session_id = '" + session + "'");
    QVERIFY(!lines.empty());
    QCOMPARE(lines[0][0], std::string("user"));
    for (const char* name : {"mic.wav", "system.wav"}) {
        const fs::path file =
            home.path() / "Library" / "Application Support" / "Quillora" / "recordings" / session / name;
        const WavFacts facts = read_wav(file);
        QVERIFY2(facts.valid, name);
        QVERIFY2(facts.data_bytes > 48000 * 2, name);  // more than a second of sound
        QCOMPARE(sox_samples(file), static_cast<long>(facts.data_bytes / 2));
    }

    Program again(home.path());
    QVERIFY(again.start());
    ProbeClient& probe = again.probe();
    open_live_view(again);
    QVERIFY(probe.click(by_tooltip("Session history")));
    QVERIFY(probe.wait_for_page("SessionHistoryView"));
    const Json cards = by_class("quillora::SessionCard");
    QVERIFY(probe.wait_until([&] { return probe.find(cards).size() == 1; }));
    QVERIFY(probe.click(cards));
    QVERIFY(probe.wait_until([&] { return lines_of(probe, "You") > 0; }));
    again.look_at_panel(QStringLiteral("fault-after-kill"));
    QVERIFY(again.quit_from_tray());
    QCOMPARE(QString::fromStdString(integrity(database)), QStringLiteral("ok"));
}

QTEST_MAIN(TestJourney)
#include "test_journey.moc"
