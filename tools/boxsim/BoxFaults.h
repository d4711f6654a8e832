#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "tools/boxsim/BoxSim.h"

namespace boxsim {

// The table of fault switches and the waits they cause. Guarded by one mutex; the waits
// (delay, stall) end early when the box shuts down, so stop() never hangs on a stalled request.
class BoxFaults {
  public:
    using Fault = BoxSim::Fault;

    void add(Fault fault);
    void clear();    // drops every fault and releases stalls
    void release();  // ends the stalls of the faults taken so far
    // The fault for a request of this action, consuming one of its uses; nothing when none fits.
    std::optional<Fault> take(std::string_view action);

    // Waits until a release() after the fault was taken (its `takenAtRelease`), or shutdown();
    // false on shutdown.
    bool stall(uint64_t takenAtRelease);
    // Waits for d; false when the box shuts down meanwhile.
    bool sleepFor(std::chrono::milliseconds d);

    void shutdown();  // wakes every waiter; later waits return false at once
    void restart();   // after shutdown(), for a box started again
    bool stopping() const;
    int stalled() const;  // requests waiting in a stall right now

    // The JSON reply of a request that took `fault`, worded as the fault says (noCode,
    // missingCode); unchanged by any other fault.
    static Json::Value reword(const Fault& fault, Json::Value reply);

    // "get_info" of a partial answers at once, not after the upload writing it (BoxSim).
    void setInfoAtOnce(bool atOnce) { infoAtOnce_ = atOnce; }
    bool infoAtOnce() const { return infoAtOnce_; }

    // TLS handshakes still to fail (BoxSim::failTlsHandshakes); takeTlsFailure() uses one up.
    void setTlsFailures(int count) { tlsFailures_ = count; }
    bool takeTlsFailure();

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Fault> faults_;
    uint64_t releases_ = 0;
    int stalled_ = 0;
    bool stopping_ = false;
    std::atomic<bool> infoAtOnce_{false};
    std::atomic<int> tlsFailures_{0};
};

}  // namespace boxsim
