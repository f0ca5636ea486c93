#include "support/whisper_fixtures.h"

#include "core/json.h"
#include "models/identifiers.h"
#include "support/test_files.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quillora::testing {

namespace fs = std::filesystem;

OwnKeychain::OwnKeychain() : prefix_("test_whisper_" + generate_id() + "_") {}

OwnKeychain::~OwnKeychain() {
    for (const std::string& key : stored_) {
        try {
            keychain_.remove(prefix_ + key);
        } catch (const SecretsError&) {
            // Already removed by the test.
        }
    }
}

std::optional<std::string> OwnKeychain::get(const std::string& key) { return keychain_.get(prefix_ + key); }

void OwnKeychain::set(const std::string& key, const std::string& value) {
    keychain_.set(prefix_ + key, value);
    stored_.push_back(key);
}

void OwnKeychain::remove(const std::string& key) { keychain_.remove(prefix_ + key); }

std::string pcm_of(const std::vector<std::int16_t>& samples) {
    std::string pcm(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        pcm[2 * i] = static_cast<char>(value & 0xFF);
        pcm[2 * i + 1] = static_cast<char>(value >> 8);
    }
    return pcm;
}

std::vector<std::int16_t> samples_of(std::string_view pcm) {
    std::vector<std::int16_t> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto low = static_cast<std::uint8_t>(pcm[2 * i]);
        const auto high = static_cast<std::uint8_t>(pcm[2 * i + 1]);
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    return samples;
}

std::vector<std::int16_t> ramp(std::size_t count, int first) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(first + static_cast<int>(i % 65536)));
    }
    return samples;
}

std::string transcription_answer(const std::vector<std::pair<double, std::string>>& segments) {
    Json list = Json::array();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        Json segment = Json::object();
        segment["id"] = i;
        segment["start"] = segments[i].first;
        segment["end"] = segments[i].first + 1.0;
        segment["text"] = segments[i].second;
        list.push_back(std::move(segment));
    }
    Json answer = Json::object();
    answer["task"] = "transcribe";
    answer["language"] = "english";
    answer["segments"] = std::move(list);
    return json::dumps(answer);
}

namespace {

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
    return value;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

// The value of `name="..."` in a part's Content-Disposition line.
std::optional<std::string> disposition_value(const std::string& head, const std::string& name) {
    const std::string key = name + "=\"";
    const auto at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto end = head.find('"', at + key.size());
    return head.substr(at + key.size(), end - at - key.size());
}

}  // namespace

std::size_t TranscriptionUpload::sample_count() const {
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 8, "WAVEfmt ") != 0 ||
        u16_at(wav, 22) != 1 || u32_at(wav, 24) != 16000 || u16_at(wav, 34) != 16 ||
        u32_at(wav, 40) != wav.size() - 44) {
        throw std::runtime_error("the upload is not a 16 kHz mono 16-bit WAV file");
    }
    return (wav.size() - 44) / 2;
}

TranscriptionUpload TranscriptionUpload::of(const RecordedRequest& request) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::string marker = "boundary=";
    const auto at = type.find(marker);
    if (at == std::string::npos) throw std::runtime_error("the upload names no multipart boundary");
    const std::string delimiter = "--" + type.substr(at + marker.size());
    const std::string& body = request.body;

    TranscriptionUpload upload;
    std::size_t position = body.find(delimiter);
    while (position != std::string::npos) {
        position += delimiter.size();
        if (body.compare(position, 2, "--") == 0) return upload;
        if (body.compare(position, 2, "\r\n") != 0) break;
        const auto head_end = body.find("\r\n\r\n", position);
        const auto next = body.find("\r\n" + delimiter, head_end);
        if (head_end == std::string::npos || next == std::string::npos) break;
        const std::string head = body.substr(position + 2, head_end - position - 2);
        const std::string content = body.substr(head_end + 4, next - head_end - 4);
        const std::string name = disposition_value(head, "name").value_or("");
        upload.field_names << QString::fromStdString(name);
        if (const auto file_name = disposition_value(head, "filename")) {
            upload.file_name = QString::fromStdString(*file_name);
            upload.wav = content;
        } else {
            upload.fields.insert(QString::fromStdString(name), QString::fromStdString(content));
        }
        position = next + 2;
    }
    throw std::runtime_error("the upload is not a complete multipart form");
}

Recordings::Recordings(const std::vector<std::int16_t>& mic, const std::vector<std::int16_t>& system)
    : session_id(generate_id()),
      storage_(std::make_unique<audio::AudioStorage>(session_id, fs::path(dir_.path().toStdString()))) {
    storage_->start();
    append_mic(mic);
    const std::string pcm = pcm_of(system);
    storage_->write_system(audio::AudioData(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
}

Recordings::~Recordings() { stop(); }

void Recordings::append_mic(const std::vector<std::int16_t>& samples) {
    const std::string pcm = pcm_of(samples);
    storage_->write_mic(audio::AudioData(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
    mic_.insert(mic_.end(), samples.begin(), samples.end());
}

void Recordings::stop() { storage_->stop(); }

void Recordings::tear_last_sample_of_mic() {
    std::ofstream file(mic_path(), std::ios::binary | std::ios::app);
    file.put('\x7f');
}

void Recordings::remove_mic() {
    removed_.emplace_back(mic_path(), read_file(mic_path()));
    fs::remove(mic_path());
}

void Recordings::remove_system() {
    removed_.emplace_back(system_path(), read_file(system_path()));
    fs::remove(system_path());
}

void Recordings::restore() {
    for (const auto& [path, bytes] : removed_) write_file(path, bytes);
    removed_.clear();
}

}  // namespace quillora::testing
