#pragma once

#include <filesystem>
#include <memory>

namespace Ort {
struct Env;
struct RunOptions;
struct Session;
}  // namespace Ort

// ONNX Runtime, loaded the first time an embedding session is opened rather
// than when the program starts: start-up never waits for it, and a missing
// library fails only the work that needs it, with a message naming it.
namespace quillora::embedding_runtime {

// What a session serves. Each use has threads of its own, chosen by
// measurement on a model of the real one's size (bench/bench_embedder_real_size).
enum class SessionUse {
    // Search queries: one short text while the user waits, often while a
    // recording is transcribed.
    QUESTIONS,
    // Indexing a folder: every chunk of every file, in the background.
    INDEXING,
};

struct SessionSettings {
    int threads = 1;
    // Whether idle threads spin a little before they sleep.
    bool spinning = false;
    // Whether the session's threads run below the program's other threads
    // (no use has it: measured, it made indexing slower and recordings no
    // faster).
    bool background_priority = false;
    // Whether memory suits texts of every length: no memory plan kept per
    // input shape, and what a run took beyond the arena's first block given
    // back when it ends.
    bool lean_memory = true;

    bool operator==(const SessionSettings&) const = default;
};

// The settings a use gets on this machine (threads never more than its cores).
SessionSettings settings_for(SessionUse use);

// The process's one runtime environment, with the runtime's telemetry off;
// loads the runtime first, which every other object of the runtime's
// interface needs. Throws Error when the runtime cannot be loaded.
Ort::Env& environment();

// The options of every run of a session with these settings.
Ort::RunOptions run_options(const SessionSettings& settings);

// A session on the model file for the use. Throws Error when the runtime or
// the model cannot be loaded.
std::unique_ptr<Ort::Session> open_session(const std::filesystem::path& model, SessionUse use = SessionUse::QUESTIONS);
// A session with the given settings (the benchmarks compare settings).
std::unique_ptr<Ort::Session> open_session(const std::filesystem::path& model, const SessionSettings& settings);

}  // namespace quillora::embedding_runtime
