/*
 * Runs the simulated UDP probe and shunt servers on six sockets from a single poll thread. run()
 * receives a datagram, journals it with the kernel's arrival time and gives it to handle(), which
 * answers through reply() on the socket it arrived at. Probes are only recorded per ID; a later
 * request on the basic port reports the NAT type worked out from them. Registrations on the shunt
 * port are kept by ID and answered with the wanted peer's data. The handlers run with mutex_ held.
 */
#include "tools/cloudsim/m2m/StunUdpCloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cloudsim {
namespace {

// The offset helpers check no bounds: handle() compares the datagram's exact size before it uses
// them.
std::string textAt(const std::string& b, size_t offset, size_t field) {
    return std::string(b.c_str() + offset, ::strnlen(b.c_str() + offset, field));
}
// Clears the whole field first, since the buffer may be a received request whose old, longer text
// would otherwise show behind the new one.
void putText(std::string& b, size_t offset, size_t field, const std::string& text) {
    std::memset(&b[offset], 0, field);
    std::memcpy(&b[offset], text.data(), std::min(text.size(), field - 1));
}
int32_t intAt(const std::string& b, size_t offset) {
    int32_t v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}
void putInt(std::string& b, size_t offset, int32_t v) {
    std::memcpy(&b[offset], &v, 4);
}

bool toAddr(const std::string& ipPort, sockaddr_in& out) {
    const auto colon = ipPort.rfind(':');
    if (colon == std::string::npos)
        return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(std::stoi(ipPort.substr(colon + 1))));
    return ::inet_pton(AF_INET, ipPort.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

std::string text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

// Sockets are all in place before the thread starts, so run() reads socks_ without the lock. On
// failure the destructor closes those already stored.
std::unique_ptr<StunUdpCloud> StunUdpCloud::start(const Options& options, std::string* error) {
    std::unique_ptr<StunUdpCloud> cloud(new StunUdpCloud());
    cloud->options_ = options;
    const Options& o = options;
    struct Want {
        std::string ip;
        uint16_t port;
        const char* kind;
    } const wants[] = {{o.ip1, o.basicPort, "basic"},  {o.ip1, o.probePort1, "probe"},
                       {o.ip1, o.probePort2, "probe"}, {o.ip2, o.probePort1, "probe"},
                       {o.ip2, o.probePort2, "probe"}, {o.shuntIp, o.shuntPort, "shunt"}};
    for (const Want& w : wants) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        if (!toAddr(w.ip + ":" + std::to_string(w.port), addr) ||
            ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (error)
                *error = "cannot bind " + w.ip + ":" + std::to_string(w.port) + ": " +
                         std::strerror(errno);
            ::close(s);
            return nullptr;
        }
        // Asks the kernel to stamp each datagram on arrival; run() reads the stamp from the
        // control data.
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        cloud->socks_.push_back({s, w.kind, text(addr)});
    }
    if (::pipe2(cloud->wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    cloud->thread_ = std::thread([c = cloud.get()] { c->run(); });
    return cloud;
}

// The thread must be joined before the descriptors are closed, because run() polls them until it
// sees stopping_.
StunUdpCloud::~StunUdpCloud() {
    stopping_ = true;
    if (wakePipe_[1] >= 0)
        (void)!::write(wakePipe_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    for (auto& s : socks_)
        ::close(s.fd);
    for (int fd : wakePipe_)
        if (fd >= 0)
            ::close(fd);
}

void StunUdpCloud::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
}

// Returns the journal in order of arrival. run() reads sockets in list order, so a datagram that
// came first on a later socket is journaled second; the kernel stamps put that right, and equal
// stamps keep their journal order.
std::vector<StunUdpCloud::Record> StunUdpCloud::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Record> out = records_;
    std::stable_sort(out.begin(), out.end(),
                     [](const Record& a, const Record& b) { return a.wireNs < b.wireNs; });
    return out;
}

int StunUdpCloud::notifies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifies_;
}

void StunUdpCloud::run() {
    while (!stopping_) {
        std::vector<pollfd> fds{{wakePipe_[0], POLLIN, 0}};
        for (const auto& s : socks_)
            fds.push_back({s.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        // Takes one datagram per socket and round; poll() reports the socket again at once if more
        // are waiting.
        for (size_t i = 0; i < socks_.size(); ++i) {
            if (!(fds[1 + i].revents & POLLIN))
                continue;
            char buf[2048];
            char control[128];
            sockaddr_in from{};
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(socks_[i].fd, &msg, 0);
            if (n <= 0)
                continue;
            // Stays 0 when the kernel supplied no stamp, which sorts such a record to the front.
            int64_t wireNs = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    wireNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                }
            }
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back({socks_[i].kind, socks_[i].local, text(from),
                                std::string(buf, static_cast<size_t>(n)),
                                std::chrono::steady_clock::now(), wireNs});
            const std::string source = text(from);
            const bool ignored = !faults_.silentTo.empty() &&
                                 source.rfind(faults_.silentTo + ":", 0) == 0;
            if (!faults_.silent && !ignored)
                handle(socks_[i], source, std::string(buf, static_cast<size_t>(n)));
        }
    }
}

// Sends from the socket the request reached, so the receiver sees the answer come from the address
// it wrote to. shortRecords drops the last byte, 420 becoming 419.
void StunUdpCloud::reply(const Sock& s, const std::string& peer, const std::string& bytes) {
    sockaddr_in to{};
    if (!toAddr(peer, to))
        return;
    const size_t n = faults_.shortRecords ? bytes.size() - 1 : bytes.size();
    ::sendto(s.fd, bytes.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// b is a copy that doubles as the reply buffer: fields not overwritten go back as they came.
void StunUdpCloud::handle(const Sock& s, const std::string& peer, std::string b) {
    if (s.kind == "basic" || s.kind == "probe") {
        if (b.size() != 420)
            return;
        const std::string id = textAt(b, 4, 255);
        const auto colon = peer.rfind(':');
        const std::string seenIp = peer.substr(0, colon);
        const int seenPort = std::stoi(peer.substr(colon + 1));
        if (s.kind == "probe") {
            // Index by where it arrived: server 1 ports 1, 2, then server 2's.
            const bool server1 = s.local.rfind(options_.ip1 + ":", 0) == 0;
            const bool port1 =
                s.local.substr(s.local.rfind(':') + 1) == std::to_string(options_.probePort1);
            // Server 1 fills 0 and 1, server 2 fills 2 and 3: a probe at server 2's second port
            // lands in 2 + 1 = 3. Probes get no reply.
            detects_[id].seen[(server1 ? 0 : 2) + (port1 ? 0 : 1)] = peer;
            return;
        }
        putText(b, 308, 32, seenIp);
        putInt(b, 340, seenPort);
        // A request of 1 starts a detection and forgets the ID's earlier probes. It compares the
        // address the client names with the one seen here; the type field is then -1 when they
        // differ and 0 when they agree.
        if (intAt(b, 0) == 1) {
            detects_[id] = Detect{};
            const bool behind =
                faults_.alwaysBehind || textAt(b, 259, 33) != seenIp || intAt(b, 292) != seenPort;
            putInt(b, 300, behind ? 1 : 0);
            putInt(b, 296, behind ? -1 : 0);
        } else {
            const Detect& d = detects_[id];
            // The type stays -1 until all four probes are in, so a client asking early can ask
            // again. Only then is the address seen on this request replaced by that of the first
            // probe.
            int type = -1;
            if (!faults_.typeNeverKnown && !d.seen[0].empty() && !d.seen[1].empty() &&
                !d.seen[2].empty() && !d.seen[3].empty()) {
                type = 1;
                // Public ports 5000, 5000, 5001, 5001 on one IP give 2; a difference between one
                // server's two ports gives 3 and is tested first.
                if (d.seen[0] != d.seen[1] || d.seen[2] != d.seen[3])
                    type = 3;
                else if (d.seen[0] != d.seen[2])
                    type = 2;
                const auto c = d.seen[0].rfind(':');
                putText(b, 308, 32, d.seen[0].substr(0, c));
                putInt(b, 340, std::stoi(d.seen[0].substr(c + 1)));
            }
            putInt(b, 296, type);
        }
        reply(s, peer, b);
        return;
    }
    // Shunt.
    if (b.size() != 848 || intAt(b, 0) != 500)
        return;
    if (faults_.refuseRegister) {
        putInt(b, 0, 502);
        reply(s, peer, b);
        return;
    }
    const std::string own = textAt(b, 4, 255);
    const std::string wanted = textAt(b, 259, 255);
    // Each registration refreshes the entry, including the address that notices go to. The last
    // field read starts at 592 and takes 256 bytes, which is exactly the 848 checked above.
    Reg& r = regs_[own];
    r.from = peer;
    r.count = intAt(b, 556);
    r.types = textAt(b, 560, 32);
    r.addresses = textAt(b, 592, 256);
    r.publicIp = textAt(b, 514, 34);
    // A side that names no peer only registers: its own record comes back as 501, and it hears of
    // a peer later through the notice below.
    if (wanted.empty()) {
        putInt(b, 0, 501);
        reply(s, peer, b);
        return;
    }
    auto other = regs_.find(wanted);
    // 503 tells the caller that the wanted ID is not registered. Its own entry stays, so it can
    // ask again.
    if (faults_.peerNeverThere || other == regs_.end()) {
        putInt(b, 0, 503);
        reply(s, peer, b);
        return;
    }
    // Puts the receiver's ID first and the described side's ID second, followed by the described
    // side's data.
    auto answer = [](int32_t command, const std::string& ownId, const Reg& of,
                     const std::string& ofId) {
        std::string a(848, '\0');
        putInt(a, 0, command);
        putText(a, 4, 255, ownId);
        putText(a, 259, 255, ofId);
        putText(a, 514, 34, of.publicIp);
        putInt(a, 556, of.count);
        putText(a, 560, 32, of.types);
        putText(a, 592, 256, of.addresses);
        return a;
    };
    reply(s, peer, answer(501, own, other->second, wanted));
    // The notice goes to the address the other side last registered from. No pair is marked as
    // done, so a repeated request sends both messages again and counts as another notice.
    reply(s, other->second.from, answer(-234, wanted, r, own));
    ++notifies_;
}

}  // namespace cloudsim
