#include "ui/threads/audio_thread.h"

#include "audio/capture/capture.h"
#include "audio/transcription/transcription.h"
#include "core/error.h"
#include "core/failure_hook.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

namespace quillora {
namespace {

constexpr std::size_t SAMPLES_PER_CHUNK = AudioThread::CHUNK_MS * AudioThread::SAMPLE_RATE_KHZ;
constexpr double ACTIVITY_FLOOR = 0.01;
constexpr double ACTIVITY_FACTOR = 1.5;
constexpr unsigned long START_WAIT_MS = 100;
constexpr unsigned long LEVEL_INTERVAL_MS = 100;

// The samples of a buffer. A length that is not whole floats, or a sample
// that is not a finite number, makes the buffer unusable for measuring.
std::vector<float> samples_of(audio::AudioData audio_data) {
    if (audio_data.size() % sizeof(float) != 0) throw ValueError("audio buffer is not whole 32-bit samples");
    std::vector<float> samples(audio_data.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), audio_data.data(), audio_data.size());
    for (const float sample : samples) {
        if (!std::isfinite(sample)) throw ValueError("audio buffer holds a sample that is not a finite number");
    }
    return samples;
}

double rms_of(const float* samples, std::size_t count) {
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(count));
}

double mean_of(const std::deque<double>& values) {
    if (values.empty()) return 0.0;
    double sum = 0.0;
    for (const double value : values) sum += value;
    return sum / static_cast<double>(values.size());
}

// Runs one step of the stop sequence; a failure goes to the failure handler
// and the remaining steps still run.
void guarded_step(const std::function<void()>& step) { run_guarded(step); }

}  // namespace

AudioThread::Parts AudioThread::Parts::system() {
    return Parts{
        .make_mic_capture = [](const std::optional<std::string>& device) { return audio::create_mic_capture(device); },
        .make_system_capture =
            [](const std::optional<std::string>& device) { return audio::create_system_capture(device); },
        .make_transcriber = [] { return audio::create_transcriber(); },
        .make_subprocess_transcriber = [] { return audio::create_subprocess_transcriber(); },
    };
}

AudioThread::AudioThread(const std::string& session_id, const std::optional<std::string>& input_device,
                         const std::optional<std::string>& output_device, Parts parts)
    : WorkerThread(nullptr),
      session_id(session_id),
      _parts(std::move(parts)),
      _storage(session_id),
      _mic_capture(_parts.make_mic_capture(input_device)),
      _mic_transcriber(_parts.make_transcriber()),
      _system_capture(_parts.make_system_capture(output_device)),
      _system_transcriber(_parts.make_subprocess_transcriber()) {}

AudioThread::~AudioThread() = default;

void AudioThread::stop_recording() { _stop_requested = true; }

void AudioThread::work() {
    report_status(QString::fromLatin1(STARTING));
    bool storage_started = false;
    bool mic_started = false;
    bool system_started = false;
    try {
        _storage.start();
        storage_started = true;
        _mic_capture->on_audio = [this](audio::AudioData data, double timestamp) { _on_mic_audio(data, timestamp); };
        mic_started = true;
        _mic_capture->start();
        _system_capture->on_audio = [this](audio::AudioData data, double timestamp) {
            _on_system_audio(data, timestamp);
        };
        system_started = true;
        _system_capture->start();
    } catch (...) {
        // Nothing of a failed start may keep running behind the session.
        stop_session_parts(mic_started, system_started, storage_started);
        throw;
    }
    if (!_mic_capture->is_available()) report_status(QString::fromLatin1(MIC_CAPTURE_UNAVAILABLE));
    if (!_system_capture->is_available()) report_status(QString::fromLatin1(SYSTEM_CAPTURE_UNAVAILABLE));
    msleep(START_WAIT_MS);
    std::shared_ptr<audio::Transcriber> mic_transcriber;
    std::shared_ptr<audio::Transcriber> system_transcriber;
    {
        std::lock_guard lock(_gate_lock);
        mic_transcriber = _mic_transcriber;
        system_transcriber = _system_transcriber;
    }
    if (!start_transcriber(*mic_transcriber, SpeakerType::USER)) {
        report_status(QString::fromLatin1(MIC_TRANSCRIPTION_UNAVAILABLE));
    }
    if (!start_transcriber(*system_transcriber, SpeakerType::OTHER)) {
        report_status(QString::fromLatin1(SYSTEM_TRANSCRIPTION_UNAVAILABLE));
    }
    report_status(QString::fromLatin1(RECORDING));
    while (!_stop_requested) {
        emit audio_level(_latest_mic_rms, _latest_system_rms);
        msleep(LEVEL_INTERVAL_MS);
    }
    stop_session_parts(true, true, true);
    report_status(QString::fromLatin1(STOPPED));
}

std::vector<QString> AudioThread::statuses_so_far() const {
    std::lock_guard lock(_status_lock);
    return _statuses;
}

void AudioThread::report_status(const QString& status) {
    {
        std::lock_guard lock(_status_lock);
        _statuses.push_back(status);
    }
    emit status_changed(status);
}

bool AudioThread::start_transcriber(audio::Transcriber& transcriber, SpeakerType speaker) {
    try {
        transcriber.start([this, speaker](const std::string& text, double confidence, bool is_final) {
            _on_transcript(speaker, text, confidence, is_final);
        });
        return true;
    } catch (...) {
        // No model yet is the normal state before its download: the stream is
        // still recorded, only not recognised.
        return false;
    }
}

