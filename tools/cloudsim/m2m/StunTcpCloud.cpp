/*
 * Runs the simulated TCP probe and shunt servers on six listeners from a single poll thread. run()
 * accepts connections and lets readFrom() cut their bytes into frames, journal each one and pass
 * it to handle(), which gives registrations to handleShunt(). Answers are only queued by send()
 * and leave from run(), so a handler can also answer a connection other than the one it serves.
 * mutex_ guards connections, detections, registrations, journal and faults; the handlers run with
 * it held and must not lock it again.
 */
#include "tools/cloudsim/m2m/StunTcpCloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "tools/cloudsim/m2m/M2MCloud.h"

namespace cloudsim {

// One accepted connection: in holds bytes that do not yet form a whole frame, out holds answers
// not yet sent. The id comes from a running counter, so a registration that outlives its
// connection does not point at a newer one, as a reused fd could.
struct StunTcpCloud::Conn {
    int id = 0;
    int fd = -1;
    Listener from;
    std::string local, peerIp;
    uint16_t peerPort = 0;
    std::string in, out;
    bool closing = false;
};

namespace {

// Reads text up to the first NUL or the field's end, limited to what the payload holds: in 300
// bytes, a 33-byte field at 290 is searched over 10 bytes. An offset at or past the end gives an
// empty string.
std::string textAt(const std::string& payload, size_t offset, size_t field) {
    if (payload.size() <= offset)
        return {};
    const size_t n = std::min(field, payload.size() - offset);
    return std::string(payload.c_str() + offset, ::strnlen(payload.c_str() + offset, n));
}

// Copies at most field - 1 bytes, so in a zero-filled record the text stays NUL-terminated: a
// 33-byte field takes 32 characters. The caller must have sized out to cover the field.
void putText(std::string& out, size_t offset, size_t field, const std::string& text) {
    std::memcpy(&out[offset], text.data(), std::min(text.size(), field - 1));
}

std::string addrText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Empty parts in the middle are kept, but a final separator adds none: "a;;b;" gives "a", "" and
// "b".
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

}  // namespace

// Opens every listener before the thread starts and leaves the list unchanged afterwards, which is
// why run() reads listeners_ without the lock. If a step fails, the destructor releases what was
// opened so far.
std::unique_ptr<StunTcpCloud> StunTcpCloud::start(const Options& options, std::string* error) {
    std::unique_ptr<StunTcpCloud> cloud(new StunTcpCloud());
    cloud->options_ = options;
    const Options& o = cloud->options_;
    struct Want {
        std::string ip;
        uint16_t port;
        const char* kind;
        int server, probePort;
    } const wants[] = {
        {o.ip1, o.controlPort, "control", 1, 0}, {o.ip1, o.probePort1, "probe", 1, 1},
        {o.ip1, o.probePort2, "probe", 1, 2},    {o.ip2, o.probePort1, "probe", 2, 1},
        {o.ip2, o.probePort2, "probe", 2, 2},    {o.shuntIp, o.shuntPort, "shunt", 0, 0},
    };
    for (const Want& w : wants) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Lets a restarted program bind again while connections of its earlier run are still in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(w.port);
        if (::inet_pton(AF_INET, w.ip.c_str(), &addr.sin_addr) != 1 ||
            ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(s, 128) != 0) {
            if (error)
                *error = "cannot listen on " + w.ip + ":" + std::to_string(w.port) + ": " +
                         std::strerror(errno);
            ::close(s);
            return nullptr;  // the destructor closes the others
        }
        cloud->listeners_.push_back({s, w.kind, w.server, w.probePort});
    }
    if (::pipe2(cloud->wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    cloud->thread_ = std::thread([c = cloud.get()] { c->run(); });
    return cloud;
}

// The flag is set before the wake byte, so the thread finds it set when poll() returns.
// Descriptors are closed only after the join, since run() uses them until then. A half-started
// object has no joinable thread and skips that step.
StunTcpCloud::~StunTcpCloud() {
    stopping_ = true;
    if (wakePipe_[1] >= 0)
        (void)!::write(wakePipe_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    for (auto& l : listeners_)
        ::close(l.fd);
    for (auto& [id, c] : conns_)
        ::close(c->fd);
    for (int fd : wakePipe_)
        if (fd >= 0)
            ::close(fd);
}

void StunTcpCloud::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
}

std::vector<StunTcpCloud::Record> StunTcpCloud::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

// Returns true as soon as pred accepts the journal, or pred's last result once limitMs has passed.
// pred runs with mutex_ held, so it must look only at its argument: calling records() from it
// would deadlock.
bool StunTcpCloud::waitForRecords(const std::function<bool(const std::vector<Record>&)>& pred,
                                  int limitMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs),
                             [&] { return pred(records_); });
}

int StunTcpCloud::shuntPairs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pairs_;
}

