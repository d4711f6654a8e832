/*
 * Plays three servers: an HTTPS rendezvous that hands out addresses, a framed TCP control link
 * that registers hosts and clients and passes messages between them, and a TCP relay that joins
 * two connections. One poll thread serves both TCP parts: it accepts, cuts input into frames,
 * records each and calls a handler, which may turn a relay pair into a plain byte stream. One
 * mutex guards connections, registrations, faults and records. Other threads only queue bytes or
 * shut a socket down, and the poll thread does the closing while it runs.
 */
#include "tools/cloudsim/m2m/M2MCloud.h"

#include <httplib.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cloudsim {

namespace {

// Control records, read at their wire offsets.
constexpr size_t kNicSize = 524;
constexpr size_t kNicConnectionId = 255;
constexpr size_t kNicTypeMask = 516;  // int32, little-endian
constexpr size_t kHostReqSize = 802;
constexpr size_t kHostReqClientId = 258;
constexpr size_t kHostReqRelayIp = 768;
constexpr size_t kHostReqRelayPort = 800;
// The notice is filled up to its end: the five 32-byte slots run from 512 to 671, the relay
// address from 672 to 703, and the port takes 704 and 705.
constexpr size_t kNoticeSize = 706;
constexpr size_t kResultSize = 772;
// A header that announces more than this closes the connection, so a bad length cannot make the
// input buffer grow without limit. Exactly 4 MiB is still accepted.
constexpr size_t kMaxFrame = 4 * 1024 * 1024;
constexpr size_t kSpliceHighMark = 1024 * 1024;  // stop reading a side whose peer lags this far
constexpr int kPipeSize = 1024 * 1024;            // asked for each side's pipe (64 KiB if refused)

// Reads a fixed-size text field up to its first NUL, the field's end or the payload's end,
// whichever comes first. A short payload therefore gives a short or empty string and no read past
// the end.
std::string field(const std::string& payload, size_t offset, size_t size) {
    if (offset >= payload.size())
        return {};
    const size_t n = std::min(size, payload.size() - offset);
    const char* start = payload.data() + offset;
    const void* nul = std::memchr(start, '\0', n);
    return std::string(start, nul ? static_cast<const char*>(nul) - start : n);
}

// Copies at most size - 1 bytes and writes no NUL itself, so the record must be zero-filled and
// long enough. In a 32-byte field a 40-character text keeps its first 31 characters.
void putField(std::string& record, size_t offset, size_t size, const std::string& text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(&record[offset], text.data(), n);
}

// Gives the part before the marker, under which faults are kept: "S1_ctok_7" gives "S1". A text
// without the marker is returned whole.
std::string sessionOf(const std::string& connClientId) {
    const size_t at = connClientId.find("_ctok_");
    return at == std::string::npos ? connClientId : connClientId.substr(0, at);
}

// A self-signed certificate for the rendezvous (the kit does not check it).
struct Certificate {
    Certificate() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // X.509 counts versions from zero, so 2 means version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from one day back, which allows for a clock that is a little behind, until 365
        // days ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("rendezvous"), -1, -1, 0);
        // Issuer and subject are the same name, which together with signing by its own key makes
        // it self-signed. Signing has to come last because the signature covers the fields set
        // above.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~Certificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

}  // namespace

namespace {

// Bytes waiting to be sent. What was sent is dropped from the front now and then, not at every
// send: a megabyte waiting for a slow reader would otherwise be moved at every write.
class Pending {
  public:
    size_t size() const { return bytes_.size() - front_; }
    bool empty() const { return size() == 0; }
    // The pointer holds only until the next append or consume, either of which may move or clear
    // the string.
    const char* data() const { return bytes_.data() + front_; }
    Pending& operator+=(const std::string& more) {
        bytes_ += more;
        return *this;
    }
    void append(const char* p, size_t n) { bytes_.append(p, n); }
    // n must not exceed size(). Sent bytes are erased only once they reach 64 KiB and make up half
    // of the string: with 1 MiB waiting, the first erase comes when 512 KiB have gone, so each
    // move costs no more than what was sent before it.
    void consume(size_t n) {
        front_ += n;
        if (front_ >= bytes_.size()) {
            bytes_.clear();
            front_ = 0;
        } else if (front_ >= 65536 && front_ * 2 >= bytes_.size()) {
            bytes_.erase(0, front_);
            front_ = 0;
        }
    }

