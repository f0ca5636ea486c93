#pragma once

#include "audio/capture/storage.h"
#include "core/error.h"
#include "core/time.h"
#include "models/records.h"
#include "services/llm/openai_provider.h"
#include "services/secrets.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora {

// Whether a stored session can be transcribed again: it has a creation time
// (the origin of the lines' time stamps) and an id that can name its
// recordings folder (a UUID).
bool can_transcribe(const Session& session);

// How far one run read one recording of a session, in 48000 Hz frames.
struct RecordingPosition {
    std::string session_id;
    std::string source_name;  // "mic" or "system"
    std::int64_t last_frame = 0;

    bool operator==(const RecordingPosition&) const = default;
};

// What one transcribe_session call heard: the new lines of both recordings,
// in time order, and how far it read each recording that it sent. The
// positions take effect only when the caller hands them back through
// commit_positions, after it has stored the lines, so a run whose lines were
// not stored sends the same audio again next time.
struct SessionTranscription {
    std::vector<TranscriptEntry> entries;
    std::vector<RecordingPosition> positions;

    bool operator==(const SessionTranscription&) const = default;
};

// A transcription run that failed: an unreadable recording, no API key, a
// refused or failed upload, an answer that is not a usable transcription.
// The message never holds the key or transcript text.
class TranscriptionError : public Error {
public:
    TranscriptionError(const std::string& message, int status = 0) : Error(message), status_(status) {}
    // The HTTP status of a refused upload, 0 otherwise.
    int status() const { return status_; }

private:
    int status_;
};

// Transcribes the two stored recordings of a past session again with the
// cloud speech-to-text service ("whisper-1") and returns what it heard as new
// transcript entries: the microphone's lines as the user's, the system
// audio's as the other party's. It stores nothing; the caller stores the
// entries and then commits the positions:
//
//     SessionTranscription heard = service.transcribe_session(id, mic, system, start);  // worker thread
//     for (const TranscriptEntry& entry : heard.entries) transcripts.create_unless_stored(entry);
//     service.commit_positions(heard);
//
// Within one program run it remembers, per session and recording, how far
// the last committed run read: a later call sends the audio from 20 seconds
// before that point and drops lines that start more than 2 seconds before it,
// and a recording that has not grown since yields nothing and sends nothing.
// Positions live in memory only.
class WhisperTranscriptionService {
public:
    static constexpr int SAMPLE_RATE = 48000;   // frames per second of the stored recordings
    static constexpr int TARGET_RATE = 16000;   // samples per second of the audio sent
    static constexpr int OVERLAP_SECONDS = 20;  // already transcribed audio that a later run sends again
    // The most sample bytes in one upload: 12,582,912 samples, 786.432 s at 16000 Hz.
    static constexpr std::size_t MAX_CHUNK_BYTES = 24 * 1024 * 1024;
    // Lines of re-sent audio that start up to this long before the previous end are kept.
    static constexpr double KEPT_LEAD_SECONDS = 2.0;
    // Bytes of each recording before its samples.
    static constexpr std::size_t WAV_HEADER_BYTES = audio::WAV_HEADER_SIZE;
    static constexpr const char* MODEL = "whisper-1";
    static constexpr const char* UPLOAD_FILE_NAME = "audio.wav";
    static constexpr const char* MIC_SOURCE = "mic";
    static constexpr const char* SYSTEM_SOURCE = "system";
    // A segment starting later than this into its upload of at most 13
    // minutes is no time within it: the answer is refused.
    static constexpr double MAX_SEGMENT_START_SECONDS = 24 * 60 * 60;
    // No byte in either direction for this long ends an upload; the service
    // may think for a while about 13 minutes of audio before it answers.
    static constexpr std::chrono::seconds UPLOAD_IDLE_TIMEOUT{300};

    // Reads no key and contacts nothing. The key comes from `store`
    // ("openai_api_key") at the first upload; requests go to
    // <base_url>/audio/transcriptions, an address the caller alone fixes.
    // `max_chunk_bytes` (even, at least 2) bounds one upload.
    explicit WhisperTranscriptionService(SecretsStore& store = secrets(), std::string base_url = llm::OPENAI_BASE_URL,
                                         std::size_t max_chunk_bytes = MAX_CHUNK_BYTES);

    // Transcribes the microphone recording, then the system-audio one, and
    // returns both sources' new lines sorted by time stamp (stable: a
    // microphone line comes before a system line of the same time). A line's
    // time stamp is `session_start_time` plus its start in the recording.
    // Blocks through every upload; call it from a worker thread. Calls are
    // serialised. Throws TranscriptionError (or ValueError for a session id
    // that is not a UUID); a failed call commits nothing.
    SessionTranscription transcribe_session(const std::string& session_id, const std::filesystem::path& mic_path,
                                            const std::filesystem::path& system_path, Timestamp session_start_time);

    // Moves the positions of the recordings that `transcription` read, once
    // its entries are stored. Never waits for a running transcription.
    void commit_positions(const SessionTranscription& transcription);

    // What a run sends of one recording whose committed position is
    // `last_frame`: its frames from OVERLAP_SECONDS before that position to
    // the end (a torn last byte left out), decimated to 16 kHz. None when the
    // recording holds no frame, or none since `last_frame`. Throws
    // TranscriptionError when the file cannot be opened or read.
    struct NewAudio {
        std::int64_t start_frame = 0;
        std::int64_t end_frame = 0;  // the frame after the last one read
        std::string samples;         // 16-bit little-endian at TARGET_RATE
    };
    static std::optional<NewAudio> read_new_audio(const std::filesystem::path& wav_path, const std::string& source_name,
                                                  std::int64_t last_frame);

    // The pieces of one upload, in order: views into `audio_bytes` of at most
    // the service's chunk size each, the last one holding what is left.
    std::vector<std::string_view> _chunk_audio(std::string_view audio_bytes) const;

    // One upload as a WAV file: the 44-byte header of 1 channel, 16-bit
    // samples at TARGET_RATE, then `pcm_bytes` unchanged.
    static std::string _build_wav(std::string_view pcm_bytes);

    // Samples at positions 0, 3, 6... of 16-bit little-endian `pcm_bytes`
    // (whole samples only), copied unchanged: the plain 3-to-1 decimation
    // from 48000 to 16000 Hz.
    static std::string decimate(std::string_view pcm_bytes);

private:
    struct _SourceState {
        std::int64_t last_frame = 0;
    };
    // What an upload is sent with, made once with the key read at that moment.
    struct Client {
        std::string api_key;
    };
    // One source's share of a run.
    struct SourceRun {
        std::vector<TranscriptEntry> entries;
        std::optional<RecordingPosition> position;  // none when nothing was sent
    };

    SourceRun _transcribe_source(const std::string& session_id, const std::filesystem::path& wav_path,
                                 const std::string& source_name, SpeakerType speaker_type,
                                 Timestamp session_start_time);
    const Client& _get_client();
    std::string upload(std::string_view pcm_bytes);
    std::int64_t committed_frame(const std::string& session_id, const std::string& source_name);

    SecretsStore& store_;
    const std::string base_url_;
    const std::size_t max_chunk_bytes_;
    // Made by the first upload; kept for the life of the service.
    std::optional<Client> _client;
    // Serialises whole transcribe_session calls (and guards _client).
    std::mutex _lock;
    // Guards _states alone, so a commit never waits behind a running upload.
    std::mutex states_lock_;
    std::map<std::pair<std::string, std::string>, _SourceState> _states;
};

}  // namespace quillora
