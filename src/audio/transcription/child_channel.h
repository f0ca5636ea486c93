#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The framing of the two channels between the program and its child
// recogniser: each item is a one-byte tag, a four-byte little-endian length
// and that many bytes. Both sides check every tag and length before they
// trust an item, so a confused or hostile peer can only end the exchange.
namespace quillora::audio::child_channel {

inline constexpr std::uint8_t TAG_AUDIO = 'A';
inline constexpr std::uint8_t TAG_END = 'E';
inline constexpr std::uint8_t TAG_RESULT = 'R';

// Largest audio item: about five seconds of 48000 Hz float samples.
inline constexpr std::uint32_t MAX_AUDIO_ITEM_BYTES = 1U << 20;
// Largest result text.
inline constexpr std::uint32_t MAX_RESULT_TEXT_BYTES = 1U << 16;

struct Frame {
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> payload;
};

struct Result {
    std::string text;
    double confidence = 0.0;
    bool is_final = false;
};

std::vector<std::uint8_t> encode_frame(std::uint8_t tag, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_result(const Result& result);
// None when the payload is not a well-formed result.
std::optional<Result> decode_result(std::span<const std::uint8_t> payload);

// Writes all bytes to a socket without raising SIGPIPE; false when the peer
// is gone or the socket failed.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads frames from a socket, accepting only the given tags within their caps.
class FrameReader {
public:
    enum class Status { Frame, Timeout, Closed, Invalid };

    // `accept_audio`: the audio channel's items; otherwise result items.
    FrameReader(int fd, bool accept_audio) : fd_(fd), accept_audio_(accept_audio) {}

    // Waits at most `timeout` (none: without limit) for the next frame.
    Status next(Frame& frame, std::optional<std::chrono::milliseconds> timeout);

private:
    // Invalid when the header names an unknown tag or a length over its cap.
    bool header_valid(std::uint8_t tag, std::uint32_t length) const;
    bool take_frame(Frame& frame, bool& invalid);

    int fd_;
    bool accept_audio_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace quillora::audio::child_channel
