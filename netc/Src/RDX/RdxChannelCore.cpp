#include "netc/Src/RDX/RdxChannelCore.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "netc/Src/RDX/RdxLog.h"
#include "netc/Src/RDX/RdxSink.h"

namespace {
// The pacing budget a paced send waits for before it starts (see sendWithinWindow): on a direct
// path this long at the pacing rate, but no less than the slow quantum's time of it (held to
// eight to 16 packets) and no more than 32 packets; on a relayed one this long at the pacing rate.
constexpr double kDirectPacingQuantumUs = 2000;
constexpr double kSlowQuantumUs = 8000;
constexpr double kMinSlowQuantumPackets = 8;
constexpr double kMaxSlowQuantumPackets = 16;
constexpr double kMaxDirectQuantumPackets = 32;
constexpr double kRelayedPacingQuantumUs = 4000;
// Where a start takes the budget at least this long to gather, the acknowledgements send the
// paced packets (see sendWithinWindow). A microsecond short of the direct quantum's time, so
// that a quantum of just that time counts whatever the rounding of the rate.
constexpr double kAckClockedStartUs = kDirectPacingQuantumUs - 1;
}  // namespace

RdxChannelCore::RdxChannelCore(RdxSink& sink, const RdxCoreConfig& config, uint64_t nowUs)
    : sink_(sink), config_(config) {
    flags_.ownId = config.ownId;
    flags_.previousRemoteId = config.previousRemoteId;
    nextSendIndex_ = config.firstSeqIndex;
    nextUnsent_ = config.firstSeqIndex;
    markFrontier_ = config.firstSeqIndex;
    sendList_.resetAt(config.firstSeqIndex);
    rx_.resetAt(config.firstSeqIndex);
    nextExpected_ = config.firstSeqIndex;
    lastInOrder_ = config.firstSeqIndex;
    lastHeartbeatUs_ = nowUs;
    lastNowUs_ = nowUs;
    if (config.pathModel) {
        rtt_ = RdxRttEstimator(1000000);
        maxPendingAcks_ = config.reliableLeg ? 0 : kPathModelPendingAcks;
        pathWindow_.setRelayed(relayed());
    }
}

// ---- receiving ----------------------------------------------------------------------------------

bool RdxChannelCore::validate(const uint8_t* message, size_t length, RdxHeader* header) {
    if (message == nullptr || length < kRdxHeaderSize) {
        return false;
    }
    *header = rdxDecodeHeader(message);
    if (header->magic != kRdxMagic) {
        return false;
    }
    if (header->length > kRdxMaxPayload || kRdxHeaderSize + header->length != length) {
        return false;
    }
    if ((header->type == RDX_MSG_DATA || header->type == RDX_MSG_URGENT) && header->length == 0) {
        return false;
    }
    return true;
}

bool RdxChannelCore::receive(const uint8_t* message, size_t length, uint64_t nowUs) {
    RdxHeader header;
    if (!validate(message, length, &header)) {
        ++droppedPackets_;
        return false;
    }
    onPacket(header, message + kRdxHeaderSize, nowUs);
    return true;
}

void RdxChannelCore::onPacket(const RdxHeader& header, const uint8_t* payload, uint64_t nowUs) {
    if (flags_.receiveState == RdxReceiveState::Ended) {
        return;
    }
    if (header.type == RDX_MSG_HEARTBIT && header.version >= 4) {
        if (flags_.remoteIdKnown && flags_.remoteId != header.channelId) {
            return;  // a heartbeat of a stale peer instance
        }
        if (!flags_.remoteIdKnown && header.channelId != flags_.previousRemoteId) {
            flags_.remoteId = header.channelId;
            flags_.remoteIdKnown = true;
        }
    }
    if (flags_.ended || flags_.peerAbort || (flags_.created && flags_.watchdog == 0) ||
        flags_.localAbort) {
        closing();
        return;
    }
    switch (header.type) {
        case RDX_MSG_HEARTBIT:
            flags_.peerVersion = header.version;
            flags_.heartbeatReceived = true;
            resetWatchdog();
            queueAck(header, nowUs);
            break;
        case RDX_MSG_DATA:
        case RDX_MSG_URGENT:
            resetWatchdog();
            onDataPacket(header, payload, nowUs);
            break;
        case RDX_MSG_FIN:
            if (!flags_.created) {
                break;
            }
            queueAck(header, nowUs);
            flags_.finReceived = true;
            flags_.finState = flags_.finState | RdxFinState::PeerFinReceived;
            if (flags_.finState == RdxFinState::Both) {
                removeFin();
                flags_.ended = true;
            }
            flags_.stop = true;
            break;
        case RDX_MSG_QUIT:
            flags_.stop = true;
            removeFin();
            break;
        case RDX_MSG_ABORT:
            queueAck(header, nowUs);
            flags_.peerAbort = true;
            flags_.stop = true;
            break;
        case RDX_MSG_CREATE_EXIT:
            flags_.peerCreateExit = true;
            flags_.ended = true;
            break;
        case RDX_MSG_HEARTBIT_ACK:
        case RDX_MSG_DATA_ACK:
        case RDX_MSG_FIN_ACK:
        case RDX_MSG_URGENT_ACK:
        case RDX_MSG_ABORT_ACK:
        case RDX_MSG_DATA_ACK2:
        case RDX_MSG_DATA_SACK2:
            onAckPacket(header, payload, nowUs);
            break;
        default:
            rdxLog("MsgType Unknown!! %u", header.type);
            ++droppedPackets_;
            break;
    }
    if (flags_.stop || flags_.ended) {
        closing();
    }
}

void RdxChannelCore::closing() {
    if (flags_.receiveState != RdxReceiveState::Ended) {
        rdxLog("Exit!");
    }
    flags_.receiveState = RdxReceiveState::Ended;
    flags_.stop = true;
    if (!flags_.quitSent) {
        flags_.quitSent = true;
        sendControl(RDX_MSG_QUIT);
    }
    sink_.requestPass();
}

void RdxChannelCore::resetWatchdog() {
    flags_.watchdog = flags_.destroying ? kWatchdogDestroying : kWatchdogPeriods;
}