// The stop sequence: captures, then the recognisers (when active), then the
// recordings, each step run even when an earlier one failed.
void AudioThread::stop_session_parts(bool mic_started, bool system_started, bool storage_started) {
    if (mic_started) guarded_step([this] { _mic_capture->stop(); });
    if (system_started) guarded_step([this] { _system_capture->stop(); });
    if (_transcribers_active) {
        std::shared_ptr<audio::Transcriber> mic_transcriber;
        std::shared_ptr<audio::Transcriber> system_transcriber;
        {
            std::lock_guard lock(_gate_lock);
            mic_transcriber = _mic_transcriber;
            system_transcriber = _system_transcriber;
        }
        guarded_step([&] { mic_transcriber->stop(); });
        guarded_step([&] { system_transcriber->stop(); });
    }
    if (storage_started) guarded_step([this] { _storage.stop(); });
}

void AudioThread::stop_transcribers() {
    std::shared_ptr<audio::Transcriber> mic_transcriber;
    std::shared_ptr<audio::Transcriber> system_transcriber;
    {
        std::lock_guard lock(_gate_lock);
        mic_transcriber = _mic_transcriber;
        system_transcriber = _system_transcriber;
    }
    mic_transcriber->stop();
    system_transcriber->stop();
    _transcribers_active = false;
}

void AudioThread::start_transcribers() {
    std::shared_ptr<audio::Transcriber> mic_transcriber = _parts.make_transcriber();
    std::shared_ptr<audio::Transcriber> system_transcriber = _parts.make_subprocess_transcriber();
    std::shared_ptr<audio::Transcriber> replaced_mic;
    std::shared_ptr<audio::Transcriber> replaced_system;
    {
        std::lock_guard lock(_gate_lock);
        replaced_mic = std::exchange(_mic_transcriber, mic_transcriber);
        replaced_system = std::exchange(_system_transcriber, system_transcriber);
    }
    // Recognisers still running would go on holding a child process.
    if (_transcribers_active) {
        guarded_step([&] { replaced_mic->stop(); });
        guarded_step([&] { replaced_system->stop(); });
    }
    start_transcriber(*mic_transcriber, SpeakerType::USER);
    start_transcriber(*system_transcriber, SpeakerType::OTHER);
    _transcribers_active = true;
}

// A buffer that cannot be handled is dropped with the rest of its steps; the
// capture thread and the session go on.
void AudioThread::_on_mic_audio(audio::AudioData audio_data, double) {
    try {
        handle_mic_buffer(audio_data);
    } catch (...) {}
}

void AudioThread::_on_system_audio(audio::AudioData audio_data, double) {
    try {
        handle_system_buffer(audio_data);
    } catch (...) {}
}

void AudioThread::handle_mic_buffer(audio::AudioData audio_data) {
    _storage.write_mic(audio::AudioStorage::convert_float32_to_int16(audio_data));
    const std::vector<float> samples = samples_of(audio_data);
    const double mic_rms = rms_of(samples.data(), samples.size());
    _latest_mic_rms = mic_rms;
    if (!_transcribers_active) return;
    bool recognise = false;
    std::shared_ptr<audio::Transcriber> transcriber;
    {
        std::lock_guard lock(_gate_lock);
        const double system_avg = mean_of(_system_energy);
        // Once the other party has been quiet for a few chunks the microphone
        // is the user's; while they speak, only a clearly louder microphone is.
        if (_chunks_since_active > DECAY_CHUNKS) {
            recognise = true;
        } else if (system_avg > 0 && mic_rms / system_avg > MIC_RATIO_THRESHOLD) {
            recognise = true;
        }
        transcriber = _mic_transcriber;
    }
    if (recognise) transcriber->feed_audio(audio_data);
}

void AudioThread::handle_system_buffer(audio::AudioData audio_data) {
    _storage.write_system(audio::AudioStorage::convert_float32_to_int16(audio_data));
    if (_transcribers_active) {
        std::shared_ptr<audio::Transcriber> transcriber;
        {
            std::lock_guard lock(_gate_lock);
            transcriber = _system_transcriber;
        }
        transcriber->feed_audio(audio_data);
    }
    const std::vector<float> samples = samples_of(audio_data);
    _latest_system_rms = rms_of(samples.data(), samples.size());
    for (std::size_t start = 0; start < samples.size(); start += SAMPLES_PER_CHUNK) {
        const std::size_t count = std::min(SAMPLES_PER_CHUNK, samples.size() - start);
        measure_system_chunk(rms_of(samples.data() + start, count));
    }
}

// The chunk's own level is part of the mean it is compared with, so only a
// rise well above the recent chunks counts as the other party speaking.
void AudioThread::measure_system_chunk(double rms) {
    std::lock_guard lock(_gate_lock);
    _system_energy.push_back(rms);
    if (_system_energy.size() > static_cast<std::size_t>(HISTORY_SIZE)) _system_energy.pop_front();
    const double threshold = std::max(ACTIVITY_FLOOR, ACTIVITY_FACTOR * mean_of(_system_energy));
    if (rms > threshold) {
        _chunks_since_active = 0;
    } else {
        ++_chunks_since_active;
    }
}

void AudioThread::_on_transcript(SpeakerType speaker, const std::string& text, double confidence, bool is_final) {
    try {
        emit transcript_update(QString::fromStdString(std::string(to_text(speaker))), QString::fromStdString(text),
                               confidence, is_final);
    } catch (...) {
        // Nothing may escape into the recogniser's thread.
    }
}

}  // namespace quillora
