#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The pieces the compact form of a tokenizer is written and read with: a
// fast 64-bit content hash that takes its input in pieces, a writer that
// appends fixed-width numbers, texts and arrays of plain records, and a
// reader of the same from a file that checks every length against what is
// left and hashes what it reads.
namespace quillora::tokenizer {

// Leaves the elements of a vector uninitialised when it grows without a
// value, for the large tables that are read over at once.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(at)) U;
        else
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// A table of plain records.
template <class T>
using Table = std::vector<T, UninitializedAllocator<T>>;

// A 64-bit hash of a byte stream, the same however the stream is cut into
// pieces. For telling a changed file from an unchanged one, not for security.
class ContentHash {
public:
    void update(const void* data, std::size_t size);
    std::uint64_t digest() const;

private:
    static constexpr std::size_t STRIPE = 32;
    std::uint64_t lanes_[4] = {0x60EA27EEADC0B5D6ull, 0xC2B2AE3D27D4EB4Full, 0x0ull, 0x61C8864E7A143579ull};
    unsigned char pending_[STRIPE] = {};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

class CompactWriter {
public:
    void u32(std::uint32_t value) { raw(&value, sizeof value); }
    void u64(std::uint64_t value) { raw(&value, sizeof value); }
    void text(std::string_view value) {
        u64(value.size());
        raw(value.data(), value.size());
    }
    template <class T, class Allocator>
    void array(const std::vector<T, Allocator>& values) {
        static_assert(std::is_trivially_copyable_v<T>);
        u64(values.size());
        raw(values.data(), values.size() * sizeof(T));
    }
    const std::string& bytes() const { return bytes_; }

private:
    void raw(const void* data, std::size_t size) { bytes_.append(static_cast<const char*>(data), size); }
    std::string bytes_;
};

// Reads `length` bytes of an open file from its current position. Anything
// that does not fit what is left, a short file or a read error throws
// ValueError, so a damaged form can never be read past its end.
class CompactReader {
public:
    CompactReader(int fd, std::uint64_t length) : fd_(fd), remaining_(length) {}

    std::uint32_t u32() { return number<std::uint32_t>(); }
    std::uint64_t u64() { return number<std::uint64_t>(); }
    std::string text() {
        std::string value(count_of(1), '\0');
        read(value.data(), value.size());
        return value;
    }
    template <class T>
    Table<T> array() {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
        Table<T> values(count_of(sizeof(T)));
        read(values.data(), values.size() * sizeof(T));
        return values;
    }

    // Throws ValueError unless every byte was read and they hash to `expected`.
    void finish(std::uint64_t expected) const;

private:
    template <class T>
    T number() {
        T value;
        read(&value, sizeof value);
        return value;
    }
    // A count read from the form, of elements of `size` bytes each, that fits what is left.
    std::size_t count_of(std::size_t size);
    void read(void* into, std::size_t size);
    void fill();

    int fd_;
    std::uint64_t remaining_;  // bytes of the form not yet taken from the file
    ContentHash hash_;
    std::vector<char> buffer_;  // read ahead for the small fields
    std::size_t buffered_at_ = 0;
};

}  // namespace quillora::tokenizer
