#pragma once

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>

// The process's peak memory over a stretch of a benchmark, from Linux's
// /proc/self: the peak resident size is reset when the stretch starts, after
// the allocator has handed back what earlier stretches freed, so that the
// stretch cannot grow into memory it did not ask the system for.
namespace quillora::bench {

class PeakMemory {
public:
    PeakMemory() {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current VmRSS
        start_ = status_bytes("VmRSS:");
    }

    // The resident size now, after the allocator has handed back what it
    // holds free: what the process keeps.
    static std::size_t resident() {
        malloc_trim(0);
        return status_bytes("VmRSS:");
    }

    // How far the peak resident size rose above the size at the start.
    std::size_t growth() const {
        const std::size_t peak = status_bytes("VmHWM:");
        return peak > start_ ? peak - start_ : 0;
    }

private:
    static std::size_t status_bytes(const std::string& field) {
        std::ifstream status("/proc/self/status");
        std::string name;
        std::size_t kibibytes = 0;
        while (status >> name) {
            if (name == field && status >> kibibytes) return kibibytes * 1024;
            status.ignore(1 << 12, '\n');
        }
        return 0;
    }

    std::size_t start_ = 0;
};

}  // namespace quillora::bench