  private:
    std::string bytes_;
    size_t front_ = 0;
};

}  // namespace

// One accepted TCP connection. Code refers to it by id across calls, because a send or a read can
// close it and destroy this object.
struct M2MCloud::Conn {
    int id = 0;
    int fd = -1;
    bool relay = false;
    // Received bytes that do not yet make a whole frame. Once spliced, the connection's input goes
    // to the peer and is no longer parsed.
    std::string in;
    Pending out;
    bool spliced = false;
    int peer = 0;            // spliced peer connection
    std::string heldAnswer;  // relay one-write fault: the 301 waiting for the peer's bytes
    // A spliced side's bytes pass to the peer through a pipe, never through this process's
    // memory: read in with splice(2), written out with splice(2) after the peer's out.
    int pipeRead = -1, pipeWrite = -1;
    size_t piped = 0;          // bytes of this side in the pipe, on their way to the peer
    size_t pipeRoom = 0;       // the pipe's size
    bool pipeStalled = false;  // the pipe took no more though not full by bytes (slots full)
    std::string relayKey;    // the listening side's ID (both sides of a pair)
    std::chrono::steady_clock::time_point splicedAt;
    // Set on both sides when the pair is cut, so that it is neither shut down nor counted again
    // before the poll thread closes it.
    bool cut = false;
    // Set when the peer has closed: no more is read here, and the connection closes once its
    // waiting output is written.
    bool closeAfterFlush = false;
};

// The certificate is declared first, so it is destroyed after the server that was built with it.
struct M2MCloud::Https {
    Certificate certificate;
    std::unique_ptr<httplib::SSLServer> server;
};

// XOR undoes itself, so the same call masks and unmasks. In each group of four only the first two
// bytes change, and a group is touched only if more bytes follow it: 4 bytes stay as they are,
// while of 8 bytes only the first two change.
void M2MCloud::mask(char* data, size_t length) {
    for (size_t o = 0; o + 4 < length; o += 4) {
        data[o] = static_cast<char>(data[o] ^ 0x2E);
        data[o + 1] = static_cast<char>(data[o + 1] ^ 0x6C);
    }
}

// Builds an 8-byte header, command then payload length, both little-endian, followed by the masked
// payload. The header itself stays unmasked; command 301 (0x12D) starts with the bytes 2D 01 00
// 00.
std::string M2MCloud::frame(int command, const std::string& payload) {
    std::string out(8 + payload.size(), '\0');
    const uint32_t c = static_cast<uint32_t>(command);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(c >> (8 * i));
        out[4 + i] = static_cast<char>(n >> (8 * i));
    }
    std::memcpy(&out[8], payload.data(), payload.size());
    mask(&out[8], payload.size());
    return out;
}

// Writes the outputs only on success. With port 0 the system picks one, and the bound value is
// read back from the socket.
bool M2MCloud::listenOn(const std::string& host, uint16_t port, int* fd, uint16_t* bound,
                        std::string* error) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
        if (error)
            *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
                     std::strerror(errno);
        ::close(s);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    *fd = s;
    *bound = ntohs(addr.sin_port);
    return true;
}

