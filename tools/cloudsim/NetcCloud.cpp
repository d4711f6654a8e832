/*
 * Serves a set of simulated NETC servers, one per configured host and all on one port, from a
 * single thread. readUdp() and readTcp() unscramble what arrives and pass it to handle(), which
 * updates the device, pending and relay tables and answers at once or through the delayed queue. A
 * relay session needs an order: the device registers, the client asks for a relay, the device
 * replies with status 0, and then a session opens through which forward() passes data. Public
 * calls share the tables under one lock; requests about TCP connections reach the thread through
 * atomics and a wake pipe.
 */
#include "tools/cloudsim/NetcCloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>

#include "netc/Include/netc_message.h"
#include "tools/cloudsim/CloudRoles.h"
#include "tools/cloudsim/NetcBytes.h"

namespace cloudsim {

namespace {

using Clock = std::chrono::steady_clock;

// Message types, carried in header bytes [8..9] low byte first: 0x1007 leaves as 07 10. handle()
// switches on the ones that arrive; the others are what the servers send.
constexpr uint16_t kQuery = 0x1007;
constexpr uint16_t kQueryAnswer = 0x1008;
constexpr uint16_t kUidRefused = 0x0008;
constexpr uint16_t kUidNotice = 0x000a;
constexpr uint16_t kHello = 0x0a01;
constexpr uint16_t kHelloAnswer = 0x0a02;
constexpr uint16_t kHello1 = 0x8003;
constexpr uint16_t kHello1Answer = 0x8004;
constexpr uint16_t kPreCheck = 0x0211;
constexpr uint16_t kPreCheckAnswer = 0x0212;
constexpr uint16_t kPreCheckRefusal = 0x0213;
constexpr uint16_t kCandidateNotice = 0x0227;
constexpr uint16_t kCandidateValue = 0x0229;
constexpr uint16_t kRegister = 0x0105;
constexpr uint16_t kLoginAnswer = 0x0106;
// Used both ways: the server sends it to ask the device about a relay, and the device replies with
// the same type, its status at body [20..23].
constexpr uint16_t kSessionRequest = 0x0103;
constexpr uint16_t kPunchRequest = 0x0203;
constexpr uint16_t kPunchTo = 0x0301;
constexpr uint16_t kRelayConnect = 0x0205;
constexpr uint16_t kRelayAnswer = 0x0206;
constexpr uint16_t kSessionInfo = 0x0209;
constexpr uint16_t kRelayReady = 0x0303;
constexpr uint16_t kClientData = 0x0504;
constexpr uint16_t kDeviceData = 0x0502;
constexpr uint16_t kDataToDevice = 0x0503;  // client data as the relay passes it on
constexpr uint16_t kDataToClient = 0x0501;  // device data as the relay passes it on
constexpr uint16_t kClientClose = 0x0514;
constexpr uint16_t kDeviceClose = 0x0512;
constexpr uint16_t kClientAlive = 0x0524;
constexpr uint16_t kDeviceAlive = 0x0522;

// The congestion control of the TCP relay's legs (where the system has it).
constexpr char kBbr[] = "bbr";

// Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into the
// sign bit of an int. Bytes 01 02 00 00 give 0x0201.
uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The sockaddr form of a body: [1] family 2, [2..3] port (network order), [4..7] IPv4.
void putSockaddr(uint8_t* p, const sockaddr_in& a) {
    // Clearing first makes [0] and [8..15] go out as zero. Port and address are copied as they
    // stand, since sockaddr_in already holds them in network order.
    std::memset(p, 0, 16);
    p[1] = AF_INET;
    std::memcpy(p + 2, &a.sin_port, 2);
    std::memcpy(p + 4, &a.sin_addr, 4);
}

// Stops at the first zero byte, at 20 bytes or at the body's end, so a short body gives a shorter
// or empty UID. As the result never exceeds 20 bytes, the handlers copy it to the front of a
// zeroed body without checking its length.
std::string uidOf(const uint8_t* body, size_t length) {
    std::string uid;
    for (size_t i = 0; i < 20 && i < length && body[i] != 0; ++i) {
        uid.push_back(static_cast<char>(body[i]));
    }
    return uid;
}

// The caller makes sure that eight bytes are there; memcpy allows any alignment. The value is in
// host order, which is enough for comparing it, using it in a key and copying it back unchanged.
uint64_t randomIdOf(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

// Where an answer goes: a server's UDP socket to an address, or one of its TCP connections.
struct Endpoint {
    int server = -1;
    int tcpFd = -1;  // -1: UDP
    // The connection's serial: a descriptor closed and reused by a later connection must not
    // receive what was meant for the one that ended.
    uint64_t tcpSerial = 0;
    sockaddr_in address{};
    // A default-made endpoint is not valid: deviceEndpoint() returns one when the device is
    // unknown, and sendNow() drops what is addressed to it.
    bool valid() const { return server >= 0; }
};

struct Device {
    // Keyed by the server's index in config.hosts. A new register replaces the entry of its server
    // only, so each entry holds the address or connection the device last used there.
    std::map<int, Endpoint> at;  // per server it registered with
    uint8_t natType = 0;
    uint32_t versionWord = 0;
    uint8_t ownAddress[16] = {};  // its register's address record [20..35]
};

struct Pending {
    std::string uid;
    Endpoint client;
    Endpoint device;
    // The device's reply overwrites this, and the client hears the same value. 0 means accepted
    // and is the one value that lets a session open.
    int32_t status = 1;  // 1: waiting for the device
};

// One relay server's session: a client that asks two servers at once gets one from each, and
// each server forwards only between the ends that reached it.
struct RelaySession {
    uint16_t id;
    int server = -1;  // where the client's relay connect arrived
    // 0 when the client sent no random id, as in the sessions of the older relay. Lookups compare
    // it together with the UID and the server.
    uint64_t randomId;
    std::string uid;
    Endpoint client;
    Endpoint device;
    uint32_t clientVersion = 0;
    uint8_t clientNat = 0;
};

struct TcpConnection {
    int server;
    sockaddr_in peer;
    // Bytes received but not yet handled; readTcp() cuts whole messages off the front and leaves
    // an unfinished one for the next read.
    std::vector<uint8_t> buffer;
    // BBR's bandwidth of the connection: when it was last looked at, and the best seen since
    // the start or the last restart (see restartCollapsedBbr).
    Clock::time_point lastLook{};
    uint64_t bestBandwidth = 0;
    uint64_t serial = 0;
};

struct Delayed {
    Clock::time_point when;
    // Carries the connection's serial as well, so an answer to a connection that ended during the
    // delay is dropped when it falls due.
    Endpoint to;
    std::vector<uint8_t> bytes;
};

}  // namespace

// Holds the servers' state and the serving loop. A server has the same index in config.hosts, udp,
// listeners and serverAddress, and Endpoint::server holds that index, so these lists must stay in
// step. While the loop runs, its thread alone uses the sockets; other threads reach the tables
// under the lock and leave their requests in the atomics.
struct NetcCloud::Impl {
    NetcCloud::Config config;
    std::vector<int> udp;
    std::vector<int> listeners;
    std::vector<sockaddr_in> serverAddress;
    std::map<int, TcpConnection> tcp;
    // The read end sits in the poll set; a byte written to the other end cuts the loop's wait
    // short.
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> dropTcp{false};    // close every accepted TCP connection
    std::atomic<int> listenRequest{-1};  // 0: close the TCP listeners, 1: open them again
    std::atomic<uint64_t> passes{0};     // serving passes so far

