#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillora {

// What FileScanner::scan_directory gives for a folder, kept while the folder
// is known to be unchanged, so that a question walks each folder of its
// brain once at most, and not at all when nothing in it changed since the
// last question. Every folder a walk reads is watched by the kernel (inotify)
// from just before it is read; any change in one of them (an entry made,
// removed, renamed, written to or given other attributes, or the folder
// itself moved or removed) drops what was kept, as does a top folder whose
// path now leads to another folder. A walk is not kept when it met a
// symbolic link (its target lies outside what is watched), read a folder on
// a file system whose changes the kernel may not see (network and
// user-space mounts), or could not watch all it read.
//
// Safe to use from several threads; walks take turns.
class FolderListings {
public:
    using Listing = std::shared_ptr<const std::vector<std::string>>;

    FolderListings();
    ~FolderListings();
    FolderListings(const FolderListings&) = delete;
    FolderListings& operator=(const FolderListings&) = delete;

    // The paths scan_directory(directory) gives now, in walk order. Its
    // failures reach the caller as they would from scan_directory.
    Listing scan(const std::string& directory);

    // Walks made by scan so far, for tests.
    std::size_t walks() const;
    // Whether the kernel's watches are there; without them every scan walks.
    bool watching() const { return notifier_ >= 0; }

private:
    class Recorder;
    struct Kept {
        Listing files;
        dev_t device = 0;
        ino_t inode = 0;
        std::vector<int> watches;
    };

    // Drops what changed since the last look; true when `walking` (the
    // folder being walked now) changed too.
    bool take_changes(const std::string& walking);
    void drop(const std::string& directory);
    void release(const std::string& directory, const std::vector<int>& watches);

    mutable std::mutex lock_;
    int notifier_ = -1;  // the inotify instance; none keeps nothing
    std::unordered_map<std::string, Kept> kept_;
    std::unordered_map<int, std::vector<std::string>> relying_;  // watch: the folders whose listing relies on it
    std::size_t kept_files_ = 0;
    std::size_t walks_ = 0;
};

// The process's one set of kept listings.
FolderListings& folder_listings();

}  // namespace quillora
