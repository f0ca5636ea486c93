#include "services/sessions/whisper_service.h"

#include "audio/capture/storage.h"
#include "core/json.h"
#include "models/identifiers.h"
#include "services/http/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t SAMPLE_BYTES = 2;
constexpr int DECIMATION = WhisperTranscriptionService::SAMPLE_RATE / WhisperTranscriptionService::TARGET_RATE;
// Recordings are read in blocks of whole frame triples, so every block
// starts on a kept sample and the decimation needs no state between blocks.
constexpr std::size_t READ_BLOCK_BYTES = SAMPLE_BYTES * DECIMATION * 65536;

struct Segment {
    double start = 0.0;
    std::string text;
};

std::string source_label(const std::string& source_name) {
    return source_name == WhisperTranscriptionService::MIC_SOURCE ? "the microphone recording"
                                                                  : "the system-audio recording";
}

// Appends the samples at positions 0, 3, 6... of the whole samples in `pcm`.
void append_decimated(std::string& out, std::string_view pcm) {
    const std::size_t frames = pcm.size() / SAMPLE_BYTES;
    const std::size_t kept = (frames + DECIMATION - 1) / DECIMATION;
    const std::size_t at = out.size();
    out.resize(at + kept * SAMPLE_BYTES);
    char* to = out.data() + at;
    const char* from = pcm.data();
    for (std::size_t i = 0; i < kept; ++i) {
        to[0] = from[0];
        to[1] = from[1];
        to += SAMPLE_BYTES;
        from += SAMPLE_BYTES * DECIMATION;
    }
}

// A recording opened for reading; closed when dropped.
class RecordingFile {
public:
    RecordingFile(const fs::path& path, const std::string& source_name) : label_(source_label(source_name)) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail("cannot open");
    }
    ~RecordingFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // The whole 16-bit frames after the header; a torn last byte is no frame.
    std::int64_t whole_frames() const {
        struct stat status {};
        if (::fstat(fd_, &status) != 0) fail("cannot read");
        const auto size = static_cast<std::uint64_t>(status.st_size);
        if (size <= WhisperTranscriptionService::WAV_HEADER_BYTES) return 0;
        return static_cast<std::int64_t>((size - WhisperTranscriptionService::WAV_HEADER_BYTES) / SAMPLE_BYTES);
    }

    // Reads frames [first, end) and keeps every third, starting with the
    // first. Returns the frame after the last one read: `end`, or less when
    // the file ended sooner.
    std::int64_t read_decimated(std::int64_t first, std::int64_t end, std::string& kept) const {
        const auto first_byte = static_cast<std::uint64_t>(first) * SAMPLE_BYTES;
        const auto end_byte = static_cast<std::uint64_t>(end) * SAMPLE_BYTES;
        kept.reserve(kept.size() +
                     static_cast<std::size_t>((end - first + DECIMATION - 1) / DECIMATION) * SAMPLE_BYTES);
        std::string block(READ_BLOCK_BYTES, '\0');
        std::uint64_t at = first_byte;
        while (at < end_byte) {
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK_BYTES, end_byte - at));
            const std::size_t got = read_at(block.data(), wanted, WhisperTranscriptionService::WAV_HEADER_BYTES + at);
            append_decimated(kept, std::string_view(block.data(), got));
            at += got - got % SAMPLE_BYTES;
            if (got < wanted) break;
        }
        return static_cast<std::int64_t>(at / SAMPLE_BYTES);
    }

private:
    // Fills `buffer` from `offset` until `length` bytes or the end of the file.
    std::size_t read_at(char* buffer, std::size_t length, std::uint64_t offset) const {
        std::size_t got = 0;
        while (got < length) {
            const ssize_t n = ::pread(fd_, buffer + got, length - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read");
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw TranscriptionError(what + " " + label_ + ": " + std::strerror(errno));
    }

    std::string label_;
    int fd_ = -1;
};

// A boundary that occurs nowhere in the file it wraps.
std::string multipart_boundary(std::string_view file_bytes) {
    while (true) {
        std::string boundary = "quillora-" + generate_id();
        if (file_bytes.find(boundary) == std::string_view::npos) return boundary;
    }
}

void append_form_field(std::string& body, const std::string& boundary, const std::string& name,
                       const std::string& value) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
}

// The form of one upload: model, file, response format and segment time stamps.
std::string transcription_form(const std::string& boundary, std::string_view wav) {
    std::string body;
    body.reserve(wav.size() + 1024);
    append_form_field(body, boundary, "model", WhisperTranscriptionService::MODEL);
    body += "--" + boundary + "\r\n";
    body += std::string("Content-Disposition: form-data; name=\"file\"; filename=\"") +
            WhisperTranscriptionService::UPLOAD_FILE_NAME + "\"\r\n";
    body += "Content-Type: audio/wav\r\n\r\n";
    body += wav;
    body += "\r\n";
    append_form_field(body, boundary, "response_format", "verbose_json");
    append_form_field(body, boundary, "timestamp_granularities[]", "segment");
    body += "--" + boundary + "--\r\n";
    return body;
}