void RdxChannelCore::queueAck(const RdxHeader& header, uint64_t nowUs) {
    RdxHeader ack = header;
    ack.type = rdxAckTypeFor(header.type);
    ack.version = config_.sendVersion;
    ack.length = 0;
    if (ack.type != RDX_MSG_HEARTBIT_ACK) {
        ack.channelId = flags_.remoteId;
    }
    uint8_t bytes[kRdxHeaderSize];
    rdxEncodeHeader(ack, bytes);
    bool wake = false;
    if (!acks_.push(bytes, nowUs, &wake)) {
        return;  // full: the packet comes again and is acknowledged then
    }
    if (wake) {
        sink_.requestAckFlush();
    }
}

void RdxChannelCore::onDataPacket(const RdxHeader& header, const uint8_t* payload, uint64_t nowUs) {
    uint64_t index = 0;
    if (!rdxSeqToIndex(header.seq, &index)) {
        ++droppedPackets_;
        return;
    }
    if (index >= rx_.base()) {
        switch (rx_.insert(index, payload, header.length)) {
            case RdxReceiveList::Insert::kOutOfSpan:
                ++droppedPackets_;  // too far ahead: not acknowledged, so it comes again
                return;
            case RdxReceiveList::Insert::kNoMemory:
                rdxLog("malloc error!");
                ++droppedPackets_;
                return;
            case RdxReceiveList::Insert::kStored:
            case RdxReceiveList::Insert::kDuplicate:
                break;
        }
    }
    const bool cumulative = header.type == RDX_MSG_DATA && flags_.peerVersion >= 5;
    if (cumulative && !ack2TemplateSet_) {
        rdxEncodeHeader(header, ack2Template_);
        ack2TemplateSet_ = true;
    }
    if (!cumulative) {
        queueAck(header, nowUs);
    }
    // The in-order point follows every data and urgent packet, whichever acknowledgements the
    // peer's version asks for, so that it is right when cumulative acknowledgements start.
    if (index == nextExpected_) {
        lastInOrder_ = index;
        nextExpected_ = index + 1;
        while (rx_.has(nextExpected_)) {
            lastInOrder_ = nextExpected_;
            ++nextExpected_;
        }
        if (cumulative) {
            ++pendingAck2_;
        }
        if (sackOpen_) {
            if (lastInOrder_ >= sackTo_) {
                sackOpen_ = false;
                pendingSack_ = 0;
            } else {
                // The start moves down to the in-order point only when nothing is missing in
                // between; over a remaining gap it would acknowledge packets never received.
                if (lastInOrder_ + 1 >= sackFrom_) {
                    sackFrom_ = lastInOrder_;
                }
                if (cumulative) {
                    sendSack2();
                }
            }
        }
        if (cumulative && pendingAck2_ > maxPendingAcks_) {
            sendAck2();
        }
    } else if (index < nextExpected_) {
        if (cumulative) {
            sendAck2();
            ++pendingAck2_;
        }
    } else if (cumulative) {
        if (pendingAck2_ > 0) {
            sendAck2();
        }
        if (sackOpen_ && index == sackTo_ + 1) {
            sackTo_ = index;
            ++pendingSack_;
            if (pendingSack_ > maxPendingAcks_) {
                sendSack2();
            }
        } else {
            if (sackOpen_) {
                sendSack2();
            }
            sackOpen_ = true;
            sackFrom_ = index;
            sackTo_ = index;
            rdxEncodeHeader(header, sackTemplate_);
            pendingSack_ = 1;
        }
    }
}

void RdxChannelCore::sendAck2() {
    if (!ack2TemplateSet_) {
        return;
    }
    RdxHeader ack = rdxDecodeHeader(ack2Template_);
    ack.type = RDX_MSG_DATA_ACK2;
    ack.version = config_.sendVersion;
    ack.length = 0;
    ack.seq = rdxSeqFromIndex(lastInOrder_);
    ack.channelId = flags_.remoteId;
    uint8_t bytes[kRdxHeaderSize];
    rdxEncodeHeader(ack, bytes);
    sink_.send(bytes, sizeof bytes);
    pendingAck2_ = 0;
}

void RdxChannelCore::sendSack2() {
    RdxHeader sack = rdxDecodeHeader(sackTemplate_);
    sack.magic = kRdxMagic;
    sack.type = RDX_MSG_DATA_SACK2;
    sack.version = config_.sendVersion;
    sack.length = kRdxSackPayload;
    sack.seq = rdxSeqFromIndex(lastInOrder_);
    sack.channelId = flags_.remoteId;
    uint8_t bytes[kRdxHeaderSize + kRdxSackPayload] = {};
    rdxEncodeHeader(sack, bytes);
    uint8_t* body = bytes + kRdxHeaderSize;
    rdxPutU32(body, 0);
    rdxPutU32(body + 4, 1);
    const RdxSeq from = rdxSeqFromIndex(sackFrom_);
    const RdxSeq to = rdxSeqFromIndex(sackTo_);
    rdxPutU32(body + 8, from.low);
    rdxPutU32(body + 12, from.high);
    rdxPutU32(body + 16, to.low);
    rdxPutU32(body + 20, to.high);
    sink_.send(bytes, sizeof bytes);
    pendingSack_ = 0;
}

void RdxChannelCore::onIdle() {
    if (pendingAck2_ > 0) {
        sendAck2();
    }
    if (sackOpen_ && pendingSack_ > 0) {
        sendSack2();
    }
}

size_t RdxChannelCore::read(uint8_t* out, size_t len) {
    return rx_.read(out, len);
}

// ---- acknowledgements (sender side) -------------------------------------------------------------

