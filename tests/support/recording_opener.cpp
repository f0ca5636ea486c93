#include "support/recording_opener.h"

namespace quillora::testing {

std::vector<OpenerCall> RecordingOpener::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

void RecordingOpener::open_path(const std::filesystem::path& path) {
    std::lock_guard guard(lock_);
    calls_.push_back({OpenerAction::Open, path});
}

void RecordingOpener::reveal_path(const std::filesystem::path& path) {
    std::lock_guard guard(lock_);
    calls_.push_back({OpenerAction::Reveal, path});
}

ScopedOpener::ScopedOpener() {
    auto opener = std::make_unique<RecordingOpener>();
    opener_ = opener.get();
    previous_ = platform::replace_opener_platform(std::move(opener));
}

ScopedOpener::~ScopedOpener() { platform::replace_opener_platform(std::move(previous_)); }

}  // namespace quillora::testing