// Each early return destroys the half-built cloud, and its destructor closes what was opened and
// joins only threads that were started. Here, unlike the outputs, the error pointer may be null.
std::unique_ptr<M2MCloud> M2MCloud::start(const Options& options, std::string* error) {
    std::unique_ptr<M2MCloud> cloud(new M2MCloud());
    cloud->options_ = options;
    Options& o = cloud->options_;
    if (o.tatAddress.empty())
        o.tatAddress = o.host;
    if (o.relayAddress.empty())
        o.relayAddress = o.host;
    for (auto& slot : o.slots)
        if (slot.empty())
            slot = o.host;
    if (!cloud->listenOn(o.host, o.tatPort, &cloud->tatListener_, &cloud->tatPort_, error) ||
        !cloud->listenOn(o.host, o.relayPort, &cloud->relayListener_, &cloud->relayPort_, error))
        return nullptr;
    if (::pipe2(cloud->wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
        if (error)
            *error = "no pipe";
        return nullptr;
    }

    cloud->https_ = std::make_unique<Https>();
    auto* https = cloud->https_.get();
    https->server =
        std::make_unique<httplib::SSLServer>(https->certificate.cert, https->certificate.key);
    // The HTTPS handlers keep this raw pointer. It stays valid because the destructor joins the
    // HTTPS thread before the members go.
    M2MCloud* self = cloud.get();
    auto parse = [](const std::string& body) {
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // A body that is not valid JSON becomes a null value, which the handler below turns into
        // an empty id and role instead of failing.
        if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors))
            root = Json::Value();
        return root;
    };
    https->server->Post("/api/device/connection",
                        [self, parse](const httplib::Request& req, httplib::Response& res) {
                            const Json::Value body = parse(req.body);
                            const std::string id = body.isObject() ? body["id"].asString() : "";
                            const std::string role = body.isObject() ? body["role"].asString() : "";
                            // This fault answers with a bare 500, so the caller gets no JSON at
                            // all; the errno fault in replyFor still sends a normal reply body.
                            if (self->faultsOf(id).rendezvousUnusable) {
                                res.status = 500;
                                return;
                            }
                            res.set_content(self->replyFor(id, role), "application/json");
                        });
    https->server->Post("/api/device/set/deviceinfo",
                        [](const httplib::Request&, httplib::Response& res) {
                            res.set_content(R"({"errno": 0})", "application/json");
                        });
    https->server->Post(
        "/api/device/get/deviceinfo", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"DuzivaVersion": "3.7.12", "errno": 0})", "application/json");
        });
    int port = o.rendezvousPort;
    if (port == 0) {
        port = https->server->bind_to_any_port(o.host);
    } else if (!https->server->bind_to_port(o.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        if (error)
            *error = "cannot listen for the rendezvous on " + o.host;
        return nullptr;
    }
    cloud->rendezvousPort_ = static_cast<uint16_t>(port);
    cloud->httpsThread_ = std::thread([https] { https->server->listen_after_bind(); });
    // httplib ignores a stop() that comes before its loop runs: wait (bounded) until it runs.
    for (int i = 0; i < 5000 && !https->server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Started last, when the listeners and the wake pipe are all in place.
    cloud->thread_ = std::thread([self] { self->run(); });
    return cloud;
}

// Both threads are stopped before anything is closed, since they use the connections and
// descriptors. The byte in the pipe spares the poll thread the rest of its 200 ms wait.
M2MCloud::~M2MCloud() {
    stopping_.store(true);
    if (wakePipe_[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] auto n = ::write(wakePipe_[1], &c, 1);
    }
    if (thread_.joinable())
        thread_.join();
    if (https_ && https_->server)
        https_->server->stop();
    if (httpsThread_.joinable())
        httpsThread_.join();
    for (auto& entry : conns_) {
        for (int fd : {entry.second->fd, entry.second->pipeRead, entry.second->pipeWrite})
            if (fd >= 0)
                ::close(fd);
    }
    conns_.clear();
    for (int fd : {tatListener_, relayListener_, wakePipe_[0], wakePipe_[1]})
        if (fd >= 0)
            ::close(fd);
}

// Takes the mutex twice through its helpers, so it must not be called with the mutex held. The
// addresses are in the reply even when errno reports a failure.
std::string M2MCloud::replyFor(const std::string& id, const std::string& role) {
    const Faults faults = faultsOf(id);
    Json::Value reply(Json::objectValue);
    reply["tatip"] = options_.tatAddress;
    reply["relayip"] = options_.relayAddress;
    // A configured errno wins over the real state. Otherwise a client whose host has no control
    // link gets 1005, and a host role gets 0 whether it is registered or not.
    if (!faults.rendezvousErrno.empty()) {
        reply["errno"] = faults.rendezvousErrno;
    } else if (role == "client" && !hostRegistered(id)) {
        reply["errno"] = 1005;
    } else {
        reply["errno"] = 0;
    }
    Json::StreamWriterBuilder writer;
    return Json::writeString(writer, reply);
}

// Replaces the whole set of faults for this session; nothing is merged with what was set before.
void M2MCloud::setFaults(const std::string& sessionId, const Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[sessionId] = faults;
}

// Returns a copy, with default faults for a session that has none. The command handlers read
// faults_ directly because they run with the mutex already held.
M2MCloud::Faults M2MCloud::faultsOf(const std::string& sessionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find(sessionId);
    return it == faults_.end() ? Faults{} : it->second;
}

// Sets the number of direct requests to refuse and does not add to an earlier one; each refusal in
// handleTat takes one off.
void M2MCloud::refuseDirectRequests(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    directRefusals_ = n;
}

void M2MCloud::refuseDirectRegistrations(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    directRegRefusals_ = n;
}

// Looks for a host of that name first, then for a client, which is stored under its full
// ConnClientID and not the session part. True means the frame was queued, not that it was sent.
bool M2MCloud::sendOnTatLink(const std::string& id, int command, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto host = hosts_.find(id);
    auto client = clients_.find(id);
    Conn* conn = host != hosts_.end()       ? byId(host->second)
                 : client != clients_.end() ? byId(client->second)
                                            : nullptr;
    if (conn == nullptr)
        return false;
    conn->out += frame(command, payload);
    // The poll thread writes it (and waits for room when the socket is full).
    char c = 1;
    // Poll is waiting on an event set built before this output existed, so it must be woken to ask
    // for writability. The result can be ignored: a full pipe wakes it just as well.
    [[maybe_unused]] auto n = ::write(wakePipe_[1], &c, 1);
    return true;
}

bool M2MCloud::connectionOpen(int connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return conns_.count(connection) != 0;
}

void M2MCloud::setRelayOneWrite(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    relayOneWrite_ = on;
}

// The registration goes at once, so hostRegistered() is false when this returns. The socket is
// shut down and not closed, because the poll thread may have its descriptor in use.
bool M2MCloud::cutHostLink(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hosts_.find(sessionId);
    if (it == hosts_.end())
        return false;
    Conn* conn = byId(it->second);
    if (conn == nullptr)
        return false;
    ::shutdown(conn->fd, SHUT_RDWR);  // the poll thread sees the end and closes it
    hosts_.erase(it);
    return true;
}

// Matches by prefix: "S1" cuts pairs whose key is "S1" and also those with "S1x". The result
// counts pairs, not connections.
int M2MCloud::cutRelays(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return cutRelaysLocked(
        [&](const Conn& c) { return c.relayKey.compare(0, sessionId.size(), sessionId) == 0; });
}

// Zero turns this off. The age is checked after each poll round, so a cut can come up to about 200
// ms late on idle links.
void M2MCloud::setRelayCutAfter(std::chrono::milliseconds after) {
    std::lock_guard<std::mutex> lock(mutex_);
    relayCutAfter_ = after;
}

// Needs the mutex held. Marking both sides makes the loop pass over the partner when it reaches
// it, so each pair counts once.
int M2MCloud::cutRelaysLocked(const std::function<bool(const Conn&)>& which) {
    int pairs = 0;
    for (auto& entry : conns_) {
        Conn& c = *entry.second;
        if (!c.spliced || c.cut || !which(c))
            continue;
        // Both sides at once, as a relay that goes away: the poll thread sees the ends and
        // closes the sockets.
        for (Conn* side : {&c, byId(c.peer)}) {
            if (side != nullptr && !side->cut) {
                side->cut = true;
                ::shutdown(side->fd, SHUT_RDWR);
            }
        }
        ++pairs;
    }
    return pairs;
}

bool M2MCloud::hostRegistered(const std::string& sessionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_.count(sessionId) != 0;
}

bool M2MCloud::directRegistered(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return directRegs_.count(id) != 0;
}

// True from the 300 of a listening side until a 303 picks it up, a 306 withdraws it or its
// connection closes.
bool M2MCloud::relayListening(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return relayWaiting_.count(id) != 0;
}

std::vector<M2MCloud::Record> M2MCloud::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<M2MCloud::Record> M2MCloud::records(int command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Record> out;
    for (const auto& r : records_)
        if (r.command == command)
            out.push_back(r);
    return out;
}

void M2MCloud::clearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

// The condition is tried under the mutex, so it must not call back into methods that lock it. Each
// poll round notifies, and on a timeout the result is that of one last check.
bool M2MCloud::waitForRecords(const std::function<bool(const std::vector<Record>&)>& pred,
                              int limitMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs),
                             [&] { return pred(records_); });
}

