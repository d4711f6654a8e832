// The NETC layer's options and what callers register: the option setters, the callbacks, the
// login information, and the capability records and feature bitmaps of devices.
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

using netc::gModule;
using netc::Lock;
using netc::ModuleGate;

namespace netc {

// Stores in gModule the options, callbacks and capability data that callers supply, and hands some
// of them back. Device name and MAC text are guarded by gOptionLock, capability records and
// feature bitmaps by gCapabilityLock. A capability query sends a message, sleeps, then reads
// whatever recordCapabilityAnswer has stored by then. Calls that take a magic number compare it
// with NETC_PRIVATE_MAGIC before touching any state.
void deviceName(char* out) {
    std::lock_guard<std::mutex> guard(gOptionLock);
    // Copies the whole fixed-size field, so out needs room for all of it and not just for the
    // name's text.
    std::memcpy(out, gModule.options.deviceName, sizeof gModule.options.deviceName);
}

std::mutex gCapabilityLock;

// Clearing capabilityQueried lets the next NETC_Get_Capability choose a new id to ask about.
// Feature bitmaps are left alone; NETC_Feature_Bitmap_Release drops those.
void resetCapabilities() {
    Capabilities& c = gModule.capabilities;
    std::lock_guard<std::mutex> guard(gCapabilityLock);
    c.localCapability = NETCCapability{};
    std::memset(c.localCapability.capability, 1, sizeof c.localCapability.capability);
    c.answerCapability = NETCCapability{};
    std::memset(c.capabilityQueryId, 0, sizeof c.capabilityQueryId);
    c.capabilityQueried = false;
}

void localCapabilityStatus(uint8_t out[7]) {
    std::lock_guard<std::mutex> guard(gCapabilityLock);
    std::memcpy(out, gModule.capabilities.localCapability.capability, 7);
}

void recordCapabilityAnswer(bool older, int32_t result, const uint8_t identity[28],
                            const uint8_t status[7]) {
    Capabilities& c = gModule.capabilities;
    std::lock_guard<std::mutex> guard(gCapabilityLock);
    NETCCapability& answer = c.answerCapability;
    if (older) {
        // Only the result changes here, whatever the identity says. Being negative, it makes
        // NETC_Get_Capability pass on the result alone.
        answer.result = -2;
        return;
    }
    // An answer for another id, or with a result below 1, leaves the earlier record as it was.
    if (result >= 1 && std::memcmp(identity, c.capabilityQueryId, NETC_UID_LENGTH) == 0) {
        std::memcpy(answer.id, identity, sizeof answer.id);
        answer.result = result;
        std::memcpy(answer.capability, status, sizeof answer.capability);
    }
}

}  // namespace netc

