#pragma once

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <vector>

namespace quillora::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Measures how late a fast periodic timer fires: the event loop's stalls,
// counted from its creation, so work done right after it counts too.
class Heartbeat {
public:
    static constexpr int INTERVAL_MS = 2;
    Heartbeat() : last_(Clock::now()) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(INTERVAL_MS);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            gaps_.push_back(std::chrono::duration<double, std::milli>(now - last_).count() - INTERVAL_MS);
            last_ = now;
        });
        timer_.start();
    }
    void stop() { timer_.stop(); }
    double worst() const { return gaps_.empty() ? 0 : *std::max_element(gaps_.begin(), gaps_.end()); }
    double percentile(double p) const {
        if (gaps_.empty()) return 0;
        std::vector<double> sorted = gaps_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
    }

private:
    QTimer timer_;
    Clock::time_point last_;
    std::vector<double> gaps_;
};

}  // namespace quillora::bench