void StunTcpCloud::run() {
    while (!stopping_) {
        // Rebuilt each round in a fixed order that the index arithmetic below relies on: wake
        // pipe, listeners, connections. With six listeners, the connection ids[0] sits at index 7.
        std::vector<pollfd> fds;
        fds.push_back({wakePipe_[0], POLLIN, 0});
        for (const auto& l : listeners_)
            fds.push_back({l.fd, POLLIN, 0});
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [id, c] : conns_) {
                // POLLOUT is asked for only while output waits; an idle socket is nearly always
                // writable and would make poll() return at once, round after round.
                fds.push_back(
                    {c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
                ids.push_back(id);
            }
        }
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        // accept() locks mutex_ itself, so this loop must finish before the lock below is taken. A
        // new connection is not in ids and gets its first read in a later round.
        for (size_t i = 0; i < listeners_.size(); ++i)
            if (fds[1 + i].revents & POLLIN)
                accept(listeners_[i]);
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < ids.size(); ++i) {
            auto it = conns_.find(ids[i]);
            if (it == conns_.end())
                continue;
            Conn& c = *it->second;
            const short ev = fds[1 + listeners_.size() + i].revents;
            // Hangups and errors go through the read as well, because recv() is what reports them
            // and sets closing.
            if (ev & (POLLIN | POLLHUP | POLLERR))
                readFrom(c);
            // Answers queued by the read just above leave in the same round. What a partial send
            // leaves over stays in out for the next POLLOUT; once a connection is closing, its
            // queued output is dropped.
            if (!c.closing && !c.out.empty()) {
                const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n > 0)
                    c.out.erase(0, static_cast<size_t>(n));
            }
            if (c.closing) {
                ::close(c.fd);
                conns_.erase(it);
            }
        }
    }
}

void StunTcpCloud::accept(const Listener& l) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    sockaddr_in local{};
    len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->from = l;
    c->local = addrText(local);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    c->peerIp = ip;
    c->peerPort = ntohs(peer.sin_port);
    std::lock_guard<std::mutex> lock(mutex_);
    c->id = nextConn_++;
    conns_[c->id] = std::move(c);
}

// Needs mutex_ held. One recv() per call is enough, as poll() reports the socket again while bytes
// remain; the loop then takes every whole frame, so frames split over reads or packed into one
// both work.
void StunTcpCloud::readFrom(Conn& c) {
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            c.closing = true;
        return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    while (c.in.size() >= 8 && !c.closing) {
        uint32_t command = 0, length = 0;
        // The header is two little-endian 32-bit numbers, command then payload length: bytes 58 02
        // 00 00 (hex) give 88 + 2 * 256 = 600.
        for (int i = 0; i < 4; ++i) {
            command |= static_cast<uint32_t>(static_cast<unsigned char>(c.in[i])) << (8 * i);
            length |= static_cast<uint32_t>(static_cast<unsigned char>(c.in[4 + i])) << (8 * i);
        }
        // An oversized length ends the connection, which bounds how much in can grow while waiting
        // for one frame.
        if (length > 65536) {
            c.closing = true;
            return;
        }
        // The frame is incomplete and stays in the buffer for a later read: a 290-byte payload
        // needs 298 bytes.
        if (c.in.size() < 8 + length)
            return;
        std::string payload = c.in.substr(8, length);
        M2MCloud::mask(payload.data(), payload.size());
        c.in.erase(0, 8 + length);
        // Journaled before the faults are looked at, so a silent server still shows what it
        // received.
        records_.push_back({c.from.kind, c.local, c.peerIp + ":" + std::to_string(c.peerPort),
                            static_cast<int>(command), payload, std::chrono::steady_clock::now()});
        changed_.notify_all();
        if (!faults_.silent)
            handle(c, static_cast<int>(command), payload);
    }
}

void StunTcpCloud::send(Conn& c, int command, const std::string& payload) {
    c.out += M2MCloud::frame(command, payload);
}

// Layout of the 340 bytes: ID at 0, local address at 255 and port at 288, NAT type at 292, behind
// flag at 296, public address at 304 and port at 336. Numbers go in with the host's byte order.
// Reads faults_, so mutex_ must be held.
std::string StunTcpCloud::detectRecord(const std::string& id, const Detect& d,
                                       const std::string& publicIp, uint16_t publicPort,
                                       int natType, int behind) const {
    std::string out(340, '\0');
    putText(out, 0, 255, id);
    putText(out, 255, 33, d.localIp);
    std::memcpy(&out[288], &d.localPort, 2);
    std::memcpy(&out[292], &natType, 4);
    std::memcpy(&out[296], &behind, 4);
    putText(out, 304, 32, publicIp);
    std::memcpy(&out[336], &publicPort, 2);
    if (faults_.shortRecords)
        out.resize(339);
    return out;
}