void RdxChannelCore::onAckPacket(const RdxHeader& header, const uint8_t* payload, uint64_t nowUs) {
    ackDelivered_ = 0;
    ackNewestSentUs_ = 0;
    ackSnapshot_ = RateSnapshot{};
    // Every acknowledgement but those of a FIN and an abort shows the peer alive.
    if (header.type != RDX_MSG_FIN_ACK && header.type != RDX_MSG_ABORT_ACK) {
        resetWatchdog();
    }
    uint64_t index = 0;
    switch (header.type) {
        case RDX_MSG_HEARTBIT_ACK:
            flags_.heartbeatAckReceived = true;
            break;
        case RDX_MSG_DATA_ACK:
        case RDX_MSG_URGENT_ACK: {
            if (!rdxSeqToIndex(header.seq, &index)) {
                ++droppedPackets_;
                break;
            }
            if (header.type == RDX_MSG_DATA_ACK && flags_.peerVersion >= 5 && !config_.pathModel) {
                markBelow(index);
            }
            uint16_t windowAtSend = 0;
            if (removeSent(index, true, nowUs, &windowAtSend) && !config_.pathModel &&
                windowAtSend <= window()) {
                sendNew(1, nowUs);
            }
            break;
        }
        case RDX_MSG_DATA_ACK2:
            if (!rdxSeqToIndex(header.seq, &index)) {
                ++droppedPackets_;
                break;
            }
            ackCumulative(index, nowUs);
            break;
        case RDX_MSG_DATA_SACK2: {
            if (header.length < 8) {
                ++droppedPackets_;
                break;
            }
            // The range count is taken as far as the packet really holds ranges.
            const size_t held = std::min<size_t>((header.length - 8) / 16, kRdxSackMaxRanges);
            const size_t count = std::min<size_t>(rdxGetU32(payload + 4), held);
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* range = payload + 8 + 16 * i;
                const RdxSeq from{rdxGetU32(range), rdxGetU32(range + 4)};
                const RdxSeq to{rdxGetU32(range + 8), rdxGetU32(range + 12)};
                uint64_t fromIndex = 0;
                uint64_t toIndex = 0;
                if (!rdxSeqToIndex(from, &fromIndex) || !rdxSeqToIndex(to, &toIndex)) {
                    continue;
                }
                ackRange(fromIndex, toIndex, nowUs);
            }
            break;
        }
        case RDX_MSG_FIN_ACK:
            removeFin();
            flags_.finState = flags_.finState | RdxFinState::OwnFinAcked;
            if (flags_.created) {
                if (flags_.finState == RdxFinState::Both) {
                    flags_.ended = true;
                }
                flags_.stop = true;
            }
            break;
        case RDX_MSG_ABORT_ACK:
            flags_.ended = true;
            break;
        default:
            break;
    }
    if (config_.pathModel) {
        if (ackDelivered_ > 0) {
            sampleRate(nowUs);
            pathWindow_.onDelivered(nowUs, ackDelivered_, ackNewestSentUs_);
            lastProgressUs_ = nowUs;
            tailProbesSinceProgress_ = 0;
            timeoutBackoff_ = 0;
        }
        if (findsLossesByOrder()) {
            detectLossesByTime(nowUs, false);
        }
    } else {
        detectLostRetransmissions();
    }
    while (!sentFifo_.empty()) {
        const RdxSendEntry* entry = sendList_.find(sentFifo_.front().index);
        if (entry != nullptr && entry->sendTimeUs == sentFifo_.front().timeUs) {
            break;
        }
        sentFifo_.pop_front();
    }
    topUp(nowUs);
}

bool RdxChannelCore::removeSent(uint64_t index, bool sample, uint64_t nowUs,
                                uint16_t* windowAtSend) {
    RdxSendEntry* entry = sendList_.find(index);
    if (entry == nullptr || entry->sendTimeUs == 0) {
        return false;  // nothing of ours was sent under this sequence
    }
    const int64_t r = static_cast<int64_t>(nowUs) - static_cast<int64_t>(entry->sendTimeUs);
    if (sample) {
        if (!rtt_.addSample(r)) {
            rdxLog("___CalcRTO time backward!\n");
        }
    }
    if (config_.pathModel) {
        // Only a packet sent once tells the round trip without doubt.
        if (entry->sends == 1 && r >= 0) {
            pathWindow_.onRttSample(nowUs, static_cast<uint32_t>(std::min<int64_t>(r, 60000000)));
            ackNewestSentUs_ = std::max(ackNewestSentUs_, entry->sendTimeUs);
        }
        // A copy sent again because it was found lost shows what was delivered after it too,
        // unless its acknowledgement came sooner than a round trip can (then it was the first
        // copy's). At the end of a stream, where nothing new is sent, this is what finds a lost
        // repair of a loss. A copy a time-out or a tail probe sent shows nothing: those go when
        // the path is quiet, and on a leg that holds everything behind a repair the first copy
        // is acknowledged more than a round trip after them, while the packets sent before them
        // are still being handed over (taken as lost, they would all go again).
        const bool newestCopy =
            entry->sends == 1 ||
            (entry->mark == RdxLossMark::Retransmitted && r >= 0 &&
             static_cast<uint64_t>(r) >= pathWindow_.minRttUs() && pathWindow_.minRttUs() > 0);
        if (newestCopy && r >= 0 && entry->sendTimeUs >= rackSentUs_) {
            rackSentUs_ = entry->sendTimeUs;
            rackRttUs_ = static_cast<uint32_t>(std::min<int64_t>(r, 60000000));
        }
        ++ackDelivered_;
        if (entry->sendTimeUs > ackSnapshot_.sendTimeUs) {
            ackSnapshot_ = RateSnapshot{entry->sendTimeUs, entry->deliveredAtSend,
                                        entry->deliveredTimeAtSendUs, entry->firstSentAtSendUs};
        }
        if (entry->sends >= 2 && r >= 0 && static_cast<uint64_t>(r) < pathWindow_.minRttUs() / 2) {
            ++spuriousRetransmissions_;
        }
        if (entry->mark == RdxLossMark::Marked && lostPending_ > 0) {
            --lostPending_;
        }
    }
    ackedSendTimeUs_ = std::max(ackedSendTimeUs_, entry->sendTimeUs);
    if (windowAtSend != nullptr) {
        *windowAtSend = entry->windowAtSend;
    }
    if (entry->type == RDX_MSG_URGENT) {
        urgent_.erase(std::remove(urgent_.begin(), urgent_.end(), index), urgent_.end());
    }
    sendList_.remove(index);
    return true;
}

uint32_t RdxChannelCore::removeSentRange(uint64_t from, uint64_t toExclusive, uint64_t nowUs) {
    // Entries from nextUnsent_ on were never sent (an early urgent packet aside, which its own
    // acknowledgement removes), so no acknowledgement can name them.
    const uint64_t limit = std::min(toExclusive, nextUnsent_);
    uint32_t removed = 0;
    for (uint64_t at = sendList_.nextPresent(from); at < limit;
         at = sendList_.nextPresent(at + 1)) {
        if (removeSent(at, false, nowUs, nullptr)) {
            ++removed;
        }
    }
    return removed;
}

void RdxChannelCore::ackCumulative(uint64_t index, uint64_t nowUs) {
    uint32_t removed = removeSentRange(sendList_.head(), index, nowUs);
    uint16_t windowAtSend = 0;
    if (index < nextUnsent_ && removeSent(index, true, nowUs, &windowAtSend)) {
        ++removed;
        // The path model sends within its window and pacing once the acknowledgement is handled
        // (topUp): sending here, unpaced, would keep its window full whatever the pacing says.
        if (!config_.pathModel && windowAtSend <= window()) {
            sendNew(removed, nowUs);
        }
    }
}

