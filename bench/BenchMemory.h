#pragma once
// This process's resident memory, read from /proc/self/status, and a sampler of its peak.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace vbbench {

// VmRSS in KiB (0 when it cannot be read).
inline long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

// Samples this process's resident memory every 10 ms while it exists.
class RssSampler {
  public:
    RssSampler() : base_(rssKiB()), peak_(base_) {
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), rssKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~RssSampler() { finish(); }
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;
    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    long base() const { return base_; }
    long peak() const { return peak_; }

  private:
    long base_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vbbench