// Counts the pairs joined so far; closing a pair does not lower it.
int M2MCloud::splicedPairs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return splicedPairs_;
}

// Needs the mutex held. A null result is an ordinary case, meaning the connection has closed since
// its id was stored.
M2MCloud::Conn* M2MCloud::byId(int id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
}

// Each round builds the poll set under the mutex, waits without it, then handles the events with
// it held to the end. Callers on other threads thus wait for one round at most, and since the
// sockets do not block, a round is short.
void M2MCloud::run() {
    // A write to a side the peer reset raises SIGPIPE for splice(2), which has no MSG_NOSIGNAL:
    // blocked on this thread, whatever the process does with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::vector<pollfd> fds;
    std::vector<int> ids;
    while (!stopping_.load()) {
        fds.clear();
        ids.clear();
        fds.push_back({wakePipe_[0], POLLIN, 0});
        fds.push_back({tatListener_, POLLIN, 0});
        fds.push_back({relayListener_, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& entry : conns_) {
                Conn& c = *entry.second;
                short events = 0;
                // Reading pauses while the peer has 1 MiB or more waiting or this side's pipe is
                // full or stalled. The sender then feels the slow receiver through TCP instead of
                // filling memory here.
                Conn* peer = c.spliced ? byId(c.peer) : nullptr;
                if (!c.closeAfterFlush && (!peer || peer->out.size() < kSpliceHighMark) &&
                    (c.pipeRead < 0 || (c.piped < c.pipeRoom && !c.pipeStalled)))
                    events |= POLLIN;
                // Bytes this side must write can sit in its own out or in the peer's pipe, so
                // either one asks for writability.
                if (!c.out.empty() || (peer && peer->piped > 0))
                    events |= POLLOUT;
                // ids runs parallel to fds with an offset of 3 for the pipe and the two listeners:
                // ids[0] belongs to fds[3].
                fds.push_back({c.fd, events, 0});
                ids.push_back(c.id);
            }
        }
        if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            char buf[16];
            while (::read(wakePipe_[0], buf, sizeof buf) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (fds[1].revents & POLLIN)
            acceptFrom(tatListener_, false);
        if (fds[2].revents & POLLIN)
            acceptFrom(relayListener_, true);
        for (size_t i = 0; i < ids.size(); ++i) {
            const short re = fds[i + 3].revents;
            // Looked up by id each time, because handling an earlier entry may have closed this
            // one, as happens with the two sides of a pair.
            Conn* c = byId(ids[i]);
            if (c == nullptr || re == 0)
                continue;
            // Writing comes first, since it makes room for what is read next. It can also close
            // the connection, hence the second lookup below.
            if (re & POLLOUT)
                flush(*c);
            c = byId(ids[i]);
            if (c && (re & (POLLIN | POLLHUP | POLLERR)))
                readFrom(*c);
        }
        if (relayCutAfter_.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            cutRelaysLocked([&](const Conn& c) { return now - c.splicedAt >= relayCutAfter_; });
        }
        changed_.notify_all();
    }
}

void M2MCloud::acceptFrom(int listener, bool relay) {
    // Takes every connection that is waiting, until the non-blocking listener has none left. The
    // new ones join the poll set in the next round.
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (relay) {
            // A relay's legs cross the internet: BBR where the system has it (a relay operator's
            // choice; random loss would stall a loss-based control).
            static const char kBbr[] = "bbr";
            ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kBbr, sizeof kBbr - 1);
        }
        auto conn = std::make_unique<Conn>();
        // Ids come from a counter, while the system soon hands out a closed descriptor number
        // again; a stored id therefore does not end up naming a newer connection.
        conn->id = nextConnId_++;
        conn->fd = fd;
        conn->relay = relay;
        conns_[conn->id] = std::move(conn);
    }
}