void RdxChannelCore::ackRange(uint64_t from, uint64_t to, uint64_t nowUs) {
    if (from > to) {
        return;
    }
    if (!config_.pathModel) {
        markBelow(from);
    }
    uint32_t removed = removeSentRange(from, to, nowUs);
    uint16_t windowAtSend = 0;
    if (to < nextUnsent_ && removeSent(to, true, nowUs, &windowAtSend)) {
        ++removed;
        if (!config_.pathModel && windowAtSend <= window()) {
            sendNew(removed, nowUs);
        }
    }
}

void RdxChannelCore::markBelow(uint64_t limit) {
    const uint64_t end = std::min(limit, nextUnsent_);
    bool marked = false;
    for (uint64_t at = sendList_.nextPresent(std::max(markFrontier_, sendList_.head())); at < end;
         at = sendList_.nextPresent(at + 1)) {
        RdxSendEntry* entry = sendList_.find(at);
        if (entry != nullptr && entry->mark == RdxLossMark::None && entry->sendTimeUs != 0) {
            entry->mark = RdxLossMark::Marked;
            markFifo_.push_back(at);
            marked = true;
        }
    }
    markFrontier_ = std::max(markFrontier_, end);
    if (marked) {
        passIntervalMs_ = std::min<uint32_t>(passIntervalMs_, 100);
        sink_.requestPass();
    }
}

void RdxChannelCore::detectLostRetransmissions() {
    // A retransmission is taken as lost again once a packet sent after it has been acknowledged.
    bool marked = false;
    while (!retxFifo_.empty() && retxFifo_.front().timeUs < ackedSendTimeUs_) {
        const SentRecord record = retxFifo_.front();
        retxFifo_.pop_front();
        RdxSendEntry* entry = sendList_.find(record.index);
        if (entry != nullptr && entry->sendTimeUs == record.timeUs) {
            entry->mark = RdxLossMark::Marked;
            markFifo_.push_back(record.index);
            marked = true;
        }
    }
    if (marked) {
        passIntervalMs_ = std::min<uint32_t>(passIntervalMs_, 100);
        sink_.requestPass();
    }
}

void RdxChannelCore::removeFin() {
    fin_ = FinEntry{};
}

void RdxChannelCore::compactRecords() {
    // Records of packets acknowledged or sent again since are dropped; the rest keep their order.
    // Runs when the records outnumber the packets twice over, so its cost per packet is constant.
    auto live = [this](const SentRecord& r) {
        const RdxSendEntry* entry = sendList_.find(r.index);
        return entry != nullptr && entry->sendTimeUs == r.timeUs;
    };
    std::erase_if(sentFifo_, [&](const SentRecord& r) { return !live(r); });
    std::erase_if(retxFifo_, [&](const SentRecord& r) { return !live(r); });
}

// ---- sending ------------------------------------------------------------------------------------

void RdxChannelCore::buildHeader(RdxHeader* header, uint8_t type) const {
    header->magic = kRdxMagic;
    header->type = type;
    header->version = config_.sendVersion;
    header->length = 0;
    header->seq = RdxSeq{};
    header->channelId = flags_.remoteId;
}

bool RdxChannelCore::write(const uint8_t* data, size_t length, uint64_t nowUs) {
    size_t done = 0;
    while (done < length) {
        const size_t take = std::min<size_t>(length - done, kRdxMaxPayload - stagedLength_);
        std::memcpy(staging_ + stagedLength_, data + done, take);
        stagedLength_ = static_cast<uint16_t>(stagedLength_ + take);
        done += take;
        if (stagedLength_ == kRdxMaxPayload && !appendStaged(nowUs)) {
            return false;
        }
    }
    return true;
}

void RdxChannelCore::packStaged(uint64_t nowUs) {
    if (stagedLength_ != 0) {
        appendStaged(nowUs);
    }
}

bool RdxChannelCore::appendStaged(uint64_t nowUs) {
    const uint16_t length = stagedLength_;
    stagedLength_ = 0;  // appending may send, and the send loop queues whatever is staged
    if (appendPacket(RDX_MSG_DATA, staging_, length, nowUs)) {
        return true;
    }
    stagedLength_ = length;
    return false;
}

bool RdxChannelCore::queueStaged() {
    if (stagedLength_ == 0 || !queuePacket(RDX_MSG_DATA, staging_, stagedLength_)) {
        return false;
    }
    stagedLength_ = 0;
    return true;
}

bool RdxChannelCore::writeUrgent(const uint8_t* data, uint16_t length, uint64_t nowUs) {
    if (data == nullptr || length == 0 || length > kRdxMaxPayload) {
        return false;
    }
    packStaged(nowUs);
    return appendPacket(RDX_MSG_URGENT, data, length, nowUs);
}

bool RdxChannelCore::queuePacket(uint8_t type, const uint8_t* payload, uint16_t length) {
    RdxSendEntry entry;
    entry.wire.reset(new (std::nothrow) uint8_t[kRdxHeaderSize + length]);
    if (!entry.wire) {
        rdxLog("malloc error!\n");
        return false;
    }
    RdxHeader header;
    buildHeader(&header, type);
    header.length = length;
    header.seq = rdxSeqFromIndex(nextSendIndex_);
    rdxEncodeHeader(header, entry.wire.get());
    if (length > 0) {
        std::memcpy(entry.wire.get() + kRdxHeaderSize, payload, length);
    }
    entry.wireLength = static_cast<uint16_t>(kRdxHeaderSize + length);
    entry.payloadLength = length;
    entry.type = type;
    if (!sendList_.append(std::move(entry))) {
        rdxLog("malloc error!\n");
        return false;
    }
    if (type == RDX_MSG_URGENT) {
        urgent_.push_back(nextSendIndex_);
    }
    ++nextSendIndex_;
    ++unsent_;
    return true;
}

bool RdxChannelCore::appendPacket(uint8_t type, const uint8_t* payload, uint16_t length,
                                  uint64_t nowUs) {
    const bool now = type == RDX_MSG_URGENT || (window() >= sendListCount() && unsent_ == 0);
    const uint64_t index = nextSendIndex_;
    if (!queuePacket(type, payload, length)) {
        return false;
    }
    if (config_.pathModel && type != RDX_MSG_URGENT) {
        // Within the window and the pacing: a writer that was held back (or an empty list) must
        // not put a window's worth on the wire at once.
        if (flags_.created) {
            sendWithinWindow(nowUs, false);
        }
    } else if (now) {
        transmit(index, *sendList_.find(index), nowUs);
    }
    return true;
}

