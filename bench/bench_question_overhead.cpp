// What a question costs on our side before its request leaves: from starting
// its thread (what the live page does on submit, after storing the feed rows)
// to the first byte of the request at a loopback model server, for a brain
// with one folder of 0, 2,000 and 20,000 files and a 1,500-line transcript.
// The server answers each question with one short text round, so every
// question also runs to its end. The key comes from a store in memory: the
// keyring's round trips are left out.
//
// Counters: median_ms, min_ms and max_ms over the questions after the first
// (which fills what the program keeps between questions), first_ms for the
// first, body_kb for the request's size, and same_body, which is 1 when
// every request of the run carried the same bytes.
// BM_question_overhead_after_a_change writes to one file of the folder
// before each question, so each question walks the folder again. With QUILLORA_BENCH_BODIES
// set to a folder, the first request's body of each size is written there
// (body-<files>.json), so two builds can be compared byte for byte; the
// folders are made under QUILLORA_BENCH_FOLDERS (default: the system's
// temporary folder) with fixed names, so both builds see the same tree.
#include "core/worker_thread.h"
#include "models/records.h"
#include "services/database/brain_repository.h"
#include "services/database/database.h"
#include "services/database/resource_repository.h"
#include "services/question/conversation.h"
#include "services/secrets.h"
#include "support/http_test_server.h"
#include "support/responses_stream.h"
#include "ui/threads/query_execution_thread.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quillora;
namespace fs = std::filesystem;
namespace rs = quillora::testing::responses;
using Clock = std::chrono::steady_clock;

constexpr int TRANSCRIPT_LINES = 1500;
constexpr int FILES_PER_FOLDER = 40;
constexpr int QUESTIONS = 12;

class MemoryStore : public SecretsStore {
public:
    std::optional<std::string> get(const std::string& key) override {
        const auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }
    void set(const std::string& key, const std::string& value) override { values_[key] = value; }
    void remove(const std::string& key) override { values_.erase(key); }

private:
    std::map<std::string, std::string> values_;
};

fs::path folders_root() {
    const char* given = std::getenv("QUILLORA_BENCH_FOLDERS");
    return given && *given ? fs::path(given) : fs::temp_directory_path();
}

// A folder of `files` notes in subfolders of FILES_PER_FOLDER, a few files
// of each kind the walk drops among them. Made once; a folder already there
// with the right count is kept.
fs::path notes_folder(int files) {
    const fs::path folder = folders_root() / ("quillora-question-bench-" + std::to_string(files));
    const fs::path done = folders_root() / ("quillora-question-bench-" + std::to_string(files) + ".done");
    if (fs::exists(done)) return folder;
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string text(1500, 'x');
    for (int i = 0; i < files; ++i) {
        const fs::path sub = folder / ("topic-" + std::to_string(i / FILES_PER_FOLDER));
        if (i % FILES_PER_FOLDER == 0) {
            fs::create_directories(sub);
            std::ofstream(sub / "diagram.png") << "not text";
        }
        const char* extension = i % 3 == 0 ? ".md" : i % 3 == 1 ? ".txt" : ".py";
        std::ofstream(sub / ("note-" + std::to_string(i) + extension)) << "Note " << i << "\n" << text << "\n";
    }
    std::ofstream(done) << files;
    return folder;
}

