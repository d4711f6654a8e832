// The exported session calls: status and information, reads, writes, channels and their
// callbacks, the caller's hold of the session lock, and the receive queues' filling.
#include <cassert>
#include <cstring>
#include <optional>
#include <utility>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcReliance.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"
#include "netc/Src/Platform/Linux/Common/DatagramBatch.h"

namespace netc {

// Nesting depth of NETC_Session_Lock on this thread. The mutex is taken on the step from 0 to 1
// and released on the step back to 0.
thread_local int tSessionHold = 0;

namespace {

// Upper bound passed to each wait in the read loop, so the deadline and the session's status are
// looked at again at least about this often.
constexpr uint32_t kPollStepMs = 10;

// The range test comes first because it guards the array index after it.
bool channelUsable(const NETCSession* s, uint8_t channel) {
    return channel < NETC_MAX_CHANNELS && s->channels.channelOn[channel] != 0;
}

// Fills the 156-byte record of a connected session (gSessionLock held).
void fillInfo(const NETCSession* s, NETCSessionInfo* info, bool full) {
    // The caller must pass a zeroed record: the counts below are added up in place, and fields
    // without a value are left alone.
    info->mode = s->link.connectionKind;
    info->role = static_cast<uint8_t>(s->head.role);
    std::memcpy(info->uid, s->head.uid, NETC_UID_LENGTH);
    char text[PFM_ADDRSTRLEN] = {};
    if (addressText(s->link.peerAddress, text)) {
        copyText(info->remoteAddress, sizeof info->remoteAddress, text);
    }
    info->remotePort = s->link.peerAddress.port;
    for (int c = 0; c < NETC_MAX_CHANNELS; ++c) {
        // Only channels that are on are counted, so the totals can fall when a channel is switched
        // off.
        if (s->channels.channelOn[c] != 0) {
            info->sentCount += s->channels.sendCounter[c];
            info->receivedCount += s->channels.receiveCounter[c];
        }
    }
    info->remoteVersion = s->link.remoteVersionWord;
    {
        // Taken while gSessionLock is held, which fixes the order: session lock first, then device
        // table lock. Taking them the other way round elsewhere could deadlock.
        Lock guard(gDeviceTableLock);
        for (const DeviceTableEntry& e : gModule.deviceTable) {
            // An entry whose first byte is zero is empty. The UID stands at the start of the raw
            // entry, and the first match ends the search; with no match the device values stay
            // zero.
            if (e.raw[0] != 0 && uidMatches(reinterpret_cast<const char*>(e.raw), s->head.uid)) {
                std::memcpy(info->deviceValues, e.raw + 68, 6);
                break;
            }
        }
    }
    info->remoteNatType = s->head.remoteNatType;
    // Every path other than the two relays, including no path at all, is reported as no relay.
    info->relayType = s->link.path == NETC_PATH_UDP_RELAY   ? NETC_RELAY_UDP
                      : s->link.path == NETC_PATH_TCP_RELAY ? NETC_RELAY_TCP
                                                            : NETC_RELAY_NONE;
    // The short form leaves these two fields zero, so a zero there does not tell whether the NAT
    // type is known.
    if (full) {
        info->localNatType = gModule.network.natType.load();
        info->flags = gModule.network.natKnown.load() ? 0 : 1;
    }
    copyText(info->localAddress, sizeof info->localAddress, s->link.localAddress);
    info->localPort = s->link.localPort;
}

// The common checks of the channel operations: -12, -14, the status.
int32_t sessionChecks(int32_t sid, NETCSession** out) {
    // `out` is written only when 0 is returned, so callers must test the result before using the
    // pointer.
    NETCSession* s = sessionAt(sid);
    if (s == nullptr) {
        return NETC_ER_INVALID_SESSION;
    }
    if (const int32_t status = statusOf(s); status != 0) {
        return status;
    }
    *out = s;
    return 0;
}

// The checks of a read or write (gSessionLock held): -59, -14, the status, -26.
int32_t channelChecks(int32_t sid, uint8_t channel, NETCSession** out) {
    // Tested before the session, so a refused device gets this code even for an invalid index.
    if (gModule.device.refused) {
        return NETC_ER_SERVICE_REFUSED;
    }
    if (const int32_t rc = sessionChecks(sid, out); rc != 0) {
        return rc;
    }
    // `out` may already be set when the channel is refused; the return value alone decides.
    return channelUsable(*out, channel) ? 0 : NETC_ER_INVALID_CHANNEL;
}

}  // namespace

// NETC_Session_Write; `held`: the calling thread holds the session lock through
// NETC_Session_Lock, so the lock is not taken here and the message is sent under that hold (a
// send batch that the final NETC_Session_unLock lets go).
int32_t writeSession(int32_t sid, const char* data, int32_t length, uint8_t channel, bool held) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    // Null data is accepted with a zero length, which sends a message without payload.
    if (length < 0 || length > NETC_MAX_WRITE || (data == nullptr && length > 0)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    NetcMessage m(0, 0);
    TConnection* c = nullptr;
    char address[PFM_ADDRSTRLEN];
    uint16_t port = 0;
    int32_t overhead = NETC_HEADER_SIZE;
    {
        // The optional lock ends with this block, so an ordinary write sends with gSessionLock
        // released. With `held` it stays empty, since the caller's hold already covers the block.
        std::optional<Lock> guard;
        if (!held) {
            guard.emplace(gSessionLock);
        }
        NETCSession* s = nullptr;
        if (const int32_t rc = channelChecks(sid, channel, &s); rc != 0) {
            return rc;
        }
        // The sequence is the low 16 bits of the send counter: after 65537 messages the next one
        // carries 1.
        const uint16_t sequence = static_cast<uint16_t>(s->channels.sendCounter[channel] & 0xffffu);
        // The message is built first, because takeSendPath takes a reference. If building fails,
        // the path is not taken and there is nothing to drop.
        if (!buildSessionData(m, wireOf(s), channel, sequence, data,
                              static_cast<uint16_t>(length)) ||
            takeSendPath(s, &c, address, &port) == NETC_PATH_NONE) {
            return NETC_ER_NO_SEND_PATH;
        }
        // Counted only once the message and path are ready, so a write refused above uses no
        // sequence number. A send that fails below has used one.
        ++s->channels.sendCounter[channel];
        // Measures the real difference between message and payload, which may be more than the
        // header size it started with.
        overhead = m.length() - length;
    }
    const int32_t sent = sendMessage(c, m.data(), m.length(), address, port);
    TObject_decRef(c);
    if (sent < 0) {
        return sent;
    }
    // Reports payload bytes only. With 100 bytes of payload in a 140-byte message the overhead is
    // 40, so 140 sent gives 100, and 30 sent gives 0 rather than a negative number that would look
    // like an error.
    return sent < overhead ? 0 : sent - overhead;
}

}  // namespace netc