int RdxChannelCore::transmit(uint64_t index, RdxSendEntry& entry, uint64_t nowUs) {
    entry.windowAtSend = window();
    if (config_.pathModel) {
        if (inFlightPackets() == 0) {
            // Nothing in flight: the spans of the next samples start now.
            deliveredTimeUs_ = nowUs;
            firstSentTimeUs_ = nowUs;
        }
        entry.deliveredAtSend = deliveredCount_;
        entry.deliveredTimeAtSendUs = deliveredTimeUs_;
        entry.firstSentAtSendUs = firstSentTimeUs_;
    }
    const int r = sink_.send(entry.wire.get(), entry.wireLength);
    if (r <= 0) {
        return r;
    }
    const bool first = entry.sendTimeUs == 0;
    entry.sendTimeUs = std::max<uint64_t>(nowUs, 1);
    if (entry.sends < 0xFF) {
        ++entry.sends;
    }
    if (entry.mark == RdxLossMark::Marked) {
        entry.mark = RdxLossMark::Retransmitted;
        if (config_.pathModel && lostPending_ > 0) {
            --lostPending_;
        }
    }
    sentFifo_.push_back(SentRecord{index, entry.sendTimeUs});
    if (sentFifo_.size() > 2 * static_cast<size_t>(sendList_.count()) + 4096) {
        compactRecords();
    }
    if (first) {
        --unsent_;
        while (nextUnsent_ < sendList_.tail()) {
            const RdxSendEntry* next = sendList_.find(nextUnsent_);
            if (next != nullptr && next->sendTimeUs == 0) {
                break;
            }
            ++nextUnsent_;
        }
    }
    return r;
}

int RdxChannelCore::retransmit(uint64_t index, RdxSendEntry& entry, uint64_t nowUs) {
    if (!config_.pathModel) {
        // A retransmission starts a new loss epoch from the window the packet was sent with.
        window_.newEpoch(entry.windowAtSend, nowUs);
        recomputeWindow(nowUs);
    }
    const int r = transmit(index, entry, nowUs);
    if (r > 0) {
        ++retransmissions_;
        if (!config_.pathModel) {
            retxFifo_.push_back(SentRecord{index, entry.sendTimeUs});
        }
    }
    return r;
}

int RdxChannelCore::sendNew(uint32_t count, uint64_t nowUs) {
    int result = 1;
    for (uint32_t sent = 0; sent < count; ++sent) {
        while (nextUnsent_ < sendList_.tail()) {
            const RdxSendEntry* next = sendList_.find(nextUnsent_);
            if (next != nullptr && next->sendTimeUs == 0) {
                break;
            }
            ++nextUnsent_;
        }
        if (nextUnsent_ >= sendList_.tail()) {
            break;
        }
        result = transmit(nextUnsent_, *sendList_.find(nextUnsent_), nowUs);
        if (result <= 0) {
            break;
        }
    }
    return result;
}

uint32_t RdxChannelCore::effectiveWindow() const {
    const uint32_t w = window();
    return (w == 0 && sendListCount() > 0) ? 1 : w;
}

void RdxChannelCore::recomputeWindow(uint64_t nowUs) {
    if (config_.pathModel) {
        pathWindow_.tick(nowUs);
        return;
    }
    const uint32_t divisor = config_.floorDivisor ? config_.floorDivisor() : 1;
    if (!window_.recompute(nowUs, sendListCount(), divisor)) {
        rdxLog("_RDX_SetDynamicLimit backward!!\n");
    }
}

void RdxChannelCore::topUp(uint64_t nowUs) {
    if (!flags_.created) {
        return;
    }
    if (config_.pathModel) {
        sendWithinWindow(nowUs, false);
        if (fin_.queued && sendList_.empty() && fin_.sendTimeUs == 0) {
            sink_.requestPass();
        }
        return;
    }
    // New packets go out as soon as the window has room, not only on the next pass.
    const uint32_t w = effectiveWindow();
    while (unsent_ > 0 && sentCount() < w) {
        if (sendNew(1, nowUs) <= 0) {
            break;
        }
    }
    if (fin_.queued && sendList_.empty() && fin_.sendTimeUs == 0) {
        sink_.requestPass();
    }
}

void RdxChannelCore::markCreated(uint64_t nowUs) {
    flags_.writable = true;
    flags_.created = true;
    window_.start(nowUs);
    pathWindow_.start(nowUs);
    lastProgressUs_ = nowUs;
}

void RdxChannelCore::appendFin(uint64_t nowUs) {
    (void)nowUs;
    fin_ = FinEntry{};
    fin_.queued = true;
    if (sendList_.empty()) {
        sink_.requestPass();
    }
}

int RdxChannelCore::sendControl(uint8_t type) {
    RdxHeader header;
    buildHeader(&header, type);
    uint8_t bytes[kRdxHeaderSize];
    rdxEncodeHeader(header, bytes);
    return sink_.send(bytes, sizeof bytes);
}

void RdxChannelCore::dropSendList() {
    sendList_.clear();
    nextUnsent_ = sendList_.tail();
    markFrontier_ = std::max(markFrontier_, nextUnsent_);
    unsent_ = 0;
    lostPending_ = 0;
    urgent_.clear();
    sentFifo_.clear();
    markFifo_.clear();
    retxFifo_.clear();
    fin_ = FinEntry{};
}

void RdxChannelCore::clockBackwards(uint64_t nowUs) {
    rdxLog("nCheckSendQ system time backward!!!!!");
    for (SentRecord& record : sentFifo_) {
        RdxSendEntry* entry = sendList_.find(record.index);
        if (entry != nullptr && entry->sendTimeUs > nowUs) {
            entry->sendTimeUs = nowUs;
        }
        record.timeUs = std::min(record.timeUs, nowUs);
    }
    for (SentRecord& record : retxFifo_) {
        record.timeUs = std::min(record.timeUs, nowUs);
    }
    ackedSendTimeUs_ = std::min(ackedSendTimeUs_, nowUs);
    if (fin_.sendTimeUs > nowUs) {
        fin_.sendTimeUs = nowUs;
    }
    if (fin_.firstSendUs > nowUs) {
        fin_.firstSendUs = nowUs;
    }
}

