#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora::testing {

struct ZipMember {
    std::string name;  // written as given: absolute names and ".." steps included
    std::string data;
    std::optional<std::uint32_t> unix_mode;  // with its file type bits, e.g. 0120777 for a link
};

// The bytes of a ZIP archive holding `members` in order.
std::string make_zip(const std::vector<ZipMember>& members);

// `size` bytes that do not compress, so an archive holding them is as large
// as they are (and its download reports progress in several steps).
std::string incompressible_bytes(std::size_t size);

}  // namespace quillora::testing
