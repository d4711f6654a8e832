#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "netc/Src/RDX/RdxAckQueue.h"
#include "netc/Src/RDX/RdxCubicWindow.h"
#include "netc/Src/RDX/RdxPacket.h"
#include "netc/Src/RDX/RdxPathWindow.h"
#include "netc/Src/RDX/RdxReceiveList.h"
#include "netc/Src/RDX/RdxRttEstimator.h"
#include "netc/Src/RDX/RdxSendList.h"

class RdxSink;

// Settings of one channel's core, fixed when the channel is created.
struct RdxCoreConfig {
    uint8_t ownId = 1;
    uint8_t previousRemoteId = 0;
    bool noTimeout = false;
    // Version byte written into every packet (5; a test may speak as an older peer).
    uint8_t sendVersion = kRdxVersion;
    // Position of the first data sequence ({0, 0} on a real channel; tests start near a carry).
    uint64_t firstSeqIndex = 0;
    // Number of channels sharing the window floor CUBIC_MIN; called when the window is computed.
    std::function<uint32_t()> floorDivisor;
    // The sender works from a model of the path (RdxPathWindow) instead of cutting its window at
    // every retransmission, finds losses by delivery order and time (a packet is lost once one
    // sent well after it was acknowledged, not as soon as a selective range passes it), sends
    // lost packets again at once, probes a silent tail after one and a half round trips (up to
    // three times, each twice as late), and times out after 1 s at least instead of 3 s. It
    // also acknowledges every eighth packet in order rather than each (see
    // kPathModelPendingAcks). The packets are the same.
    bool pathModel = false;
    // The channel's session rides a leg that repairs its own losses and keeps the order (a TCP
    // relay): a packet that is late was held behind a segment the leg is repairing, not lost.
    // With the path model, nothing is taken as lost before the time-out (no marking by delivery
    // order or time, no tail probe), and every packet is acknowledged: the leg's own recovery
    // needs a steady stream of segments, which batched acknowledgements would thin out.
    bool reliableLeg = false;
    // The channel's session is relayed, over UDP or TCP: the path model keeps room in its window
    // for acknowledgements that come in bunches (RdxPathWindow), which a far leg over TCP makes.
    bool relayed = false;
};

