#include "audio/capture/storage.h"

#include "core/error.h"
#include "core/paths.h"
#include "models/identifiers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillora::audio {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t FORMAT_CHUNK_SIZE = 16;
constexpr std::uint16_t FORMAT_PCM = 1;
// The RIFF chunk size (36 + data size) must fit in 32 bits.
constexpr std::uint64_t MAX_DATA_SIZE = 0xFFFFFFFFull - 36;
constexpr double FULL_SCALE = 32767.0;

void put_u16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::int16_t float_to_int16(float sample) {
    const double x = static_cast<double>(sample) * FULL_SCALE;
    // Written so that NaN fails the first comparison and lands on full scale.
    const double m = x < FULL_SCALE ? x : FULL_SCALE;
    const double c = m > -32768.0 ? m : -32768.0;
    return static_cast<std::int16_t>(c);
}

[[noreturn]] void throw_io_error(const std::string& what, const fs::path& path) {
    throw Error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::array<std::uint8_t, WAV_HEADER_SIZE> mono_pcm16_wav_header(std::uint32_t sample_rate, std::uint32_t data_size) {
    constexpr std::uint16_t channels = 1;
    constexpr std::uint16_t sample_width = 2;
    std::array<std::uint8_t, WAV_HEADER_SIZE> header{};
    std::uint8_t* out = header.data();
    std::memcpy(out, "RIFF", 4);
    put_u32(out + 4, 36 + data_size);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    put_u32(out + 16, FORMAT_CHUNK_SIZE);
    put_u16(out + 20, FORMAT_PCM);
    put_u16(out + 22, channels);
    put_u32(out + 24, sample_rate);
    put_u32(out + 28, sample_rate * channels * sample_width);
    put_u16(out + 32, channels * sample_width);
    put_u16(out + 34, sample_width * 8);
    std::memcpy(out + 36, "data", 4);
    put_u32(out + 40, data_size);
    return header;
}

// One WAV file open for appending. The header is written with the first
// append and its two sizes rewritten after every later one, so the file on
// disk is always a complete WAV file of what was appended before.
class WavWriter {
public:
    explicit WavWriter(fs::path path) : path_(std::move(path)) {
        // Never through a link: the mode of whatever it names would change.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw_io_error("cannot create", path_);
        if (::fchmod(fd, 0600) != 0) {
            ::close(fd);
            throw_io_error("cannot restrict", path_);
        }
        file_ = ::fdopen(fd, "wb");
        if (file_ == nullptr) {
            ::close(fd);
            throw_io_error("cannot open", path_);
        }
    }

    ~WavWriter() {
        if (file_ == nullptr) return;
        try {
            close();
        } catch (...) {
            // A writer dropped with its file open closes as well as it can.
        }
        if (file_ != nullptr) std::fclose(file_);
    }

    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void append(AudioData samples) {
        std::size_t length = samples.size() - samples.size() % AudioStorage::SAMPLE_WIDTH;
        // Past the limit of the size fields the recording ends; its header stays valid.
        if (total_ + length > MAX_DATA_SIZE) length = static_cast<std::size_t>((MAX_DATA_SIZE - total_) & ~1ull);
        if (!header_written_) {
            write_header(static_cast<std::uint32_t>(length));
        }
        if (length == 0) return;
        write_samples(samples.first(length));
        total_ += length;
        if (total_ != header_data_size_)
            update_sizes();
        else
            flush();
    }

    void close() {
        if (!header_written_) write_header(0);
        if (total_ != header_data_size_) update_sizes();
        FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0) throw_io_error("cannot close", path_);
    }

private:
    void write_header(std::uint32_t data_size) {
        const auto header = mono_pcm16_wav_header(AudioStorage::SAMPLE_RATE, data_size);
        write_bytes(header.data(), header.size());
        header_written_ = true;
        header_data_size_ = data_size;
    }

    void write_samples(AudioData samples) {
        if constexpr (std::endian::native == std::endian::little) {
            write_bytes(samples.data(), samples.size());
        } else {
            std::vector<std::uint8_t> swapped(samples.begin(), samples.end());
            for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
            write_bytes(swapped.data(), swapped.size());
        }
    }

    // Seeking hands everything written so far to the operating system.
    void update_sizes() {
        const long position = std::ftell(file_);
        if (position < 0) throw_io_error("cannot write", path_);
        std::uint8_t field[4];
        put_u32(field, static_cast<std::uint32_t>(36 + total_));
        seek(4);
        write_bytes(field, 4);
        put_u32(field, static_cast<std::uint32_t>(total_));
        seek(40);
        write_bytes(field, 4);
        seek(position);
        header_data_size_ = total_;
    }

    // The first append goes to the operating system at once too, so the file
    // is valid after every append, not only from the second on.
    void flush() {
        if (std::fflush(file_) != 0) throw_io_error("cannot write", path_);
    }

    void seek(long offset) {
        if (std::fseek(file_, offset, SEEK_SET) != 0) throw_io_error("cannot write", path_);
    }

    void write_bytes(const void* data, std::size_t length) {
        if (length > 0 && std::fwrite(data, 1, length, file_) != length) throw_io_error("cannot write", path_);
    }

    fs::path path_;
    FILE* file_ = nullptr;
    bool header_written_ = false;
    std::uint64_t header_data_size_ = 0;
    std::uint64_t total_ = 0;
};

