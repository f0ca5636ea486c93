#pragma once

#include <filesystem>
#include <memory>

namespace Ort {
struct Env;
struct Session;
}  // namespace Ort

// ONNX Runtime, loaded the first time an embedding session is opened rather
// than when the program starts: start-up never waits for it, and a missing
// library fails only the work that needs it, with a message naming it.
namespace quillora::embedding_runtime {

// The session's threads, chosen by measurement (bench/bench_embedding_threads):
// four gave the best wall time on an encoder-shaped model among the settings
// that keep no more cores busy than they use (fewer on a machine with fewer
// cores). The threads never spin while they wait: the runtime's spinning
// keeps every core busy between calls and slows the rest of the program, and
// even a short spin makes a small model's call cost half again as much CPU.
inline constexpr int SESSION_THREADS = 4;
inline constexpr bool SESSION_SPINNING = false;

// The process's one runtime environment; loads the runtime first, which
// every other object of the runtime's interface needs. Throws Error when the
// runtime cannot be loaded.
Ort::Env& environment();

// A session on the model file with the options above. Throws Error when the
// runtime or the model cannot be loaded.
std::unique_ptr<Ort::Session> open_session(const std::filesystem::path& model);

}  // namespace quillora::embedding_runtime
