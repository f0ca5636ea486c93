#include "services/embedding_runtime.h"

#include "core/error.h"
#include "core/shared_library.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

namespace quillora::embedding_runtime {
namespace {

constexpr std::string_view RUNTIME = "the embedding runtime (ONNX Runtime)";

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
    Ort::InitApi(bind_runtime());
    loaded = true;
}

}  // namespace

Ort::Env& environment() {
    load();
    try {
        // One environment for the whole process, made before any session
        // and kept until the end.
        static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quillora");
        return env;
    } catch (const Ort::Exception& error) {
        throw Error(std::string("cannot start the embedding runtime: ") + error.what());
    }
}

std::unique_ptr<Ort::Session> open_session(const std::filesystem::path& model) {
    Ort::Env& env = environment();
    try {
        Ort::SessionOptions options;
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        options.SetIntraOpNumThreads(std::clamp(cores, 1, SESSION_THREADS));
        options.AddConfigEntry("session.intra_op.allow_spinning", SESSION_SPINNING ? "1" : "0");
        return std::make_unique<Ort::Session>(env, model.c_str(), options);
    } catch (const Ort::Exception& error) {
        throw Error(std::string("cannot load the embedding model: ") + error.what());
    }
}

}  // namespace quillora::embedding_runtime