int RdxChannelCore::sendFin(uint64_t nowUs) {
    const uint32_t rto = rtt_.rto();
    if (fin_.sendTimeUs != 0) {
        // Give up on a FIN nobody acknowledges: four time-outs after it was first sent.
        if (nowUs - fin_.firstSendUs >= 4ull * rto) {
            rdxLog("FIN not acknowledged, giving up");
            flags_.ended = true;
            flags_.stop = true;
            return 1;
        }
        const uint64_t age = nowUs - fin_.sendTimeUs;
        if (age < rto) {
            passIntervalMs_ = std::min<uint32_t>(passIntervalMs_,
                                                 static_cast<uint32_t>((rto - age + 999) / 1000));
            return 1;
        }
        window_.newEpoch(fin_.windowAtSend, nowUs);
        recomputeWindow(nowUs);
    }
    RdxHeader header;
    buildHeader(&header, RDX_MSG_FIN);
    header.seq = kRdxFinSeq;
    uint8_t bytes[kRdxHeaderSize];
    rdxEncodeHeader(header, bytes);
    fin_.windowAtSend = window();
    const int r = sink_.send(bytes, sizeof bytes);
    if (r > 0) {
        fin_.sendTimeUs = std::max<uint64_t>(nowUs, 1);
        if (fin_.firstSendUs == 0) {
            fin_.firstSendUs = fin_.sendTimeUs;
        }
        passIntervalMs_ = std::min<uint32_t>(passIntervalMs_, rto / 1000);
    }
    return r;
}

int RdxChannelCore::sendPass(uint64_t nowUs) {
    flushAcks();
    // Behind packets still waiting to be sent, the staged bytes wait to be filled: the send loop
    // of the path model packs them once nothing else waits (a writer's messages rarely end on a
    // packet's edge, and each short packet costs both ends as much as a full one).
    if (!config_.pathModel || unsent_ == 0) {
        packStaged(nowUs);
    }
    passIntervalMs_ = 1000;
    if (nowUs < lastNowUs_) {
        clockBackwards(nowUs);
    }
    lastNowUs_ = nowUs;
    if (sendListCount() > 0 && flags_.created) {
        recomputeWindow(nowUs);
    }
    uint32_t budget = std::max<uint32_t>(effectiveWindow(), 1);
    auto failed = [this](int r) {
        if (r < 0) {
            flags_.error = r;
        }
        return r;
    };
    if (config_.pathModel && flags_.created) {
        if (findsLossesByOrder()) {
            detectLossesByTime(nowUs, true);
        }
        const int r = sendWithinWindow(nowUs, true);
        if (r <= 0) {
            return failed(r);
        }
    }
    // Packets marked for fast retransmission, in sequence order (the path model sent them
    // above, within its window).
    while (!config_.pathModel && !markFifo_.empty()) {
        const uint64_t index = markFifo_.front();
        RdxSendEntry* entry = sendList_.find(index);
        if (entry == nullptr || entry->mark != RdxLossMark::Marked) {
            markFifo_.pop_front();
            continue;
        }
        if (budget == 0) {
            passIntervalMs_ = std::min<uint32_t>(passIntervalMs_, 100);
            break;
        }
        markFifo_.pop_front();
        const int r = retransmit(index, *entry, nowUs);
        if (r <= 0) {
            return failed(r);
        }
        --budget;
    }
    // Unacknowledged urgent packets go again on every pass.
    const std::vector<uint64_t> urgent = urgent_;
    for (const uint64_t index : urgent) {
        RdxSendEntry* entry = sendList_.find(index);
        if (entry == nullptr) {
            continue;
        }
        const int r = entry->sendTimeUs != 0 ? retransmit(index, *entry, nowUs)
                                             : transmit(index, *entry, nowUs);
        if (r <= 0) {
            return failed(r);
        }
    }
    // Packets whose retransmission time-out ran out, oldest send first. A sender that finds
    // losses by delivery order while acknowledgements come keeps the time-out for a path that
    // went quiet: acknowledgements held up somewhere (a relay's TCP leg repairing a segment
    // holds everything behind it for a second or more) would otherwise make every packet in
    // flight time out in turn and go again behind the held ones. There the oldest goes again
    // once nothing was acknowledged for a time-out, the next time-outs without progress wait
    // twice and four times as long (a path back from an outage is found within four
    // time-outs), and the acknowledgement of what went again shows the rest.
    const uint32_t rto = rtt_.rto();
    const bool quietOnly = findsLossesByOrder();
    while (!sentFifo_.empty()) {
        const SentRecord record = sentFifo_.front();
        RdxSendEntry* entry = sendList_.find(record.index);
        if (entry == nullptr || entry->sendTimeUs != record.timeUs) {
            sentFifo_.pop_front();
            continue;
        }
        uint64_t due = record.timeUs + rto;
        if (quietOnly) {
            due = std::max(due, std::max(lastProgressUs_, lastTimeoutUs_) +
                                    (static_cast<uint64_t>(rto) << timeoutBackoff_));
        }
        if (nowUs < due) {
            passIntervalMs_ = std::min<uint32_t>(passIntervalMs_,
                                                 static_cast<uint32_t>((due - nowUs + 999) / 1000));
            break;
        }
        if (budget == 0) {
            passIntervalMs_ = std::min<uint32_t>(passIntervalMs_, 100);
            break;
        }
        sentFifo_.pop_front();
        const int r = retransmit(record.index, *entry, nowUs);
        if (r <= 0) {
            return failed(r);
        }
        ++timeoutRetransmissions_;
        --budget;
        if (quietOnly) {
            lastTimeoutUs_ = nowUs;
            timeoutBackoff_ = std::min<uint32_t>(timeoutBackoff_ + 1, 2);
        }
    }
    // New packets while the window has room (the path model sent them above).
    const uint32_t w = effectiveWindow();
    while (!config_.pathModel && unsent_ > 0 && sentCount() < w) {
        const int r = sendNew(1, nowUs);
        if (r <= 0) {
            return failed(r);
        }
    }
    if (findsLossesByOrder()) {
        probeTail(nowUs);
    }
    // The FIN goes once it is the only entry left.
    if (fin_.queued && sendList_.empty()) {
        const int r = sendFin(nowUs);
        if (r <= 0) {
            return failed(r);
        }
    }
    return 1;
}