    mutable std::mutex lock;  // everything below
    NetcCloud::Switches switches;
    std::vector<NetcCloud::Received> journal;
    std::map<std::string, Device> devices;
    // UIDs learned from queries whose body byte 37 is 1. Later queries for them are answered even
    // when no device has registered under that UID.
    std::set<std::string> known;
    // By random id (hex) or by UID when none, and the server the client asked ("key@server").
    std::map<std::string, Pending> pending;
    std::map<uint16_t, RelaySession> relays;
    uint16_t nextRelay = 1;
    std::deque<Delayed> delayed;
    std::vector<std::vector<uint8_t>> others;
    // The loop thread's TCP sends while it handles one read (see gatheringTcpSends).
    bool gathering = false;
    std::map<int, std::vector<uint8_t>> gathered;
    uint64_t nextTcpSerial = 1;

    // ---- sending

    std::vector<uint8_t> build(uint16_t type, const uint8_t* body, size_t length,
                               uint16_t sessionId = 0, uint8_t channel = 0, uint8_t flags = 0,
                               uint16_t sequence = 0) {
        // Header layout: [0..1] magic, [2] version, [3] flags, [4..5] body length, [6..7]
        // sequence, [8..9] type, [12..13] session id, [14] channel; the bytes not written stay
        // zero. The length counts the body alone, so a 20-byte body makes a 36-byte message that
        // states 20. The lock must be held, because the version comes from the switches.
        std::vector<uint8_t> plain(16 + length);
        wr16(plain.data(), NETC_MAGIC);
        plain[2] = switches.protocolVersion;
        plain[3] = static_cast<uint8_t>(flags | NETC_FLAG_SCRAMBLED);
        wr16(plain.data() + 4, static_cast<uint16_t>(length));
        wr16(plain.data() + 6, sequence);
        wr16(plain.data() + 8, type);
        wr16(plain.data() + 12, sessionId);
        plain[14] = channel;
        if (length > 0) {
            std::memcpy(plain.data() + 16, body, length);
        }
        std::vector<uint8_t> out(plain.size());
        // Without the partial flag the span is the whole message. The flag also travels in the
        // header, where unscramble() reads it to choose the matching span.
        const uint16_t span = (flags & NETC_FLAG_PARTIAL) != 0
                                  ? static_cast<uint16_t>(NETC_PARTIAL_SPAN)
                                  : static_cast<uint16_t>(plain.size());
        _NETC_Scramble(plain.data(), out.data(), static_cast<uint16_t>(plain.size()), span);
        return out;
    }

    // The connections are blocking, so this can wait for a slow reader, and a short send goes on
    // with the rest. After an error the remainder is dropped. MSG_NOSIGNAL turns a closed peer
    // into an error return; without it a SIGPIPE could end the program.
    static void sendAll(int fd, const std::vector<uint8_t>& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            off += static_cast<size_t>(n);
        }
    }

    // The TCP connection an endpoint names, while that connection is still open.
    TcpConnection* openTcp(const Endpoint& to) {
        // Example: descriptor 9 with serial 3 closes, and a later connection gets descriptor 9
        // with serial 8. An endpoint kept from the first still says 3, so it finds nothing here.
        const auto c = tcp.find(to.tcpFd);
        return c != tcp.end() && c->second.serial == to.tcpSerial ? &c->second : nullptr;
    }

    void sendNow(const Endpoint& to, const std::vector<uint8_t>& bytes) {
        if (!to.valid()) {
            return;
        }
        if (to.tcpFd >= 0) {
            if (openTcp(to) == nullptr) {
                return;  // that connection has ended
            }
            // While a read is being handled the bytes only queue up per descriptor; outside of
            // one, as for delayed answers, they go out directly.
            if (gathering) {
                auto& out = gathered[to.tcpFd];
                out.insert(out.end(), bytes.begin(), bytes.end());
            } else {
                sendAll(to.tcpFd, bytes);
            }
            return;
        }
        ::sendto(udp[static_cast<size_t>(to.server)], bytes.data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address);
    }

    // Sends an answer to a message of type `cause` (its delay switch applies).
    void answer(uint16_t cause, const Endpoint& to, const std::vector<uint8_t>& bytes) {
        // Looked up by the type being answered, not the type being sent, so one entry can hold
        // back several messages, such as both session-ready messages of one request.
        const auto d = switches.delayMs.find(cause);
        if (d != switches.delayMs.end() && d->second > 0) {
            delayed.push_back({Clock::now() + std::chrono::milliseconds(d->second), to, bytes});
            return;
        }
        sendNow(to, bytes);
    }

    // ---- handling

    Endpoint deviceEndpoint(const std::string& uid, int preferred) {
        auto it = devices.find(uid);
        if (it == devices.end() || it->second.at.empty()) {
            return {};
        }
        // Prefers the server the client asked, else takes the registration with the lowest server
        // index. A device registered only at server 1 is thus reached through server 1 for a
        // client that asked server 0.
        auto at = it->second.at.find(preferred);
        return at != it->second.at.end() ? at->second : it->second.at.begin()->second;
    }

    // Gives the id as 16 hex digits, or "uid:" and the UID when there is no id. Callers pass
    // length 0 for a message too short to hold one, and rid is then not read.
    static std::string key(const uint8_t* rid, size_t length, const std::string& uid) {
        if (length < 8) {
            return "uid:" + uid;
        }
        char text[17];
        std::snprintf(text, sizeof text, "%016llx",
                      static_cast<unsigned long long>(randomIdOf(rid)));
        return text;
    }

    // Id 255 asked at server 1 becomes "00000000000000ff@1". The same id asked at two servers
    // therefore keeps two separate entries, each with its own status.
    static std::string pendingKey(const std::string& k, int server) {
        return k + "@" + std::to_string(server);
    }