void StunTcpCloud::handle(Conn& c, int command, const std::string& payload) {
    if (c.from.kind == "shunt") {
        if (command == 700)
            handleShunt(c, payload);
        else if (command == 703)
            regs_.erase(textAt(payload, 0, payload.size()));
        return;
    }
    if (c.from.kind == "control" && command == 600) {
        if (faults_.answer602) {
            send(c, 602, "");
            return;
        }
        // The last field read is the 2-byte local port at 288, which ends at 290; a shorter
        // payload gets no answer.
        if (payload.size() < 290)
            return;
        const std::string id = textAt(payload, 0, 255);
        // A new 600 resets the ID's detection, so probes seen in an earlier run cannot affect the
        // next 616.
        Detect& d = detects_[id];
        d = Detect{};
        d.control = c.id;
        d.localIp = textAt(payload, 255, 33);
        std::memcpy(&d.localPort, payload.data() + 288, 2);
        const bool behind =
            faults_.alwaysBehind || d.localIp != c.peerIp || d.localPort != c.peerPort;
        send(c, 601, detectRecord(id, d, c.peerIp, c.peerPort, 0, behind ? 1 : 0));
        return;
    }
    if (c.from.kind == "control" && command == 615) {
        // The whole payload is the key here. An ID without an earlier 600 gets no answer.
        auto it = detects_.find(payload);
        if (it == detects_.end())
            return;
        const Detect& d = it->second;
        // seen[0] and seen[1] are server 1's two ports, seen[2] and seen[3] server 2's. Public
        // ports 5000, 5000, 5001, 5001 on one IP give 2; 5000, 5001 at server 1 give 3, whatever
        // server 2 saw. The port test must come first, because such a mapping usually differs
        // between servers too.
        int natType = 1;
        if (d.seen[0] != d.seen[1] || d.seen[2] != d.seen[3])
            natType = 3;
        else if (d.seen[0] != d.seen[2])
            natType = 2;
        // Without a recorded first probe there is no colon, and the answer carries an empty
        // address and port 0.
        const auto colon = d.seen[0].rfind(':');
        const std::string ip = colon == std::string::npos ? "" : d.seen[0].substr(0, colon);
        const uint16_t port = colon == std::string::npos
                                  ? 0
                                  : static_cast<uint16_t>(std::stoi(d.seen[0].substr(colon + 1)));
        send(c, 616, detectRecord(it->first, d, ip, port, natType, 1));
        return;
    }
    if (c.from.kind == "probe") {
        // 603/606 at server 1's probe ports 1/2, 609/612 at server 2's.
        const int index = (command - 603) / 3;
        if ((command - 603) % 3 != 0 || index < 0 || index > 3)
            return;
        // A probe for an unknown ID is still answered; it just leaves no mapping behind.
        auto it = detects_.find(payload);
        if (it != detects_.end())
            it->second.seen[index] = c.peerIp + ":" + std::to_string(c.peerPort);
        send(c, command + 1, "");
    }
}

// Stores the registration, then looks for its counterpart, so either side may arrive first.
// Whichever completes the pair triggers both answers.
void StunTcpCloud::handleShunt(Conn& c, const std::string& payload) {
    if (faults_.refuseShunt) {
        send(c, 702, "");
        return;
    }
    const std::string text = textAt(payload, 0, payload.size());
    const auto f = split(text, ';');
    Registration r;
    r.conn = c.id;
    size_t first = 0;
    // A listening side sends "0;own;x;types;endpoints...", a connecting side
    // "1;own;peer;x;types;endpoints...", where x is not read. At least one endpoint part is
    // required, hence the minimum of 5 and 6 parts.
    if (f.size() >= 5 && f[0] == "0") {
        r.own = f[1];
        r.types = f[3];
        first = 4;
    } else if (f.size() >= 6 && f[0] == "1") {
        r.connecting = true;
        r.own = f[1];
        r.peer = f[2];
        r.types = f[4];
        first = 5;
    } else {
        return;
    }
    auto existing = regs_.find(r.own);
    if (existing != regs_.end() && existing->second.answered)
        return;  // paired already: repeats that crossed the answer are ignored
    r.endpoints.assign(f.begin() + static_cast<long>(first), f.end());
    // A repeat before pairing replaces the earlier entry, so the answer goes to the connection
    // that registered last.
    regs_[r.own] = r;
    // Pair a connecting side with the listening side it names.
    Registration* connecting = nullptr;
    Registration* listening = nullptr;
    if (r.connecting) {
        connecting = &regs_[r.own];
        auto l = regs_.find(r.peer);
        if (l != regs_.end() && !l->second.connecting)
            listening = &l->second;
    } else {
        // With several connecting sides waiting for this ID, the last one in ID order is taken.
        // The pointers stay valid because std::map does not move its elements.
        listening = &regs_[r.own];
        for (auto& [id, other] : regs_)
            if (other.connecting && other.peer == r.own && !other.answered)
                connecting = &other;
    }
    if (!connecting || !listening || connecting->answered)
        return;
    auto answer = [](const Registration& other, const Registration& self) {
        std::string t = other.types + ";" + other.own + ";" + self.own + ";";
        for (const auto& e : other.endpoints)
            t += e + ";";
        return t;
    };
    // If either side's connection is gone, nothing is sent or marked, so a fresh registration can
    // still complete the pair.
    auto a = conns_.find(connecting->conn);
    auto b = conns_.find(listening->conn);
    if (a == conns_.end() || b == conns_.end())
        return;
    send(*a->second, 701, answer(*listening, *connecting));
    send(*b->second, 701, answer(*connecting, *listening));
    connecting->answered = listening->answered = true;
    ++pairs_;
}

}  // namespace cloudsim