// A line of about the length recognisers give, alternating speakers, at a
// fixed time so that every run sends the same text.
TranscriptEntry line(const std::string& session_id, int number) {
    TranscriptEntry entry{.id = "line-" + std::to_string(number),
                          .session_id = session_id,
                          .speaker = number % 2 ? SpeakerType::USER : SpeakerType::OTHER,
                          .text = "line " + std::to_string(number) +
                                  " of the call, about the quarterly numbers and the hiring plan for next year"};
    entry.timestamp = Timestamp(std::chrono::seconds(1'700'000'000 + number));
    return entry;
}

struct Question {
    Clock::duration overhead{};
    std::string body;
};

class QuestionBench {
public:
    explicit QuestionBench(int files) {
        db_ = std::make_unique<database::Database>((home_.path() + "/quillora.db").toStdString());
        db_->initialize_schema();
        brain_.id = "brain-bench";
        brain_.name = "Research";
        brain_.system_prompt = "You help with research.";
        brain_.created_at = brain_.updated_at = Timestamp(std::chrono::seconds(1'700'000'000));
        database::BrainRepository(*db_).create(brain_);
        if (files > 0) {
            folder_ = notes_folder(files);
            Resource folder{.id = "folder-bench",
                            .resource_type = ResourceType::FOLDER,
                            .name = "notes",
                            .path = folder_.string(),
                            .index_status = IndexStatus::INDEXED};
            database::ResourceRepository resources(*db_);
            resources.create(folder);
            resources.link_to_brain(folder.id, brain_.id);
        }
        for (int i = 0; i < TRANSCRIPT_LINES; ++i) transcript_.push_back(line(session_id_, i));
        store_.set(OPENAI_API_KEY, "sk-bench-key");
    }

    const fs::path& folder() const { return folder_; }

    Question ask() {
        server_.add(rs::event_stream(rs::text_round({"An answer."})));
        const std::size_t before = server_.requests().size();
        ConversationContext snapshot(session_id_, brain_.id);
        snapshot.add_transcript_entries(transcript_);
        const Clock::time_point submitted = Clock::now();
        QueryExecutionThread thread(*db_, nullptr, session_id_, brain_, "What did they decide?", transcript_,
                                    QueryType::FREEFORM, std::nullopt, std::string("bench"), std::move(snapshot),
                                    store_, server_.url("/v1"));
        thread.start();
        thread.wait();
        const std::vector<testing::RecordedRequest> requests = server_.requests();
        if (requests.size() <= before) return {};
        return {requests[before].first_byte_at - submitted, requests[before].body};
    }

private:
    fs::path folder_;
    QTemporaryDir home_;
    std::unique_ptr<database::Database> db_;
    Brain brain_;
    const std::string session_id_ = "session-bench";
    std::vector<TranscriptEntry> transcript_;
    MemoryStore store_;
    testing::HttpTestServer server_;
};

double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

void write_body(int files, const std::string& body) {
    const char* folder = std::getenv("QUILLORA_BENCH_BODIES");
    if (!folder || !*folder) return;
    fs::create_directories(folder);
    std::ofstream(fs::path(folder) / ("body-" + std::to_string(files) + ".json"), std::ios::binary) << body;
}

// `before_each` runs before every timed question.
void run_questions(benchmark::State& state, QuestionBench& bench, const std::function<void()>& before_each) {
    const int files = static_cast<int>(state.range(0));
    const Question first = bench.ask();
    if (first.body.empty()) {
        state.SkipWithError("the question sent no request");
        return;
    }
    write_body(files, first.body);
    std::vector<double> times;
    bool same_body = true;
    for (auto _ : state) {
        before_each();
        const Question question = bench.ask();
        same_body = same_body && question.body == first.body;
        times.push_back(ms(question.overhead));
        state.SetIterationTime(ms(question.overhead) / 1000.0);
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["min_ms"] = times.front();
    state.counters["max_ms"] = times.back();
    state.counters["first_ms"] = ms(first.overhead);
    state.counters["body_kb"] = static_cast<double>(first.body.size()) / 1024.0;
    state.counters["same_body"] = same_body ? 1 : 0;
}

void BM_question_overhead(benchmark::State& state) {
    QuestionBench bench(static_cast<int>(state.range(0)));
    run_questions(state, bench, [] {});
}

void BM_question_overhead_after_a_change(benchmark::State& state) {
    QuestionBench bench(static_cast<int>(state.range(0)));
    const fs::path changed = bench.folder() / "topic-0" / "note-0.md";
    int round = 0;
    run_questions(state, bench, [&] { std::ofstream(changed, std::ios::app) << "changed " << ++round << "\n"; });
}
BENCHMARK(BM_question_overhead)
    ->Arg(0)
    ->Arg(2000)
    ->Arg(20000)
    ->Iterations(QUESTIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_question_overhead_after_a_change)
    ->Arg(2000)
    ->Arg(20000)
    ->Iterations(QUESTIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