    // The request a device's reply at this server answers: the one asked at this server, else
    // one asked elsewhere but sent to the device through this server (a device registered at
    // fewer servers than the client asked).
    std::map<std::string, Pending>::iterator pendingForReply(const std::string& k, int server) {
        auto p = pending.find(pendingKey(k, server));
        if (p != pending.end()) {
            return p;
        }
        // The map is sorted, so the entries for one key form a single run that starts at the
        // prefix and ends at the first key without it. The "@" belongs to the prefix so that
        // "uid:AB" does not match "uid:ABC".
        const std::string prefix = k + "@";
        for (auto it = pending.lower_bound(prefix);
             it != pending.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
            // Only a request that is still waiting qualifies, so a reply cannot overwrite the
            // status of one already answered.
            if (it->second.device.server == server && it->second.status == 1) {
                return it;
            }
        }
        return pending.end();
    }

    void queryAnswer(const Endpoint& from, const std::string& uid) {
        // Fixed part: UID at [0..19], the asker's address as the server sees it at [36..51], the
        // number of items at [54..55]. Each item then has a 4-byte head, with its kind in the
        // first byte and its length in the last two. With two servers the body is 56 + 10 + 36 =
        // 102 bytes.
        std::vector<uint8_t> body(56, 0);
        std::memcpy(body.data(), uid.data(), uid.size());
        putSockaddr(body.data() + 36, from.address);
        // kind 1: the group key (signed bytes at data 0, 2, 4)
        std::vector<uint8_t> items{1, 0, 6, 0};
        for (int i = 0; i < 3; ++i) {
            items.push_back(static_cast<uint8_t>(config.groupKey[i]));
            items.push_back(0);
        }
        // kind 2: the server addresses
        std::vector<sockaddr_in> named = serverAddress;
        if (!switches.advertisedServers.empty()) {
            named.clear();
            for (const std::string& host : switches.advertisedServers) {
                // Starting from the first server's address keeps its port; only the IP address is
                // replaced.
                sockaddr_in a = serverAddress[0];
                inet_pton(AF_INET, host.c_str(), &a.sin_addr);
                named.push_back(a);
            }
        }
        const size_t servers = named.size() + static_cast<size_t>(switches.extraAddresses);
        std::vector<uint8_t> addresses(servers * 16, 0);
        for (size_t i = 0; i < servers; ++i) {
            sockaddr_in a{};
            if (i < named.size()) {
                a = named[i];
            } else {
                // Slots past the named servers get made-up addresses whose last byte runs from 1
                // to 250 and then starts again, so more than 250 extras repeat.
                a.sin_family = AF_INET;
                a.sin_port = serverAddress[0].sin_port;
                a.sin_addr.s_addr = htonl(0xC6336400u | static_cast<uint32_t>(1 + i % 250));
            }
            putSockaddr(addresses.data() + i * 16, a);
        }
        uint16_t length = static_cast<uint16_t>(addresses.size());
        // With this switch the item claims 4000 bytes more than follow it: two servers take 32
        // bytes, but the length says 4032, sent as C0 0F. The item count below is then 40 in place
        // of 2.
        if (switches.countPastBody) {
            length = static_cast<uint16_t>(length + 4000);
        }
        items.push_back(2);
        items.push_back(0);
        items.push_back(static_cast<uint8_t>(length));
        items.push_back(static_cast<uint8_t>(length >> 8));
        items.insert(items.end(), addresses.begin(), addresses.end());
        wr16(body.data() + 54, static_cast<uint16_t>(switches.countPastBody ? 40 : 2));
        body.insert(body.end(), items.begin(), items.end());
        // Enough extra addresses outgrow a message, so the tail of the list is cut to the largest
        // body. The item's own length was written before the cut and is not adjusted.
        if (body.size() > NETC_MAX_BODY) {
            body.resize(NETC_MAX_BODY);
        }
        answer(kQuery, from, build(kQueryAnswer, body.data(), body.size()));
    }

    void relayReady(const RelaySession& r) {
        if (switches.olderRelay) {
            olderRelayReady(r);
            return;
        }
        // One body serves both ends: UID at [0..19], session id at [20..21], random id at
        // [56..63], the client's version and NAT type at [64..67] and [80], the device's at
        // [68..71] and [84]. The session id is what both ends must put in header bytes [12..13]
        // for forward() to find the session.
        std::vector<uint8_t> body(88, 0);
        std::memcpy(body.data(), r.uid.data(), r.uid.size());
        wr16(body.data() + 20, r.id);
        std::memcpy(body.data() + 56, &r.randomId, 8);
        wr32(body.data() + 64, r.clientVersion);
        body[72] = 18;
        body[80] = r.clientNat;
        const auto d = devices.find(r.uid);
        wr32(body.data() + 68, d != devices.end() ? d->second.versionWord : NETC_SDK_VERSION);
        body[76] = 18;
        body[84] = d != devices.end() ? d->second.natType : 0;
        const std::vector<uint8_t> msg = build(kRelayReady, body.data(), body.size());
        // Both copies count as answers to the session-information request, so a delay set for that
        // type holds back the device's message as well as the client's.
        answer(kSessionInfo, r.device, msg);
        answer(kSessionInfo, r.client, msg);
    }

    // The older relay's session ready: UID and relay session id only (24 bytes).
    void olderRelayReady(const RelaySession& r) {
        std::vector<uint8_t> body(24, 0);
        std::memcpy(body.data(), r.uid.data(), r.uid.size());
        wr16(body.data() + 20, r.id);
        const std::vector<uint8_t> msg = build(kRelayReady, body.data(), body.size());
        answer(kSessionInfo, r.device, msg);
        answer(kSessionInfo, r.client, msg);
    }

    // An older relay makes the relay session as soon as the device accepted (its clients send
    // no session-information request over UDP); a later request finds it and hears 0x0303
    // again.
    void openOlderRelaySession(const Pending& p) {
        // A repeated reply from the device would otherwise open a second session for the same UID
        // and server. Random id 0 marks the sessions made here or for clients without an id.
        for (const auto& [id, r] : relays) {
            if (r.uid == p.uid && r.randomId == 0 && r.server == p.client.server) {
                return;
            }
        }
        RelaySession r;
        r.id = nextRelay++;
        r.server = p.client.server;
        r.randomId = 0;
        r.uid = p.uid;
        r.client = p.client;
        r.device = p.device;
        relays[r.id] = r;
        olderRelayReady(r);
    }

