#include "services/embeddings/tokenizer/compact_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillora::tokenizer {

namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ull;

// Reads ahead in pieces of this size for the small fields; larger arrays
// are read straight into place.
constexpr std::size_t READ_AHEAD = 1 << 16;

std::uint64_t rotl(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }
std::uint64_t mix(std::uint64_t lane, std::uint64_t input) { return rotl(lane + input * P2, 31) * P1; }
std::uint64_t load64(const unsigned char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
std::uint32_t load32(const unsigned char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void read_fully(int fd, void* into, std::size_t size) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw ValueError("the tokenizer's compact form cannot be read");
        if (got == 0) throw ValueError("the tokenizer's compact form is cut short");
        at += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace

void ContentHash::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    total_ += size;
    std::uint64_t v0 = lanes_[0], v1 = lanes_[1], v2 = lanes_[2], v3 = lanes_[3];
    if (pending_size_ > 0) {
        const std::size_t taken = std::min(STRIPE - pending_size_, size);
        std::memcpy(pending_ + pending_size_, bytes, taken);
        pending_size_ += taken;
        bytes += taken;
        size -= taken;
        if (pending_size_ < STRIPE) return;
        v0 = mix(v0, load64(pending_));
        v1 = mix(v1, load64(pending_ + 8));
        v2 = mix(v2, load64(pending_ + 16));
        v3 = mix(v3, load64(pending_ + 24));
        pending_size_ = 0;
    }
    // Four independent lanes keep the multiplier busy.
    for (; size >= STRIPE; bytes += STRIPE, size -= STRIPE) {
        v0 = mix(v0, load64(bytes));
        v1 = mix(v1, load64(bytes + 8));
        v2 = mix(v2, load64(bytes + 16));
        v3 = mix(v3, load64(bytes + 24));
    }
    lanes_[0] = v0;
    lanes_[1] = v1;
    lanes_[2] = v2;
    lanes_[3] = v3;
    std::memcpy(pending_, bytes, size);
    pending_size_ = size;
}

std::uint64_t ContentHash::digest() const {
    std::uint64_t h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
    for (const std::uint64_t lane : lanes_) h = (h ^ mix(0, lane)) * P1 + P4;
    h += total_;
    std::size_t at = 0;
    for (; at + 8 <= pending_size_; at += 8) h = rotl(h ^ mix(0, load64(pending_ + at)), 27) * P1 + P4;
    if (at + 4 <= pending_size_) {
        h = rotl(h ^ (std::uint64_t{load32(pending_ + at)} * P1), 23) * P2 + P3;
        at += 4;
    }
    for (; at < pending_size_; ++at) h = rotl(h ^ (pending_[at] * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

std::size_t CompactReader::count_of(std::size_t size) {
    const std::uint64_t count = u64();
    const std::uint64_t left = remaining_ + (buffer_.size() - buffered_at_);
    if (size > 0 && count > left / size) throw ValueError("the tokenizer's compact form is damaged");
    return static_cast<std::size_t>(count);
}

void CompactReader::fill() {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(READ_AHEAD, remaining_));
    buffer_.resize(size);
    read_fully(fd_, buffer_.data(), size);
    remaining_ -= size;
    buffered_at_ = 0;
}

void CompactReader::read(void* into, std::size_t size) {
    if (size == 0) return;
    auto* at = static_cast<char*>(into);
    std::size_t wanted = size;
    while (wanted > 0) {
        const std::size_t buffered = buffer_.size() - buffered_at_;
        if (buffered > 0) {
            const std::size_t taken = std::min(buffered, wanted);
            std::memcpy(at, buffer_.data() + buffered_at_, taken);
            buffered_at_ += taken;
            at += taken;
            wanted -= taken;
            continue;
        }
        if (wanted > remaining_) throw ValueError("the tokenizer's compact form is damaged");
        if (wanted >= READ_AHEAD) {
            read_fully(fd_, at, wanted);
            remaining_ -= wanted;
            break;
        }
        fill();
    }
    hash_.update(into, size);
}

void CompactReader::finish(std::uint64_t expected) const {
    if (remaining_ != 0 || buffered_at_ != buffer_.size() || hash_.digest() != expected) {
        throw ValueError("the tokenizer's compact form is damaged");
    }
}

}  // namespace quillora::tokenizer
