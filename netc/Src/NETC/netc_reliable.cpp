// Reliable messages of a session channel: the queue, its resend task, the receive path with
// in-order delivery and acknowledgements.
#include <cstring>
#include <deque>
#include <new>
#include <utility>

#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcReliance.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {
namespace {

// Inclusive upper bound: reliableChecks refuses a client whose path is not LAN when the remote's
// version word is this value or lower.
constexpr uint32_t kOldRemoteVersion = 0x010D07FFu;
constexpr uint8_t kReliableProtocol = 10;

// Serial-number order of two 32-bit sequences: negative when a is before b.
int32_t seqDiff(uint32_t a, uint32_t b) {
    // The unsigned subtraction wraps, so order survives the counter's overflow: a = 0xFFFFFFFF and
    // b = 1 give 0xFFFFFFFE, which is -2, so a comes first although it is the larger number. This
    // holds while the two are less than 2^31 apart.
    return static_cast<int32_t>(a - b);
}

// Copies the payload into the item, so the caller's buffer need not outlive the call. Queued sends
// pass 0 as channelSequence because sendReliable draws a new one for each transmission; kept
// received items store the one they arrived with.
NETCReliableItem newItem(uint32_t sequence, int32_t sid, uint8_t channel, const void* data,
                         int32_t length, uint16_t channelSequence) {
    NETCReliableItem item;
    item.sequence = sequence;
    item.sid = sid;
    item.channel = channel;
    if (length > 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        item.data.assign(bytes, bytes + length);
    }
    item.channelSequence = channelSequence;
    return item;
}

// Builds and sends one reliable message of a session's channel (gSessionLock held): the next
// channel sequence, the session's path. 0 when it went out, else a NETC error.
int32_t sendReliable(NETCSession* s, uint8_t channel, uint32_t itemSequence, bool ack,
                     const uint8_t* data, int32_t length) {
    NetcMessage m(0, 0);
    // Only the low 16 bits travel, so a counter of 65536 is sent as 0. A resend keeps its
    // itemSequence, which the receiver orders by, but takes a fresh channel sequence.
    const uint16_t sequence = static_cast<uint16_t>(s->channels.sendCounter[channel] & 0xffffu);
    if (!buildReliable(m, wireOf(s), channel, sequence, itemSequence, ack, data,
                       static_cast<uint16_t>(length))) {
        return NETC_ER_NO_SEND_PATH;
    }
    // Advanced only once the message is built, so a failed build uses up no number, while a failed
    // send does.
    ++s->channels.sendCounter[channel];
    return sendOnPathLocked(s, m.data(), m.length()) > 0 ? 0 : -1;
}

// The write's checks of a connected session (gSessionLock held): 0, -54, -51, -26.
int32_t reliableChecks(NETCSession* s, uint8_t channel, int32_t relayError) {
    // On a relay the relay's own support decides and the peer's protocol is not looked at. The
    // error for that case comes from the caller, since write and abort report it differently.
    if (s->link.connectionKind == NETC_MODE_RELAY) {
        if (s->peer.relayReliable == 0) {
            return relayError;
        }
    } else if (s->peer.remoteProtocol < kReliableProtocol) {
        return NETC_ER_NO_RELIABLE;
    }
    if (s->head.role == NETC_ROLE_CLIENT && s->link.connectionKind != NETC_MODE_LAN &&
        s->link.remoteVersionWord <= kOldRemoteVersion) {
        return NETC_ER_NO_RELIABLE;
    }
    // Callers index the reliance array by channel right after this returns 0, so the bound must be
    // tested here, and before channelOn is read.
    if (channel >= NETC_MAX_CHANNELS || s->channels.channelOn[channel] == 0) {
        return NETC_ER_INVALID_CHANNEL;
    }
    return 0;
}

// Inserts a kept item in sequence order (receiveLock held); false for a duplicate.
bool insertKept(std::deque<NETCReliableItem>& list, NETCReliableItem&& item) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->sequence == item.sequence) {
            return false;
        }
        // The new item goes before the first later one: with 5 and 9 kept, 7 passes 5 (difference
        // 2) and lands before 9 (difference -2). The insert invalidates the iterator, so the loop
        // must end here.
        if (seqDiff(item.sequence, it->sequence) < 0) {
            list.insert(it, std::move(item));
            return true;
        }
    }
    list.push_back(std::move(item));
    return true;
}