extern "C" {

void NETC_Get_Version(uint32_t* version) {
    if (version != nullptr) {
        *version = NETC_VERSION_WORD;
    }
}

void NETC_Set_Log_Path(const char* /*path*/) {}

void NETC_Set_Max_Session_Number(int32_t n) {
    // Zero and negative values are ignored without notice, and the previous limit stays.
    if (n > 0) {
        gModule.options.maxSessions = n;
    }
}

int32_t NETC_Set_Connection_Option(const uint8_t* option) {
    if (option == nullptr || option[0] > 1) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    // Takes effect before the second byte is checked: {1, 2} turns this option on and still
    // returns the error.
    gModule.options.parallelUdpAllowed = option[0] == 1;
    if (option[1] > 1) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    gModule.options.portPredictionOff = option[1] == 1;
    return 0;
}

void NETC_Setup_LANConnection_Timeout(int32_t ms) {
    gModule.options.lanTimeoutMs = ms;
}

void NETC_Setup_P2PConnection_Timeout(int32_t ms) {
    gModule.options.p2pTimeoutMs = ms;
}

void NETC_Setup_DetectNetwork_Timeout(int32_t ms) {
    gModule.options.detectTimeoutMs = ms;
}

int32_t NETC_Setup_Session_Alive_Timeout(int32_t seconds) {
    // Only 0 is replaced: 0 stores and returns 1, 30 stores and returns 30, and a negative value
    // passes unchanged.
    const int32_t stored = seconds == 0 ? 1 : seconds;
    gModule.options.aliveTimeoutS = stored;
    return stored;
}

int32_t NETC_Set_LanSearchPort(int32_t port) {
    if (port < 0 || port > 65535) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    // Kept in host byte order; NETC_Get_Capability applies htons when it sends.
    gModule.options.lanSearchPort = static_cast<uint16_t>(port);
    return 0;
}

void NETC_TCPRelayOnly_TurnOn(void) {
    gModule.options.tcpRelayOnly = true;
}

void NETC_Setup_ErrorUpload(int32_t flag) {
    gModule.options.errorUpload = flag != 0;
}

void NETC_Set_Device_Name(const char* name) {
    std::lock_guard<std::mutex> guard(netc::gOptionLock);
    // Cleared first, so a shorter name leaves no bytes of a longer one behind. A null name
    // therefore just erases the old one.
    std::memset(gModule.options.deviceName, 0, sizeof gModule.options.deviceName);
    if (name != nullptr) {
        std::memcpy(gModule.options.deviceName, name, strnlen(name, NETC_MAX_DEVICE_NAME));
    }
}

int32_t NETC_SetMACAddr(const char* text, uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC) {
        return NETC_WRONG_MAGIC_MAC;
    }
    // Only the length is checked, not the form: 17 characters pass and 18 fail. The scan stops
    // after 18 bytes even when no terminator has been found.
    if (text == nullptr || strnlen(text, 18) > 17) {
        return NETC_ER_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> guard(netc::gOptionLock);
    std::memset(gModule.options.macText, 0, sizeof gModule.options.macText);
    std::memcpy(gModule.options.macText, text, strnlen(text, 17));
    gModule.options.macSet = true;
    return 0;
}

void NETC_ConnModeChange_CallBack(NETCConnModeCallback callback) {
    NETCConnModeCallback none = nullptr;
    if (callback != nullptr) {
        // The exchange succeeds only while the slot is null, so the first callback registered
        // stays and later ones are silently ignored.
        gModule.options.connModeCallback.compare_exchange_strong(none, callback);
    }
}

void NETC_Register_LoginPacketCallback(NETCLoginPacketCallback callback, uint32_t magic) {
    NETCLoginPacketCallback none = nullptr;
    if (magic == NETC_PRIVATE_MAGIC) {
        // The first callback wins here too, until NETC_UnRegister_LoginPacketCallback empties the
        // slot.
        gModule.options.loginPacketCallback.compare_exchange_strong(none, callback);
    }
}

void NETC_UnRegister_LoginPacketCallback(uint32_t magic) {
    if (magic == NETC_PRIVATE_MAGIC) {
        gModule.options.loginPacketCallback = nullptr;
    }
}

void NETC_Get_Login_Info_ByCallBackFn(NETCLoginResultCallback callback) {
    if (callback != nullptr) {
        // Unlike the two registrations above, a later callback replaces the earlier one; null is
        // ignored.
        gModule.options.loginResultCallback = callback;
    }
}

int32_t NETC_Get_Login_Info(uint32_t* flags) {
    ModuleGate gate;
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    // One lock covers both reads, so the flags and the attempt count belong to the same moment.
    Lock guard(netc::gSessionLock);
    if (flags != nullptr) {
        *flags = gModule.login.loginFlags;
    }
    return gModule.login.loginAttempts;
}

int32_t NETC_Get_Nat_Type(uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC) {
        return NETC_WRONG_MAGIC;
    }
    return gModule.network.natType.load();
}

// Derives its result from the measured delay, once the answer timer state is Answered; before that
// it is 0. A delay of 2 gives 10, 200 gives 210, 1000 gives 1010 and 1001 gives 500.
int32_t RT(int32_t sid, uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC) {
        return NETC_WRONG_MAGIC;
    }
    return netc::withSession(sid, [](NETCSession* s) -> int32_t {
        if (s->peer.answerTimerState != netc::AnswerTimerState::Answered) {
            return 0;
        }
        const int32_t d = s->peer.measuredDelay;
        if (d < 3) {
            return 10;
        }
        return d <= 1000 ? d + 10 : 500;
    });
}

int32_t AT(int32_t sid, uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC) {
        return NETC_WRONG_MAGIC_AT;
    }
    return netc::withSession(sid, [](NETCSession* s) {
        // The counter is capped at the largest int32_t before the cast, so a very long silence
        // cannot come out negative.
        return static_cast<int32_t>(s->link.silentSeconds > 0x7fffffffu ? 0x7fffffffu
                                                                        : s->link.silentSeconds);
    });
}

int32_t XD(void) {
    return -1;
}