using netc::gModule;
using netc::gSessionLock;
using netc::Lock;
using netc::ModuleGate;

namespace netc {
namespace {

// NETC_Session_Channel_ON and _OFF on a connected session's record (gSessionLock held).
int32_t channelOnLocked(NETCSession* s, int32_t sid, uint8_t channel) {
    requireHeld(gSessionLock);
    if (channel >= NETC_MAX_CHANNELS) {
        return NETC_ER_INVALID_CHANNEL;
    }
    // An existing reliance object is reused, so switching on a channel that is already on succeeds
    // without creating a second one.
    if (s->channels.reliance[channel] == nullptr &&
        NETC_Reliable_NewReliance(sid, channel, &s->channels.reliance[channel]) != TERROR_OK) {
        return NETC_ER_RESOURCE;
    }
    // Set last, so a channel whose reliance object could not be created stays off.
    s->channels.channelOn[channel] = 1;
    return 0;
}

int32_t channelOffLocked(NETCSession* s, uint8_t channel) {
    requireHeld(gSessionLock);
    if (channel >= NETC_MAX_CHANNELS) {
        return NETC_ER_INVALID_CHANNEL;
    }
    // Channel 0 cannot be switched off; the call succeeds and changes nothing.
    if (channel == 0) {
        return 0;
    }
    s->channels.expectedSequence[channel] = 0;
    // The channel is marked off before its reliance object is destroyed, so it remains off even
    // when NETC_ER_RESOURCE is returned.
    s->channels.channelOn[channel] = 0;
    s->channels.recvCallback[channel] = nullptr;
    s->channels.idleCallback[channel] = nullptr;
    s->channels.idleFlag[channel] = 0;
    s->channels.idleOnRequest[channel] = 0;
    freeQueue(s, channel);
    if (s->channels.reliance[channel] != nullptr &&
        NETC_Reliable_DestroyReliance(&s->channels.reliance[channel]) != TERROR_OK) {
        return NETC_ER_RESOURCE;
    }
    return 0;
}

}  // namespace
}  // namespace netc

