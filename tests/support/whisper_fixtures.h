#pragma once

#include "audio/capture/storage.h"
#include "services/secrets.h"
#include "support/http_test_server.h"

#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Fixtures of the re-transcription tests: a session's recordings written by
// the program's own recording storage, the key in the real keychain, the
// scripted answers of the speech-to-text service and the uploads it got.
namespace quillora::testing {

inline constexpr char WHISPER_API_KEY[] = "sk-whisper-test-2f9c41";
inline constexpr char WHISPER_PATH[] = "/v1/audio/transcriptions";

// The real Secret Service, under key names of this object's own, so tests
// that read the application's API key at the same time are not disturbed.
// Removes what it stored when it goes.
class OwnKeychain : public SecretsStore {
public:
    OwnKeychain();
    ~OwnKeychain() override;
    std::optional<std::string> get(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

private:
    std::string prefix_;
    KeychainStore keychain_;
    std::vector<std::string> stored_;
};

// 16-bit samples and their little-endian bytes.
std::string pcm_of(const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> samples_of(std::string_view pcm);

// `count` consecutive sample values from `first` on, wrapping at the ends of
// the 16-bit range, so every sample of a recording tells where it came from.
std::vector<std::int16_t> ramp(std::size_t count, int first = 0);

constexpr std::int64_t seconds_of_frames(int seconds) { return std::int64_t{seconds} * 48000; }

// A verbose_json answer with these (start, text) segments.
std::string transcription_answer(const std::vector<std::pair<double, std::string>>& segments);

// One upload as the service received it.
struct TranscriptionUpload {
    QStringList field_names;        // in the order sent
    QMap<QString, QString> fields;  // the text fields
    QString file_name;              // of the file field
    std::string wav;                // the file field's bytes

    // Samples in the WAV file's data, after checking that its header says
    // 16 kHz mono 16-bit; throws when it does not.
    std::size_t sample_count() const;
    // Parses the multipart body; throws when it is not one.
    static TranscriptionUpload of(const RecordedRequest& request);
};

// The two recordings of a new session in a temporary recordings folder,
// written through AudioStorage and kept open until `stop`, so the test can
// let the microphone recording grow between runs.
class Recordings {
public:
    Recordings(const std::vector<std::int16_t>& mic, const std::vector<std::int16_t>& system);
    ~Recordings();
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;

    const std::string session_id;

    std::filesystem::path mic_path() const { return storage_->get_mic_path(); }
    std::filesystem::path system_path() const { return storage_->get_system_path(); }
    const std::vector<std::int16_t>& mic_samples() const { return mic_; }

    void append_mic(const std::vector<std::int16_t>& samples);
    // Closes both files with their final headers.
    void stop();
    // Appends half a sample to the stopped microphone recording.
    void tear_last_sample_of_mic();
    // Takes a recording away; `restore` puts back what was taken.
    void remove_mic();
    void remove_system();
    void restore();

private:
    QTemporaryDir dir_;
    std::unique_ptr<audio::AudioStorage> storage_;
    std::vector<std::int16_t> mic_;
    std::vector<std::pair<std::filesystem::path, std::string>> removed_;
};

}  // namespace quillora::testing
