/*
 * Runs a UDP device with two sockets, one on loopback that sends everything and one on the LAN
 * search port, and a single thread that polls both. start opens the sockets, starts the thread and
 * then sends a register to each configured server. From there the thread unscrambles what arrives,
 * journals each well-formed message and answers searches and short probes. The journal is shared
 * with callers and sits behind a mutex, while the running and answering flags are atomic. stop
 * wakes the thread through a pipe and joins it before it closes the descriptors.
 */
#include "tools/cloudsim/NetcOldDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "netc/Include/netc_message.h"
#include "tools/cloudsim/NetcBytes.h"

namespace cloudsim {

namespace {

constexpr uint16_t kRegister = 0x0105;
constexpr uint16_t kLanSearch = 0x0601;
constexpr uint16_t kLanSearchGroup = 0x0603;
constexpr uint16_t kLanAnswer = 0x0602;
constexpr uint16_t kProbe = 0x0401;
constexpr uint16_t kProbeAnswer = 0x0402;
constexpr uint8_t kRouteDevice = 0x12;
constexpr uint8_t kRouteProbe = 0x33;
// A probe is answered only when its body has exactly this size; one of another length is journaled
// and gets no reply.
constexpr size_t kShortProbeBody = 24;

// Returns a bound, non-blocking socket, or -1 with nothing left open. The port is in host order
// and 0 lets the system choose. Non-blocking matters because read() empties the socket until
// recvfrom fails.
int udpSocket(const char* address, uint16_t port, bool shared) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (shared) {
        // The LAN search port is shared with the other devices a test runs.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Config, sockets and pipe are set before the thread starts and closed after it is joined, so they
// need no lock. Only the journal is guarded by the mutex.
struct NetcOldDevice::Impl {
    NetcOldDevice::Config config;
    int main = -1;  // answers and probes go out and come in here
    int lan = -1;   // the LAN search port
    uint16_t mainPort = 0;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> answering{true};
    mutable std::mutex lock;
    std::vector<NetcOldDevice::Received> journal;

    // A message scrambled as on the wire (whole-message span).
    std::vector<uint8_t> build(uint16_t type, uint8_t route, uint16_t sequence,
                               const std::vector<uint8_t>& body) const {
        // The length field at offset 4 counts the body alone, without the header, so a body must
        // fit in 16 bits.
        std::vector<uint8_t> plain(NETC_HEADER_SIZE + body.size(), 0);
        wr16(plain.data(), NETC_MAGIC);
        plain[2] = config.protocolVersion;
        plain[3] = NETC_FLAG_SCRAMBLED;
        wr16(plain.data() + 4, static_cast<uint16_t>(body.size()));
        wr16(plain.data() + 6, sequence);
        wr16(plain.data() + 8, type);
        plain[10] = route;
        if (!body.empty()) {
            std::memcpy(plain.data() + NETC_HEADER_SIZE, body.data(), body.size());
        }
        std::vector<uint8_t> out(plain.size());
        _NETC_Scramble(plain.data(), out.data(), static_cast<uint16_t>(plain.size()),
                       static_cast<uint16_t>(plain.size()));
        return out;
    }

    // Sends from the main socket even when the request came in on the LAN port, so the receiver
    // sees port() as the source. A failed send is ignored, like a lost datagram.
    void sendTo(const std::vector<uint8_t>& bytes, const sockaddr_in& to) const {
        ::sendto(main, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }

    // One register goes to each server, once, with no wait for an answer and no repeat. Only the
    // UID (at most 20 bytes at offset 0) and the version word at offset 40 are filled; the rest of
    // the 272 bytes stays zero.
    void registerAtServers() const {
        std::vector<uint8_t> body(272, 0);
        std::memcpy(body.data(), config.uid.data(), std::min<size_t>(config.uid.size(), 20));
        wr32(body.data() + 40, config.versionWord);
        const std::vector<uint8_t> msg = build(kRegister, 0x14, 0, body);
        for (const std::string& host : config.servers) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(config.serverPort);
            inet_pton(AF_INET, host.c_str(), &to.sin_addr);
            sendTo(msg, to);
        }
    }

    // The older LAN search answers: the searcher's address in sockaddr form at [20..35].
    void answerSearch(const std::vector<uint8_t>& search, const sockaddr_in& from) const {
        // The length alone tells the three forms apart at the front; for instance Named has its
        // name at [36..163] inside 168 bytes, and Bare stops right after the address at 36.
        const size_t length = config.answer == Answer::Named  ? 168
                              : config.answer == Answer::Bare ? 36
                                                              : 184;
        std::vector<uint8_t> body(length, 0);
        std::memcpy(body.data(), config.uid.data(), std::min<size_t>(config.uid.size(), 20));
        if (config.answer == Answer::NoSession) {
            std::memcpy(body.data() + 36, config.name.data(),
                        std::min<size_t>(config.name.size(), 128));
            wr32(body.data() + 168, config.versionWord);
            // The 8 echoed bytes are at [40..47] of the search, so a search body below 48 bytes
            // leaves them zero in the answer.
            if (search.size() >= 48) {
                std::memcpy(body.data() + 172, search.data() + 40, 8);
            }
            wr32(body.data() + 180, 3);
        } else {
            // The family goes into the second byte, as a big-endian 16-bit value. Port and address
            // are copied as they stand, since recvfrom gave them in network order already.
            body[21] = AF_INET;
            std::memcpy(body.data() + 22, &from.sin_port, 2);
            std::memcpy(body.data() + 24, &from.sin_addr, 4);
            if (config.answer == Answer::Named) {
                std::memcpy(body.data() + 36, config.name.data(),
                            std::min<size_t>(config.name.size(), 128));
            }
        }
        sendTo(build(kLanAnswer, kRouteDevice, 0, body), from);
    }

    // A short-form probe answer: the body echoes the probe's UID and short id.
    void answerProbe(const std::vector<uint8_t>& probe, const sockaddr_in& from) const {
        std::vector<uint8_t> body(kShortProbeBody, 0);
        std::memcpy(body.data(), probe.data(), std::min<size_t>(probe.size(), kShortProbeBody));
        // The fixed session id travels in the header's sequence field, where a test can recognise
        // it.
        sendTo(build(kProbeAnswer, kRouteProbe, kAnswerSessionId, body), from);
    }

    // Takes at most 64 datagrams a call, so that a busy socket cannot keep the thread from the
    // other one or from a stop. Poll reports again whatever is left.
    void read(int fd, bool lanPort) {
        uint8_t buffer[2048];
        for (int i = 0; i < 64; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            // This covers an empty socket (-1) as well as a datagram too short for a header; both
            // end the round, and later datagrams are picked up at the next poll.
            if (n < static_cast<ssize_t>(NETC_HEADER_SIZE)) {
                return;
            }
            uint8_t header[NETC_HEADER_SIZE];
            _NETC_Unscramble(buffer, header, NETC_HEADER_SIZE, NETC_HEADER_SIZE);
            const uint16_t bodyLength = static_cast<uint16_t>(header[4] | (header[5] << 8));
            // The datagram must be exactly as long as its header says. The check also keeps the
            // body unscramble below within the bytes received.
            if (header[0] != 0x04 || header[1] != 0x02 ||
                static_cast<size_t>(NETC_HEADER_SIZE) + bodyLength != static_cast<size_t>(n)) {
                continue;
            }
            std::vector<uint8_t> body(bodyLength);
            // With the partial flag only the leading part of the body was scrambled, so the same
            // span must be given here or the plain remainder would be garbled.
            const uint16_t span =
                (header[3] & NETC_FLAG_PARTIAL) != 0 ? NETC_PARTIAL_BODY_SPAN : bodyLength;
            _NETC_Unscramble(buffer + NETC_HEADER_SIZE, body.data(), bodyLength, span);
            const uint16_t type = static_cast<uint16_t>(header[8] | (header[9] << 8));
            const uint16_t sequence = static_cast<uint16_t>(header[6] | (header[7] << 8));
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            {
                // Journaled before any answer leaves, so a test that has the answer in hand also
                // finds the request.
                std::lock_guard<std::mutex> g(lock);
                journal.push_back({text, ntohs(from.sin_port), lanPort, type, sequence, body});
            }
            if (lanPort && (type == kLanSearch || type == kLanSearchGroup) && answering.load()) {
                answerSearch(body, from);
            } else if (!lanPort && type == kProbe && body.size() == kShortProbeBody) {
                answerProbe(body, from);
            }
        }
    }

    // The wake pipe ends the wait at once on a stop; the one-second timeout is a second way to
    // notice the cleared flag.
    void run() {
        while (running.load()) {
            pollfd fds[3] = {{wake[0], POLLIN, 0}, {main, POLLIN, 0}, {lan, POLLIN, 0}};
            ::poll(fds, 3, 1000);
            if (fds[0].revents != 0) {
                char drain[16];
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents != 0) {
                read(main, false);
            }
            if (fds[2].revents != 0) {
                read(lan, true);
            }
        }
    }
};

NetcOldDevice::NetcOldDevice(Config config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
}

NetcOldDevice::~NetcOldDevice() {
    stop();
}

// The error pointer must not be null, as it is written without a check. On failure stop() closes
// whatever was opened; running is still false then, so it joins nothing.
bool NetcOldDevice::start(std::string* error) {
    Impl& d = *impl_;
    d.main = udpSocket("127.0.0.1", 0, false);
    d.lan = udpSocket(d.config.lanAddress.c_str(), d.config.lanPort, true);
    if (d.main < 0 || d.lan < 0 || ::pipe2(d.wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = "older device: cannot bind its sockets";
        stop();
        return false;
    }
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(d.main, reinterpret_cast<sockaddr*>(&a), &length);
    d.mainPort = ntohs(a.sin_port);
    // Set before the thread exists, since run() would otherwise find it false and return at once.
    d.running = true;
    d.thread = std::thread([this] { impl_->run(); });
    d.registerAtServers();
    return true;
}

// May be called again: the exchange lets only one call join, and closed descriptors are set to -1.
// The join comes before the closing because the thread still polls these descriptors.
void NetcOldDevice::stop() {
    Impl& d = *impl_;
    if (d.running.exchange(false)) {
        const char c = 1;
        (void)!::write(d.wake[1], &c, 1);
        d.thread.join();
    }
    for (int* fd : {&d.main, &d.lan, &d.wake[0], &d.wake[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

// Affects later LAN searches only. They are still journaled while this is off, and probes are
// answered regardless.
void NetcOldDevice::setAnswering(bool on) {
    impl_->answering = on;
}

uint16_t NetcOldDevice::port() const {
    return impl_->mainPort;
}

std::vector<NetcOldDevice::Received> NetcOldDevice::journal() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->journal;
}

std::vector<NetcOldDevice::Received> NetcOldDevice::received(uint16_t type) const {
    std::vector<Received> out;
    // journal() returns a copy that lives as long as the loop, so moving entries out of it leaves
    // the device's own journal whole.
    for (Received& r : journal()) {
        if (r.type == type) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

}  // namespace cloudsim