extern "C" {

int32_t NETC_Check_Session_Status(int32_t sid) {
    return netc::withSession(sid, [](NETCSession* s) { return netc::statusOf(s); });
}

int32_t NETC_Session_Check_Ex(int32_t sid, NETCSessionInfo* info) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    // `size` is an input: the caller must set it to one of the two known sizes, which also chooses
    // between the full and the short form.
    if (info == nullptr ||
        (info->size != NETC_SESSION_INFO_SIZE && info->size != NETC_SESSION_INFO_SHORT_SIZE)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    // Saved because the memset below wipes it along with the rest.
    const int32_t size = info->size;
    std::memset(info, 0, sizeof *info);
    info->size = size;
    // If the session check fails, the caller is left with a cleared record in this mode rather
    // than stale values.
    info->mode = NETC_MODE_NONE;
    Lock guard(gSessionLock);
    NETCSession* s = nullptr;
    if (const int32_t rc = netc::sessionChecks(sid, &s); rc != 0) {
        return rc;
    }
    netc::fillInfo(s, info, size == NETC_SESSION_INFO_SIZE);
    return 0;
}

// Runs the extended check on a local record and copies over the fields the short structure has.
// The copy is made even on an error, so `info` holds no old contents whatever is returned.
int32_t NETC_Session_Check(int32_t sid, NETCSessionInfoShort* info) {
    if (info == nullptr) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    NETCSessionInfo full;
    std::memset(&full, 0, sizeof full);
    full.size = NETC_SESSION_INFO_SHORT_SIZE;
    const int32_t rc = NETC_Session_Check_Ex(sid, &full);
    std::memset(info, 0, sizeof *info);
    info->mode = full.mode;
    info->role = full.role;
    std::memcpy(info->uid, full.uid, sizeof info->uid);
    std::memcpy(info->remoteAddress, full.remoteAddress, sizeof info->remoteAddress);
    info->remotePort = full.remotePort;
    info->sentCount = full.sentCount;
    info->receivedCount = full.receivedCount;
    info->remoteVersion = full.remoteVersion;
    std::memcpy(info->deviceValues, full.deviceValues, sizeof info->deviceValues);
    info->remoteNatType = full.remoteNatType;
    return rc;
}

int32_t NETC_Session_Check_ByCallBackFn(int32_t sid, NETCSessionStatusCallback callback) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        s->channels.statusCallback = callback;
        return 0;
    });
}

int32_t NETC_Session_Read(int32_t sid, void* buffer, int32_t size, int32_t timeout_ms,
                          uint8_t channel) {
    return NETC_Session_Read_Check_Lost(sid, buffer, size, timeout_ms, nullptr, nullptr, channel);
}

