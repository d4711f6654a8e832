// Handlers of the LAN messages: the device's answers to LAN searches and connect requests, the
// searcher's handling of those answers (search results and LAN connects), and the local
// capability query and its answer. The bodies are read by NetcWire's parsers; the table at the
// end routes each type to its parser and handler.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "netc/Src/NETC/NetcDispatch.h"
#include "netc/Src/NETC/NetcInternal.h"
#include "netc/Src/NETC/NetcMessage.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcWire.h"

namespace netc {

// Guarded by gDeviceSearchLock. A blocking search lends the caller's array and sets searching; the
// device search opens deviceList and sets deviceSearchRunning. Both can be active at once, and one
// answer may then be stored in both places.
LanSearchResults gLanResults;

namespace {

constexpr uint8_t kOldCapabilityPeer = 5;

// The device's own UID when this process is a device (empty otherwise).
bool ownUid(char* out) {
    deviceUid(out);
    return out[0] != '\0';
}

void sendOnMain(NetcMessage& m, const char* address, uint16_t port) {
    TConnection* main = acquireMainUdp();
    sendMessage(main, m.data(), m.length(), address, port);
    TObject_decRef(main);
}

// A random index of 0 to 5 passes for the repeated answers.
int32_t answerDelay() {
    // With the send task's 10 ms period a draw of 0 goes out on the next pass and a draw of 5 on
    // the sixth, after about 60 ms. Devices that heard the same broadcast thus tend to repeat at
    // different times.
    return rado_platform_rand() % 6;
}

bool closedOrTimedOut(uint8_t state) {
    return state == NETC_SESSION_CLOSED_BY_PEER || state == NETC_SESSION_TIMED_OUT;
}

// Fills one search result record (the three kinds share their leading fields; two have a name).
template <typename Entry>
void fillResult(Entry& e, const char* uid, const char* address, uint16_t hostPort,
                const char* name) {
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.uid, uid, strnlen(uid, NETC_UID_LENGTH));
    copyText(e.address, sizeof e.address, address);
    e.port = hostPort;
    if constexpr (requires { e.name; }) {
        if (name != nullptr) {
            copyText(e.name, sizeof e.name, name);
        }
    }
}

// Mode 2 at a device: the client confirms its LAN connect. gSessionLock held from the look-up to
// the end: a close and a new connect taking the slot between the steps would get the rest of this
// session's join.
void confirmLanConnectLocked(const Packet& p, const LanSearch& m) {
    requireHeld(gSessionLock);
    const NETCRandomID& id = m.randomId;
    // A full session is looked for before a pre-session: the first confirm moves the pre-session
    // to a slot, so a repeated confirm finds the session here with lanState already Connected and
    // changes nothing.
    const int32_t sid = findSessionByRandomIDLocked(&id, 2);
    if (sid >= 0) {
        NETCSession* s = sessionAt(sid);
        if (closedOrTimedOut(s->head.state) || s->head.lanState == netc::LanState::Connected) {
            return;
        }
        s->head.state = NETC_SESSION_CONNECTED;
        _SetSessionPathLocked(NETC_PATH_LAN, sid, p.connection, p.sender, p.port);
        s->head.lanState = netc::LanState::Connected;
        return;
    }
    const int32_t pre = findPreSessionByRandomIDLocked(&id, 2);
    if (pre < 0) {
        return;
    }
    {
        const NETCSessionHead& record = gModule.preSessions[pre];
        if (closedOrTimedOut(record.state) || record.lanState == netc::LanState::Connected) {
            return;
        }
    }
    const int32_t moved = movePreSessionToSlotLocked(pre);
    if (moved < 0) {
        return;
    }
    {
        // A pre-session is only a NETCSessionHead, so it could not hold the peer and link fields;
        // they are filled here from the confirming packet and message.
        NETCSession* s = sessionAt(moved);
        s->head.state = NETC_SESSION_CONNECTED;
        s->peer.partialSupport = (p.header.flags & NETC_FLAG_SCRAMBLED) != 0 ? 1 : 0;
        s->link.remoteVersionWord = m.versionWord;
        s->peer.remoteProtocol = p.header.protoVersion;
        s->link.connectionKind = NETC_MODE_LAN;
        s->link.relaySessionId = 0;
        clearChannelCounters(s, p.header.channel);
    }
    _SetSessionPathLocked(NETC_PATH_LAN, moved, p.connection, p.sender, p.port);
    sessionAt(moved)->head.lanState = netc::LanState::Connected;
}

// Mode 1 at a device: a client asks to connect over the LAN (gSessionLock held).
void answerLanConnectLocked(const Packet& p, const LanSearch& m) {
    // A random ID not seen before gets a pre-session record, an answer with result 1 and a task
    // that repeats it. A known ID is a repeated request and is only answered again.
    requireHeld(gSessionLock);
    const NETCRandomID& id = m.randomId;
    const uint8_t* id8 = m.randomIdBytes.data();
    bool answer = false;
    const int32_t sid = findSessionByRandomIDLocked(&id, 2);
    const int32_t pre = findPreSessionByRandomIDLocked(&id, 2);
    if (sid < 0 && pre < 0) {
        // With all session slots in use no record is taken, since a later confirm would find no
        // slot to move to. The result 3 makes a searcher still in Searching set its refused2
        // error.
        const int32_t fresh = allSessionsInUseLocked() ? -1 : getFreePreSessionLocked();
        if (fresh < 0) {
            _SendLanSearchAnswer(p.sender, p.port, id8, 3);
            return;
        }
        NETCSessionHead* record;
        {
            record = &gModule.preSessions[fresh];
            // The tasks free only records with the device role, and precheckTask sends to the
            // saved lanAddress because it has no packet to reply to.
            record->role = NETC_ROLE_DEVICE;
            record->lanState = netc::LanState::Answered;
            std::memcpy(record->uid, m.uid.data(), m.uid.size());
            record->randomId = id;
            parseAddress(p.sender, p.port, &record->lanAddress);
        }
        _SendLanSearchAnswer(p.sender, p.port, id8, 1);
        AddLanSearchPrecheckRTask(record);
        return;
    }
    {
        if (pre >= 0) {
            const NETCSessionHead& r = gModule.preSessions[pre];
            // A pre-session is answered again only in the Answered state. A full session is
            // answered in any state but closed or timed out, even when connected.
            answer = !closedOrTimedOut(r.state) && r.lanState == netc::LanState::Answered;
        } else {
            answer = !closedOrTimedOut(sessionAt(sid)->head.state);
        }
    }
    if (answer) {
        _SendLanSearchAnswer(p.sender, p.port, id8, 1);
        uint8_t id12[12] = {};
        std::memcpy(id12, &id, sizeof id12);
        // For a queued answer the mode argument carries the result code, here 1. The repeat covers
        // the loss of the datagram just sent.
        AddSendLANSearch(nullptr, id12, 1, p.sender, p.port, answerDelay(), 1, 0);
    }
}

// A LAN search answer while a search runs: one more search result.
void recordSearchResult(const Packet& p, const LanAnswer& m) {
    const char* uid = m.uid.data();
    // Only answers to a plain search count as results. In the Full form that is result 0; results
    // 1 and 3 answer a LAN connect and are left out.
    const bool named = m.form == LanAnswer::Form::Older || m.form == LanAnswer::Form::Bare ||
                       (m.form == LanAnswer::Form::Full && m.result == 0);
    if (!named) {
        return;
    }
    const char* name = m.name.data();
    bool hasArray;
    {
        Lock guard(gDeviceSearchLock);
        hasArray = gLanResults.array != nullptr || gLanResults.array2 != nullptr ||
                   gLanResults.deviceListOpen;
    }
    if (hasArray) {
        _NETC_Handle_LanSearchAnswer(uid, p.sender, p.port, name);
    } else {
        _AddLanSearchResultShort(uid, p.sender, p.port);
    }
}

// An answer can be a search result, a step of a LAN connect, or both. During a blocking search it
// is only recorded; when just the background device search runs, it is recorded and then still
// tried as a connect answer.
void onLanAnswer(const Packet& p, const LanAnswer& m) {
    bool searching;
    {
        Lock guard(gDeviceSearchLock);
        searching = gLanResults.searching || gLanResults.deviceSearchRunning;
    }
    if (searching) {
        recordSearchResult(p, m);
        Lock guard(gDeviceSearchLock);
        if (gLanResults.searching) {
            return;
        }
    }
    const char* uid = m.uid.data();
    // These forms are matched to a session by UID instead of random ID, and lead to punches
    // towards the sender instead of a mode 2 confirm.
    if (m.form != LanAnswer::Form::Full) {
        Lock hold(gSessionLock);
        const int32_t sid = findSessionByUIDLocked(uid);
        NETCRandomID id;
        {
            NETCSession* s = sessionAt(sid);
            if (s == nullptr || s->head.lanState == netc::LanState::Failed) {
                return;
            }
            // Both values make the session ignore LAN answers; 2 also records that at least one
            // arrived meanwhile.
            if (s->connect.lanAnswersIgnored == 1 || s->connect.lanAnswersIgnored == 2) {
                s->connect.lanAnswersIgnored = 2;
                return;
            }
            // Shortened before the copy into id further down, so the probe carries the same ID the
            // session now holds.
            shortenRandomId(&s->head.randomId);
            if (s->head.lanState == netc::LanState::Searching) {
                s->head.lanState = netc::LanState::SearchingSeen;
            }
            if (s->connect.lanPunchFlag == 0) {
                s->connect.lanPunchFlag = 1;
                s->connect.lanPunchCounter = 50;
            }
            id = s->head.randomId;
        }
        _NETC_Send_Punch_To(p.sender, p.port, uid, m.searcherAddress.data());
        sendPunchProbeLocked(p.sender, p.port, uid, 1, id, 0, false);
        startAnswerTimerLocked(sid);
        return;
    }
    // Held from the look-up to the end, as in confirmLanConnect.
    Lock hold(gSessionLock);
    const NETCRandomID id = m.randomId;
    if (isRecentClosedRandomIDLocked(&id)) {
        return;
    }
    const int32_t sid = findSessionByRandomIDLocked(&id, 2);
    uint8_t id8[8];
    bool confirm = false;
    bool join = false;
    {
        NETCSession* s = sessionAt(sid);
        if (s == nullptr || std::strncmp(s->head.uid, uid, NETC_UID_LENGTH) != 0) {
            return;
        }
        if (s->connect.lanAnswersIgnored == 1 || s->connect.lanAnswersIgnored == 2) {
            s->connect.lanAnswersIgnored = 2;
            return;
        }
        const int32_t result = m.result;
        const LanState lan = s->head.lanState;
        // Result 3 is the device's refusal for want of a free session. It counts only in Searching
        // and changes nothing in another state.
        if (result == 3) {
            if (lan == LanState::Searching) {
                s->peer.remoteProtocol = p.header.protoVersion;
                s->stops.errors.refused2 = true;
            }
            return;
        }
        // The Connected test drops repeats of an accepted answer, which can arrive because the
        // device sends result 1 every 100 ms until the confirm reaches it.
        if (result != 1 || lan == LanState::Failed || lan == LanState::None ||
            lan == LanState::Off || lan == LanState::Connected) {
            return;
        }
        const uint8_t state = s->head.state;
        // With relayChoice Older the answer is taken only while connecting with connectMarker 1.
        // Otherwise any state but closed or timed out will do, so a session already connected can
        // still change to the LAN path.
        const bool eligible =
            (s->connect.relayChoice != netc::RelayChoice::Older && !closedOrTimedOut(state)) ||
            (s->connect.relayChoice == netc::RelayChoice::Older &&
             state == NETC_SESSION_CONNECTING && s->peer.connectMarker == 1);
        if (!eligible) {
            return;
        }
        // This flag refuses the connect even with result 1. A peer of protocol version 6 sets
        // refused, one of version 7 sets refused2.
        if ((p.header.infoFlags & NETC_INFO_NO_FREE_SESSION) != 0) {
            if (p.header.protoVersion < 7) {
                s->stops.errors.refused = true;
            } else {
                s->stops.errors.refused2 = true;
            }
            s->peer.remoteProtocol = p.header.protoVersion;
            return;
        }
        std::memcpy(id8, m.randomIdBytes.data(), sizeof id8);
        confirm = true;
        // Only the change from connecting to connected fills in the peer's data and reports a
        // connect result. A session connected before keeps its data and gets just the confirm, the
        // LAN path and the new lanState.
        if (state == NETC_SESSION_CONNECTING) {
            s->peer.connectMarker = 2;
            stopAnswerTimer(s);
            s->head.state = NETC_SESSION_CONNECTED;
            if (_IsPrivateAddress(p.sender) != 0) {
                s->link.connectionKind = NETC_MODE_LAN;
            }
            std::memcpy(s->head.uid, m.uid.data(), m.uid.size());
            clearChannelCounters(s, p.header.channel);
            s->peer.remoteProtocol = p.header.protoVersion;
            s->head.role = NETC_ROLE_CLIENT;
            s->peer.partialSupport = (p.header.flags & NETC_FLAG_SCRAMBLED) != 0 ? 1 : 0;
            s->link.remoteVersionWord = m.versionWord;
            join = true;
        }
    }
    if (confirm) {
        // Mode 2 returns the ID bytes of the answer; the device finds its pre-session by them in
        // confirmLanConnectLocked and moves it to a slot.
        _SendLanSearch(0, sessionAt(sid), id8, 2, p.sender, p.port, 0);
    }
    _SetSessionPathLocked(NETC_PATH_LAN, sid, p.connection, p.sender, p.port);
    sessionAt(sid)->head.lanState = netc::LanState::Connected;
    if (join) {
        SendConnectResultLocked(sid, 0, NETC_MODE_P2P, nullptr, 0, 0);
    }
}

void onLanSearch(const Packet& p, const LanSearch& m) {
    char own[NETC_UID_LENGTH + 1];
    if (!ownUid(own)) {
        return;  // only a device answers LAN searches
    }
    // Only the group type is filtered. The device draws its group once, from 1 to 15, with 0
    // meaning not drawn yet. A device that drew 7 ignores group searches with other numbers, which
    // spreads the answers of many devices over a round.
    if (p.header.type == NETC_MSG_LAN_SEARCH_GROUP) {
        uint32_t group;
        {
            Lock guard(gSessionLock);
            if (gModule.lanSearchGroup == 0) {
                gModule.lanSearchGroup = static_cast<uint32_t>(rado_platform_rand() % 15) + 1;
            }
            group = gModule.lanSearchGroup;
        }
        if (!m.hasGroup || m.group != group) {
            return;
        }
    }
    // The older form is answered once, without a queued repeat, and only for an IPv4 sender, as
    // its answer holds the searcher's address in 32 bits.
    if (m.olderForm) {
        NETCNetAddr sender;
        if (!parseAddress(p.sender, p.port, &sender) || sender.family != NETC_ADDR_FAMILY_IPV4) {
            return;
        }
        uint32_t ipv4;
        std::memcpy(&ipv4, sender.address, 4);
        char name[NETC_MAX_DEVICE_NAME + 1];
        deviceName(name);
        NetcMessage answer(0, 0);
        buildLanAnswerOld(answer, own, ipv4, p.port, name);
        sendOnMain(answer, p.sender, p.port);
        return;
    }
    // The answers, the look-ups and the LAN connect's steps run under the session lock.
    Lock hold(gSessionLock);
    const uint32_t mode = m.mode;
    if (mode == 0) {
        _SendLanSearchAnswer(p.sender, p.port, nullptr, 0);
        AddSendLANSearch(nullptr, nullptr, 0, p.sender, p.port, answerDelay(), 1, 0);
        return;
    }
    if (mode != 1 && mode != 2) {
        return;
    }
    const NETCRandomID id = m.randomId;
    // Modes 1 and 2 name the wanted device, so others stay silent. A recently closed ID is
    // dropped, as a delayed request could otherwise start the connect anew.
    if (std::memcmp(own, m.uid.data(), NETC_UID_LENGTH) != 0 || isRecentClosedRandomIDLocked(&id)) {
        return;
    }
    if (mode == 2) {
        confirmLanConnectLocked(p, m);
    } else {
        answerLanConnectLocked(p, m);
    }
}

void onCapabilityQuery(const Packet& p, const CapabilityQuery& q) {
    if (p.header.protoVersion <= kOldCapabilityPeer) {
        return;
    }
    uint8_t identity[28];
    uint8_t status[7];
    int32_t result;
    {
        char uid[NETC_UID_LENGTH + 1];
        deviceUid(uid);
        deviceIdentityRecord(identity);
        localCapabilityStatus(status);
        // A query for another UID is answered too, with -1, as is a query to a process without a
        // UID. For the own UID the result is 1, or 2 when bit 0 of serversAnswered is set.
        const bool own = uid[0] != '\0' && std::memcmp(uid, q.uid.data(), NETC_UID_LENGTH) == 0;
        result = own ? 1 + ((gModule.network.serversAnswered.load() & 1) != 0 ? 1 : 0) : -1;
    }
    NetcMessage m(0, 0);
    buildCapabilityAnswer(m, identity, result, status);
    sendOnMain(m, p.sender, p.port);
}

void onCapabilityAnswer(const Packet& p, const CapabilityAnswer& m) {
    // recordCapabilityAnswer gets plain pointers without lengths, so equal sizes are checked here
    // at compile time.
    static_assert(sizeof(NETCCapability::id) == std::tuple_size_v<decltype(m.identity)>);
    static_assert(sizeof(NETCCapability::capability) == std::tuple_size_v<decltype(m.status)>);
    recordCapabilityAnswer(p.header.protoVersion <= kOldCapabilityPeer, m.result, m.identity.data(),
                           m.status.data());
}

constexpr Route kLanRoutes[] = {
    {NETC_MSG_LAN_SEARCH, parsed<LanSearch, parseLanSearch, onLanSearch>},
    {NETC_MSG_LAN_SEARCH_GROUP, parsed<LanSearch, parseLanSearch, onLanSearch>},
    {NETC_MSG_LAN_SEARCH_R, parsed<LanAnswer, parseLanAnswer, onLanAnswer>},
    {NETC_MSG_CAPABILITY_QUERY, parsed<CapabilityQuery, parseCapabilityQuery, onCapabilityQuery>},
    {NETC_MSG_CAPABILITY_R, parsed<CapabilityAnswer, parseCapabilityAnswer, onCapabilityAnswer>},
};

}  // namespace