// May close the connection and destroy conn, so callers have to look it up again before they touch
// it.
void M2MCloud::flush(Conn& conn) {
    while (!conn.out.empty()) {
        const ssize_t n = ::send(conn.fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            closeConn(conn.id);
            return;
        }
        conn.out.consume(static_cast<size_t>(n));
    }
    // Then what the peer spliced in behind it.
    if (Conn* from = conn.spliced ? byId(conn.peer) : nullptr; from && from->piped > 0) {
        // On false both sides may be gone already, so from must not be read; the order of the two
        // tests sees to that. If bytes remain in the pipe, the close below has to wait as well.
        if (!drainPipe(*from, conn) || from->piped > 0)
            return;
    }
    if (conn.closeAfterFlush)
        closeConn(conn.id);
}

// Returns false when it has closed the receiving side, which can take the sending side with it.
// True also covers a full socket with bytes left in the pipe; flush carries on when the socket is
// writable.
bool M2MCloud::drainPipe(Conn& from, Conn& to) {
    while (from.piped > 0) {
        const ssize_t n = ::splice(from.pipeRead, nullptr, to.fd, nullptr, from.piped,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return true;
            closeConn(to.id);
            return false;
        }
        from.piped -= static_cast<size_t>(n);
        // Bytes that left the pipe may have freed a slot, so reading into it can be tried again.
        from.pipeStalled = false;
    }
    return true;
}

void M2MCloud::spliceToPeer(Conn& conn, Conn& peer) {
    if (conn.piped >= conn.pipeRoom)
        return;
    const ssize_t n = ::splice(conn.fd, nullptr, conn.pipeWrite, nullptr,
                               conn.pipeRoom - conn.piped, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    // Zero is the sender's end of stream. closeConn then hands what is left in the pipe to the
    // peer, so the tail is not lost.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closeConn(conn.id);
        return;
    }
    if (n < 0) {
        // Readable but nothing moved: the pipe's slots are full of small pieces. Reading waits
        // until the peer takes some.
        conn.pipeStalled = conn.piped > 0;
        return;
    }
    conn.piped += static_cast<size_t>(n);
    // Tried at once to save a poll round. The result is not needed, because neither connection is
    // touched after it.
    drainPipe(conn, peer);
}

void M2MCloud::send(Conn& conn, int command, const std::string& payload) {
    conn.out += frame(command, payload);
    flush(conn);
}