// Checks session and channel once, then loops: drain the queue, test status and deadline, wait.
// Messages are looked at before the status, so a session that drops during the wait can still hand
// over what was queued, unless it is marked as closing.
int32_t NETC_Session_Read_Check_Lost(int32_t sid, void* buffer, int32_t size, int32_t timeout_ms,
                                     uint16_t* sequence, uint8_t* lost, uint8_t channel) {
    {
        // Gate and lock end with this block, so the argument checks run without them and each
        // round of the loop takes them afresh.
        ModuleGate gate;
        if (!gate.ready()) {
            return NETC_ER_NOT_INITIALISED;
        }
        Lock guard(gSessionLock);
        NETCSession* s = nullptr;
        if (const int32_t rc = netc::channelChecks(sid, channel, &s); rc != 0) {
            return rc;
        }
    }
    if (size < 0 || (buffer == nullptr && size > 0)) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    const auto deadline = netc::deadlineAfter(timeout_ms);
    for (;;) {
        // Read before the queue is inspected. A message that arrives between the inspection and
        // the wait then changes the generation and is not slept through.
        const uint64_t seen = netc::stateGeneration();
        {
            ModuleGate gate;
            if (!gate.ready()) {
                // A module that goes away during the read is reported as a timeout, unlike at
                // entry.
                return NETC_ER_TIMEOUT;
            }
            Lock guard(gSessionLock);
            NETCSession* s = netc::sessionAt(sid);
            if (s == nullptr || s->peer.closing != 0) {
                return NETC_ER_INVALID_SESSION;
            }
            NETCReceiveQueue* q = netc::receiveQueueOf(s, channel);
            while (q != nullptr && !q->empty()) {
                const NETCReceivedMessage m = std::move(q->front());
                q->pop_front();
                const int32_t length = static_cast<int32_t>(m.data.size());
                // A message longer than the buffer is cut and its rest is gone, as it has already
                // left the queue: 1000 bytes read with a size of 600 give 600, and the other 400
                // are dropped.
                const int32_t n = length < size ? length : size;
                if (n > 0) {
                    std::memcpy(buffer, m.data.data(), static_cast<size_t>(n));
                }
                if (sequence != nullptr) {
                    *sequence = m.sequence;
                }
                // Marks a gap before this message: with 7 expected, a message numbered 9 sets
                // `lost` to 1, and 10 is expected next.
                if (lost != nullptr) {
                    *lost = m.sequence == s->channels.expectedSequence[channel] ? 0 : 1;
                }
                // The cast wraps with the 16-bit sequence, so 0 is expected after 65535.
                s->channels.expectedSequence[channel] = static_cast<uint16_t>(m.sequence + 1);
                // An empty message moves the sequence on but does not end the read, since 0 would
                // look like no data. With a size of 0 this drains the whole queue.
                if (n > 0) {
                    return n;
                }
            }
            // A zero timeout means a single look. It returns 0 before the status is tested, so the
            // caller learns of a lost session only on the next call.
            if (timeout_ms == 0) {
                return 0;
            }
            if (const int32_t status = netc::statusOf(s); status != 0) {
                return status;
            }
            if (netc::passed(deadline)) {
                return NETC_ER_TIMEOUT;
            }
        }
        // Waits with the gate and lock released; holding gSessionLock here would keep
        // __Fill_ReadBuf from adding the awaited message.
        netc::waitStateChange(seen, netc::kPollStepMs);
    }
}

int32_t NETC_Session_Write(int32_t sid, const char* data, int32_t length, uint8_t channel) {
    return netc::writeSession(sid, data, length, channel, false);
}

// For callers between NETC_Session_Lock and NETC_Session_unLock. Where asserts are compiled out,
// the second call still decides whether writeSession takes the lock itself.
int32_t NETC_Session_Write_Locked(int32_t sid, const char* data, int32_t length, uint8_t channel) {
    assert(netc::sessionHeldByCaller());
    return netc::writeSession(sid, data, length, channel, netc::sessionHeldByCaller());
}