std::span<const Route> lanRoutes() {
    return kLanRoutes;
}

void freeLanResults() {
    Lock guard(gDeviceSearchLock);
    gLanResults = LanSearchResults{};
}

}  // namespace netc

using netc::copyText;
using netc::gLanResults;
using netc::Lock;

extern "C" {

void _NETC_Handle_LanSearchAnswer(const char* uid, const char* address, uint16_t port,
                                  const char* name) {
    if (uid == nullptr || address == nullptr) {
        return;
    }
    // The conversion changes the text in place, so it gets a copy. Its result 1 is taken as IPv6
    // and keeps the answer out of the caller's array, but not out of deviceList.
    char text[PFM_ADDRSTRLEN] = {};
    copyText(text, sizeof text, address);
    const bool ipv6 = netc_convert_to_IPv4_addr(text) == 1;
    const uint16_t hostPort = ntohs(port);
    Lock guard(netc::gDeviceSearchLock);
    // All three values must match, so a device reachable at two addresses gets two records.
    auto known = [&](const char* u, const char* a, uint16_t pt) {
        return std::strncmp(u, uid, NETC_UID_LENGTH) == 0 && std::strcmp(a, text) == 0 &&
               pt == hostPort;
    };
    // Devices beyond capacity are dropped. After endSearch searching is false, which keeps a late
    // answer from writing to memory the caller may have released.
    if (gLanResults.searching && !ipv6 && gLanResults.count < gLanResults.capacity) {
        bool seen = false;
        for (int32_t i = 0; i < gLanResults.count; ++i) {
            if (gLanResults.array != nullptr) {
                const NETCLanSearchInfo& e = gLanResults.array[i];
                seen = seen || known(e.uid, e.address, e.port);
            } else if (gLanResults.array2 != nullptr) {
                const NETCLanSearchInfo2& e = gLanResults.array2[i];
                seen = seen || known(e.uid, e.address, e.port);
            }
        }
        if (!seen && gLanResults.array != nullptr) {
            netc::fillResult(gLanResults.array[gLanResults.count++], uid, text, hostPort, name);
        } else if (!seen && gLanResults.array2 != nullptr) {
            netc::fillResult(gLanResults.array2[gLanResults.count++], uid, text, hostPort, name);
        }
    }
    if (gLanResults.deviceListOpen) {
        std::vector<NETCSearchDeviceInfo>& list = gLanResults.deviceList;
        bool seen = false;
        for (const NETCSearchDeviceInfo& e : list) {
            seen = seen || known(e.uid, e.address, e.port);
        }
        if (!seen) {
            // A new record may move the vector's storage, so the pointer given to the callback is
            // good only until the list next changes. The callback gets the whole list and runs
            // with gDeviceSearchLock held.
            NETCSearchDeviceInfo& e = list.emplace_back(NETCSearchDeviceInfo{});
            netc::fillResult(e, uid, text, hostPort, name);
            e.isNew = 1;
            if (gLanResults.deviceCallback != nullptr) {
                gLanResults.deviceCallback(list.data(), static_cast<int32_t>(list.size()));
            }
        }
    }
    // Counts repeated answers as well; _AddLanSearchResultShort counts new UIDs only.
    ++gLanResults.resultCounter;
}

void _AddLanSearchResultShort(const char* uid, const char* address, uint16_t port) {
    if (uid == nullptr || address == nullptr) {
        return;
    }
    Lock guard(netc::gDeviceSearchLock);
    if (!gLanResults.searching && !gLanResults.deviceSearchRunning) {
        return;
    }
    for (const std::array<uint8_t, 88>& e : gLanResults.shortList) {
        // The UID alone decides here, so a second address of the same device is not kept.
        if (std::strncmp(reinterpret_cast<const char*>(e.data()), uid, NETC_UID_LENGTH) == 0) {
            return;
        }
    }
    uint8_t* e = gLanResults.shortList.emplace_back(std::array<uint8_t, 88>{}).data();
    std::memcpy(e, uid, strnlen(uid, NETC_UID_LENGTH));
    char text[PFM_ADDRSTRLEN] = {};
    copyText(text, sizeof text, address);
    netc_convert_to_IPv4_addr(text);
    // The record is laid out by hand: UID at 0, address text at 21, port at 38. At most 16
    // characters are copied, so byte 37 stays 0 and ends the text; a dotted IPv4 address needs 15
    // at most.
    std::memcpy(e + 21, text, strnlen(text, 16));
    const uint16_t hostPort = ntohs(port);
    std::memcpy(e + 38, &hostPort, 2);
    ++gLanResults.resultCounter;
}

}  // extern "C"