// Blocks the caller for at least a second. A return of 0 does not mean an answer came: out is left
// untouched while the stored result is 0, so callers should preset out->result to tell the cases
// apart.
int32_t NETC_Get_Capability(const char* id, NETCCapability* out, uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC) {
        return NETC_WRONG_MAGIC_CAP;
    }
    {
        // This gate lives only to the end of the block, so it is not held during the sleep.
        ModuleGate gate;
        if (!gate.ready()) {
            return NETC_ER_NOT_INITIALISED;
        }
        netc::Capabilities& c = gModule.capabilities;
        bool first;
        {
            std::lock_guard<std::mutex> guard(netc::gCapabilityLock);
            // The lock is dropped again before the socket is opened, so this is only a first look;
            // the flag is tested again below.
            first = !c.capabilityQueried;
        }
        if (first) {
            {
                Lock sockets(netc::gExtraSocketLock);
                if (gModule.sockets.mainUdp == nullptr) {
                    gModule.options.localPort = 0;
                }
            }
            const int32_t rc = _OpenMainUdpSocket();
            if (rc != 0) {
                // Leaves capabilityQueried unset, so the next call tries to open the socket again.
                return rc;
            }
        }
        uint8_t queryId[28];
        {
            // The id of the first query stays the one asked about.
            std::lock_guard<std::mutex> guard(netc::gCapabilityLock);
            // Two callers may both have seen the flag unset. Whichever gets the lock first fixes
            // the id, and the other's id is ignored.
            if (!c.capabilityQueried) {
                std::memset(c.capabilityQueryId, 0, sizeof c.capabilityQueryId);
                if (id != nullptr) {
                    std::memcpy(c.capabilityQueryId, id, strnlen(id, 28));
                }
                c.capabilityQueried = true;
            }
            // A private copy lets the message be built and sent without holding the lock that
            // recordCapabilityAnswer needs.
            std::memcpy(queryId, c.capabilityQueryId, sizeof queryId);
        }
        netc::NetcMessage m(0, 0);
        netc::buildCapabilityQuery(m, queryId);
        TConnection* udp = netc::acquireMainUdp();
        netc::sendMessage(udp, m.data(), m.length(), "127.0.0.1",
                          htons(gModule.options.lanSearchPort));
        // Gives back the reference held since acquireMainUdp, once the send is done.
        TObject_decRef(udp);
    }
    // A fixed wait: an early answer does not shorten it, and a later one is seen only by a
    // following call.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ModuleGate gate;
    // The module may have been shut down during the sleep, so readiness is checked afresh.
    if (!gate.ready()) {
        return NETC_ER_NOT_INITIALISED;
    }
    std::lock_guard<std::mutex> guard(netc::gCapabilityLock);
    // The record is not cleared before a query, so a repeated call can return the answer to an
    // earlier one.
    const NETCCapability& answer = gModule.capabilities.answerCapability;
    if (out != nullptr) {
        if (answer.result > 0) {
            *out = NETCCapability{};
            std::memcpy(out->id, gModule.capabilities.capabilityQueryId, sizeof out->id);
            out->result = answer.result;
            std::memcpy(out->capability, answer.capability, sizeof out->capability);
        } else if (answer.result < 0) {
            // A negative result fills in this field alone; the rest of out keeps what the caller
            // had there.
            out->result = answer.result;
        }
    }
    return 0;
}

// sessionForm must have room for 51 bytes: 44 zeros, then 7 copies of the low byte of value, so
// 0x101 writes 0x01.
void setCapability(uint8_t* sessionForm, int32_t value) {
    if (sessionForm != nullptr) {
        std::memset(sessionForm, 0, 44);
        std::memset(sessionForm + 44, value & 0xff, 7);
    }
}

void setCapability2(NETCCapability* record, int32_t value) {
    if (record != nullptr) {
        std::memset(record, 0, sizeof *record);
        // The offset is written out by hand and does not follow a change to the layout of
        // NETCCapability.
        std::memset(reinterpret_cast<uint8_t*>(record) + 32, value & 0xff, 7);
    }
}

void setNETC_Feature_Bitmap(const char* uid, const uint8_t* data, int32_t length, uint32_t magic) {
    if (magic != NETC_PRIVATE_MAGIC || uid == nullptr || length < 0 ||
        (data == nullptr && length > 0)) {
        return;
    }
    std::lock_guard<std::mutex> guard(netc::gCapabilityLock);
    // The vector operations can throw, and an exception must not escape into C callers.
    try {
        netc::ByteCopy copy;
        if (length > 0) {
            // Copied before any entry is touched, so running out of memory here leaves an existing
            // bitmap intact.
            copy.bytes.assign(data, data + length);
        }
        for (netc::FeatureBitmap& e : gModule.capabilities.featureBitmaps) {
            // The comparison is bounded because a uid that fills the field has no terminator. A
            // match is replaced, which keeps one entry per uid; a length of 0 stores an empty
            // bitmap and does not remove the entry.
            if (std::strncmp(e.uid, uid, sizeof e.uid) == 0) {
                e.bitmap = std::move(copy);
                e.length = length;
                return;
            }
        }
        netc::FeatureBitmap entry;
        std::memcpy(entry.uid, uid, strnlen(uid, sizeof entry.uid));
        entry.bitmap = std::move(copy);
        entry.length = length;
        gModule.capabilities.featureBitmaps.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        // out of memory: the bitmap is not kept
    }
}

// Reports each feature as enabled without consulting the stored bitmaps.
int32_t isNETC_Feature_Enable(const char* /*uid*/, int32_t /*feature*/) {
    return 1;
}

void NETC_Feature_Bitmap_Release(void) {
    std::lock_guard<std::mutex> guard(netc::gCapabilityLock);
    // Swapping with an empty vector also frees the storage, which clear() would keep.
    std::vector<netc::FeatureBitmap>().swap(gModule.capabilities.featureBitmaps);
}

}  // extern "C"