    // The rarer punch-to forms a real master may send (switches punchToFurther and
    // punchToDeviceLan); both punch-tos are of form 2 (116 bytes) on entry.
    void punchToForms(std::vector<uint8_t>& toDevice, std::vector<uint8_t>& toClient,
                      const Device& device) {
        // The caller has zeroed the client copy's LAN fields just before, so this has to run after
        // that step or the record would be wiped.
        if (switches.punchToDeviceLan) {
            std::memcpy(toClient.data() + 36, device.ownAddress, 16);
        }
        if (switches.punchToFurther.empty()) {
            return;
        }
        for (std::vector<uint8_t>* b : {&toDevice, &toClient}) {
            // 292 bytes hold eight 16-byte address slots from 116 to 243 and three more from 244.
            // The third further address lands at 116 + 32 = 148. Slots without an address stay
            // zero, and addresses after the eighth are ignored.
            b->resize(292, 0);
            for (size_t i = 0; i < switches.punchToFurther.size() && i < 8; ++i) {
                sockaddr_in a = serverAddress[0];
                inet_pton(AF_INET, switches.punchToFurther[i].c_str(), &a.sin_addr);
                putSockaddr(b->data() + 116 + 16 * i, a);
                if (i < 2) {
                    // The first two addresses are listed again with the next port, at 244 and 260:
                    // port 5000 appears there as 5001. The port is turned to host order for the
                    // addition and back again.
                    a.sin_port = htons(static_cast<uint16_t>(ntohs(a.sin_port) + 1));
                    putSockaddr(b->data() + 244 + 16 * i, a);
                }
            }
        }
    }