// The segments of a verbose_json answer, checked so that a malformed answer
// fails the run with a message instead of giving wrong or impossible lines.
std::vector<Segment> parse_segments(const std::string& body) {
    Json answer;
    try {
        answer = json::loads(body);
    } catch (const ValueError&) {
        throw TranscriptionError("The transcription service's answer is not JSON");
    }
    if (!answer.is_object()) throw TranscriptionError("The transcription service's answer is not a JSON object");
    const auto list = answer.find("segments");
    if (list == answer.end() || !list->is_array()) {
        throw TranscriptionError("The transcription service's answer has no list of segments");
    }
    std::vector<Segment> segments;
    segments.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Json& item = (*list)[i];
        const std::string which = "Segment " + std::to_string(i + 1) + " of the transcription service's answer";
        if (!item.is_object()) throw TranscriptionError(which + " is not an object");
        const auto start = item.find("start");
        if (start == item.end() || !start->is_number()) throw TranscriptionError(which + " has no start in seconds");
        const double seconds = start->get<double>();
        if (!std::isfinite(seconds) || seconds < 0.0 ||
            seconds > WhisperTranscriptionService::MAX_SEGMENT_START_SECONDS) {
            throw TranscriptionError(which + " starts at an impossible time");
        }
        const auto text = item.find("text");
        if (text == item.end() || !text->is_string()) throw TranscriptionError(which + " has no text");
        segments.push_back(Segment{.start = seconds, .text = text->get<std::string>()});
    }
    return segments;
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Seconds as the nearest microsecond (ties to even).
std::chrono::microseconds as_microseconds(double seconds) {
    return std::chrono::microseconds(static_cast<std::int64_t>(std::nearbyint(seconds * 1e6)));
}

}  // namespace

bool can_transcribe(const Session& session) { return session.created_at.has_value() && is_uuid_text(session.id); }

WhisperTranscriptionService::WhisperTranscriptionService(SecretsStore& store, std::string base_url,
                                                         std::size_t max_chunk_bytes)
    : store_(store), base_url_(without_trailing_slashes(std::move(base_url))), max_chunk_bytes_(max_chunk_bytes) {
    if (max_chunk_bytes_ < SAMPLE_BYTES || max_chunk_bytes_ % SAMPLE_BYTES != 0) {
        throw ValueError("an upload must hold a whole, positive number of samples");
    }
}

SessionTranscription WhisperTranscriptionService::transcribe_session(const std::string& session_id,
                                                                     const fs::path& mic_path,
                                                                     const fs::path& system_path,
                                                                     Timestamp session_start_time) {
    if (!is_uuid_text(session_id)) throw ValueError("a session id must be a UUID");
    std::lock_guard lock(_lock);
    SourceRun mic = _transcribe_source(session_id, mic_path, MIC_SOURCE, SpeakerType::USER, session_start_time);
    SourceRun system =
        _transcribe_source(session_id, system_path, SYSTEM_SOURCE, SpeakerType::OTHER, session_start_time);

    SessionTranscription heard;
    heard.entries = std::move(mic.entries);
    heard.entries.insert(heard.entries.end(), std::make_move_iterator(system.entries.begin()),
                         std::make_move_iterator(system.entries.end()));
    std::stable_sort(heard.entries.begin(), heard.entries.end(),
                     [](const TranscriptEntry& a, const TranscriptEntry& b) { return a.timestamp < b.timestamp; });
    for (auto* position : {&mic.position, &system.position}) {
        if (*position) heard.positions.push_back(std::move(**position));
    }
    return heard;
}

void WhisperTranscriptionService::commit_positions(const SessionTranscription& transcription) {
    std::lock_guard lock(states_lock_);
    for (const RecordingPosition& position : transcription.positions) {
        _SourceState& state = _states[{position.session_id, position.source_name}];
        // Recordings only grow; a late commit of an older run never moves a position back.
        state.last_frame = std::max(state.last_frame, position.last_frame);
    }
}

std::int64_t WhisperTranscriptionService::committed_frame(const std::string& session_id,
                                                          const std::string& source_name) {
    std::lock_guard lock(states_lock_);
    const auto found = _states.find({session_id, source_name});
    return found == _states.end() ? 0 : found->second.last_frame;
}

