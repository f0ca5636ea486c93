#pragma once

#include <cstdint>
#include <filesystem>

// Unpacking of downloaded model archives. Archives come from the network, so
// a member may only ever become a regular file or a folder inside the target:
// absolute names, ".." steps, symbolic links and other special entries make
// the whole archive unusable.
namespace quillora::zip_unpacker {

// What a model archive may unpack to at most; far above the real models, far
// below what would fill a disk.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 8ULL * 1024 * 1024 * 1024;

// Extracts every member of `archive` under `target` (an existing folder,
// normally a fresh one) at its relative path, creating folders as needed and
// replacing files of the same name. Throws Error naming the member and the
// cause on a damaged archive, a refused member or more than `max_bytes`
// unpacked; what was extracted until then stays in `target`.
void extract_all(const std::filesystem::path& archive, const std::filesystem::path& target,
                 std::uint64_t max_bytes = MAX_UNPACKED_BYTES);

// Moves everything below `source` into `target` (created if missing): an entry
// that `target` lacks is renamed into place whole, a folder present on both
// sides is merged, a file replaces the file of the same name. Entries of
// `target` that `source` does not hold stay. Both must be on one file system.
void move_into_place(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace quillora::zip_unpacker