    // Kernel BBR keeps a connection's bandwidth as the best of about ten round trips. A relayed
    // connection that sits idle between transfers (keep-alives only) and takes a time-out there
    // gets the keep-alives' own rate (tens of kbit/s) in its place; BBR does not start up again
    // after a time-out, and it then takes 8-10 s to climb back to the link's rate. So while the
    // relay passes session data on, it looks at BBR's bandwidth of the connection four times a
    // second, and when that has fallen below an eighth of the best it had, starts the connection's
    // congestion control afresh.
    static void restartCollapsedBbr(TcpConnection& c, int fd) {
        static constexpr auto kEvery = std::chrono::milliseconds(250);
        const auto now = Clock::now();
        if (now - c.lastLook < kEvery) {
            return;
        }
        c.lastLook = now;
        char name[16] = {};
        // One byte less than the buffer, which starts zeroed, so the name always ends in a zero
        // byte for strcmp().
        socklen_t nameLength = sizeof name - 1;
        tcp_bbr_info bbr{};
        socklen_t length = sizeof bbr;
        // Leaves the connection alone when it does not run BBR or when the kernel fills in less
        // than the whole structure, since the bandwidth fields could then be missing.
        if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &nameLength) != 0 ||
            std::strcmp(name, kBbr) != 0 ||
            ::getsockopt(fd, IPPROTO_TCP, TCP_CC_INFO, &bbr, &length) != 0 || length < sizeof bbr) {
            return;
        }
        // The kernel reports the bandwidth in two 32-bit halves; the upper one is widened before
        // the shift.
        const uint64_t bandwidth = (uint64_t{bbr.bbr_bw_hi} << 32) | bbr.bbr_bw_lo;
        c.bestBandwidth = std::max(c.bestBandwidth, bandwidth);
        // With a best of 8,000,000, a reading of 1,000,000 still passes, as eight times it equals
        // the best. A reading of 900,000 gives 7,200,000 and leads to the restart.
        if (bandwidth * 8 >= c.bestBandwidth) {
            return;
        }
        // Setting the algorithm a socket already has changes nothing: through reno and back.
        static const char kReno[] = "reno";
        if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1) == 0) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kBbr, sizeof kBbr - 1);
        }
        // Forgets the old best. Kept, it would make the low first readings of the fresh start look
        // like another collapse at the next check.
        c.bestBandwidth = 0;
    }

    void forward(const uint8_t* plain, size_t length, uint16_t type, bool toDevice) {
        // The sender's header names the session. A message with an unknown id is dropped without
        // an answer.
        const uint16_t rsid = static_cast<uint16_t>(plain[12] | (plain[13] << 8));
        const auto it = relays.find(rsid);
        if (it == relays.end()) {
            return;
        }
        const Endpoint& to = toDevice ? it->second.device : it->second.client;
        // Only session data triggers the check; relayed closes and keep-alives do not.
        if (to.tcpFd >= 0 && (type == kDataToClient || type == kDataToDevice)) {
            if (TcpConnection* c = openTcp(to); c != nullptr) {
                restartCollapsedBbr(*c, to.tcpFd);
            }
        }
        std::vector<uint8_t> copy(plain, plain + length);
        wr16(copy.data() + 8, type);
        copy[10] = 0;
        // The whole message is scrambled afresh below, so the partial flag must go: left set, the
        // receiver would unscramble only part of the body. Sequence, session id, channel and body
        // pass through unchanged.
        copy[3] = static_cast<uint8_t>((copy[3] & ~NETC_FLAG_PARTIAL) | NETC_FLAG_SCRAMBLED);
        std::vector<uint8_t> out(length);
        _NETC_Scramble(copy.data(), out.data(), static_cast<uint16_t>(length),
                       static_cast<uint16_t>(length));
        sendNow(to, out);
    }

    void handle(int server, const Endpoint& from, const uint8_t* plain, size_t length) {
        // unscramble() has already checked that the message has at least 16 bytes and that its
        // stated body length matches, so the header can be read and the subtraction below cannot
        // go under zero.
        const uint16_t type = static_cast<uint16_t>(plain[8] | (plain[9] << 8));
        const uint8_t* body = plain + 16;
        const size_t bodyLength = length - 16;
        // Held until the return, so one message sees a single state of the switches and tables.
        // The helpers called from here rely on it and must not take it again, because the mutex is
        // not recursive.
        std::lock_guard<std::mutex> g(lock);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.address.sin_addr, text, sizeof text);
        // Past 100000 entries messages are still handled, only no longer recorded, until
        // clearJournal() makes room.
        if (journal.size() < 100000) {
            // Relayed session data is journaled by its head only: a long transfer through the
            // relay would otherwise keep every byte it carried.
            const size_t kept = type == kClientData || type == kDeviceData
                                    ? std::min<size_t>(bodyLength, 32)
                                    : bodyLength;
            journal.push_back({config.hosts[static_cast<size_t>(server)], text,
                               ntohs(from.address.sin_port), from.tcpFd >= 0, type, plain[10],
                               std::vector<uint8_t>(body, body + kept)});
        }
        // Tested after the journal entry, so an ignored message still shows up there. silentUdp
        // mutes a type over UDP while TCP is still answered; silentHosts mutes a whole server.
        if (switches.silent.count(type) != 0 ||
            (from.tcpFd < 0 && switches.silentUdp.count(type) != 0) ||
            switches.silentHosts.count(config.hosts[static_cast<size_t>(server)]) != 0) {
            return;
        }
        const std::string uid = uidOf(body, bodyLength);
        switch (type) {
            case kQuery: {
                // Body byte 37 with value 1 makes the UID known before the choice below, so this
                // very query gets the full answer, and so do later ones for the same UID.
                const bool own = bodyLength > 37 && body[37] == 1;
                if (own) {
                    known.insert(uid);
                }
                // With uidNotice on, a query without that mark gets the notice even when its UID
                // is known or registered.
                if (!own && switches.uidNotice) {
                    answer(type, from, build(kUidNotice, body, 20));
                } else if (own || known.count(uid) != 0 || devices.count(uid) != 0) {
                    queryAnswer(from, uid);
                } else {
                    answer(type, from, build(kUidRefused, body, bodyLength < 20 ? bodyLength : 20));
                }
                break;
            }
            case kHello:
            case kHello1: {
                uint8_t b[16];
                // Tells the sender the address its message arrived from, which behind a NAT is not
                // the one it has itself.
                putSockaddr(b, from.address);
                answer(type, from, build(type == kHello ? kHelloAnswer : kHello1Answer, b, 16));
                break;
            }
            case kPreCheck: {
                std::vector<uint8_t> b(44, 0);
                // The switches are tried in a fixed order: refusal, verdict 237, verdict 192,
                // normal answer; with none of them on, the pre-check goes unanswered. The forms
                // send 24, 20, 28 or all 44 bytes of this one buffer, so a field must lie inside
                // the part its form sends.
                std::memcpy(b.data(), body, bodyLength < 20 ? bodyLength : 20);
                if (switches.preCheckRefusal != 0) {
                    wr32(b.data() + 20, static_cast<uint32_t>(switches.preCheckRefusal));
                    answer(type, from, build(kPreCheckRefusal, b.data(), 24));
                } else if (switches.verdict == 237) {
                    answer(type, from, build(kCandidateNotice, b.data(), 20));
                } else if (switches.verdict == 192) {
                    wr32(b.data() + 24, static_cast<uint32_t>(switches.verdictValue));
                    answer(type, from, build(kCandidateValue, b.data(), 28));
                } else if (switches.answerPreCheck) {
                    // A UID that no device registered is answered too, with NAT type and version
                    // 0.
                    const auto d = devices.find(uid);
                    wr32(b.data() + 20, 1);
                    b[36] = d != devices.end() ? d->second.natType : 0;
                    wr32(b.data() + 40, d != devices.end() ? d->second.versionWord : 0);
                    answer(type, from, build(kPreCheckAnswer, b.data(), b.size()));
                }
                break;
            }
            case kRegister: {
                // The last field read below is the version word at [40..43]; a shorter body is
                // ignored and gets no login answer.
                if (bodyLength < 44) {
                    break;
                }
                // Made at the first register and refreshed by later ones; registrations at other
                // servers are kept. Nothing in the loop takes a device out again, even when its
                // connection ends.
                Device& d = devices[uid];
                d.at[server] = from;
                d.natType = body[36];
                d.versionWord = rd32(body + 40);
                std::memcpy(d.ownAddress, body + 20, 16);
                std::vector<uint8_t> b(20, 0);
                std::memcpy(b.data(), uid.data(), uid.size());
                answer(type, from, build(kLoginAnswer, b.data(), b.size()));
                break;
            }
            case kPunchRequest: {
                const Endpoint device = deviceEndpoint(uid, server);
                // Without a registered device the client hears nothing, as no refusal is sent.
                if (!device.valid()) {
                    break;
                }
                std::vector<uint8_t> toDevice(116, 0);
                std::memcpy(toDevice.data(), uid.data(), uid.size());
                // Each end learns the other's address as its server saw it: the client's goes
                // here, the device's into the client's copy further down.
                putSockaddr(toDevice.data() + 20, from.address);
                if (bodyLength >= 92) {
                    std::memcpy(toDevice.data() + 36, body + 20, 64);  // the client's LAN
                    std::memcpy(toDevice.data() + 100, body + 84, 8);  // random id
                    std::memcpy(toDevice.data() + 108, body + 92, 4);  // client NAT type
                }
                // The valid endpoint above came from this same table under the same lock, so the
                // entry is there and can be read without a check.
                const auto d = devices.find(uid);
                wr32(toDevice.data() + 112, d->second.natType);
                std::vector<uint8_t> toClient(toDevice);
                if (toClient.size() < 112) {
                    return;  // never: both carry the punch-to's whole body
                }
                putSockaddr(toClient.data() + 20, device.address);
                // The LAN addresses copied from the request are the client's own, so they are
                // blanked in the copy that goes back to it.
                std::memset(toClient.data() + 36, 0, 64);
                punchToForms(toDevice, toClient, d->second);
                std::vector<uint8_t> deviceMessage =
                    build(kPunchTo, toDevice.data(), toDevice.size());
                // Queues the device's copy directly, past the per-type delay that answer() would
                // apply, so the client can be made to hear its punch-to well before the device
                // does.
                if (switches.devicePunchToLateMs > 0) {
                    delayed.push_back(
                        {Clock::now() + std::chrono::milliseconds(switches.devicePunchToLateMs),
                         device, std::move(deviceMessage)});
                } else {
                    answer(type, device, deviceMessage);
                }
                answer(type, from, build(kPunchTo, toClient.data(), toClient.size()));
                break;
            }
            case kRelayConnect: {
                // The random id takes [20..27], so a body under 28 bytes has none and the request
                // is then tracked by its UID alone.
                const bool withId = bodyLength >= 28;
                const std::string k = key(body + 20, withId ? 8 : 0, uid);
                auto reply = [&](int32_t status) {
                    // 32 bytes with the random id repeated at [24..31]; 24 bytes when the client
                    // sent no id or when the older relay is simulated.
                    std::vector<uint8_t> b(withId && !switches.olderRelay ? 32 : 24, 0);
                    std::memcpy(b.data(), uid.data(), uid.size());
                    wr32(b.data() + 20, static_cast<uint32_t>(status));
                    if (b.size() >= 32) {
                        std::memcpy(b.data() + 24, body + 20, 8);
                    }
                    answer(type, from, build(kRelayAnswer, b.data(), b.size()));
                };
                const auto byHost =
                    switches.relayStatusByHost.find(config.hosts[static_cast<size_t>(server)]);
                // A status set for this host wins over the general one, even when it is 0, so one
                // server can still ask the device while the others refuse. Any other value is
                // answered at once and the device never hears of the request.
                const int32_t forced = byHost != switches.relayStatusByHost.end()
                                           ? byHost->second
                                           : switches.relayStatus;
                if (forced != 0) {
                    reply(forced);
                    break;
                }
                auto p = pending.find(pendingKey(k, server));
                // The device has already replied, so a repeated connect gets the stored status
                // again. The endpoint is refreshed first, because the client may now be using
                // another address or connection.
                if (p != pending.end() && p->second.status != 1) {
                    p->second.client = from;
                    reply(p->second.status);
                    break;
                }
                const Endpoint device = deviceEndpoint(uid, server);
                if (!device.valid()) {
                    break;
                }
                // A repeat while the device has not replied reuses the entry and asks the device
                // again. A new entry starts with status 1, so the status needs no setting here.
                Pending& entry = pending[pendingKey(k, server)];
                entry.uid = uid;
                entry.client = from;
                entry.device = device;
                std::vector<uint8_t> b(withId ? 28 : 20, 0);
                std::memcpy(b.data(), uid.data(), uid.size());
                if (withId) {
                    std::memcpy(b.data() + 20, body + 20, 8);
                }
                answer(type, device, build(kSessionRequest, b.data(), b.size()));
                break;
            }
            case kSessionRequest: {  // the device's reply
                if (bodyLength < 24) {
                    break;
                }
                // The status at [20..23] pushes the random id to [24..31], four bytes later than
                // in the client's requests. A reply under 32 bytes is matched by UID.
                const std::string k = key(body + 24, bodyLength >= 32 ? 8 : 0, uid);
                auto p = pendingForReply(k, server);
                if (p == pending.end()) {
                    break;
                }
                p->second.status = static_cast<int32_t>(rd32(body + 20));
                const bool answerWithId = bodyLength >= 32 && !switches.olderRelay;
                std::vector<uint8_t> b(answerWithId ? 32 : 24, 0);
                std::memcpy(b.data(), uid.data(), uid.size());
                wr32(b.data() + 20, static_cast<uint32_t>(p->second.status));
                if (answerWithId) {
                    std::memcpy(b.data() + 24, body + 24, 8);
                }
                // Goes to the endpoint of the client's latest connect, which can be at another
                // server than the one the device replied to. It is timed as an answer to the relay
                // connect, so that type's delay covers this path too.
                answer(kRelayConnect, p->second.client, build(kRelayAnswer, b.data(), b.size()));
                if (switches.olderRelay && p->second.status == 0) {
                    openOlderRelaySession(p->second);
                }
                break;
            }
            case kSessionInfo: {
                const bool withId = bodyLength >= 28;
                const std::string k = key(body + 20, withId ? 8 : 0, uid);
                auto p = pending.find(pendingKey(k, server));
                // A session opens only for a request the device accepted; with status 1 (still
                // waiting) or a refusal the client gets no answer.
                if (p == pending.end() || p->second.status != 0) {
                    break;
                }
                const uint64_t rid = withId ? randomIdOf(body + 20) : 0;
                // A repeated request must not open a second session. The existing one takes the
                // new client endpoint, and both ends are told again that the relay is ready.
                for (auto& [id, r] : relays) {
                    if (r.uid == uid && r.randomId == rid && r.server == server) {
                        r.client = from;
                        relayReady(r);
                        return;
                    }
                }
                RelaySession r;
                r.id = nextRelay++;
                r.server = server;
                r.randomId = rid;
                r.uid = uid;
                r.client = from;
                r.device = p->second.device;
                // Shorter requests leave these fields at 0: the version word needs 36 bytes, and
                // the NAT type is read only from 44 bytes on.
                r.clientVersion = bodyLength >= 36 ? rd32(body + 32) : 0;
                r.clientNat = bodyLength >= 44 ? body[40] : 0;
                relays[r.id] = r;
                relayReady(r);
                break;
            }
            // The six relayed types go on with their number lowered by one: 0x0504 from the client
            // reaches the device as 0x0503. The last argument is true when the device is the
            // receiver.
            case kClientData:
                forward(plain, length, kDataToDevice, true);
                break;
            case kDeviceData:
                forward(plain, length, kDataToClient, false);
                break;
            case kClientClose:
                forward(plain, length, 0x0513, true);
                break;
            case kDeviceClose:
                forward(plain, length, 0x0511, false);
                break;
            case kClientAlive:
                forward(plain, length, 0x0523, true);
                break;
            case kDeviceAlive:
                forward(plain, length, 0x0521, false);
                break;
            default:
                break;
        }
    }

    // Unscrambles one message (header, then body) into plain; false when it is no message.
    static bool unscramble(const uint8_t* data, size_t length, std::vector<uint8_t>& plain) {
        if (length < 16 || length > NETC_MAX_MESSAGE) {
            return false;
        }
        plain.assign(length, 0);
        // The header is unscrambled on its own first, because the body's length and span can only
        // be read from it.
        _NETC_Unscramble(data, plain.data(), 16, 16);
        const uint16_t bodyLength = static_cast<uint16_t>(plain[4] | (plain[5] << 8));
        // The two magic bytes and an exact length are required: a 60-byte message must state a
        // body of 44, or it is rejected.
        if (plain[0] != 0x04 || plain[1] != 0x02 || 16u + bodyLength != length) {
            return false;
        }
        const uint16_t span =
            (plain[3] & NETC_FLAG_PARTIAL) != 0 ? NETC_PARTIAL_BODY_SPAN : bodyLength;
        _NETC_Unscramble(data + 16, plain.data() + 16, bodyLength, span);
        return true;
    }

    void readUdp(int server) {
        uint8_t buffer[2048];
        // At most 64 datagrams a turn, so that a busy server cannot keep the loop from the other
        // sockets. What is left is read in the next pass.
        for (int i = 0; i < 64; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(udp[static_cast<size_t>(server)], buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
            // With MSG_DONTWAIT an empty queue shows up as an error, which ends the turn.
            if (n <= 0) {
                return;
            }
            std::vector<uint8_t> plain;
            if (!unscramble(buffer, static_cast<size_t>(n), plain)) {
                // keep-alive datagrams (CC AA AB AB) and noise
                std::lock_guard<std::mutex> g(lock);
                if (others.size() < 10000) {
                    others.emplace_back(buffer, buffer + n);
                }
                continue;
            }
            Endpoint e;
            e.server = server;
            e.address = from;
            handle(server, e, plain.data(), plain.size());
        }
    }

    void readTcp(int fd) {
        auto it = tcp.find(fd);
        if (it == tcp.end()) {
            return;
        }
        uint8_t buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // The peer closed or the read failed. Endpoints kept in the device and relay tables are
        // not searched for; their serial no longer matches an open connection, so later sends to
        // them are dropped.
        if (n <= 0) {
            ::close(fd);
            tcp.erase(it);
            return;
        }
        std::vector<uint8_t>& b = it->second.buffer;
        b.insert(b.end(), buffer, buffer + n);
        size_t off = 0;
        while (b.size() - off >= 16) {
            uint8_t header[16];
            _NETC_Unscramble(b.data() + off, header, 16, 16);
            const uint16_t bodyLength = static_cast<uint16_t>(header[4] | (header[5] << 8));
            // No header starts here: moves on by one byte and tries again, so after stray bytes
            // the stream finds its next message instead of being lost for good.
            if (header[0] != 0x04 || header[1] != 0x02 || bodyLength > NETC_MAX_BODY) {
                ++off;
                continue;
            }
            // The rest has not arrived yet. With 100 bytes in the buffer, a message with a body of
            // 44 takes 60; if the next one states 50, it needs 66 and waits with its 40 bytes.
            if (b.size() - off < 16u + bodyLength) {
                break;
            }
            std::vector<uint8_t> plain;
            if (unscramble(b.data() + off, 16u + bodyLength, plain)) {
                Endpoint e;
                e.server = it->second.server;
                e.tcpFd = fd;
                e.tcpSerial = it->second.serial;
                e.address = it->second.peer;
                handle(it->second.server, e, plain.data(), plain.size());
            }
            off += 16u + bodyLength;
        }
        // The handled bytes are removed in one go after the loop, which saves moving the buffer
        // for every message.
        b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(off));
    }

    // Runs one read's handling; what its messages send over TCP leaves afterwards with one send
    // per connection, so that a relayed stream's messages fill whole segments.
    template <typename F>
    void gatheringTcpSends(F&& read) {
        gathering = true;
        read();
        gathering = false;
        // The lock taken in handle() is free again here, so a send that blocks does not hold up
        // the public calls. The descriptors are still open: a read that closes its connection does
        // so before handling any message, and other closes happen at the top of the loop.
        for (auto& [to, bytes] : gathered) {
            sendAll(to, bytes);
        }
        gathered.clear();
    }

    void run() {
        while (running.load()) {
            // Done between reads, when no handler is using a connection. Devices and relay
            // sessions stay in their tables, and only a new message gives them a working endpoint
            // again.
            if (dropTcp.exchange(false)) {
                for (const auto& [fd, c] : tcp) {
                    ::close(fd);
                }
                tcp.clear();
            }
            // Swapping in -1 takes the request exactly once. Of two requests made since the last
            // pass, the later one counts.
            if (const int request = listenRequest.exchange(-1); request >= 0) {
                setListening(request == 1);
            }
            // Must come after the requests above are carried out, because setTcpListening() takes
            // the count as the sign that they were.
            passes.fetch_add(1);
            std::vector<pollfd> fds;
            // Entry 0 is the wake pipe, followed by the UDP sockets, the listeners and the
            // connections; the loops below walk i in that same order. A closed listener stays in
            // as -1, which poll() ignores, so positions still match server indexes.
            fds.push_back({wake[0], POLLIN, 0});
            for (int fd : udp) {
                fds.push_back({fd, POLLIN, 0});
            }
            for (int fd : listeners) {
                fds.push_back({fd, POLLIN, 0});
            }
            for (const auto& [fd, c] : tcp) {
                fds.push_back({fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 10);
            // Empties the pipe; a leftover byte would make every later poll() return at once. The
            // pipe is non-blocking, so the reads stop when nothing is left.
            if (fds[0].revents != 0) {
                char drain[16];
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
            }
            size_t i = 1;
            for (size_t s = 0; s < udp.size(); ++s, ++i) {
                if (fds[i].revents != 0) {
                    gatheringTcpSends([&] { readUdp(static_cast<int>(s)); });
                }
            }
            for (size_t s = 0; s < listeners.size(); ++s, ++i) {
                if (fds[i].revents != 0) {
                    sockaddr_in peer{};
                    socklen_t peerLength = sizeof peer;
                    const int c =
                        ::accept(listeners[s], reinterpret_cast<sockaddr*>(&peer), &peerLength);
                    if (c >= 0) {
                        // The TCP relay's legs cross the internet: BBR where the system has
                        // it, and room for a window, so that a slow reader rarely blocks the
                        // relay's loop in a send. Each relayed message leaves at once: held
                        // for the peer's delayed acknowledgement, a channel's acknowledgements
                        // would reach its sender in clumps.
                        ::setsockopt(c, IPPROTO_TCP, TCP_CONGESTION, kBbr, sizeof kBbr - 1);
                        const int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        const int buffer = 4 << 20;
                        ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
                        std::lock_guard<std::mutex> g(lock);
                        // The fresh serial sets this connection apart from earlier ones on the
                        // same descriptor. It is not in this pass's poll set, so its first read
                        // comes in the next pass.
                        tcp[c] =
                            TcpConnection{static_cast<int>(s), peer, {}, {}, 0, nextTcpSerial++};
                    }
                }
            }
            for (; i < fds.size(); ++i) {
                if (fds[i].revents != 0) {
                    gatheringTcpSends([&] { readTcp(fds[i].fd); });
                }
            }
            // Gathering is off by now, so delayed TCP answers go out directly. The 10 ms limit on
            // poll() brings the loop here even without traffic, so an answer can leave some
            // milliseconds after it falls due.
            std::lock_guard<std::mutex> g(lock);
            const auto now = Clock::now();
            while (!delayed.empty() && delayed.front().when <= now) {
                sendNow(delayed.front().to, delayed.front().bytes);
                delayed.pop_front();
            }
        }
    }

    // Closes the TCP listeners (connects are refused) or binds them again (serving thread).
    void setListening(bool on) {
        // Each listener keeps its slot and is bound again to its old address and port. Connections
        // already accepted are not touched. When binding fails the slot stays -1, so a later
        // request tries again.
        for (size_t s = 0; s < listeners.size(); ++s) {
            if (!on && listeners[s] >= 0) {
                ::close(listeners[s]);
                listeners[s] = -1;
            } else if (on && listeners[s] < 0) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int one = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                const sockaddr_in& a = serverAddress[s];
                if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                    ::listen(fd, 64) == 0) {
                    listeners[s] = fd;
                } else if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
    }

    // The serving thread must not be running, as it uses these descriptors. The server addresses
    // and the wake pipe are left to the callers.
    void closeAll() {
        for (int fd : udp) {
            ::close(fd);
        }
        for (int fd : listeners) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        for (const auto& [fd, c] : tcp) {
            ::close(fd);
        }
        udp.clear();
        listeners.clear();
        tcp.clear();
    }
};

NetcCloud::NetcCloud(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
    impl_->config = config_;
}

NetcCloud::~NetcCloud() {
    stop();
}

namespace {

// Returns the socket, or -1 with nothing left open. SO_REUSEADDR is set for TCP only: it lets a
// listener bind while old connections linger, whereas on Linux two UDP sockets that both set it
// could share a port and hide a clash.
int bindSocket(int type, const std::string& host, uint16_t port, uint16_t* bound) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    if (type == SOCK_STREAM) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        ::close(fd);
        return -1;
    }
    // With port 0 the system picks the port at bind, so the real one has to be read back.
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (bound != nullptr) {
        *bound = ntohs(a.sin_port);
    }
    return fd;
}

}  // namespace

