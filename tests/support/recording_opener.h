#pragma once

#include "platform/opener.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

// A recording back end of the opener layer: pages under test "open" and
// "reveal" files without starting anything on the desktop. Installed for the
// life of a ScopedOpener.
namespace quillora::testing {

enum class OpenerAction { Open, Reveal };

struct OpenerCall {
    OpenerAction action = OpenerAction::Open;
    std::filesystem::path path;
    bool operator==(const OpenerCall&) const = default;
};

class RecordingOpener : public platform::OpenerPlatform {
public:
    // Every call so far, oldest first.
    std::vector<OpenerCall> calls() const;

    void open_path(const std::filesystem::path& path) override;
    void reveal_path(const std::filesystem::path& path) override;

private:
    mutable std::mutex lock_;
    std::vector<OpenerCall> calls_;
};

class ScopedOpener {
public:
    ScopedOpener();
    ~ScopedOpener();
    ScopedOpener(const ScopedOpener&) = delete;
    ScopedOpener& operator=(const ScopedOpener&) = delete;
    RecordingOpener* operator->() const { return opener_; }

private:
    RecordingOpener* opener_;
    std::unique_ptr<platform::OpenerPlatform> previous_;
};

}  // namespace quillora::testing