void M2MCloud::closeConn(int id) {
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    // Taken out of the table before anything else, so the call for the peer below finds no partner
    // and the two do not call each other forever. The object lives until this function returns.
    std::unique_ptr<Conn> conn = std::move(it->second);
    conns_.erase(it);
    ::close(conn->fd);
    // These bytes are newer than anything in the peer's out, so appending them there keeps the
    // order.
    if (conn->pipeRead >= 0) {
        // What is still in the pipe was relayed already: the peer gets it before the close.
        Conn* peer = conn->spliced ? byId(conn->peer) : nullptr;
        char buf[65536];
        while (peer != nullptr && conn->piped > 0) {
            const ssize_t n = ::read(conn->pipeRead, buf, std::min(sizeof buf, conn->piped));
            if (n <= 0)
                break;
            peer->out.append(buf, static_cast<size_t>(n));
            conn->piped -= static_cast<size_t>(n);
        }
        ::close(conn->pipeRead);
        ::close(conn->pipeWrite);
    }
    // Drops each registration that names this connection, from all four tables, so later requests
    // are refused instead of being sent to a link that is gone.
    for (auto h = hosts_.begin(); h != hosts_.end();)
        h = h->second == id ? hosts_.erase(h) : std::next(h);
    for (auto c = clients_.begin(); c != clients_.end();)
        c = c->second == id ? clients_.erase(c) : std::next(c);
    for (auto d = directRegs_.begin(); d != directRegs_.end();)
        d = d->second.first == id ? directRegs_.erase(d) : std::next(d);
    for (auto r = relayWaiting_.begin(); r != relayWaiting_.end();)
        r = r->second == id ? relayWaiting_.erase(r) : std::next(r);
    if (conn->spliced) {
        // A close is passed on once the peer has what was already sent to it.
        if (Conn* peer = byId(conn->peer)) {
            peer->closeAfterFlush = true;
            if (peer->out.empty())
                closeConn(peer->id);
        }
    }
}

void M2MCloud::readFrom(Conn& conn) {
    const int id = conn.id;
    if (conn.spliced) {
        Conn* peer = byId(conn.peer);
        if (peer == nullptr)
            return;
        // Once nothing of this side waits in the peer's out, its bytes go by the pipe: they
        // keep their order, since out is written first and takes nothing while the pipe holds
        // bytes.
        if (peer->heldAnswer.empty() && peer->out.empty() && conn.pipeRead < 0) {
            int ends[2];
            // If no pipe can be had, the side is still served by the copying path further down.
            if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
                conn.pipeRead = ends[0];
                conn.pipeWrite = ends[1];
                ::fcntl(conn.pipeWrite, F_SETPIPE_SZ, kPipeSize);
                const int size = ::fcntl(conn.pipeWrite, F_GETPIPE_SZ);
                // If the size cannot be read, 4096 is assumed; a smaller figure only means smaller
                // pieces.
                conn.pipeRoom = size > 0 ? static_cast<size_t>(size) : 4096;
            }
        }
        if (conn.pipeRead >= 0 && peer->heldAnswer.empty() && peer->out.empty()) {
            spliceToPeer(conn, *peer);
            return;
        }
        // Reading now would place new bytes in the peer's out, which is written before the pipe,
        // and so ahead of the older bytes still in it.
        if (conn.piped > 0)
            return;  // flushing the peer's out empties the pipe after it
    }
    // One read takes what a fast tunnel has in flight on loopback (the poll thread's buffer).
    constexpr size_t kReadSize = 512 * 1024;
    // Allocated once for the thread and reused, so its content is good only until the next read.
    thread_local std::unique_ptr<char[]> buffer(new char[kReadSize]);
    char* buf = buffer.get();
    const ssize_t n = ::recv(conn.fd, buf, kReadSize, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closeConn(id);
        return;
    }
    if (n < 0)
        return;
    if (conn.spliced) {
        Conn* peer = byId(conn.peer);
        if (peer == nullptr)
            return;
        if (!peer->heldAnswer.empty()) {
            peer->out += peer->heldAnswer;  // answer and first bytes leave in one write
            peer->heldAnswer.clear();
        }
        if (!peer->out.empty()) {
            peer->out.append(buf, static_cast<size_t>(n));
            flush(*peer);
            return;
        }
        // Nothing waits before these bytes: straight to the peer, as a relay forwards; only
        // what its socket does not take now waits for it.
        ssize_t sent = ::send(peer->fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                closeConn(peer->id);
                return;
            }
            sent = 0;
        }
        if (sent < n)
            peer->out.append(buf + sent, static_cast<size_t>(n - sent));
        return;
    }
    conn.in.append(buf, static_cast<size_t>(n));
    // byId is tested first because a handler may have destroyed conn, and then its fields must not
    // be read. The loop also stops once the connection is spliced, as what follows is no longer
    // frames.
    while (byId(id) != nullptr && conn.in.size() >= 8 && !conn.spliced) {
        uint32_t command = 0, length = 0;
        for (int i = 3; i >= 0; --i) {
            // Little-endian, so the loop goes from the highest byte down: 2C 01 00 00 becomes
            // 0x12C, which is command 300.
            command = (command << 8) | static_cast<unsigned char>(conn.in[i]);
            length = (length << 8) | static_cast<unsigned char>(conn.in[4 + i]);
        }
        if (length > kMaxFrame) {
            closeConn(id);
            return;
        }
        if (conn.in.size() < 8 + length)
            break;
        std::string payload = conn.in.substr(8, length);
        // Removed before the handler runs: if that splices the connection, whatever is left in the
        // buffer must be only the bytes behind this frame.
        conn.in.erase(0, 8 + length);
        mask(payload.data(), payload.size());
        // Recorded unmasked and before it is handled, so frames that a fault refuses or leaves
        // unanswered are in the list too.
        records_.push_back(Record{conn.relay ? "relay" : "tat", id, static_cast<int>(command),
                                  payload, std::chrono::steady_clock::now()});
        if (conn.relay) {
            handleRelay(conn, static_cast<int>(command), payload);
        } else {
            handleTat(conn, static_cast<int>(command), payload);
        }
    }
    // Bytes behind the frame that started the splicing belong to the peer.
    if (Conn* c = byId(id); c && c->spliced && !c->in.empty()) {
        if (Conn* peer = byId(c->peer)) {
            peer->out += c->in;
            flush(*peer);
        }
        c->in.clear();
    }
}