int32_t NETC_Session_Channel_ON(int32_t sid, uint8_t channel) {
    return netc::withConnectedSession(
        sid, [&](NETCSession* s) { return netc::channelOnLocked(s, sid, channel); });
}

int32_t NETC_Session_Channel_OFF(int32_t sid, uint8_t channel) {
    return netc::withConnectedSession(
        sid, [&](NETCSession* s) { return netc::channelOffLocked(s, channel); });
}

// Returns 1 for on and 0 for off. A channel out of range gives NETC_ER_INVALID_ARGUMENT here, not
// NETC_ER_INVALID_CHANNEL as in the on and off calls.
int32_t NETC_Session_Channel_Check_ON_OFF(int32_t sid, uint8_t channel) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        if (channel >= NETC_MAX_CHANNELS) {
            return NETC_ER_INVALID_ARGUMENT;
        }
        return s->channels.channelOn[channel] != 0 ? 1 : 0;
    });
}

int32_t NETC_Session_Get_Free_Channel(int32_t sid) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) -> int32_t {
        // Starts at 1, as channel 0 is not handed out. A returned channel is therefore always
        // positive.
        for (uint8_t c = 1; c < NETC_MAX_CHANNELS; ++c) {
            if (s->channels.channelOn[c] == 0) {
                // The channel is already off, but it may still have callbacks, a queue or a
                // reliance object. Switching it off again clears them before the new user gets it.
                if (const int32_t rc = netc::channelOffLocked(s, c); rc != 0) {
                    return rc;
                }
                if (const int32_t rc = netc::channelOnLocked(s, sid, c); rc != 0) {
                    return rc;
                }
                return c;
            }
        }
        return NETC_ER_NO_FREE_CHANNEL;
    });
}

}  // extern "C"

namespace {
// The common part of the three private setters: the session record under the lock, or null.
template <typename F>
void setChannelField(int32_t sid, uint8_t channel, uint32_t magic, F&& set) {
    // The setters return nothing, so a wrong magic value, a bad index or a missing session is
    // ignored without a sign to the caller.
    if (magic != NETC_PRIVATE_MAGIC || sid < 0 || channel >= NETC_MAX_CHANNELS) {
        return;
    }
    ModuleGate gate;
    if (!gate.ready()) {
        return;
    }
    Lock guard(gSessionLock);
    // Any slot sessionAt returns is accepted, so callbacks can be set before the session is
    // connected.
    if (NETCSession* s = netc::sessionAt(sid)) {
        set(s);
    }
}
}  // namespace