RdxChannelCore::SenderStep RdxChannelCore::runSender(uint64_t nowUs) {
    SenderStep step;
    if (flags_.created && !flags_.writable && sendListCount() == 0) {
        step.end = true;
        return step;
    }
    if (flags_.heartbeatFailed || flags_.stop || watchdogExpired_) {
        step.end = true;
        return step;
    }
    const uint64_t period = flags_.created ? kHeartbeatUs : kHeartbeatUsBeforeCreate;
    if (nowUs < lastHeartbeatUs_) {
        lastHeartbeatUs_ = nowUs;
    }
    bool endAfterPass = false;
    if (nowUs - lastHeartbeatUs_ >= period) {
        RdxHeader header;
        buildHeader(&header, RDX_MSG_HEARTBIT);
        header.channelId = flags_.ownId;
        uint8_t bytes[kRdxHeaderSize];
        rdxEncodeHeader(header, bytes);
        if (sink_.send(bytes, sizeof bytes) < 0) {
            flags_.heartbeatFailed = true;
            step.end = true;
            return step;
        }
        lastHeartbeatUs_ = nowUs;
        if (flags_.created) {
            if (!config_.noTimeout && flags_.watchdog > 0) {
                --flags_.watchdog;
                if (flags_.watchdog == 0) {
                    flags_.ended = true;
                    watchdogExpired_ = true;
                    endAfterPass = true;
                }
            }
            recomputeWindow(nowUs);
        }
    }
    sendPass(nowUs);
    if (flags_.stop || endAfterPass) {
        step.end = true;
        return step;
    }
    // The path model's loss checks and tail probe may be due sooner than 20 ms.
    const uint32_t shortest = config_.pathModel ? 1 : 20;
    const uint32_t p = flags_.created ? std::clamp<uint32_t>(passIntervalMs_, shortest, 100) : 20;
    step.wakeAtUs = nowUs + p * 1000ull;
    nextPassUs_ = step.wakeAtUs;
    return step;
}

// ---- the path model
// ------------------------------------------------------------------------------

void RdxChannelCore::sampleRate(uint64_t nowUs) {
    deliveredCount_ += ackDelivered_;
    deliveredTimeUs_ = nowUs;
    const RateSnapshot& s = ackSnapshot_;
    if (s.sendTimeUs == 0) {
        return;
    }
    firstSentTimeUs_ = s.sendTimeUs;
    const uint64_t sendSpan = s.sendTimeUs > s.firstSentUs ? s.sendTimeUs - s.firstSentUs : 0;
    const uint64_t ackSpan = nowUs > s.deliveredTimeUs ? nowUs - s.deliveredTimeUs : 0;
    const uint64_t span = std::max(sendSpan, ackSpan);
    // A span shorter than the shortest round trip is one squeezed by acknowledgements that came
    // in a bunch: no sample.
    if (span == 0 || span < pathWindow_.minRttUs() || deliveredCount_ <= s.delivered) {
        return;
    }
    pathWindow_.onRateSample(static_cast<double>(deliveredCount_ - s.delivered) /
                             static_cast<double>(span));
}

void RdxChannelCore::markLost(uint64_t index, RdxSendEntry& entry) {
    entry.mark = RdxLossMark::Marked;
    markFifo_.push_back(index);
    ++lostPending_;
    pathWindow_.onLost(1);
}

void RdxChannelCore::detectLossesByTime(uint64_t nowUs, bool inPass) {
    // The reordering window: a quarter of the shortest round trip, or twice the round trips'
    // variation when acknowledgements come that unevenly (threads of a busy host), at most one
    // round trip.
    const uint64_t reorder =
        std::min<uint64_t>(std::max<uint64_t>(pathWindow_.minRttUs() / 4, 2ull * rtt_.rttvar()),
                           std::max<uint32_t>(rtt_.srtt(), pathWindow_.minRttUs()));
    bool marked = false;
    while (!sentFifo_.empty()) {
        const SentRecord record = sentFifo_.front();
        RdxSendEntry* entry = sendList_.find(record.index);
        if (entry == nullptr || entry->sendTimeUs != record.timeUs ||
            entry->mark == RdxLossMark::Marked) {
            sentFifo_.pop_front();
            continue;
        }
        if (record.timeUs >= rackSentUs_) {
            break;  // nothing sent after it was acknowledged yet
        }
        const uint64_t due = record.timeUs + rackRttUs_ + reorder;
        if (nowUs < due) {
            // Reordering may still bring it: look again then.
            passIntervalMs_ = std::min<uint32_t>(passIntervalMs_,
                                                 static_cast<uint32_t>((due - nowUs + 999) / 1000));
            if (!inPass) {
                requestPassBy(nowUs, due);  // the send thread's pass sets its wake time by it
            }
            break;
        }
        markLost(record.index, *entry);
        marked = true;
        sentFifo_.pop_front();
    }
    (void)marked;
}

