#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "netc/Src/RDX/RdxChannelCore.h"
#include "netc/Src/RDX/RdxSink.h"

// Two RDX protocol cores joined by a simulated link on virtual time: no threads, no sleeps. Each
// direction can lose, duplicate, reorder, delay and rate-limit packets, deterministically from a
// seed. The loop plays the send threads (runSender at their wake times, acknowledgements flushed
// when asked) and the NETC idle callback (VirtualLinkParams::idleDelayUs after a delivery).
struct VirtualLinkParams {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;    // share of packets held back by up to reorderSpreadUs
    uint64_t delayUs = 0;  // one way
    uint64_t reorderSpreadUs = 0;
    uint64_t bytesPerSecond = 0;  // 0: unlimited
    uint64_t queueBytes = 0;      // drop-tail queue in front of the rate limit (0: unbounded)
    // NETC's idle pump: the idle callback runs this long after the first packet delivered since
    // it last ran (NETC's connection loop runs it at most a millisecond after a delivery).
    uint64_t idleDelayUs = 1000;
    // A leg that repairs its own losses and keeps the order (TCP): a packet `loss` picks arrives
    // repairUs late instead of never, and every packet after it waits behind it.
    bool inOrder = false;
    uint64_t repairUs = 0;
};

class VirtualPair {
  public:
    VirtualPair(const VirtualLinkParams& params, uint32_t seed, RdxCoreConfig a, RdxCoreConfig b);

    RdxChannelCore& core(int side) { return *ends_[side]->core; }
    uint64_t now() const { return now_; }

    // Marks both ends created once each heard the other's heartbeat (what RDX_Create waits for).
    // Returns false when that did not happen within limitUs.
    bool connect(uint64_t limitUs = 10000000);
    // Runs events until pred() holds or the virtual time limit passes. tick() runs after every
    // event (writers and readers of the test). Returns pred().
    bool runUntil(const std::function<bool()>& pred, uint64_t limitUs,
                  const std::function<void()>& tick = {});
    // Packets sent by a side, in order (type and sequence position), for wire checks.
    struct Sent {
        uint8_t type;
        uint64_t index;
        uint64_t atUs;
        std::vector<uint8_t> bytes;
    };
    std::vector<Sent>& sent(int side) { return ends_[side]->log; }
    void setLogging(bool on) { logging_ = on; }
    // Cuts or restores both directions.
    void setCut(bool cut) { cut_ = cut; }
    // Drops every packet for which the filter returns true (before the random impairments).
    void setDropFilter(std::function<bool(int from, const RdxHeader&)> filter) {
        dropFilter_ = std::move(filter);
    }
    bool senderEnded(int side) const { return ends_[side]->senderEnded; }
    uint64_t delivered(int side) const { return ends_[side]->delivered; }
    // Passes the send thread of a side ran (each a wake of the real thread).
    uint64_t passes(int side) const { return ends_[side]->passes; }
    // Packets lost at random (held for a repair on an in-order leg), and dropped by a full
    // queue.
    uint64_t lost() const { return lost_; }
    uint64_t queueDropped() const { return queueDropped_; }

  private:
    struct End : RdxSink {
        VirtualPair* pair = nullptr;
        int side = 0;
        std::unique_ptr<RdxChannelCore> core;
        uint64_t wakeAtUs = 0;
        bool passRequested = false;
        bool flushRequested = false;
        bool senderEnded = false;
        bool idlePending = false;
        uint64_t idleAtUs = 0;
        uint64_t delivered = 0;
        uint64_t passes = 0;
        std::vector<Sent> log;
        int send(const uint8_t* data, size_t length) override;
        void requestPass() override { passRequested = true; }
        void requestAckFlush() override { flushRequested = true; }
    };
    struct Delivery {
        uint64_t atUs;
        uint64_t order;
        int to;
        std::vector<uint8_t> bytes;
        bool operator>(const Delivery& o) const {
            return atUs != o.atUs ? atUs > o.atUs : order > o.order;
        }
    };

    void enqueue(int from, const uint8_t* data, size_t length);
    bool step(uint64_t limitUs);

    VirtualLinkParams params_;
    std::mt19937 rng_;
    std::unique_ptr<End> ends_[2];
    std::priority_queue<Delivery, std::vector<Delivery>, std::greater<Delivery>> queue_;
    uint64_t order_ = 0;
    uint64_t now_ = 1000000000;  // an arbitrary non-zero start
    uint64_t linkFreeAtUs_[2] = {0, 0};
    uint64_t lastAtUs_[2] = {0, 0};  // an in-order leg: when its latest packet arrives
    uint64_t lost_ = 0, queueDropped_ = 0;
    bool cut_ = false;
    bool logging_ = false;
    std::function<bool(int, const RdxHeader&)> dropFilter_;
};
