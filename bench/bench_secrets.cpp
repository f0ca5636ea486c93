// The API key as each question's language-model service gets it: from the
// process's store, which asks the keychain once and then answers from memory,
// against the keychain itself, asked for every question (a read is two D-Bus
// round trips to the Secret Service). Needs a Secret Service on the session
// bus (run where scripts/test starts one); the key stored there is put back
// afterwards. "x_keychain" is the question's key read over the keychain's.
#include "services/llm/service.h"
#include "services/secrets.h"

#include "support/keyring.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>

namespace {

using quillora::KeychainStore;
using quillora::OPENAI_API_KEY;
using quillora::SecretsStore;

// A question's service made and its provider created: the moment it reads the key.
void key_for_one_question(SecretsStore& store) {
    quillora::llm::LLMService service(nullptr, store, "http://127.0.0.1:9/v1");
    benchmark::DoNotOptimize(&service.get_provider("openai"));
}

double seconds_per_question(SecretsStore& store, int questions) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < questions; ++i) key_for_one_question(store);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / questions;
}

void BM_key_per_question(benchmark::State& state) {
    quillora::testing::SavedApiKey saved;
    quillora::secrets().set(OPENAI_API_KEY, "sk-bench-key");
    KeychainStore keychain;
    for (auto _ : state) key_for_one_question(quillora::secrets());
    const int reads = KeychainStore::reads_asked();
    const double cached = seconds_per_question(quillora::secrets(), 200);
    state.counters["keychain_reads_per_question"] = (KeychainStore::reads_asked() - reads) / 200.0;
    const double asked = seconds_per_question(keychain, 200);
    state.counters["us_per_question"] = cached * 1e6;
    state.counters["us_keychain"] = asked * 1e6;
    state.counters["x_keychain"] = cached / asked;
}
BENCHMARK(BM_key_per_question)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
