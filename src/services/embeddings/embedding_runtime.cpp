#include "services/embeddings/embedding_runtime.h"

#include "core/error.h"
#include "core/shared_library.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace quillora::embedding_runtime {
namespace {

constexpr std::string_view RUNTIME = "the embedding runtime (ONNX Runtime)";

// The runtime reads this when its environment is made: set, it starts no
// telemetry at all (no device identifier and event queue under ~/.cache, no
// debug log in /tmp, no connection to the vendor's collector), which turning
// the events off afterwards does not undo.
constexpr const char* TELEMETRY_SWITCH = "ORT_DISABLE_TELEMETRY";

// Measured on a model of the real one's size (bench/bench_embedder_real_size):
// - Questions keep to a few threads: a query is short, and it often runs
//   beside a recording whose recognisers and window need their cores. The
//   threads never spin while they wait: spinning keeps cores busy between
//   calls and slows the rest of the program.
// - Indexing leaves two cores to the recognisers and the window and uses
//   the others, without spinning. Spinning between a run's steps gave a
//   quarter more chunks per second, but on a busy machine it kept a
//   recording's lines waiting about twice as long as without indexing (the
//   spinning threads hold cores the recognisers need the moment their
//   audio comes); without it the lines came as fast as without indexing.
//   Every core did worse (the threads then wait on one another), and
//   threads below the program's priority worse again: a run waits for its
//   slowest thread, and a lowered one is the first to lose its core to any
//   other program.
constexpr int QUESTION_THREADS = 4;
constexpr int CORES_LEFT_BY_INDEXING = 2;
constexpr int BACKGROUND_NICENESS = 19;

// The program's main() turns the runtime's telemetry off before any thread
// starts; a process that did not (tests, benchmarks) gets it here, before
// the runtime can read it.
void switch_off_telemetry() {
    const char* value = std::getenv(TELEMETRY_SWITCH);
    if (value == nullptr || std::strcmp(value, "1") != 0) setenv(TELEMETRY_SWITCH, "1", 1);
}

const OrtApi* bind_runtime() {
    // The library the build found first, then the runtime's usual name on the
    // loader's search path (an installed runtime).
    void* library = shared_library::open_first({QUILLORA_ONNXRUNTIME_LIBRARY, "libonnxruntime.so.1"}, RUNTIME);
    const OrtApiBase* (*get_api_base)() = nullptr;
    shared_library::bind(library, "OrtGetApiBase", RUNTIME, get_api_base);
    const OrtApi* api = get_api_base()->GetApi(ORT_API_VERSION);
    if (api == nullptr) {
        throw Error(std::string(RUNTIME) + " is version " + get_api_base()->GetVersionString() +
                    ", which lacks interface version " + std::to_string(ORT_API_VERSION));
    }
    return api;
}

// Binds the runtime once; a failed attempt is tried again by the next caller.
void load() {
    static std::mutex lock;
    static bool loaded = false;
    std::lock_guard guard(lock);
    if (loaded) return;
    switch_off_telemetry();
    Ort::InitApi(bind_runtime());
    loaded = true;
}

int cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// Lowers the calling thread's priority for good. On Linux the niceness
// belongs to the thread; other threads keep theirs.
void enter_background_priority() {
#ifdef __linux__
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), BACKGROUND_NICENESS);
#endif
}

// The runtime makes its worker threads through these when a session asks
// for background priority: each thread lowers itself before it takes work.
// The handle is the thread, owned by the runtime until it joins it.
OrtCustomThreadHandle start_background_thread(void*, OrtThreadWorkerFn work, void* argument) {
    auto thread = std::make_unique<std::thread>([work, argument] {
        enter_background_priority();
        work(argument);
    });
    return reinterpret_cast<OrtCustomThreadHandle>(thread.release());
}

void join_background_thread(OrtCustomThreadHandle handle) {
    const std::unique_ptr<std::thread> thread(reinterpret_cast<std::thread*>(const_cast<OrtCustomHandleType*>(handle)));
    thread->join();
}

Ort::SessionOptions options_for(const SessionSettings& settings) {
    Ort::SessionOptions options;
    // Every text has a length of its own: the runtime's memory plan for one
    // input shape would be made again and kept for each new one.
    if (settings.lean_memory) options.DisableMemPattern();
    options.SetIntraOpNumThreads(std::clamp(settings.threads, 1, cores()));
    options.AddConfigEntry("session.intra_op.allow_spinning", settings.spinning ? "1" : "0");
    if (settings.background_priority) {
        options.SetCustomCreateThreadFn(start_background_thread);
        options.SetCustomJoinThreadFn(join_background_thread);
    }
    return options;
}

}  // namespace

SessionSettings settings_for(SessionUse use) {
    switch (use) {
        case SessionUse::QUESTIONS:
            return {.threads = std::min(cores(), QUESTION_THREADS),
                    .spinning = false,
                    .background_priority = false,
                    .lean_memory = true};
        case SessionUse::INDEXING:
            return {.threads = std::max(1, cores() - CORES_LEFT_BY_INDEXING),
                    .spinning = false,
                    .background_priority = false,
                    .lean_memory = true};
    }
    return {};
}

Ort::Env& environment() {
    load();
    try {
        // One environment for the whole process, made before any session
        // and kept until the end.
        static Ort::Env env = [] {
            Ort::Env made(ORT_LOGGING_LEVEL_WARNING, "quillora");
            made.DisableTelemetryEvents();
            return made;
        }();
        return env;
    } catch (const Ort::Exception& error) {
        throw Error(std::string("cannot start the embedding runtime: ") + error.what());
    }
}

Ort::RunOptions run_options(const SessionSettings& settings) {
    Ort::RunOptions options;
    // The arena gives back what a run took beyond its first block, so a
    // long text or a large batch does not stay resident for the session's life.
    if (settings.lean_memory) options.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
    return options;
}

std::unique_ptr<Ort::Session> open_session(const std::filesystem::path& model, SessionUse use) {
    return open_session(model, settings_for(use));
}

std::unique_ptr<Ort::Session> open_session(const std::filesystem::path& model, const SessionSettings& settings) {
    Ort::Env& env = environment();
    try {
        return std::make_unique<Ort::Session>(env, model.c_str(), options_for(settings));
    } catch (const Ort::Exception& error) {
        throw Error(std::string("cannot load the embedding model: ") + error.what());
    }
}

}  // namespace quillora::embedding_runtime
