#pragma once

#include "audio/capture/storage.h"
#include "audio/interfaces.h"
#include "core/worker_thread.h"
#include "models/enums.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillora {

// Runs one recorded session: records both streams, feeds them to one
// recogniser each (the microphone's only while the echo gate lets it
// through), publishes both levels every 100 ms and sends every recognised
// line out as transcript_update with its speaker. A recogniser that cannot
// start leaves its stream recorded without recognition.
class AudioThread : public WorkerThread {
    Q_OBJECT
public:
    static constexpr int SAMPLE_RATE_KHZ = 48;
    static constexpr int CHUNK_MS = 10;
    static constexpr int DECAY_CHUNKS = 3;
    static constexpr int HISTORY_SIZE = 10;
    static constexpr double MIC_RATIO_THRESHOLD = 3.0;

    using CaptureFactory =
        std::function<std::unique_ptr<audio::AudioCaptureSource>(const std::optional<std::string>& device)>;
    using TranscriberFactory = std::function<std::unique_ptr<audio::Transcriber>()>;

    // Where the thread gets its sources and recognisers; the system's own
    // factories unless a test scripts them.
    struct Parts {
        CaptureFactory make_mic_capture;
        CaptureFactory make_system_capture;
        TranscriberFactory make_transcriber;
        TranscriberFactory make_subprocess_transcriber;
        static Parts system();
    };

    explicit AudioThread(const std::string& session_id, const std::optional<std::string>& input_device = std::nullopt,
                         const std::optional<std::string>& output_device = std::nullopt, Parts parts = Parts::system());
    ~AudioThread() override;

    // Asks the session to end; returns at once, from any thread.
    void stop_recording();
    // Stops both recognisers; recording and levels go on.
    void stop_transcribers();
    // Replaces both recognisers with new ones and starts them.
    void start_transcribers();

    const std::string session_id;

    // Every status emitted so far, in order; from any thread. An observer
    // connected after the start reads what it missed here.
    std::vector<QString> statuses_so_far() const;

    // Status texts.
    static constexpr char STARTING[] = "Starting";
    static constexpr char RECORDING[] = "Recording";
    static constexpr char STOPPED[] = "Stopped";
    static constexpr char MIC_TRANSCRIPTION_UNAVAILABLE[] = "Recording the microphone without transcription";
    static constexpr char SYSTEM_TRANSCRIPTION_UNAVAILABLE[] = "Recording system audio without transcription";
    // A source that cannot capture (no sound server, no device) delivers
    // nothing; these say so instead of a recording that stays silent.
    static constexpr char MIC_CAPTURE_UNAVAILABLE[] = "Microphone unavailable";
    static constexpr char SYSTEM_CAPTURE_UNAVAILABLE[] = "System sound unavailable";

signals:
    void transcript_update(const QString& speaker, const QString& text, double confidence, bool is_final);
    void audio_level(double mic_rms, double system_rms);
    void status_changed(const QString& status);

protected:
    void work() override;
    // Quitting ends the recording like `stop_recording`.
    void request_stop() override { stop_recording(); }

private:
    void _on_mic_audio(audio::AudioData audio_data, double _timestamp);
    void _on_system_audio(audio::AudioData audio_data, double _timestamp);
    void _on_transcript(SpeakerType speaker, const std::string& text, double confidence, bool is_final);

    void handle_mic_buffer(audio::AudioData audio_data);
    void handle_system_buffer(audio::AudioData audio_data);
    void measure_system_chunk(double rms);
    // False when the recogniser could not start.
    void report_status(const QString& status);
    bool start_transcriber(audio::Transcriber& transcriber, SpeakerType speaker);
    void stop_session_parts(bool mic_started, bool system_started, bool storage_started);

    Parts _parts;
    std::atomic<bool> _stop_requested = false;
    std::atomic<bool> _transcribers_active = true;

    // The gate lock guards the echo history, the count and the two
    // recognisers held below (which start_transcribers may replace while the
    // capture threads feed them).
    std::mutex _gate_lock;
    mutable std::mutex _status_lock;
    std::vector<QString> _statuses;     // guarded by _status_lock
    std::deque<double> _system_energy;  // oldest first, at most HISTORY_SIZE
    std::int64_t _chunks_since_active = DECAY_CHUNKS + 1;

    std::atomic<double> _latest_mic_rms = 0.0;
    std::atomic<double> _latest_system_rms = 0.0;

    audio::AudioStorage _storage;
    std::unique_ptr<audio::AudioCaptureSource> _mic_capture;
    std::shared_ptr<audio::Transcriber> _mic_transcriber;
    std::unique_ptr<audio::AudioCaptureSource> _system_capture;
    std::shared_ptr<audio::Transcriber> _system_transcriber;
};

}  // namespace quillora