extern "C" {

void NETC_Session_Set_Channel_RcvCb(int32_t sid, uint8_t channel, NETCChannelRecvCallback callback,
                                    uint32_t magic) {
    setChannelField(sid, channel, magic,
                    [&](NETCSession* s) { s->channels.recvCallback[channel] = callback; });
}

void NETC_Session_Set_Channel_RcvIdleCb(int32_t sid, uint8_t channel,
                                        NETCChannelIdleCallback callback, uint32_t magic) {
    setChannelField(sid, channel, magic, [&](NETCSession* s) {
        s->channels.idleCallback[channel] = callback;
        // A new callback starts without a pending request or a mode left by the one before, so
        // NETC_Session_Set_Channel_Idle_On_Request must be called after this, not before.
        s->channels.idleFlag[channel] = 0;
        s->channels.idleOnRequest[channel] = 0;
    });
}

void NETC_Session_Set_Channel_Idle_On_Request(int32_t sid, uint8_t channel, int32_t on,
                                              uint32_t magic) {
    setChannelField(sid, channel, magic, [&](NETCSession* s) {
        s->channels.idleOnRequest[channel] = on != 0 ? 1 : 0;
    });
}

void NETC_Session_Want_Channel_Idle(int32_t sid, uint8_t channel, uint32_t magic) {
    bool flagged = false;
    setChannelField(sid, channel, magic, [&](NETCSession* s) {
        s->channels.idleFlag[channel] = 1;
        flagged = true;
    });
    // `flagged` is true only if the session was found, so nothing is armed for a missing one. The
    // call is made after setChannelField has released the lock.
    if (flagged) {
        netc::armIdleCall();
    }
}

void NETC_Session_Set_CloseCb(int32_t sid, uint8_t channel, NETCChannelCloseCallback callback,
                              uint32_t magic) {
    setChannelField(sid, channel, magic,
                    [&](NETCSession* s) { s->channels.closeCallback[channel] = callback; });
}

// May be nested on one thread; only the outermost call opens the batch and takes the mutex. Each
// call needs its own NETC_Session_unLock.
void NETC_Session_Lock(void) {
    netc::ensureLocks();
    if (netc::tSessionHold++ == 0) {
        netc::openDatagramBatch();
        pfm_mutex_lock(&gSessionLock, 1);
    }
}

void NETC_Session_unLock(void) {
    // The first test ignores an unlock without a matching lock, which would otherwise take the
    // depth below zero.
    if (netc::tSessionHold > 0 && --netc::tSessionHold == 0) {
        pfm_mutex_unlock(&gSessionLock);
        // Closed after the mutex is released, so other threads need not wait for the batch to
        // finish.
        netc::closeDatagramBatch();
    }
}

int32_t NETC_Get_Remote_ProtocolVersion(int32_t sid) {
    return netc::withConnectedSession(
        sid, [](NETCSession* s) { return static_cast<int32_t>(s->peer.remoteProtocol); });
}

int32_t NETC_Set_Partial_Encryption(int32_t sid, int32_t on) {
    return netc::withConnectedSession(sid, [&](NETCSession* s) {
        // Refused unless the peer supports it, because wireOf passes this setting on to every
        // message built for the session.
        if (s->peer.partialSupport == 0) {
            return NETC_ER_NO_PARTIAL_SCRAMBLING;
        }
        // Only the low byte of `on` counts: 1 switches it on, while 256 has a low byte of 0 and
        // switches it off.
        s->peer.partialScrambling = (on & 0xff) != 0 ? 1 : 0;
        return 0;
    });
}

// Queues one received message for NETC_Session_Read. Returns -1 for bad arguments, a missing
// session or a channel that is off, and -2 when the queue is full.
int32_t __Fill_ReadBufLocked(int32_t sid, const void* data, int32_t length, uint16_t sequence,
                             uint8_t channel) {
    ModuleGate gate;
    if (!gate.ready() || length < 0 || length > 0xffff || (data == nullptr && length > 0)) {
        return -1;
    }
    netc::requireHeld(netc::gSessionLock);
    NETCSession* s = netc::sessionAt(sid);
    if (s == nullptr) {
        return -1;
    }
    // Reset before the channel test, so data for a channel that is off still shows that the peer
    // is alive.
    s->link.silentSeconds = 0;
    if (!netc::channelUsable(s, channel)) {
        return -1;
    }
    NETCReceiveQueue* q = netc::receiveQueueOf(s, channel);
    // A full queue refuses the new message and keeps the older ones. The counters are not moved,
    // so a refused message is not counted as received.
    if (q == nullptr || q->size() >= kReceiveQueueLimit) {
        return -2;
    }
    NETCReceivedMessage& m = q->emplace_back();
    m.sequence = sequence;
    // The index is the count before this message, so the first one on a cleared counter gets 0.
    m.index = s->channels.receiveCounter[channel];
    if (length > 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        m.data.assign(bytes, bytes + length);
    }
    ++s->channels.deliveredCount[channel];
    ++s->channels.receiveCounter[channel];
    return 0;
}

// For callers that do not hold gSessionLock; those that do must use the Locked form.
int32_t __Fill_ReadBuf(int32_t sid, const void* data, int32_t length, uint16_t sequence,
                       uint8_t channel) {
    netc::Lock guard(netc::gSessionLock);
    return __Fill_ReadBufLocked(sid, data, length, sequence, channel);
}

}  // extern "C"