// Runs with the mutex held. A send can close and destroy conn, so the cases do not use it after
// their last answer to it.
void M2MCloud::handleTat(Conn& conn, int command, const std::string& payload) {
    const std::string text = field(payload, 0, payload.size());
    switch (command) {
        case 100: {  // host registration: the SID without NUL
            // Silence is tested before refusal, so a session with both faults gets no answer. A
            // repeated registration replaces the earlier connection under the same name.
            const Faults f = faults_.count(text) ? faults_[text] : Faults{};
            if (f.silent)
                return;
            if (f.refuseHost) {
                send(conn, 102, "");
                return;
            }
            hosts_[text] = conn.id;
            send(conn, 101, "");
            return;
        }
        case 103: {  // client registration: the ConnClientID
            // Faults are kept per session, but the client is stored under its full ID, since one
            // session may have several clients.
            const std::string sid = sessionOf(text);
            const Faults f = faults_.count(sid) ? faults_[sid] : Faults{};
            if (f.silent)
                return;
            if (f.refuseClient) {
                send(conn, 105, "");
                return;
            }
            clients_[text] = conn.id;
            std::string list(160, '\0');
            // Five fields of 32 bytes at 0, 32, 64, 96 and 128 fill the 160 bytes.
            for (int i = 0; i < 5; ++i)
                putField(list, 32 * static_cast<size_t>(i), 32, options_.slots[i]);
            send(conn, 104, list);
            return;
        }
        case 119: {  // client NIC -> host 121
            const std::string sid = field(payload, 0, 255);
            const Faults f = faults_.count(sid) ? faults_[sid] : Faults{};
            if (f.silent)
                return;
            auto host = hosts_.find(sid);
            uint32_t mask = 0;
            // Puts the little-endian value together byte by byte and stops at the payload's end,
            // because the size is checked only afterwards.
            for (size_t i = 0; i < 4 && kNicTypeMask + i < payload.size(); ++i)
                mask |= static_cast<uint32_t>(static_cast<uint8_t>(payload[kNicTypeMask + i]))
                        << (8 * i);
            // 9 stands for bits 0 and 3. A mask of 8 still has one of them and is not STUN-only,
            // while 2 or 6 has neither.
            const bool stunOnly = (mask & 9u) == 0;  // neither the direct path nor the relay
            if (f.refuseNic || (f.refuseStunOnlyNic && stunOnly) || host == hosts_.end() ||
                payload.size() < kNicSize) {
                send(conn, 123, "");
                return;
            }
            if (Conn* h = byId(host->second))
                send(*h, 121, payload);
            return;
        }
        case 122: {  // host NIC -> client 120
            // The reply finds its way by the connection id at offset 255. An unknown client is
            // passed over, and the host is not told.
            auto client = clients_.find(field(payload, kNicConnectionId, 255));
            if (client != clients_.end())
                if (Conn* c = byId(client->second))
                    send(*c, 120, payload);
            return;
        }
        case 106: {  // connect request -> notice to the host
            const std::string sid = field(payload, 0, 256);
            const std::string clientId = field(payload, kHostReqClientId, 255);
            const Faults f = faults_.count(sid) ? faults_[sid] : Faults{};
            if (f.silent)
                return;
            auto host = hosts_.find(sid);
            if (f.refuseConnect || host == hosts_.end() || payload.size() < kHostReqSize) {
                // The refusal has the same form as a host's own 109: the client's ID stands at
                // offset 0 and the rest is zero.
                std::string result(kResultSize, '\0');
                putField(result, 0, 255, clientId);
                send(conn, 109, result);
                return;
            }
            std::string notice(kNoticeSize, '\0');
            putField(notice, 2, 255, sid);
            putField(notice, 257, 255, clientId);
            for (int i = 0; i < 5; ++i)
                putField(notice, 512 + 32 * static_cast<size_t>(i), 32, options_.slots[i]);
            putField(notice, 672, 32, field(payload, kHostReqRelayIp, 32));
            // The two port bytes are copied as they came, so their byte order does not matter
            // here.
            notice[704] = payload[kHostReqRelayPort];
            notice[705] = payload[kHostReqRelayPort + 1];
            if (Conn* h = byId(host->second))
                send(*h, 106, notice);
            return;
        }
        case 108:
        case 109: {  // the host's answer -> the client named at offset 0
            // The host names the receiver itself, at the start of the payload, and the payload is
            // passed on unchanged. With no such client the answer is dropped.
            const std::string clientId = field(payload, 0, 255);
            auto client = clients_.find(clientId);
            if (client == clients_.end())
                return;
            Conn* c = byId(client->second);
            if (c == nullptr)
                return;
            send(*c, command, payload);
            if (Conn* again = byId(client->second); again && command == 108) {
                const std::string sid = sessionOf(clientId);
                if (faults_.count(sid) && faults_[sid].closeClientAfterConnect)
                    send(*again, 117, "");
            }
            return;
        }
        case 112:
            hosts_.erase(text);
            send(conn, 113, "");
            return;
        case 115:
            send(conn, 116, "");
            return;
        case 118: {
            // This frame names no session, so the host table is searched backwards, from
            // connection to name, to find whose faults apply.
            std::string sid;
            for (const auto& h : hosts_)
                if (h.second == conn.id)
                    sid = h.first;
            const Faults f = faults_.count(sid) ? faults_[sid] : Faults{};
            if (!f.noEcho && !f.silent)
                send(conn, 118, "");
            return;
        }
        case 200: {  // direct registration "ID;ip:port;..."
            if (directRegRefusals_ > 0) {
                --directRegRefusals_;
                send(conn, 202, "");
                return;
            }
            // The ID ends at the first ";". The whole text is kept with it, since a later direct
            // request gets it back as its answer.
            const std::string id = text.substr(0, text.find(';'));
            directRegs_[id] = {conn.id, text};
            send(conn, 201, "");
            return;
        }
        case 203: {  // direct request "A;B;ip:port;..."
            const size_t first = text.find(';');
            if (first == std::string::npos)
                return;
            const size_t second = text.find(';', first + 1);
            // From "A;B;ip:port" this takes "B", between the first and second ";". Without a
            // second one the rest of the text is the ID.
            const std::string peerId = text.substr(
                first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
            auto reg = directRegs_.find(peerId);
            if (directRefusals_ > 0 || reg == directRegs_.end()) {
                // The counter goes down for each request it refuses, even when the peer was not
                // registered anyway.
                if (directRefusals_ > 0)
                    --directRefusals_;
                send(conn, 206, "");
                return;
            }
            std::string answer = reg->second.second;
            // field() cut the text at its NUL, so one is added again to both texts before they go
            // out.
            answer.push_back('\0');
            std::string forward = text;
            forward.push_back('\0');
            send(conn, 205, answer);
            if (Conn* listener = byId(reg->second.first))
                send(*listener, 204, forward);
            return;
        }
        case 207:
            directRegs_.erase(text);
            return;
        default:
            return;
    }
}

void M2MCloud::handleRelay(Conn& conn, int command, const std::string& payload) {
    const std::string text = field(payload, 0, payload.size());
    switch (command) {
        case 300:
            relayWaiting_[text] = conn.id;
            conn.relayKey = text;
            // With this switch the 301 is kept back, and a later read from the joined peer puts it
            // in front of the bytes received and sends both together.
            if (relayOneWrite_) {
                conn.heldAnswer = frame(301, "");
            } else {
                send(conn, 301, "");
            }
            return;
        case 303: {
            const size_t semi = text.find(';');
            if (semi == std::string::npos) {
                send(conn, 305, "");
                return;
            }
            // The text after ";" is the listening side's ID, as given with its 300.
            auto waiting = relayWaiting_.find(text.substr(semi + 1));
            Conn* peer = waiting == relayWaiting_.end() ? nullptr : byId(waiting->second);
            if (peer == nullptr || peer->spliced) {
                send(conn, 305, "");
                return;
            }
            // A waiting entry serves one partner only; a second 303 for the same ID gets 305 until
            // the side listens again.
            relayWaiting_.erase(waiting);
            // Both sides are linked before the 304 goes out. If that send fails and closes this
            // connection, closeConn already knows the peer and passes the close on.
            conn.spliced = true;
            conn.peer = peer->id;
            peer->spliced = true;
            peer->peer = conn.id;
            conn.relayKey = peer->relayKey;
            conn.splicedAt = peer->splicedAt = std::chrono::steady_clock::now();
            ++splicedPairs_;
            send(conn, 304, "");
            return;
        }
        case 306:
            // Withdraws the listening entry only; the connection itself stays open, and no answer
            // is sent.
            relayWaiting_.erase(text);
            return;
        default:
            return;
    }
}

}  // namespace cloudsim
