/*
 * Keeps a queue of faults for a simulated box to produce and lets requests wait on them. A request
 * calls take() for a copy of the first fitting fault, stamped with the current release count;
 * stall() then waits until that count changes or the box shuts down. Queue, counts and stop flag
 * share mu_, and cv_ wakes the waits. The BoxSim functions build faults or pass settings on to the
 * server's parts.
 */
#include "tools/boxsim/BoxFaults.h"

#include "tools/boxsim/BoxHttp.h"
#include "tools/boxsim/BoxJson.h"

namespace boxsim {

void BoxFaults::add(Fault fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
}

void BoxFaults::clear() {
    std::lock_guard lock(mu_);
    faults_.clear();
    ++releases_;
    cv_.notify_all();
}

void BoxFaults::release() {
    std::lock_guard lock(mu_);
    ++releases_;
    cv_.notify_all();
}

// The fault added first wins, and an empty action fits any request. A count of 2 serves two
// requests and is then erased; a count of 0 or less is never used up.
std::optional<BoxFaults::Fault> BoxFaults::take(std::string_view action) {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->action.empty() && it->action != action) {
            continue;
        }
        Fault hit = *it;
        // Stamped under the same lock as the match, so a release() between take() and stall() is
        // not lost: taken at 3 with the count now 4, stall() returns at once.
        hit.takenAtRelease = releases_;
        if (it->count > 0 && --it->count == 0) {
            faults_.erase(it);
        }
        return hit;
    }
    return std::nullopt;
}

bool BoxFaults::stall(uint64_t takenAtRelease) {
    std::unique_lock lock(mu_);
    ++stalled_;
    cv_.wait(lock, [&] { return stopping_ || releases_ != takenAtRelease; });
    --stalled_;
    return !stopping_;
}

bool BoxFaults::sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // A release() wakes this wait too, but the condition sends it back to sleep for the rest of
    // the time.
    cv_.wait_for(lock, d, [&] { return stopping_; });
    return !stopping_;
}

void BoxFaults::shutdown() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
}

void BoxFaults::restart() {
    std::lock_guard lock(mu_);
    stopping_ = false;
}

int BoxFaults::stalled() const {
    std::lock_guard lock(mu_);
    return stalled_;
}

bool BoxFaults::stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
}

Json::Value BoxFaults::reword(const Fault& fault, Json::Value reply) {
    if (!reply.isObject() || !reply.isMember("code") || !reply["code"].isInt()) {
        return reply;
    }
    const int code = reply["code"].asInt();
    // Only a success loses its code and message; an error keeps them even under noCode.
    if (fault.noCode && code == kOk) {
        reply.removeMember("code");
        reply.removeMember("msg");
    } else if (fault.missingCode && code == kNoSuchPath) {
        reply["code"] = *fault.missingCode;
    }
    return reply;
}

// --- the switches as BoxSim offers them ---

BoxSim::Fault BoxSim::Fault::withoutCode(std::string action, int count) {
    Fault f;
    f.action = std::move(action);
    f.count = count;
    f.noCode = true;
    return f;
}

BoxSim::Fault BoxSim::Fault::missingAs(std::string action, int code, int count) {
    Fault f;
    f.action = std::move(action);
    f.count = count;
    f.missingCode = code;
    return f;
}

BoxSim::Fault BoxSim::Fault::offsetIgnored(int count) {
    Fault f;
    f.action = "download";
    f.count = count;
    f.ignoreOffset = true;
    return f;
}

BoxSim::Fault BoxSim::Fault::headTooLarge(std::string action, int count) {
    Fault f;
    f.action = std::move(action);
    f.count = count;
    f.hugeHead = true;
    return f;
}

bool BoxFaults::takeTlsFailure() {
    int left = tlsFailures_.load();
    // A failed exchange reloads `left`, so the test runs again on the current value. With one
    // failure left and two threads, one gets true and the other sees 0, and the count never drops
    // below zero here.
    while (left > 0 && !tlsFailures_.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

void BoxSim::failTlsHandshakes(int count) {
    // This replaces the number still left; it does not add to it.
    server_->faults().setTlsFailures(count);
}

void BoxSim::setInfoAtOnce(bool atOnce) {
    server_->faults().setInfoAtOnce(atOnce);
}

void BoxSim::setTaskStartDelay(std::chrono::milliseconds delay) {
    server_->tasks().setStartDelay(delay);
}

}  // namespace boxsim
