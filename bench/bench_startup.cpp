// Start-up of the real program as a user meets it the first time (a fresh
// HOME, no model, no tray, so the content starts in its window), against a
// minimal Qt Widgets program that shows one styled window, in the same run.
// Start-up is the time from starting the process to its event loop answering
// the window manager's ping on its shown window, which it does only once it
// has built everything and its loop runs idle; memory is the resident set 5 s
// later. Counters: *_ms and *_rss_mb for each, and their ratios x_baseline.
//
// BM_IdleMemoryWithBrain: the resident set of the program idle in the live
// view of a brain whose folder holds 10,000 indexed chunks (a prepared HOME:
// the database with the brain, its indexed resource and the chunks, finished
// onboarding, the small test embedding model, the speech model's folder and
// an API key in the session's keyring, put back as it was afterwards),
// against the minimal program's and the goal of 1.5x that plus the vectors'
// own size.
//
// BM_IdleMemoryWithRealSizeModel: the same idle program with the model of
// the real one's size against the small test model, in turns (model_mb,
// and model_x_disk against the model's files on disk).
//
// BM_ReturningStart: a returning user's start (the prepared HOME above, with
// the real Gemma 3 tokenizer definition in the model folder and its compact
// form already written by an earlier start) against the first start of the
// same build, and against KeePassXC and qBittorrent (Debian's, found on PATH;
// each comparison is left out when its program is not there) on fresh HOMEs,
// in turns within each round. Counters are medians over the rounds:
// returning_ms, first_ms, keepassxc_ms, qbittorrent_ms (with *_min_ms and
// *_max_ms), their resident sets (*_rss_mb), returning_x_first and
// returning_x_keepassxc; the same returning start with the model of the
// real one's size gives returning_real_size_*. With
// QUILLORA_BASELINE_PROGRAM naming another build of the program, its
// returning start is measured in the same rounds too (baseline_* counters),
// on a HOME of its own prepared the same way.
// Needs an X display (DISPLAY): run it under Xvfb, with the test run's
// session bus and keyring for the second and third benchmarks.
#include "audio/transcription/vosk_transcriber.h"
#include "core/paths.h"
#include "models/records.h"
#include "real_size_model.h"
#include "services/database/brain_repository.h"
#include "services/database/database.h"
#include "services/database/resource_repository.h"
#include "services/database/user_settings_repository.h"
#include "services/embeddings/embedder.h"
#include "services/secrets.h"
#include "support/embedding_model.h"
#include "support/keyring.h"
#include "support/reference_tokenizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds IDLE_WAIT{5};
constexpr std::chrono::seconds START_LIMIT{30};

struct Measurement {
    double startup_ms = 0;
    double rss_mb = 0;
};

std::optional<long> window_pid(Display* display, Window window, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) != Success ||
        !data) {
        return std::nullopt;
    }
    const long pid = count == 1 ? static_cast<long>(*reinterpret_cast<unsigned long*>(data)) : 0;
    XFree(data);
    return pid;
}