bool NetcCloud::start(std::string* error) {
    if (config_.hosts.empty()) {
        *error = "no hosts";
        return false;
    }
    // With an ephemeral port, the number the system gives the first UDP socket may be taken for
    // TCP or on another host. All sockets are then closed and the search starts again with a new
    // number, up to 50 times. A fixed port gets one try, since repeating it would ask for the same
    // number.
    for (int attempt = 0; attempt < 50; ++attempt) {
        impl_->closeAll();
        uint16_t port = config_.port;
        bool ok = true;
        for (const std::string& host : config_.hosts) {
            uint16_t bound = 0;
            const int u = bindSocket(SOCK_DGRAM, host, port, &bound);
            if (u < 0) {
                ok = false;
                break;
            }
            // A relay forwards a whole window of datagrams between two turns of its loop.
            const int buffer = 4 << 20;
            ::setsockopt(u, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            ::setsockopt(u, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            impl_->udp.push_back(u);
            // From here on the first socket's port is asked for everywhere: if it got 40001, this
            // host's listener and both sockets of every further host must get 40001 too.
            port = bound;
            const int t = bindSocket(SOCK_STREAM, host, port, nullptr);
            if (t < 0) {
                ok = false;
                break;
            }
            impl_->listeners.push_back(t);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, host.c_str(), &a.sin_addr);
            impl_->serverAddress.push_back(a);
        }
        if (ok) {
            port_ = port;
            break;
        }
        impl_->serverAddress.clear();
        if (config_.port != 0) {
            break;
        }
    }
    // Still 0 means that no attempt bound every socket.
    if (port_ == 0) {
        impl_->closeAll();
        *error = "netc: cannot bind the servers";
        return false;
    }
    if (::pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        impl_->closeAll();
        *error = "netc: pipe";
        return false;
    }
    // Set before the thread starts, because run() leaves at once when it finds this false.
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->run(); });
    return true;
}

