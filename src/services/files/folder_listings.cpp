#include "services/files/folder_listings.h"

#include "services/files/scanner.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace quillora {

namespace {

// Everything that changes what a walk would give: entries made, removed or
// renamed, files written or given other attributes (size, mode, owner), and
// the watched folder itself moved or removed.
constexpr std::uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Listings of more files than this in all are not kept, so what is kept
// stays a few tens of megabytes at most.
constexpr std::size_t MAX_KEPT_FILES = 500000;

// File systems whose every change goes through this machine's kernel, which
// tells its watchers; on network and user-space mounts changes made
// elsewhere would go unseen.
bool seen_by_the_kernel(const struct statfs& info) {
    switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case REISERFS_SUPER_MAGIC:
        case 0x2FC12FC1:  // ZFS
        case 0x3153464A:  // JFS
            return true;
        default:
            return false;
    }
}

bool identity_of(const std::string& directory, dev_t& device, ino_t& inode) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    device = info.st_dev;
    inode = info.st_ino;
    return true;
}

}  // namespace

// Watches each folder of one walk just before the walk reads it.
class FolderListings::Recorder : public WalkObserver {
public:
    Recorder(FolderListings& owner, std::string directory) : owner_(owner), directory_(std::move(directory)) {}

    void before_reading(const std::string& folder) override {
        if (!keepable_) return;
        const int watch = ::inotify_add_watch(owner_.notifier_, folder.c_str(), WATCHED);
        if (watch < 0) {
            // A folder that is gone or unreadable is not read either; its
            // parent's watch tells when that changes. Any other failure (no
            // watch left) leaves the walk unwatched.
            if (errno != ENOENT && errno != EACCES && errno != ENOTDIR) keepable_ = false;
            return;
        }
        std::vector<std::string>& relying = owner_.relying_[watch];
        if (std::find(relying.begin(), relying.end(), directory_) == relying.end()) relying.push_back(directory_);
        watches_.push_back(watch);
        struct statfs info {};
        if (::statfs(folder.c_str(), &info) != 0 || !seen_by_the_kernel(info)) keepable_ = false;
    }
    void met_link() override { keepable_ = false; }

    bool keepable() const { return keepable_; }
    const std::vector<int>& watches() const { return watches_; }

private:
    FolderListings& owner_;
    const std::string directory_;
    bool keepable_ = true;
    std::vector<int> watches_;
};

FolderListings::FolderListings() : notifier_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderListings::~FolderListings() {
    if (notifier_ >= 0) ::close(notifier_);
}

FolderListings::Listing FolderListings::scan(const std::string& directory) {
    const std::lock_guard lock(lock_);
    if (notifier_ < 0) {
        ++walks_;
        return std::make_shared<const std::vector<std::string>>(FileScanner().scan_directory(directory));
    }
    take_changes(directory);
    dev_t device = 0;
    ino_t inode = 0;
    const bool exists = identity_of(directory, device, inode);
    if (const auto found = kept_.find(directory); found != kept_.end()) {
        if (exists && found->second.device == device && found->second.inode == inode) return found->second.files;
        drop(directory);
    }

    ++walks_;
    Recorder recorder(*this, directory);
    Listing files;
    try {
        files = std::make_shared<const std::vector<std::string>>(FileScanner().scan_directory(directory, &recorder));
    } catch (...) {
        release(directory, recorder.watches());
        throw;
    }
    const bool changed_meanwhile = take_changes(directory);
    dev_t device_after = 0;
    ino_t inode_after = 0;
    const bool same_folder =
        exists && identity_of(directory, device_after, inode_after) && device_after == device && inode_after == inode;
    if (!recorder.keepable() || changed_meanwhile || !same_folder || kept_files_ + files->size() > MAX_KEPT_FILES) {
        release(directory, recorder.watches());
        return files;
    }
    kept_files_ += files->size();
    kept_[directory] = Kept{files, device, inode, recorder.watches()};
    return files;
}

std::size_t FolderListings::walks() const {
    const std::lock_guard lock(lock_);
    return walks_;
}

bool FolderListings::take_changes(const std::string& walking) {
    bool walking_changed = false;
    alignas(struct inotify_event) char events[1 << 16];
    for (;;) {
        const ssize_t got = ::read(notifier_, events, sizeof events);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // nothing more for now (EAGAIN)
        std::unordered_set<std::string> changed;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Changes were lost: nothing kept can be trusted.
                for (const auto& [folder, kept] : kept_) changed.insert(folder);
                walking_changed = true;
                continue;
            }
            const auto relying = relying_.find(event->wd);
            if (relying == relying_.end()) continue;
            for (const std::string& folder : relying->second) changed.insert(folder);
            // The kernel ended this watch itself (its folder is gone).
            if (event->mask & IN_IGNORED) relying_.erase(relying);
        }
        for (const std::string& folder : changed) {
            if (folder == walking) walking_changed = true;
            drop(folder);
        }
    }
    return walking_changed;
}

void FolderListings::drop(const std::string& directory) {
    const auto found = kept_.find(directory);
    if (found == kept_.end()) return;
    const Kept kept = std::move(found->second);
    kept_.erase(found);
    kept_files_ -= kept.files->size();
    release(directory, kept.watches);
}

void FolderListings::release(const std::string& directory, const std::vector<int>& watches) {
    for (const int watch : watches) {
        const auto relying = relying_.find(watch);
        if (relying == relying_.end()) continue;
        std::vector<std::string>& folders = relying->second;
        folders.erase(std::remove(folders.begin(), folders.end(), directory), folders.end());
        if (!folders.empty()) continue;
        relying_.erase(relying);
        ::inotify_rm_watch(notifier_, watch);
    }
}

FolderListings& folder_listings() {
    static FolderListings listings;
    return listings;
}

}  // namespace quillora
