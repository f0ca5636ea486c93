#include "audio/transcription/child_channel.h"

#include "core/text.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace quillora::audio::child_channel {
namespace {

constexpr std::size_t HEADER_BYTES = 5;
constexpr std::size_t RESULT_FIXED_BYTES = 1 + sizeof(double);

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t get_u32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

std::vector<std::uint8_t> encode_frame(std::uint8_t tag, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(HEADER_BYTES + payload.size());
    frame.push_back(tag);
    put_u32(frame, static_cast<std::uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<std::uint8_t> encode_result(const Result& result) {
    std::vector<std::uint8_t> payload;
    payload.push_back(result.is_final ? 1 : 0);
    std::uint8_t confidence[sizeof(double)];
    std::memcpy(confidence, &result.confidence, sizeof(double));
    payload.insert(payload.end(), confidence, confidence + sizeof(double));
    payload.insert(payload.end(), result.text.begin(), result.text.end());
    return encode_frame(TAG_RESULT, payload);
}

std::optional<Result> decode_result(std::span<const std::uint8_t> payload) {
    if (payload.size() < RESULT_FIXED_BYTES || payload.size() - RESULT_FIXED_BYTES > MAX_RESULT_TEXT_BYTES) {
        return std::nullopt;
    }
    if (payload[0] > 1) return std::nullopt;
    Result result;
    result.is_final = payload[0] == 1;
    std::memcpy(&result.confidence, payload.data() + 1, sizeof(double));
    if (!std::isfinite(result.confidence)) return std::nullopt;
    result.text.assign(payload.begin() + RESULT_FIXED_BYTES, payload.end());
    if (!text::is_valid_utf8(result.text)) return std::nullopt;
    return result;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool FrameReader::header_valid(std::uint8_t tag, std::uint32_t length) const {
    if (accept_audio_) {
        if (tag == TAG_AUDIO) return length <= MAX_AUDIO_ITEM_BYTES && length % sizeof(float) == 0;
        if (tag == TAG_END) return length == 0;
        return false;
    }
    return tag == TAG_RESULT && length >= RESULT_FIXED_BYTES && length - RESULT_FIXED_BYTES <= MAX_RESULT_TEXT_BYTES;
}

bool FrameReader::take_frame(Frame& frame, bool& invalid) {
    invalid = false;
    if (buffer_.size() < HEADER_BYTES) return false;
    const std::uint8_t tag = buffer_[0];
    const std::uint32_t length = get_u32(buffer_.data() + 1);
    if (!header_valid(tag, length)) {
        invalid = true;
        return false;
    }
    if (buffer_.size() < HEADER_BYTES + length) return false;
    frame.tag = tag;
    frame.payload.assign(buffer_.begin() + HEADER_BYTES, buffer_.begin() + HEADER_BYTES + length);
    buffer_.erase(buffer_.begin(), buffer_.begin() + HEADER_BYTES + length);
    return true;
}

FrameReader::Status FrameReader::next(Frame& frame, std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        bool invalid = false;
        if (take_frame(frame, invalid)) return Status::Frame;
        if (invalid) return Status::Invalid;
        int wait_ms = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Status::Timeout;
            wait_ms = static_cast<int>(left.count());
        }
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Status::Closed;
        }
        if (ready == 0) return Status::Timeout;
        const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Status::Closed;
        }
        if (got == 0) return Status::Closed;
        buffer_.insert(buffer_.end(), chunk, chunk + got);
    }
}

}  // namespace quillora::audio::child_channel