// The exchange lets one call do the work, so the destructor after an explicit stop() does nothing.
// The byte in the pipe ends the current wait, and the thread is joined before the sockets close
// because it uses them until its last pass.
void NetcCloud::stop() {
    if (!impl_->running.exchange(false)) {
        return;
    }
    const char c = 1;
    (void)!::write(impl_->wake[1], &c, 1);
    impl_->thread.join();
    impl_->closeAll();
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

// Replaces the whole set under the lock that handle() holds, so a message sees either the old
// switches or the new ones, not a mixture. To change one field, start from switches().
void NetcCloud::setSwitches(const Switches& s) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->switches = s;
}

NetcCloud::Switches NetcCloud::switches() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->switches;
}

std::vector<NetcCloud::Received> NetcCloud::journal() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->journal;
}

// Counts received messages of one type, ignored ones included, but only those in the journal, so
// clearJournal() starts the count again.
int NetcCloud::count(uint16_t type) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    int n = 0;
    for (const Received& r : impl_->journal) {
        n += r.type == type ? 1 : 0;
    }
    return n;
}

void NetcCloud::clearJournal() {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->journal.clear();
}

// Gives -1 for a UID that never registered, which sets it apart from a device that reported type
// 0.
int NetcCloud::deviceNatType(const std::string& uid) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    const auto it = impl_->devices.find(uid);
    return it == impl_->devices.end() ? -1 : it->second.natType;
}