// Lets the receive path tell a repeat of a kept message, which is acknowledged again, from one
// that could not be stored, which is not.
bool isKept(const std::deque<NETCReliableItem>& list, uint32_t sequence) {
    for (const NETCReliableItem& kept : list) {
        if (kept.sequence == sequence) {
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace netc

using netc::gModule;
using netc::gSessionLock;
using netc::Lock;
using netc::ModuleGate;

extern "C" {

// Writes the output pointer only on success; the caller then owns the reliance and ends it with
// NETC_Reliable_DestroyReliance. The resend task holds the bare pointer, so the object must not be
// freed any other way.
TERROR NETC_Reliable_NewReliance(int32_t sid, uint8_t channel, NETCReliance** out) {
    if (out == nullptr || channel >= NETC_MAX_CHANNELS) {
        return TERROR_INVALID_ARGUMENT;
    }
    auto* r = new (std::nothrow) NETCReliance();
    if (r == nullptr) {
        return TERROR_NO_MEMORY;
    }
    r->capacity = NETC_RELIABLE_CAPACITY;
    r->sid = sid;
    r->channel = channel;
    pfm_mutex_init(&r->sendLock, "reliance_send");
    pfm_mutex_init(&r->receiveLock, "reliance_receive");
    r->resendTask =
        rado_TaskMng_Create(NETC_RELIABLE_RESEND_MS, 0, 0, NETC_Reliable_ResendTaskCB, r);
    // The clean-up goes through the destroy function, which demands gSessionLock, so callers need
    // to hold that lock here too.
    if (r->resendTask == nullptr) {
        NETC_Reliable_DestroyReliance(&r);
        return TERROR_CODE(60);
    }
    *out = r;
    return TERROR_OK;
}

TERROR NETC_Reliable_DestroyReliance(NETCReliance** reliance) {
    if (reliance == nullptr || *reliance == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    // The resend task runs with gSessionLock held: deleted by a holder of it, the task is not
    // running now and runs no more, so the reliance may be freed below.
    netc::requireHeld(netc::gSessionLock);
    NETCReliance* r = *reliance;
    *reliance = nullptr;
    // Null when NETC_Reliable_NewReliance failed to create the task. Otherwise the task must go
    // first, because its callback locks sendLock and walks the list torn down below.
    if (r->resendTask != nullptr) {
        rado_TaskMng_Delete(r->resendTask);
    }
    {
        Lock send(r->sendLock);
        r->sendList.clear();
    }
    {
        Lock receive(r->receiveLock);
        r->receiveList.clear();
    }
    pfm_mutex_destroy(&r->sendLock);
    pfm_mutex_destroy(&r->receiveLock);
    delete r;
    return TERROR_OK;
}

// Sends nothing itself: the item waits for the resend task's next run, which makes the first
// transmission as well as the repeats.
TERROR NETC_Reliable_AppendToQueue(NETCReliance* reliance, int32_t sid, uint8_t channel,
                                   const void* data, int32_t length) {
    if (reliance == nullptr || length < 0 || (data == nullptr && length > 0)) {
        return TERROR_INVALID_ARGUMENT;
    }
    Lock send(reliance->sendLock);
    if (reliance->aborted != 0) {
        return NETC_RELIANCE_ABORTED;
    }
    // Items stay listed until acknowledged, so the capacity limits unacknowledged messages, not
    // just unsent ones.
    if (reliance->sendList.size() >= static_cast<size_t>(reliance->capacity)) {
        return NETC_RELIANCE_FULL;
    }
    reliance->sendList.push_back(
        netc::newItem(reliance->nextSendSequence, sid, channel, data, length, 0));
    // Reached only after a successful append, so a refused message leaves no gap in the numbers;
    // the receiver delivers strictly in turn and would wait at a gap.
    ++reliance->nextSendSequence;
    return TERROR_OK;
}

// Only sets the mark. The items stay listed, and new appends are refused, until the resend task
// next runs and clears both.
void NETC_Reliable_AbortToSend(NETCReliance* reliance) {
    if (reliance != nullptr) {
        Lock send(reliance->sendLock);
        reliance->aborted = 1;
    }
}

// Empty means that nothing awaits acknowledgement, which is also the case after an aborted queue
// has been dropped.
TERROR NETC_Reliable_SendQueueIsEmpty(NETCReliance* reliance, int32_t* empty) {
    if (reliance == nullptr || empty == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    Lock send(reliance->sendLock);
    *empty = reliance->sendList.empty() ? 1 : 0;
    return TERROR_OK;
}

// Each run sends the whole list again from the oldest item; nothing is removed here for having
// been sent, only NETC_Reliable_RecvPacket removes items, on acknowledgement.
void NETC_Reliable_ResendTaskCB(TaskMngTask* /*task*/, uint32_t /*period*/, uint16_t /*argument*/,
                                void* user, int32_t /*expired*/) {
    auto* r = static_cast<NETCReliance*>(user);
    ModuleGate gate;
    if (!gate.ready() || r == nullptr) {
        return;
    }
    netc::requireHeld(netc::gSessionLock);
    Lock send(r->sendLock);
    // Second half of an abort: dropping the items and clearing the mark together reopens the queue
    // for appends.
    if (r->aborted != 0) {
        r->sendList.clear();
        r->aborted = 0;
        return;
    }
    for (const NETCReliableItem& item : r->sendList) {
        NETCSession* s = netc::sessionAt(item.sid);
        // The order matters: sendReliable needs a live session. The first failure marks the queue
        // aborted and stops, so later items are not sent past a failed one; the next run then
        // drops the list.
        if (s == nullptr || netc::statusOf(s) != 0 || s->channels.channelOn[item.channel] == 0 ||
            netc::sendReliable(s, item.channel, item.sequence, false, item.data.data(),
                               static_cast<int32_t>(item.data.size())) != 0) {
            r->aborted = 1;
            return;
        }
    }
}

void NETC_Reliable_RecvPacket(const uint8_t* message, const char* address, uint16_t port,
                              int32_t sid) {
    if (message == nullptr) {
        return;
    }
    const NETCMessageHeader h = netc::readHeader(message);
    const uint8_t* body = message + NETC_HEADER_SIZE;
    const uint16_t block =
        (h.flags & NETC_FLAG_RANDOM_ID) != 0 ? NETC_RELIABLE_BLOCK_LONG : NETC_RELIABLE_BLOCK_SHORT;
    // Must precede the reads of the body below, and keeps the payload length, bodyLength minus
    // block, from going negative.
    if (h.bodyLength < block || h.channel >= NETC_MAX_CHANNELS) {
        return;
    }
    const uint32_t sequence = netc::readU32(body);
    const bool ack = body[9] == 1;
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock session(gSessionLock);
    NETCSession* s = netc::sessionAt(sid);
    NETCReliance* r = s != nullptr ? s->channels.reliance[h.channel] : nullptr;
    if (r == nullptr) {
        return;
    }
    if (ack) {
        Lock send(r->sendLock);
        // An acknowledgement numbered beyond the next send sequence is ignored. One for an item
        // already removed finds no match below and changes nothing.
        if (netc::seqDiff(sequence, r->nextSendSequence) > 0) {
            return;
        }
        for (auto it = r->sendList.begin(); it != r->sendList.end(); ++it) {
            if (it->sequence == sequence) {
                r->sendList.erase(it);
                break;
            }
        }
        return;
    }
    NETCNetAddr source;
    // Only data messages move the peer address; acknowledgements have returned above. An address
    // that does not parse leaves the old one in place.
    if (netc::parseAddress(address, port, &source)) {
        s->link.peerAddress = source;
    }
    const uint8_t* payload = body + block;
    const int32_t length = h.bodyLength - block;
    bool acknowledge = true;
    {
        Lock receive(r->receiveLock);
        // With nextExpected at 7, sequence 7 gives 0 and is delivered, 9 gives 2 and is kept, and
        // 5 gives -2 and is only acknowledged.
        const int32_t ahead = netc::seqDiff(sequence, r->nextExpected);
        if (ahead == 0) {
            if (__Fill_ReadBufLocked(sid, payload, length, h.sequence, h.channel) == 0) {
                ++r->nextExpected;
                // Deliver the kept items that now follow in order.
                while (!r->receiveList.empty()) {
                    const NETCReliableItem& kept = r->receiveList.front();
                    // Stops at the first gap: with 6, 7 and 9 kept, the arrival of 5 releases 6
                    // and 7, then the loop ends with nextExpected at 8.
                    if (kept.sequence != r->nextExpected ||
                        __Fill_ReadBufLocked(sid, kept.data.data(),
                                             static_cast<int32_t>(kept.data.size()),
                                             kept.channelSequence, h.channel) != 0) {
                        break;
                    }
                    r->receiveList.pop_front();
                    ++r->nextExpected;
                }
            } else {
                acknowledge = false;  // not delivered: the sender must try again
            }
        } else if (ahead > 0 && !netc::isKept(r->receiveList, sequence)) {
            // A full list refuses the message without acknowledging it, so it stays in the
            // sender's queue and comes again.
            if (r->receiveList.size() >= static_cast<size_t>(r->capacity) ||
                !netc::insertKept(r->receiveList, netc::newItem(sequence, sid, h.channel, payload,
                                                                length, h.sequence))) {
                acknowledge = false;  // neither delivered nor kept
            }
        }
        // ahead < 0: delivered before; the acknowledgement was lost, send it again.
    }
    if (acknowledge) {
        // Carries the item's own sequence, by which the sender finds it. The result can be
        // ignored: if this is lost, the resend arrives as a duplicate and is acknowledged again.
        netc::sendReliable(s, h.channel, sequence, true, nullptr, 0);
    }
}

// A result of 0 means queued, not delivered; NETC_Reliable_All_MSG_Is_Sent tells when the queue
// has drained.
int32_t NETC_Session_Write_Reliable_NB(int32_t sid, const char* data, int32_t size,
                                       uint8_t channel) {
    if (size > NETC_MAX_RELIABLE) {
        return NETC_ER_RELIABLE_TOO_LONG;
    }
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    if (size < 0 || (data == nullptr && size > 0)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        // Has to come before the append, which indexes the reliance array with the caller's
        // channel.
        if (const int32_t rc = netc::reliableChecks(s, channel, NETC_ER_RELAY_NO_RELIABLE);
            rc != 0) {
            return rc;
        }
        const TERROR rc =
            NETC_Reliable_AppendToQueue(s->channels.reliance[channel], sid, channel, data, size);
        if (rc == TERROR_OK) {
            return 0;
        }
        if (rc == NETC_RELIANCE_ABORTED) {
            return NETC_ER_RELIABLE_ABORTED;
        }
        return rc == NETC_RELIANCE_FULL ? NETC_ER_RELIABLE_QUEUE_FULL : NETC_ER_RESOURCE;
    });
}

int32_t NETC_Session_Write_Reliable_NB_Abort(int32_t sid, uint8_t channel) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        const int32_t rc = netc::reliableChecks(s, channel, NETC_ER_NO_RELIABLE);
        if (rc == 0) {
            NETC_Reliable_AbortToSend(s->channels.reliance[channel]);
        }
        return rc;
    });
}

// Returns 1 when the channel's send queue is empty and 0 while items remain, so a caller can poll
// it; other results are errors.
int32_t NETC_Reliable_All_MSG_Is_Sent(int32_t sid, uint8_t channel) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        if (channel >= NETC_MAX_CHANNELS || s->channels.channelOn[channel] == 0) {
            return NETC_ER_INVALID_CHANNEL;
        }
        int32_t empty = 0;
        if (NETC_Reliable_SendQueueIsEmpty(s->channels.reliance[channel], &empty) != TERROR_OK) {
            return NETC_ER_INVALID_ARGUMENT;
        }
        return empty;
    });
}

}  // extern "C"