namespace {

fs::path session_folder(const std::string& session_id, const std::optional<fs::path>& base_dir) {
    if (!is_uuid_text(session_id)) throw ValueError("a session id must be a UUID");
    const fs::path base = base_dir ? *base_dir : paths::app_support_subdir("recordings");
    return base / session_id;
}

}  // namespace

AudioStorage::AudioStorage(const std::string& session_id, const std::optional<fs::path>& base_dir)
    : session_dir(session_folder(session_id, base_dir)) {
    paths::create_private_dirs(session_dir);
}

AudioStorage::~AudioStorage() = default;

void AudioStorage::start() {
    {
        auto mic = open_wav("mic.wav");
        std::lock_guard lock(mic_lock_);
        mic_file_ = std::move(mic);
    }
    auto system = open_wav("system.wav");
    std::lock_guard lock(system_lock_);
    system_file_ = std::move(system);
}

std::unique_ptr<WavWriter> AudioStorage::open_wav(const std::string& filename) const {
    return std::make_unique<WavWriter>(session_dir / filename);
}

void AudioStorage::write_mic(AudioData audio_data) { append(mic_lock_, mic_file_, audio_data); }

void AudioStorage::write_system(AudioData audio_data) { append(system_lock_, system_file_, audio_data); }

void AudioStorage::append(std::mutex& lock, const std::unique_ptr<WavWriter>& file, AudioData audio_data) {
    std::lock_guard guard(lock);
    if (file) file->append(audio_data);
}

void AudioStorage::stop() {
    close(mic_lock_, mic_file_);
    close(system_lock_, system_file_);
}

void AudioStorage::close(std::mutex& lock, std::unique_ptr<WavWriter>& file) {
    std::lock_guard guard(lock);
    if (!file) return;
    file->close();
    file.reset();
}

fs::path AudioStorage::get_mic_path() const { return session_dir / "mic.wav"; }

fs::path AudioStorage::get_system_path() const { return session_dir / "system.wav"; }

std::vector<std::uint8_t> AudioStorage::convert_float32_to_int16(AudioData float_data) {
    if (float_data.size() % sizeof(float) != 0) {
        throw ValueError("audio data must be a whole number of 32-bit floats");
    }
    const std::size_t count = float_data.size() / sizeof(float);
    std::vector<std::uint8_t> out(count * sizeof(std::int16_t));
    for (std::size_t i = 0; i < count; ++i) {
        float sample;
        std::memcpy(&sample, float_data.data() + i * sizeof(float), sizeof(float));
        const std::int16_t converted = float_to_int16(sample);
        std::memcpy(out.data() + i * sizeof(std::int16_t), &converted, sizeof(std::int16_t));
    }
    return out;
}

}  // namespace quillora::audio