// A mapped top-level window of the process, or none yet.
std::optional<Window> mapped_window_of(Display* display, pid_t pid) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if (window_pid(display, children[i], pid_atom) == pid) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// Sends the window manager's ping and waits for the program's answer, which
// its event loop gives once it is free to handle events.
bool ping(Display* display, Window window) {
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping_atom = XInternAtom(display, "_NET_WM_PING", False);
    // The answer goes to the root window for whoever listens to its structure.
    XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping_atom);
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    const auto deadline = Clock::now() + START_LIMIT;
    while (Clock::now() < deadline) {
        while (XPending(display) > 0) {
            XEvent answer;
            XNextEvent(display, &answer);
            if (answer.type == ClientMessage && answer.xclient.message_type == protocols &&
                static_cast<Atom>(answer.xclient.data.l[0]) == ping_atom &&
                static_cast<Window>(answer.xclient.data.l[2]) == window) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

double resident_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Starts `program` on `home` (a fresh one when none is given) with every
// address pointed at a closed port of this machine, and measures it.
std::optional<Measurement> measure(const std::string& program, const std::optional<QString>& given_home = {}) {
    QTemporaryDir fresh_home;
    const QString home = given_home.value_or(fresh_home.path());
    // Programs that keep one instance per user find that instance through
    // files under these: each start gets folders of its own.
    const QString runtime = home + "/.bench-runtime";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    std::vector<std::string> variables{"HOME=" + home.toStdString(),
                                       "QT_QPA_PLATFORM=xcb",
                                       "XDG_RUNTIME_DIR=" + runtime.toStdString(),
                                       "TMPDIR=" + runtime.toStdString(),
                                       "QUILLORA_UPDATE_URL=http://127.0.0.1:9/update.json",
                                       "QUILLORA_MODEL_URL=http://127.0.0.1:9/models.zip",
                                       "QUILLORA_VOSK_MODEL_URL=http://127.0.0.1:9/vosk.zip",
                                       "QUILLORA_CRASH_URL=http://127.0.0.1:9/crashes"};
    for (char** each = environ; *each; ++each) {
        const std::string entry = *each;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "HOME" && name != "QT_QPA_PLATFORM" && name != "XDG_RUNTIME_DIR" && name != "TMPDIR" &&
            name.rfind("QUILLORA_", 0) != 0) {
            variables.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : variables) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    // Windows vanish while the tree is walked; their BadWindow replies must not end the benchmark.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    const auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        XCloseDisplay(display);
        return std::nullopt;
    }
    std::optional<Window> window;
    while (!window && Clock::now() - started < START_LIMIT) {
        window = mapped_window_of(display, pid);
        if (!window) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::optional<Measurement> result;
    if (window && ping(display, *window)) {
        Measurement measurement;
        measurement.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        std::this_thread::sleep_for(IDLE_WAIT);
        measurement.rss_mb = resident_mb(pid);
        result = measurement;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    XCloseDisplay(display);
    return result;
}

void BM_Startup(benchmark::State& state) {
    if (!qEnvironmentVariableIsSet("DISPLAY")) {
        state.SkipWithError("needs an X display: run under Xvfb with DISPLAY set");
        return;
    }
    // Warm the page cache for both programs first.
    measure(QUILLORA_EXECUTABLE);
    measure(QUILLORA_MINIMAL_WINDOW);
    Measurement quillora_total;
    Measurement minimal_total;
    int runs = 0;
    for (auto _ : state) {
        const std::optional<Measurement> minimal = measure(QUILLORA_MINIMAL_WINDOW);
        const std::optional<Measurement> quillora = measure(QUILLORA_EXECUTABLE);
        if (!minimal || !quillora) {
            state.SkipWithError("a program did not show its window");
            return;
        }
        state.SetIterationTime(quillora->startup_ms / 1000.0);
        quillora_total.startup_ms += quillora->startup_ms;
        quillora_total.rss_mb += quillora->rss_mb;
        minimal_total.startup_ms += minimal->startup_ms;
        minimal_total.rss_mb += minimal->rss_mb;
        ++runs;
    }
    state.counters["quillora_ms"] = quillora_total.startup_ms / runs;
    state.counters["minimal_ms"] = minimal_total.startup_ms / runs;
    state.counters["startup_x_baseline"] = quillora_total.startup_ms / minimal_total.startup_ms;
    state.counters["quillora_rss_mb"] = quillora_total.rss_mb / runs;
    state.counters["minimal_rss_mb"] = minimal_total.rss_mb / runs;
    state.counters["rss_x_baseline"] = quillora_total.rss_mb / minimal_total.rss_mb;
}
BENCHMARK(BM_Startup)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

constexpr int BRAIN_CHUNKS = 10'000;
constexpr double VECTORS_MB = BRAIN_CHUNKS * static_cast<double>(quillora::database::Database::EMBEDDING_DIMENSION) *
                              sizeof(float) / (1024.0 * 1024.0);

const char* const INSERT_CHUNK =
    "INSERT INTO document_chunks (id, resource_id, filepath, chunk_index, start_char, end_char, text, embedding, "
    "source_meta, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The HOME of a user who finished onboarding with one brain whose folder is
// indexed into BRAIN_CHUNKS chunks. The model folders are found the way the
// program finds them, so HOME points here while they are asked for.
class BrainHome {
public:
    // With `real_tokenizer`, the model folder holds Gemma 3's own definition;
    // with `real_size_model` the model of the real one's size as well.
    explicit BrainHome(bool real_tokenizer = false, bool real_size_model = false)
        : real_tokenizer_(real_tokenizer), real_size_model_(real_size_model) {
        const QByteArray own_home = qgetenv("HOME");
        qputenv("HOME", dir_.path().toLocal8Bit());
        prepare();
        qputenv("HOME", own_home);
    }

    QString path() const { return dir_.path(); }

private:
    void prepare() {
        namespace database = quillora::database;
        database::Database db(database::Database::get_default_db_path());
        db.initialize_schema();
        quillora::Brain brain;
        brain.name = "Research";
        brain.system_prompt = "You help with research.";
        database::BrainRepository(db).create(brain);
        quillora::Resource folder;
        folder.resource_type = quillora::ResourceType::FOLDER;
        folder.name = "notes";
        folder.path = (dir_.path() + "/notes").toStdString();
        folder.index_status = quillora::IndexStatus::INDEXED;
        database::ResourceRepository resources(db);
        resources.create(folder);
        resources.link_to_brain(folder.id, brain.id);
        insert_chunks(db, folder);
        database::UserSettingsRepository settings(db);
        quillora::UserSettings finished = settings.get();
        finished.onboarding_complete = true;
        finished.default_brain_id = brain.id;
        settings.update(finished);

        if (real_size_model_) {
            quillora::bench::install_real_size_model(quillora::Embedder::get_model_dir(),
                                                     quillora::bench::chosen_token_table());
        } else {
            quillora::testing::install_embedding_model(quillora::Embedder::get_model_dir());
        }
        if (real_tokenizer_ && !real_size_model_) {
            std::filesystem::copy_file(quillora::testing::gemma3_definition(),
                                       std::filesystem::path(quillora::Embedder::get_model_dir()) / "tokenizer.json",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        std::filesystem::create_directories(quillora::audio::_model_dir());
    }

    static void insert_chunks(quillora::database::Database& db, const quillora::Resource& folder) {
        std::mt19937 random(7);
        std::normal_distribution<float> normal;
        std::vector<float> values(quillora::database::Database::EMBEDDING_DIMENSION);
        db.conn().run([&](quillora::database::Operation& op) {
            for (int i = 0; i < BRAIN_CHUNKS; ++i) {
                for (float& value : values) value = normal(random);
                quillora::database::Blob blob;
                blob.bytes.resize(values.size() * sizeof(float));
                std::memcpy(blob.bytes.data(), values.data(), blob.bytes.size());
                op.execute(
                    INSERT_CHUNK,
                    {"chunk-" + std::to_string(i), folder.id, folder.path + "/note-" + std::to_string(i / 10) + ".md",
                     static_cast<std::int64_t>(i % 10), 0, 1000, "Some notes.", blob, nullptr, "2024-01-01T00:00:00"});
            }
        });
    }

    const bool real_tokenizer_;
    const bool real_size_model_;
    QTemporaryDir dir_;
};

// Whether the program can be started here (an X display for its window, a
// Secret Service for its API key); the benchmark is skipped, saying why, when not.
bool can_start_the_program(benchmark::State& state) {
    if (!qEnvironmentVariableIsSet("DISPLAY")) {
        state.SkipWithError("needs an X display: run under Xvfb with DISPLAY set");
        return false;
    }
    if (!quillora::testing::keyring_is_running()) {
        state.SkipWithError("needs a Secret Service on the session bus for the API key");
        return false;
    }
    return true;
}

void BM_IdleMemoryWithBrain(benchmark::State& state) {
    if (!can_start_the_program(state)) return;
    const quillora::testing::SavedApiKey saved_key;
    quillora::secrets().set(quillora::OPENAI_API_KEY, "sk-bench-key");
    const BrainHome home;
    double quillora_total = 0;
    double minimal_total = 0;
    int runs = 0;
    for (auto _ : state) {
        const std::optional<Measurement> minimal = measure(QUILLORA_MINIMAL_WINDOW);
        const std::optional<Measurement> quillora = measure(QUILLORA_EXECUTABLE, home.path());
        if (!minimal || !quillora) {
            state.SkipWithError("a program did not show its window");
            return;
        }
        state.SetIterationTime(quillora->startup_ms / 1000.0);
        quillora_total += quillora->rss_mb;
        minimal_total += minimal->rss_mb;
        ++runs;
    }
    const double minimal_rss = minimal_total / runs;
    const double goal = 1.5 * minimal_rss + VECTORS_MB;
    state.counters["quillora_live_rss_mb"] = quillora_total / runs;
    state.counters["minimal_rss_mb"] = minimal_rss;
    state.counters["vectors_mb"] = VECTORS_MB;
    state.counters["goal_rss_mb"] = goal;
    state.counters["rss_x_goal"] = quillora_total / runs / goal;
}
BENCHMARK(BM_IdleMemoryWithBrain)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The program idle in the live view as above, with the model of the real
// one's size (bench/real_size_model.h) against the small test model, in
// turns: what the loaded model keeps resident for the program's life,
// against its files' bytes on disk.
void BM_IdleMemoryWithRealSizeModel(benchmark::State& state) {
    if (!can_start_the_program(state)) return;
    const quillora::testing::SavedApiKey saved_key;
    quillora::secrets().set(quillora::OPENAI_API_KEY, "sk-bench-key");
    const BrainHome small(true);
    const BrainHome real_size(true, true);
    const double disk_mb = static_cast<double>(quillora::bench::model_bytes_on_disk(
                               quillora::bench::real_size_model(quillora::bench::chosen_token_table()))) /
                           (1024 * 1024);
    std::vector<double> small_mb;
    std::vector<double> real_size_mb;
    for (auto _ : state) {
        const std::optional<Measurement> without = measure(QUILLORA_EXECUTABLE, small.path());
        const std::optional<Measurement> with = measure(QUILLORA_EXECUTABLE, real_size.path());
        if (!without || !with) {
            state.SkipWithError("a program did not show its window");
            return;
        }
        state.SetIterationTime(with->startup_ms / 1000.0);
        small_mb.push_back(without->rss_mb);
        real_size_mb.push_back(with->rss_mb);
    }
    const double model_mb = median(real_size_mb) - median(small_mb);
    state.counters["small_model_rss_mb"] = median(small_mb);
    state.counters["real_size_rss_mb"] = median(real_size_mb);
    state.counters["model_mb"] = model_mb;
    state.counters["disk_mb"] = disk_mb;
    state.counters["model_x_disk"] = model_mb / disk_mb;
}
BENCHMARK(BM_IdleMemoryWithRealSizeModel)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The program of that name in a folder of PATH, or none.
std::optional<std::string> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    for (const QString& folder : QString::fromLocal8Bit(path).split(':', Qt::SkipEmptyParts)) {
        const std::string candidate = (folder + "/").toStdString() + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

void BM_ReturningStart(benchmark::State& state) {
    if (!can_start_the_program(state)) return;
    const quillora::testing::SavedApiKey saved_key;
    quillora::secrets().set(quillora::OPENAI_API_KEY, "sk-bench-key");
    // Each named program, started on a fresh HOME unless it has one here.
    struct Contender {
        std::string name;
        std::string program;
        std::unique_ptr<BrainHome> home;
    };
    std::vector<Contender> contenders;
    contenders.push_back({"returning", QUILLORA_EXECUTABLE, std::make_unique<BrainHome>(true)});
    // The same with the model of the real one's size, which loads after the window is shown.
    contenders.push_back({"returning_real_size", QUILLORA_EXECUTABLE, std::make_unique<BrainHome>(true, true)});
    contenders.push_back({"first", QUILLORA_EXECUTABLE, nullptr});
    if (const char* baseline = std::getenv("QUILLORA_BASELINE_PROGRAM"); baseline && *baseline) {
        contenders.push_back({"baseline_returning", baseline, std::make_unique<BrainHome>(true)});
        contenders.push_back({"baseline_first", baseline, nullptr});
    }
    for (const char* other : {"keepassxc", "qbittorrent"}) {
        if (const auto program = on_path(other)) contenders.push_back({other, *program, nullptr});
    }
    // The returning HOMEs see one start before the rounds: it writes what a
    // returning user's program has kept (the tokenizer's compact form).
    for (const Contender& contender : contenders) {
        measure(contender.program, contender.home ? std::optional<QString>(contender.home->path()) : std::nullopt);
    }
    std::map<std::string, std::vector<double>> start_ms;
    std::map<std::string, std::vector<double>> rss_mb;
    for (auto _ : state) {
        for (const Contender& contender : contenders) {
            const std::optional<Measurement> measured = measure(
                contender.program, contender.home ? std::optional<QString>(contender.home->path()) : std::nullopt);
            if (!measured) {
                state.SkipWithError((contender.name + " did not show its window").c_str());
                return;
            }
            start_ms[contender.name].push_back(measured->startup_ms);
            rss_mb[contender.name].push_back(measured->rss_mb);
        }
        state.SetIterationTime(start_ms["returning"].back() / 1000.0);
    }
    for (const auto& [name, values] : start_ms) {
        state.counters[name + "_ms"] = median(values);
        state.counters[name + "_min_ms"] = *std::min_element(values.begin(), values.end());
        state.counters[name + "_max_ms"] = *std::max_element(values.begin(), values.end());
        state.counters[name + "_rss_mb"] = median(rss_mb[name]);
    }
    state.counters["returning_x_first"] = median(start_ms["returning"]) / median(start_ms["first"]);
    state.counters["returning_real_size_x_first"] = median(start_ms["returning_real_size"]) / median(start_ms["first"]);
    if (start_ms.count("keepassxc")) {
        state.counters["returning_x_keepassxc"] = median(start_ms["returning"]) / median(start_ms["keepassxc"]);
        state.counters["returning_real_size_x_keepassxc"] =
            median(start_ms["returning_real_size"]) / median(start_ms["keepassxc"]);
    }
    if (start_ms.count("baseline_returning")) {
        state.counters["baseline_returning_x_first"] =
            median(start_ms["baseline_returning"]) / median(start_ms["baseline_first"]);
    }
}
BENCHMARK(BM_ReturningStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// The keychain client needs an application object.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