int RdxChannelCore::sendWithinWindow(uint64_t nowUs, bool inPass) {
    const uint32_t w = std::max<uint32_t>(window(), 1);
    auto inFlight = [this] { return sentCount() - std::min(lostPending_, sentCount()); };
    // Pacing: packets leave at the measured rate times the model's gain, in bursts of a few
    // milliseconds of it (below), so that acknowledgements arriving in a bunch do not send a bunch
    // that overflows the queue in front of the bottleneck. Never slower than half a window per
    // round trip: a rate measured while the channel was nearly idle would hold it back once data
    // comes (in steady state the window is 1.5 products, so this floor stays below the rate).
    const double rtt = std::max<double>(
        {static_cast<double>(rtt_.srtt()), static_cast<double>(pathWindow_.minRttUs()), 1000.0});
    const double rate = std::max(
        pathWindow_.rate() * kRdxMaxPacket / 1e6,
        static_cast<double>(pathWindow_.pathWindow()) * kRdxMaxPacket / (2 * rtt));  // per µs
    const double gain = pathWindow_.pacingGain();
    const bool paced = pathWindow_.rate() > 0;
    // A paced send starts once the budget holds a few packets and then goes on while it holds
    // one: each start costs the sending thread a wake and the packets a system call, which at a
    // start for every packet or two would be most of what the sending end spends. On a direct
    // path a start waits for 2 ms of the rate, or for up to 16 packets where 8 ms of the rate
    // holds more, at least eight packets and at most 32: at 100 Mbit/s about 19 (eight there
    // took twice the starts, and the sending end's system calls and wakes with them), at 20
    // Mbit/s about 15 (at eight, a start came with nearly every acknowledgement, and the
    // sending end spent about a fifth more), and on a slow path still eight, which its queue
    // takes. On a relayed one a start waits for 4 ms of the rate (a packet at least), so that
    // its send thread wakes about 250 times a second while pacing at any rate (the relay's leg
    // takes the few milliseconds' bunch at its own pace). The budget then holds at least twice
    // that, so that a pass that wakes late loses none of the rate.
    const double slowQuantum =
        std::clamp(gain * rate * kSlowQuantumUs, kMinSlowQuantumPackets * kRdxMaxPacket,
                   kMaxSlowQuantumPackets * kRdxMaxPacket);
    const double quantum =
        relayed() ? std::max<double>(kRdxMaxPacket, gain * rate * kRelayedPacingQuantumUs)
                  : std::clamp(gain * rate * kDirectPacingQuantumUs, slowQuantum,
                               kMaxDirectQuantumPackets * kRdxMaxPacket);
    // At most 4 ms of it at once, or two starts where that is more (8 ms of it on a relayed
    // channel, 16 ms at 20 Mbit/s on a direct one).
    const double burst = std::max({4.0 * kRdxMaxPacket, 2 * quantum, gain * rate * 4000});
    if (paced) {
        tokens_ =
            tokensUs_ == 0 || nowUs < tokensUs_
                ? burst
                : std::min(burst, tokens_ + gain * rate * static_cast<double>(nowUs - tokensUs_));
        tokensUs_ = nowUs;
    }
    // On a direct path past the start-up, where a start takes the budget 2 ms or more to gather
    // (up to about 160 Mbit/s, where 32 packets take 2 ms: there the send thread's wakes cost
    // more than the rest of what it sends), the acknowledgements of the packets in flight come
    // about as often as starts, each on a thread that is awake anyway and sends what the budget
    // allows then. The send thread is neither woken for the pacing nor brought back by it before
    // the budget would be full without them (a flight whose acknowledgements stop, or come
    // further apart than the budget's worth), and the packets leave with the acknowledgements,
    // in bunches of a start or more. With nothing in flight no acknowledgement comes; in the
    // start-up the flight is small and its acknowledgements come in bunches a round trip apart,
    // and a relayed channel's come in bunches behind its leg's holds; on a faster path, where 32
    // packets take less than 2 ms, a start comes sooner than the connection thread (which pauses
    // between busy wakes) hands the acknowledgements on. There the send thread comes back for
    // the next start.
    const bool ackClocked = !relayed() && !pathWindow_.startingUp() && paced &&
                            quantum >= kAckClockedStartUs * gain * rate;
    bool started = false;
    auto mayPace = [&] {
        if (!paced || tokens_ >= (started ? kRdxMaxPacket : quantum)) {
            started = true;
            return true;
        }
        const bool acksDue = ackClocked && inFlight() > 0;
        const double until = acksDue ? burst : quantum;
        const uint64_t waitUs = static_cast<uint64_t>((until - tokens_) / (gain * rate)) + 1;
        passIntervalMs_ =
            std::min<uint32_t>(passIntervalMs_, static_cast<uint32_t>((waitUs + 999) / 1000));
        if (!inPass && !acksDue) {
            requestPassBy(nowUs, nowUs + waitUs);
        }
        return false;
    };
    auto spend = [&](uint16_t wireLength) {
        if (paced) {
            tokens_ -= wireLength;
        }
    };
    int result = 1;
    // Lost packets first, in the order they were found, then new ones.
    while (!markFifo_.empty()) {
        const uint64_t index = markFifo_.front();
        RdxSendEntry* entry = sendList_.find(index);
        if (entry == nullptr || entry->mark != RdxLossMark::Marked) {
            markFifo_.pop_front();
            continue;
        }
        if (inFlight() >= w || !mayPace()) {
            return result;
        }
        markFifo_.pop_front();
        result = retransmit(index, *entry, nowUs);
        if (result <= 0) {
            return result;
        }
        spend(entry->wireLength);
    }
    while ((unsent_ > 0 || stagedLength_ > 0) && inFlight() < w && mayPace()) {
        if (unsent_ == 0 && !queueStaged()) {
            break;
        }
        result = sendNew(1, nowUs);
        if (result <= 0) {
            return result;
        }
        spend(kRdxMaxPacket);
    }
    if (unsent_ == 0 && inFlight() < w) {
        pathWindow_.appLimited();
    }
    return result;
}

void RdxChannelCore::requestPassBy(uint64_t nowUs, uint64_t atUs) {
    // A pass run now for a time still to come would only set its wake to that time, rounded up
    // to whole milliseconds: while the sleeping thread wakes no later, leave it asleep (at a
    // paced rate most acknowledgements find the budget short by less than the next pass).
    const uint64_t by = nowUs + (atUs > nowUs ? (atUs - nowUs + 999) / 1000 * 1000 : 0);
    if (nextPassUs_ == 0 || by < nextPassUs_) {
        sink_.requestPass();
    }
}

void RdxChannelCore::probeTail(uint64_t nowUs) {
    // A probe or its acknowledgement may be lost too: up to three, each twice as late, before
    // the time-out takes over.
    if (tailProbesSinceProgress_ >= 3 || sentCount() == 0 || sentFifo_.empty()) {
        return;
    }
    const uint64_t timeout = std::max<uint64_t>(3ull * rtt_.srtt() / 2, 20000)
                             << tailProbesSinceProgress_;
    const uint64_t due = std::max(lastProgressUs_, sentFifo_.back().timeUs) + timeout;
    if (nowUs < due) {
        passIntervalMs_ =
            std::min<uint32_t>(passIntervalMs_, static_cast<uint32_t>((due - nowUs + 999) / 1000));
        return;
    }
    // The newest packet still unacknowledged again: its acknowledgement (or a selective one)
    // shows what the tail lost.
    for (auto it = sentFifo_.rbegin(); it != sentFifo_.rend(); ++it) {
        RdxSendEntry* entry = sendList_.find(it->index);
        if (entry == nullptr || entry->sendTimeUs != it->timeUs) {
            continue;
        }
        ++tailProbesSinceProgress_;
        if (retransmit(it->index, *entry, nowUs) > 0) {
            ++tailProbes_;
        }
        return;
    }
}

int RdxChannelCore::flushAcks() {
    return acks_.sendAll(sink_);
}