// Lists every UID that has registered since the object was made, in sorted order; devices whose
// connection ended are still among them.
std::vector<std::string> NetcCloud::registeredDevices() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    std::vector<std::string> out;
    for (const auto& [uid, d] : impl_->devices) {
        out.push_back(uid);
    }
    return out;
}

std::vector<std::vector<uint8_t>> NetcCloud::otherDatagrams() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->others;
}

// Leaves the request for the serving thread, which alone may change the listeners while it runs,
// and then waits for it to be carried out.
void NetcCloud::setTcpListening(bool on) {
    impl_->listenRequest = on ? 1 : 0;
    const char c = 1;
    (void)!::write(impl_->wake[1], &c, 1);
    // Done once the serving thread has passed its top twice more.
    const uint64_t seen = impl_->passes.load();
    // One pass more is not enough: the thread may have looked for requests just before this one
    // was stored and count that pass afterwards. If 7 was seen, 8 can be such a pass, but 9 is
    // counted only after the request was taken. The wait gives up after about a second.
    for (int i = 0; i < 500 && impl_->passes.load() < seen + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Returns without waiting for the thread. The listeners stay open, so peers can connect again
// straight away.
void NetcCloud::dropTcpConnections() {
    impl_->dropTcp = true;
    const char c = 1;
    (void)!::write(impl_->wake[1], &c, 1);
}

// Counts the sessions opened so far: a relayed close is only passed on and does not remove its
// session.
int NetcCloud::relaySessions() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return static_cast<int>(impl_->relays.size());
}

// ---- the "netc" role of the program

namespace {

// Owns the servers; destroying the role destroys the NetcCloud, whose destructor stops and joins
// its thread. It is made only after a successful start, so describe() shows the port really bound.
class NetcRole : public RunningRole {
  public:
    explicit NetcRole(std::unique_ptr<NetcCloud> cloud) : cloud_(std::move(cloud)) {}
    std::vector<std::string> describe() const override {
        std::vector<std::string> lines;
        for (const std::string& h : cloud_->hosts()) {
            lines.push_back("netc " + h + ":" + std::to_string(cloud_->port()) + " udp+tcp");
        }
        return lines;
    }

  private:
    std::unique_ptr<NetcCloud> cloud_;
};

// Empty parts are dropped: "a,,b," gives "a" and "b", and an empty text gives an empty list, which
// start() refuses with an error.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) {
            out.push_back(part);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

}  // namespace

CLOUDSIM_REGISTER_ROLE(RoleInfo{
    "netc",
    "    --netc-hosts A,B,...   server addresses, one server each (default: --host and\n"
    "                           127.0.0.2 on loopback)\n"
    "    --netc-port N          the servers' UDP and TCP port (default: ephemeral)\n"
    "    --netc-relay-status S  answer relay connects with status S instead of asking the device",
    [](const RoleOptions& o, std::string* error) -> std::unique_ptr<RunningRole> {
        NetcCloud::Config c;
        if (o.has("hosts")) {
            c.hosts = splitList(o.get("hosts"));
        } else {
            c.hosts = {o.host};
            if (o.host == "127.0.0.1") {
                c.hosts.push_back("127.0.0.2");
            }
        }
        // Text that is not a number falls back to 0, which means an ephemeral port.
        c.port = static_cast<uint16_t>(o.getInt("port", 0));
        auto cloud = std::make_unique<NetcCloud>(c);
        if (o.has("relay-status")) {
            // Set before start(), so the very first message already meets the forced status.
            // Status 0 forces nothing, and the device is asked as usual.
            NetcCloud::Switches s;
            s.relayStatus = o.getInt("relay-status", 0);
            cloud->setSwitches(s);
        }
        if (!cloud->start(error)) {
            return nullptr;
        }
        return std::make_unique<NetcRole>(std::move(cloud));
    }});

}  // namespace cloudsim