// How far the FIN exchange got: the peer's FIN received, ours acknowledged, both (the channel
// ended cleanly). Each side's step adds its bit.
enum class RdxFinState : uint8_t {
    None = 0,
    PeerFinReceived = 1,
    OwnFinAcked = 2,
    Both = 3,
};
constexpr RdxFinState operator|(RdxFinState a, RdxFinState b) {
    return static_cast<RdxFinState>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

// Whether the channel still takes packets in.
enum class RdxReceiveState : uint8_t {
    Receiving = 2,
    Ended = 3,
};

// The flags and counters of a channel record that the API layer and the send thread look at.
struct RdxChannelFlags {
    bool writable = false;
    bool created = false;
    bool stop = false;
    bool ended = false;
    bool finReceived = false;
    RdxFinState finState = RdxFinState::None;
    bool heartbeatReceived = false;
    bool heartbeatAckReceived = false;
    bool heartbeatFailed = false;
    uint8_t remoteId = 0;
    uint8_t previousRemoteId = 0;
    bool remoteIdKnown = false;
    uint8_t ownId = 0;
    uint8_t peerVersion = 0;  // version byte of the peer's heartbeats
    uint8_t watchdog = 0;     // heartbeat periods left; reset to 120 (5 while destroying)
    RdxReceiveState receiveState = RdxReceiveState::Receiving;
    bool localAbort = false;
    bool peerAbort = false;
    bool destroying = false;
    bool localCreateExit = false;
    bool peerCreateExit = false;
    bool quitSent = false;
    int32_t error = 0;  // negative NETC error recorded for the channel

    bool operator==(const RdxChannelFlags&) const = default;
};

// The protocol of one RDX channel without any I/O: it is fed received packets, writes, and the
// current time (microseconds of a clock that only the caller reads), and emits packets through an
// RdxSink. Every method is called with the owner's lock held (the NETC session lock in the SDK),
// except flushAcks(), which only touches the acknowledgement queue and its own lock.
class RdxChannelCore {
  public:
    static constexpr uint8_t kWatchdogPeriods = 120;
    static constexpr uint8_t kWatchdogDestroying = 5;
    static constexpr uint32_t kHeartbeatUs = 1000000;
    static constexpr uint32_t kHeartbeatUsBeforeCreate = 100000;
    // A channel with the path model acknowledges every eighth packet in order (and whatever is
    // pending when NETC's connection loop goes idle: a millisecond after the last packet, or a
    // few milliseconds apart while packets keep coming; tconn_manager.cpp): a busy
    // stream's receiver sends an eighth of the acknowledgements, and the sender handles an eighth
    // of them, with the same information, as the sender paces what it sends anyway.
    // What a peer that acknowledges every data packet at once (maximum pending acks 0, the
    // protocol's default and what a channel without the path model does) sees from such a
    // receiver: one ACK2 for up to eight in-order packets instead of one per packet, and the
    // rest of a burst acknowledged when the connection loop pauses. That pause is about a
    // millisecond after the last packet, not the 500 ms the loop waits while nothing arrives: a
    // sender should budget for acknowledgements up to eight packets late by a millisecond or so,
    // never for the 500 ms idle wait.
    static constexpr uint32_t kPathModelPendingAcks = 7;

    RdxChannelCore(RdxSink& sink, const RdxCoreConfig& config, uint64_t nowUs);
    RdxChannelCore(const RdxChannelCore&) = delete;
    RdxChannelCore& operator=(const RdxChannelCore&) = delete;

    RdxChannelFlags& flags() { return flags_; }
    const RdxChannelFlags& flags() const { return flags_; }

    // ---- receiving -------------------------------------------------------------------------
    // Checks a received message: at least a header, the RDX magic, a length field equal to the
    // bytes after the header and within the payload limit, and data packets carrying 1 to 1,280
    // bytes. Fills the header when it passes.
    static bool validate(const uint8_t* message, size_t length, RdxHeader* header);
    // Handles one validated packet addressed to this channel (the receive path after the record
    // look-up). payload points to header.length bytes.
    void onPacket(const RdxHeader& header, const uint8_t* payload, uint64_t nowUs);
    // validate() then onPacket(); invalid messages are dropped. Returns whether it was handled.
    bool receive(const uint8_t* message, size_t length, uint64_t nowUs);
    // The channel's connection loop went idle: send a pending cumulative or selective ack.
    void onIdle();
    // Whether onIdle() has something to send: an acknowledgement held back.
    bool idleWanted() const { return pendingAck2_ > 0 || (sackOpen_ && pendingSack_ > 0); }
    // Copies up to len in-order bytes; returns the count.
    size_t read(uint8_t* out, size_t len);
    uint32_t unreadBytes() const { return rx_.unreadBytes(); }
    uint32_t heldBytes() const { return rx_.heldBytes(); }
    // Whether in-order bytes are waiting.
    bool readable() const { return rx_.headReady(); }
    // Whether the receive list holds packets but the next one to deliver is missing.
    bool receiveGap() const { return rx_.count() > 0 && !rx_.headReady(); }
    bool receiveEmpty() const { return rx_.count() == 0; }

    // ---- sending ---------------------------------------------------------------------------
    // Copies bytes into the staging buffer, packing a data packet each time it holds 1,280 bytes.
    // Returns false when a packet could not be built (out of memory); bytes before it are queued.
    bool write(const uint8_t* data, size_t length, uint64_t nowUs);
    // Packs the staged bytes, if any, into one data packet.
    void packStaged(uint64_t nowUs);
    // Packs the staged bytes as data, then the given 1 to 1,280 bytes as one urgent packet, which
    // is sent at once and again on every pass until acknowledged.
    bool writeUrgent(const uint8_t* data, uint16_t length, uint64_t nowUs);
    // Appends the FIN after everything else (orderly close).
    void appendFin(uint64_t nowUs);
    // Sends a control packet (QUIT, abort, create-exit) directly, once.
    int sendControl(uint8_t type);
    // Drops every queued packet (abort).
    void dropSendList();

    // The peer was reached: writable, created, window 1,000 from now.
    void markCreated(uint64_t nowUs);
    // Sets the watchdog to its full count (120, or 5 while destroying).
    void resetWatchdog();

    struct SenderStep {
        bool end = false;
        uint64_t wakeAtUs = 0;  // run again at this time at the latest
    };
    // One turn of the send thread: the end checks, a heartbeat when due, packing and the send
    // pass. Called with the lock held.
    SenderStep runSender(uint64_t nowUs);
    // Sends the queued per-packet acknowledgements. Needs only the queue's own lock.
    int flushAcks();
    bool acksQueued() const { return acks_.size() > 0; }

    // ---- state -----------------------------------------------------------------------------
    uint32_t sendListCount() const { return sendList_.count() + (fin_.queued ? 1u : 0u); }
    uint32_t unackedBytes() const { return sendList_.payloadBytes(); }
    uint16_t window() const { return config_.pathModel ? pathWindow_.window() : window_.window(); }
    uint16_t maxWindow() const { return window_.maxWindow(); }
    const RdxPathWindow& pathWindow() const { return pathWindow_; }
    bool pathModel() const { return config_.pathModel; }
    bool reliableLeg() const { return config_.reliableLeg; }
    // The path model on a leg that may lose packets: losses are found by delivery order while
    // acknowledgements come, the tail is probed, and the time-out is for a path gone quiet.
    bool findsLossesByOrder() const { return config_.pathModel && !config_.reliableLeg; }
    bool relayed() const { return config_.relayed || config_.reliableLeg; }
    uint64_t tailProbes() const { return tailProbes_; }
    uint32_t inFlightPackets() const { return sentCount() - std::min(lostPending_, sentCount()); }
    uint32_t lostPending() const { return lostPending_; }
    // Packets sent again on a time-out, and packets sent again whose first copy was delivered
    // after all (its acknowledgement came sooner than a round trip after the copy).
    uint64_t timeoutRetransmissions() const { return timeoutRetransmissions_; }
    uint64_t spuriousRetransmissions() const { return spuriousRetransmissions_; }
    const RdxRttEstimator& rtt() const { return rtt_; }
    uint32_t passIntervalMs() const { return passIntervalMs_; }
    uint16_t stagedBytes() const { return stagedLength_; }
    uint64_t nextSendIndex() const { return nextSendIndex_; }
    uint64_t nextDeliverIndex() const { return rx_.base(); }
    uint32_t maxPendingAcks() const { return maxPendingAcks_; }
    void setMaxPendingAcks(uint32_t n) { maxPendingAcks_ = n; }
    int32_t sendBufferLimit() const { return sendBufferLimit_; }
    void setSendBufferLimit(int32_t bytes) { sendBufferLimit_ = bytes; }
    // Counters for tests and status.
    uint64_t retransmissions() const { return retransmissions_; }
    uint64_t droppedPackets() const { return droppedPackets_; }
    uint64_t sendListSteps() const { return sendList_.steps(); }

  private:
    struct FinEntry {
        bool queued = false;
        uint64_t sendTimeUs = 0;
        uint64_t firstSendUs = 0;
        uint16_t windowAtSend = 0;
    };
    struct SentRecord {
        uint64_t index;
        uint64_t timeUs;
    };

    void buildHeader(RdxHeader* header, uint8_t type) const;
    // Appends a packet to the send list, unsent; false when out of memory.
    bool queuePacket(uint8_t type, const uint8_t* payload, uint16_t length);
    // queuePacket(), then sends it as the window and the pacing allow.
    bool appendPacket(uint8_t type, const uint8_t* payload, uint16_t length, uint64_t nowUs);
    // The staged bytes as one data packet: appended (and sent as appendPacket() does), or only
    // queued. False when out of memory (the bytes stay staged) or, for queueStaged(), none are.
    bool appendStaged(uint64_t nowUs);
    bool queueStaged();
    int transmit(uint64_t index, RdxSendEntry& entry, uint64_t nowUs);
    int retransmit(uint64_t index, RdxSendEntry& entry, uint64_t nowUs);
    int sendNew(uint32_t count, uint64_t nowUs);
    void topUp(uint64_t nowUs);
    uint32_t sentCount() const { return sendList_.count() - unsent_; }
    uint32_t effectiveWindow() const;
    void recomputeWindow(uint64_t nowUs);
    int sendPass(uint64_t nowUs);
    int sendFin(uint64_t nowUs);
    void clockBackwards(uint64_t nowUs);

    void onAckPacket(const RdxHeader& header, const uint8_t* payload, uint64_t nowUs);
    // Removes a sent entry; adds an RTT sample when asked. Returns the entry's window at send.
    bool removeSent(uint64_t index, bool sample, uint64_t nowUs, uint16_t* windowAtSend);
    uint32_t removeSentRange(uint64_t from, uint64_t toExclusive, uint64_t nowUs);
    void markBelow(uint64_t limit);
    void detectLostRetransmissions();
    // The path model's loss detection: packets sent before the newest acknowledged one are lost
    // once a round trip and a quarter of the shortest one have passed since they were sent.
    void detectLossesByTime(uint64_t nowUs, bool inPass);
    void markLost(uint64_t index, RdxSendEntry& entry);
    // Outside a pass: asks the send thread for a pass by atUs (rounded up to its millisecond
    // steps), unless the pass it sleeps towards comes that soon anyway.
    void requestPassBy(uint64_t nowUs, uint64_t atUs);
    // The path model: counts what the acknowledgement delivered and gives the window a rate
    // sample from the most recently sent packet it acknowledged.
    void sampleRate(uint64_t nowUs);
    // The path model: sends packets found lost, then new ones, while the window has room.
    int sendWithinWindow(uint64_t nowUs, bool inPass);
    // The path model: a silent tail is probed by sending the newest packet again.
    void probeTail(uint64_t nowUs);
    void ackCumulative(uint64_t index, uint64_t nowUs);
    void ackRange(uint64_t from, uint64_t to, uint64_t nowUs);
    void removeFin();
    void compactRecords();

    void onDataPacket(const RdxHeader& header, const uint8_t* payload, uint64_t nowUs);
    void queueAck(const RdxHeader& header, uint64_t nowUs);
    void sendAck2();
    void sendSack2();
    void closing();

    RdxSink& sink_;
    RdxCoreConfig config_;
    RdxChannelFlags flags_;

    // Sending.
    RdxSendList sendList_;
    uint64_t nextSendIndex_ = 0;
    uint64_t nextUnsent_ = 0;          // lowest position that may not have been sent yet
    uint32_t unsent_ = 0;              // present entries never sent
    std::vector<uint64_t> urgent_;     // positions of unacknowledged urgent packets
    std::deque<SentRecord> sentFifo_;  // every transmission in time order (time-outs)
    std::deque<uint64_t> markFifo_;    // entries marked for fast retransmission
    std::deque<SentRecord> retxFifo_;  // retransmissions in time order (lost again?)
    uint64_t markFrontier_ = 0;        // entries below it were considered for marking
    uint64_t ackedSendTimeUs_ = 0;     // latest send time among packets acknowledged
    FinEntry fin_;
    uint8_t staging_[kRdxMaxPayload];
    uint16_t stagedLength_ = 0;
    RdxCubicWindow window_;
    RdxRttEstimator rtt_;
    // The path model.
    RdxPathWindow pathWindow_;
    uint32_t lostPending_ = 0;     // packets marked lost and not sent again yet
    uint32_t rackRttUs_ = 0;       // round trip of the newest acknowledged packet
    uint64_t rackSentUs_ = 0;      // its send time (packets sent once only: no doubt which copy)
    uint64_t lastProgressUs_ = 0;  // when an acknowledgement last removed a packet
    uint32_t tailProbesSinceProgress_ = 0;
    uint64_t lastTimeoutUs_ = 0;   // when the last time-out sent a packet again
    uint32_t timeoutBackoff_ = 0;  // time-outs since the last progress (up to 2: each doubles)
    uint64_t tailProbes_ = 0;
    double tokens_ = 0;  // pacing: bytes that may leave now
    uint64_t tokensUs_ = 0;
    uint64_t timeoutRetransmissions_ = 0;
    uint64_t spuriousRetransmissions_ = 0;
    uint32_t ackDelivered_ = 0;     // packets the acknowledgement being handled removed
    uint64_t ackNewestSentUs_ = 0;  // the newest send time among them (sent once only)
    // Delivery-rate sampling: packets delivered so far, when the latest was acknowledged and
    // when it had been sent; and the snapshot of the most recently sent packet the
    // acknowledgement being handled removed.
    uint64_t deliveredCount_ = 0;
    uint64_t deliveredTimeUs_ = 0;
    uint64_t firstSentTimeUs_ = 0;
    struct RateSnapshot {
        uint64_t sendTimeUs = 0;  // 0: none
        uint64_t delivered = 0;
        uint64_t deliveredTimeUs = 0;
        uint64_t firstSentUs = 0;
    } ackSnapshot_;
    uint32_t passIntervalMs_ = 1000;
    uint64_t nextPassUs_ = 0;  // when the send thread runs its next pass (the last step's wake)
    uint64_t lastHeartbeatUs_ = 0;
    bool watchdogExpired_ = false;
    uint64_t lastNowUs_ = 0;
    int32_t sendBufferLimit_ = -1;
    uint32_t maxPendingAcks_ = 0;

    // Receiving.
    RdxReceiveList rx_;
    RdxAckQueue acks_;
    uint64_t nextExpected_ = 0;
    uint64_t lastInOrder_ = 0;
    bool ack2TemplateSet_ = false;
    uint8_t ack2Template_[kRdxHeaderSize] = {};
    uint32_t pendingAck2_ = 0;
    bool sackOpen_ = false;
    uint64_t sackFrom_ = 0;
    uint64_t sackTo_ = 0;
    uint32_t pendingSack_ = 0;
    uint8_t sackTemplate_[kRdxHeaderSize] = {};

    uint64_t retransmissions_ = 0;
    uint64_t droppedPackets_ = 0;
};
