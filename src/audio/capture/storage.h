#pragma once

#include "audio/interfaces.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillora::audio {

class WavWriter;

inline constexpr std::size_t WAV_HEADER_SIZE = 44;

// The canonical header of a 16-bit mono PCM WAV file whose sample data of
// `data_size` bytes follows it directly: the RIFF chunk header, a 16-byte
// "fmt " chunk and the "data" chunk header, integers little-endian.
std::array<std::uint8_t, WAV_HEADER_SIZE> mono_pcm16_wav_header(std::uint32_t sample_rate, std::uint32_t data_size);

// The two recordings of one session, mic.wav (the user) and system.wav (the
// other party), in a folder of the session's own under
// ~/Library/Application Support/Quillora/recordings. Both are 16-bit mono
// 48000 Hz WAV files whose header covers every sample appended so far, so a
// recording cut short by a crash is still readable. Nothing here deletes one.
class AudioStorage {
public:
    static constexpr int SAMPLE_RATE = 48000;
    static constexpr int CHANNELS = 1;
    static constexpr int SAMPLE_WIDTH = 2;

    // Creates the session folder (0700). The id is joined into a path, so
    // anything but a UUID is refused with ValueError.
    explicit AudioStorage(const std::string& session_id,
                          const std::optional<std::filesystem::path>& base_dir = std::nullopt);
    ~AudioStorage();
    AudioStorage(const AudioStorage&) = delete;
    AudioStorage& operator=(const AudioStorage&) = delete;

    // Opens both files anew (0600), replacing an earlier recording.
    void start();
    // Appends 16-bit samples; does nothing while that file is not open. A
    // write error is thrown to the caller.
    void write_mic(AudioData audio_data);
    void write_system(AudioData audio_data);
    // Closes both files with their final headers.
    void stop();

    std::filesystem::path get_mic_path() const;
    std::filesystem::path get_system_path() const;

    // One 16-bit sample per 32-bit float, both in native byte order: scaled by
    // 32767, clamped to the 16-bit range (NaN counts as loud), truncated.
    // Throws ValueError when the length is not a whole number of floats.
    static std::vector<std::uint8_t> convert_float32_to_int16(AudioData float_data);

    const std::filesystem::path session_dir;

private:
    std::unique_ptr<WavWriter> open_wav(const std::string& filename) const;
    static void append(std::mutex& lock, const std::unique_ptr<WavWriter>& file, AudioData audio_data);
    static void close(std::mutex& lock, std::unique_ptr<WavWriter>& file);

    // One lock per file: appends to the two never wait for each other, and an
    // append under way finishes before its file is closed.
    std::mutex mic_lock_;
    std::unique_ptr<WavWriter> mic_file_;
    std::mutex system_lock_;
    std::unique_ptr<WavWriter> system_file_;
};

}  // namespace quillora::audio
