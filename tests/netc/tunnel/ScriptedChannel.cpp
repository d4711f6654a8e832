/*
 * Puts scripted functions in place of the tunnel module's RDX calls; being static, they reach the
 * test's object through current_. Bytes given to feed wait in in_ until the module's read takes
 * them, while bytes the module sends by write or urgent go through record, which cuts them into
 * whole messages in out_ for the query methods. mu_ guards the queues and held_, and cv_ wakes a
 * waiting read.
 */
#include "tests/netc/tunnel/ScriptedChannel.h"

#include <chrono>

#include "netc/Src/PeerTunnel/PeerTunnelTesting.h"
#include "tests/support/Wait.h"

namespace tnltest {

ScriptedChannel* ScriptedChannel::current_ = nullptr;

ScriptedChannel::ScriptedChannel() {
    current_ = this;
    ptnl::Io io{read, write, urgent, status, privateStatus};
    ptnl_testing_set_io(&io);
}

ScriptedChannel::~ScriptedChannel() {
    ptnl_testing_set_io(nullptr);
    current_ = nullptr;
}

void ScriptedChannel::feed(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mu_);
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
}

void ScriptedChannel::holdReads(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
}

int ScriptedChannel::read(int, char* buf, int len, int timeoutMs) {
    ScriptedChannel* c = current_;
    if (!c) {
        return RDX_ER_INVALID_RDX_ID;
    }
    // Checked before the wait, so a code set while a read is already waiting takes effect from the
    // next read.
    if (c->failReads_) {
        return c->failReads_;
    }
    std::unique_lock lock(c->mu_);
    // Held reads and an empty queue look the same to the module: both end in a time-out. The
    // predicate is tested again on each wake-up, so feeding while held does not release the read.
    if (!c->cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [c] { return !c->held_ && !c->in_.empty(); })) {
        return RDX_ER_TIMEOUT;
    }
    int n = 0;
    // Returns what is there without waiting to fill the buffer: 3 queued bytes and a len of 8 give
    // 3.
    while (n < len && !c->in_.empty()) {
        buf[n++] = static_cast<char>(c->in_.front());
        c->in_.pop_front();
    }
    return n;
}

void ScriptedChannel::record(const uint8_t* p, size_t n) {
    std::lock_guard lock(mu_);
    partial_.insert(partial_.end(), p, p + n);
    // A write may end inside a message or carry several. With a payload length of 5, a header plus
    // 2 bytes stays in partial_ until the other 3 arrive; two whole messages in one write become
    // two entries.
    while (partial_.size() >= ptnl::kHeaderSize) {
        const size_t whole = ptnl::kHeaderSize + ptnl::getHeader(partial_.data()).length;
        if (partial_.size() < whole) {
            break;
        }
        out_.emplace_back(partial_.begin(), partial_.begin() + static_cast<long>(whole));
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<long>(whole));
    }
    cv_.notify_all();
}

int ScriptedChannel::write(int, const char* buf, int len) {
    if (current_) {
        current_->record(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(len));
    }
    return len;
}

int ScriptedChannel::urgent(unsigned, int, const void* buf, int len) {
    if (current_) {
        current_->record(static_cast<const uint8_t*>(buf), static_cast<size_t>(len));
    }
    return 0;
}

int ScriptedChannel::status(int, RDXStatus* out) {
    *out = RDXStatus{};
    if (ScriptedChannel* c = current_) {
        std::lock_guard lock(c->mu_);
        // Adds the test's extra to the real queue: setUnread(1000) with 24 bytes queued reports
        // 1024.
        out->unreadBytes = c->unread_.load() + static_cast<uint32_t>(c->in_.size());
    }
    return 0;
}

int ScriptedChannel::privateStatus(unsigned, int, RDXPrivateStatus* out) {
    *out = RDXPrivateStatus{};
    out->sendLimit = 100;
    if (ScriptedChannel* c = current_) {
        std::lock_guard lock(c->mu_);
        out->unreadBytes = c->unread_.load() + static_cast<uint32_t>(c->in_.size());
        out->heldBytes = c->heldBytes_.load();
        out->unackedBytes = c->unacked_.load();
    }
    return 0;
}

std::vector<std::vector<uint8_t>> ScriptedChannel::written() {
    std::lock_guard lock(mu_);
    return out_;
}

int ScriptedChannel::count(uint8_t type, int slot) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& m : out_) {
        if (m[0] == type && (slot < 0 || m[1] == slot)) {
            ++n;
        }
    }
    return n;
}

bool ScriptedChannel::waitFor(uint8_t type, int slot, int n, int timeoutMs) {
    // count locks mu_ only for each poll, so the module can go on recording between polls.
    return vbtest::eventually([&] { return count(type, slot) >= n; },
                              std::chrono::milliseconds(timeoutMs));
}

std::vector<uint8_t> ScriptedChannel::dataOf(int slot) {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> d;
    for (const auto& m : out_) {
        if (m[0] == ptnl::kData && m[1] == slot) {
            d.insert(d.end(), m.begin() + 4, m.end());
        }
    }
    return d;
}

}  // namespace tnltest