WhisperTranscriptionService::SourceRun WhisperTranscriptionService::_transcribe_source(const std::string& session_id,
                                                                                       const fs::path& wav_path,
                                                                                       const std::string& source_name,
                                                                                       SpeakerType speaker_type,
                                                                                       Timestamp session_start_time) {
    const std::int64_t last_frame = committed_frame(session_id, source_name);
    const std::optional<NewAudio> audio = read_new_audio(wav_path, source_name, last_frame);
    if (!audio) return {};

    SourceRun run;
    const std::int64_t start_frame = audio->start_frame;
    const double start_seconds = static_cast<double>(start_frame) / SAMPLE_RATE;
    const double delivered_until = static_cast<double>(last_frame) / SAMPLE_RATE - KEPT_LEAD_SECONDS;
    double chunk_offset = 0.0;
    for (const std::string_view chunk : _chunk_audio(audio->samples)) {
        for (Segment& segment : parse_segments(upload(chunk))) {
            const double absolute = (segment.start + chunk_offset) + start_seconds;
            // Audio an earlier committed run transcribed already.
            if (start_frame > 0 && absolute < delivered_until) continue;
            run.entries.push_back(TranscriptEntry{.session_id = session_id,
                                                  .speaker = speaker_type,
                                                  .text = std::move(segment.text),
                                                  .confidence = 1.0,
                                                  .timestamp = session_start_time + as_microseconds(absolute)});
        }
        chunk_offset += static_cast<double>(chunk.size() / SAMPLE_BYTES) / TARGET_RATE;
    }
    run.position =
        RecordingPosition{.session_id = session_id, .source_name = source_name, .last_frame = audio->end_frame};
    return run;
}

std::optional<WhisperTranscriptionService::NewAudio> WhisperTranscriptionService::read_new_audio(
    const fs::path& wav_path, const std::string& source_name, std::int64_t last_frame) {
    const RecordingFile file(wav_path, source_name);
    const std::int64_t total_frames = file.whole_frames();
    // Nothing new since the last committed run: sending its tail again would
    // only bring back lines that are stored already.
    if (last_frame > 0 && total_frames <= last_frame) return std::nullopt;
    NewAudio audio;
    audio.start_frame = std::max<std::int64_t>(0, last_frame - std::int64_t{OVERLAP_SECONDS} * SAMPLE_RATE);
    if (audio.start_frame >= total_frames) return std::nullopt;
    audio.end_frame = file.read_decimated(audio.start_frame, total_frames, audio.samples);
    if (audio.samples.empty()) return std::nullopt;
    return audio;
}

std::vector<std::string_view> WhisperTranscriptionService::_chunk_audio(std::string_view audio_bytes) const {
    std::vector<std::string_view> chunks;
    for (std::size_t at = 0; at < audio_bytes.size(); at += max_chunk_bytes_) {
        chunks.push_back(audio_bytes.substr(at, max_chunk_bytes_));
    }
    return chunks;
}

std::string WhisperTranscriptionService::_build_wav(std::string_view pcm_bytes) {
    const auto header = audio::mono_pcm16_wav_header(TARGET_RATE, static_cast<std::uint32_t>(pcm_bytes.size()));
    std::string wav(header.begin(), header.end());
    wav += pcm_bytes;
    return wav;
}

std::string WhisperTranscriptionService::decimate(std::string_view pcm_bytes) {
    std::string kept;
    append_decimated(kept, pcm_bytes);
    return kept;
}

const WhisperTranscriptionService::Client& WhisperTranscriptionService::_get_client() {
    if (!_client) {
        std::optional<std::string> key = store_.get(OPENAI_API_KEY);
        // Nothing is kept, so a key stored later is read by the next call.
        if (!key) throw TranscriptionError("No OpenAI API key is stored");
        _client = Client{.api_key = std::move(*key)};
    }
    return *_client;
}

std::string WhisperTranscriptionService::upload(std::string_view pcm_bytes) {
    const Client& client = _get_client();
    const std::string wav = _build_wav(pcm_bytes);
    const std::string boundary = multipart_boundary(wav);
    try {
        http::Response response(http::Request{
            .method = "POST",
            .url = base_url_ + "/audio/transcriptions",
            .headers = {{"Authorization", "Bearer " + client.api_key},
                        {"Content-Type", "multipart/form-data; boundary=" + boundary},
                        {"Accept", "application/json"}},
            .body = transcription_form(boundary, wav),
            .follow_redirects = false,
            .idle_timeout = UPLOAD_IDLE_TIMEOUT,
        });
        if (!response.ok()) {
            const int status = response.status();
            throw TranscriptionError("The transcription service answered HTTP " + std::to_string(status) + ": " +
                                         llm::service_error_message(response.read_all(), client.api_key),
                                     status);
        }
        return response.read_all();
    } catch (const http::HttpError& error) {
        throw TranscriptionError(std::string("The upload to the transcription service failed: ") + error.what());
    }
}

}  // namespace quillora
