// Preparing a one-hour recording for the speech-to-text upload: reading the
// 48 kHz mic.wav (345.6 MB, written by the recording storage and in the page
// cache) and keeping every third sample. The baseline is sox doing the same
// 3-to-1 decimation ("downsample 3") of the same file in the same run, its
// output thrown away; the goal is at most 1x of it. sox's filtered
// resampling to 16 kHz ("rate 16k") is measured too, for scale.
#include "audio/capture/storage.h"
#include "models/identifiers.h"
#include "services/sessions/whisper_service.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using quillora::WhisperTranscriptionService;

constexpr int ONE_HOUR_SECONDS = 60 * 60;

// One hour of a tone under noise, written through the recording storage.
struct OneHourRecording {
    fs::path folder;
    fs::path mic_path;

    OneHourRecording() {
        folder = fs::temp_directory_path() / ("quillora-bench-whisper-" + std::to_string(::getpid()));
        const std::string session_id = quillora::generate_id();
        quillora::audio::AudioStorage storage(session_id, folder);
        storage.start();
        std::vector<std::uint8_t> second(WhisperTranscriptionService::SAMPLE_RATE * 2);
        std::uint32_t noise = 12345;
        for (int s = 0; s < ONE_HOUR_SECONDS; ++s) {
            for (int i = 0; i < WhisperTranscriptionService::SAMPLE_RATE; ++i) {
                noise = noise * 1103515245u + 12345u;
                const double tone =
                    8000.0 * std::sin(2.0 * M_PI * 440.0 * i / WhisperTranscriptionService::SAMPLE_RATE);
                const auto sample = static_cast<std::int16_t>(tone + static_cast<int>((noise >> 16) % 2001) - 1000);
                second[2 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sample & 0xFF);
                second[2 * static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
            }
            storage.write_mic(quillora::audio::AudioData(second.data(), second.size()));
        }
        storage.stop();
        mic_path = storage.get_mic_path();
        // Into the page cache, as a recording just finished would be.
        WhisperTranscriptionService::read_new_audio(mic_path, "mic", 0);
    }

    ~OneHourRecording() {
        std::error_code error;
        fs::remove_all(folder, error);
    }
};

OneHourRecording& recording() {
    static OneHourRecording one;
    return one;
}

void run_sox(const std::vector<std::string>& effect) {
    std::vector<std::string> arguments{"sox", recording().mic_path.string(), "-t", "raw", "/dev/null"};
    arguments.insert(arguments.end(), effect.begin(), effect.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp("sox", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sox failed");
}

double sox_downsample_seconds = 0.0;

double seconds_per_iteration(const benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0.0;
}

void BM_baseline_sox_downsample_3(benchmark::State& state) {
    recording();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) run_sox({"downsample", "3"});
    sox_downsample_seconds = seconds_per_iteration(state, start);
}

void BM_sox_rate_16k(benchmark::State& state) {
    recording();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) run_sox({"rate", "16k"});
    if (sox_downsample_seconds > 0) {
        state.counters["x_sox_downsample"] = seconds_per_iteration(state, start) / sox_downsample_seconds;
    }
}

void BM_read_and_decimate_for_upload(benchmark::State& state) {
    recording();
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    for (auto _ : state) {
        auto audio = WhisperTranscriptionService::read_new_audio(recording().mic_path, "mic", 0);
        sent = audio->samples.size();
        benchmark::DoNotOptimize(audio->samples.data());
    }
    if (sox_downsample_seconds > 0) {
        state.counters["x_sox_downsample"] = seconds_per_iteration(state, start) / sox_downsample_seconds;
    }
    state.counters["upload_MB"] = static_cast<double>(sent) / 1e6;
}

}  // namespace

BENCHMARK(BM_baseline_sox_downsample_3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_sox_rate_16k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_read_and_decimate_for_upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
