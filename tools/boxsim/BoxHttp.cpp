/*
 * Serves the box's REST interface over plain HTTP and, if configured, HTTPS, with faults injected
 * on demand. start() binds both servers before any thread runs, and stop() wakes, aborts and joins
 * in an order that keeps the joins from hanging. A request enters route(), which counts it, takes
 * its fault, checks the token and hands it to the module's handler, all sharing one Exchange.
 * Handlers answer through sendJson() and sendBytes() or install a content provider. Such providers
 * run after the handler has returned, so they own their state through a shared_ptr, and pass()
 * tells them, as it tells the upload reader, how many bytes may go before a stall, a cut or the
 * rate limit.
 */
#include "tools/boxsim/BoxHttp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <iconv.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <set>

#include "tools/boxsim/BoxJson.h"
#include "tools/boxsim/BoxRawUpload.h"
#include "tools/boxsim/BoxUpload.h"

namespace fs = std::filesystem;

namespace boxsim {
namespace {

constexpr size_t kJsonBodyLimit = 1 << 20;    // login, account and task bodies
constexpr size_t kThumbnailLimit = 16 << 20;  // an uploaded thumbnail
// The most one pread() fetches for a download, and so the size of the buffer each running download
// holds.
constexpr size_t kDownloadChunk = 256 << 10;

// What the box sends for a film without a thumbnail: a reply of exactly 42 bytes, which the
// client recognises and discards.
constexpr char kNoMovieThumbnail[] = R"({"code":-2009,"msg":"no thumbnail found."})";
// sizeof counts the closing NUL as well, hence the minus one.
static_assert(sizeof kNoMovieThumbnail - 1 == 42);

const char* kJson = "application/json";
// Streamed replies carry a parameter so that no compression (which would hold objects back)
// is ever applied to them.
const char* kJsonStream = "application/json;charset=utf-8";

// The text in GBK (code page 936); characters GBK lacks become "?".
std::string toGbk(const std::string& utf8) {
    // Without a GBK converter the names go out as UTF-8 unchanged rather than not at all.
    iconv_t cd = iconv_open("GBK//TRANSLIT", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return utf8;
    }
    // GBK needs at most two bytes for a character and UTF-8 at least one, so twice the input is
    // room enough for plain conversion; the 16 are slack.
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* o = out.data();
    size_t outLeft = out.size();
    // iconv() stops at the first character it cannot convert, with all four cursors moved up to
    // it. The loop then puts in a "?" and goes on one byte later. The remaining bytes of that
    // character are no valid start either, so a three-byte character can leave three "?".
    while (inLeft > 0 && iconv(cd, &in, &inLeft, &o, &outLeft) == size_t(-1)) {
        if (outLeft == 0) {
            break;
        }
        *o++ = '?';  // skip one byte of a character GBK cannot hold
        --outLeft;
        ++in;
        --inLeft;
    }
    iconv_close(cd);
    // Cuts the buffer back to what was written; o stands one past the last byte.
    out.resize(size_t(o - out.data()));
    return out;
}

// Touches A to Z only, whatever the locale, so bytes of UTF-8 text pass unchanged.
std::string lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Anything but these three words, an empty value included, counts as no.
bool yes(const std::string& v) {
    const std::string l = lower(v);
    return l == "yes" || l == "true" || l == "1";
}

// The leading decimal integer of a text ("1700000000.25" -> 1700000000); nothing when none.
std::optional<int64_t> leadingInt(std::string_view text) {
    int64_t v = 0;
    // from_chars() takes a minus sign but no leading blank or plus sign, and reports an error for
    // a number beyond 64 bits, so " 5", "+5" and an overflowing value all give nothing.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr == text.data()) {
        return std::nullopt;
    }
    return v;
}

// Goes by the first bytes, not by a file name; rfind(x, 0) == 0 is a prefix test that looks at
// position 0 alone. Bytes shorter than a signature simply fail to match.
std::string imageType(const std::string& bytes) {
    if (bytes.rfind("\x89PNG", 0) == 0) {
        return "image/png";
    }
    if (bytes.rfind("\xFF\xD8", 0) == 0) {
        return "image/jpeg";
    }
    // The second signature holds a NUL, so its length is given; as a plain literal it would end
    // after "MM".
    if (bytes.rfind("II*", 0) == 0 || bytes.rfind(std::string("MM\0*", 4), 0) == 0) {
        return "image/tiff";
    }
    if (bytes.rfind("GIF8", 0) == 0) {
        return "image/gif";
    }
    if (bytes.rfind("BM", 0) == 0) {
        return "image/bmp";
    }
    return "application/octet-stream";
}

// Sockets of this process whose local port is `localPort` and that are connected (to
// `remotePort` when given). Found through /proc/self/fd: the HTTP library keeps its sockets
// private, and a test double may take the long way.
std::vector<int> connectedSockets(int localPort, int remotePort) {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) {
        return out;
    }
    // The folder being read has a descriptor of its own, which shows up in the listing too.
    const int self = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        // atoi() makes 0 of "." and "..", so they drop out here together with the standard
        // streams.
        if (fd <= 2 || fd == self) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t len = sizeof local;
        // Fails for descriptors that are no sockets, such as open files, which weeds them out.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            continue;
        }
        auto portOf = [](const sockaddr_storage& a) {
            if (a.ss_family == AF_INET) {
                return int(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
            }
            if (a.ss_family == AF_INET6) {
                return int(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
            }
            // No real port equals -1, so sockets of other families never match.
            return -1;
        };
        if (portOf(local) != localPort) {
            continue;
        }
        // getsockname() has overwritten len with the length of the local address; it must hold the
        // full room again before the next call.
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
            continue;  // the listening socket
        }
        if (remotePort < 0 || portOf(peer) == remotePort) {
            out.push_back(fd);
        }
    }
    ::closedir(dir);
    return out;
}

// A file being sent as a download; closed when the reply is done with it.
struct DownloadState {
    // -1 until the file is open. The destructor closes it, so the early error returns of
    // serveDownload() need no close of their own.
    int fd = -1;
    // Position in the file of the body's first byte, after both "offset" and the range.
    int64_t base = 0;
    // Position in the file just past the body's last byte, not a length: the body is size - base
    // bytes long.
    int64_t size = 0;
    // Body bytes handed to the library so far, counted from 0 and not from base; the marks are
    // measured against it.
    int64_t sent = 0;
    std::optional<BoxSim::Fault> fault;
    BoxServer::BodyMarks marks{nullptr};
    std::vector<char> buffer;
    std::shared_ptr<BoxJournal::Record> record;
    ~DownloadState() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// What a reply from memory needs while it is sent. sendBytes() puts its one text into parts;
// serveStream() uses next as the index into its own list of objects.
struct BytesState {
    std::vector<std::string> parts;
    size_t next = 0;
    int64_t sent = 0;
    std::optional<BoxSim::Fault> fault;
    BoxServer::BodyMarks marks{nullptr};
};

}  // namespace

// One request on its way through route() and the handlers. It refers to the library's request and
// reply and lives on the stack of route(), so a content provider must copy what it needs out of it
// and never keep a reference to it.
struct BoxServer::Exchange {
    const httplib::Request& req;
    httplib::Response& res;
    // Null for a GET, which is how the handlers tell that there is no body to read.
    const httplib::ContentReader* reader;
    std::string module;
    std::string action;
    std::optional<BoxSim::Fault> fault;
    // The reader can be run once only. Whoever runs it sets this, and readBody() and drainBody()
    // then leave it alone.
    bool bodyRead = false;
    bool marksUsed = false;  // the fault's byte marks were spent on the request body
    Json::Value json;        // the JSON body of a POST, once read

    // Points into this exchange, so it is good only as long as the exchange is.
    const BoxSim::Fault* f() const { return fault ? &*fault : nullptr; }
    std::string param(const char* key) const {
        return req.has_param(key) ? req.get_param_value(key) : std::string();
    }
};

// Without a fault the marks keep their defaults, and pass() lets everything through.
BoxServer::BodyMarks::BodyMarks(const BoxSim::Fault* fault) {
    if (fault) {
        stallAt = fault->stallAfterBytes;
        takenAtRelease = fault->takenAtRelease;
        cutAt = fault->cutAfterBytes;
        rate = fault->bodyBytesPerSecond;
    }
}

// files_ keeps a reference to paths_, and tasks_ is built on files_, so the members must be made
// in that order and destroyed in the reverse one.
BoxServer::BoxServer(BoxSim::Config config)
    : config_(std::move(config)),
      paths_(config_.root),
      files_(paths_),
      accounts_(
          config_.user, config_.password, config_.activated,
          config_.root.empty() ? std::filesystem::path() : config_.root / "boxsim-accounts.json"),
      tasks_(files_, config_.taskBytesPerSecond) {}

BoxServer::~BoxServer() {
    stop();
}

// Makes the folders, binds the ports, then starts the threads. Returns true at once when already
// running. On failure it undoes the work through stop(), and error, if given, gets the reason.
bool BoxServer::start(std::string* error) {
    auto fail = [&](std::string why) {
        if (error) {
            *error = std::move(why);
        }
        stop();
        return false;
    };
    if (running_) {
        return true;
    }
    std::error_code ec;
    if (config_.root.empty()) {
        return fail("no root folder given");
    }
    fs::create_directories(config_.root, ec);
    for (const auto& d : BoxPaths::disks()) {
        fs::create_directories(paths_.diskFolder(d), ec);
    }
    fs::create_directories(paths_.stateFolder(), ec);
    if (ec || !fs::is_directory(config_.root)) {
        return fail("cannot use the root folder " + config_.root.string());
    }
    // stop() shuts the faults down, so they have to be set going again before a server that was
    // stopped can serve.
    faults_.restart();

    auto setUp = [this](httplib::Server& s) {
        // Called once by each server, so HTTP and HTTPS have separate pools. The library takes
        // ownership of the pool. A connection holds one worker while it lasts, and at least two
        // are made whatever the configuration says.
        s.new_task_queue = [n = config_.connectionThreads] {
            return new httplib::ThreadPool(static_cast<size_t>(std::max(2, n)));
        };
        s.set_keep_alive_max_count(100000);
        // In seconds. An idle kept-alive connection gives its worker back after two.
        s.set_keep_alive_timeout(2);
        s.set_read_timeout(30);
        s.set_write_timeout(30);
        s.set_tcp_nodelay(true);
        // Two path segments after "/rest/": route() takes the second as the module, and nothing
        // reads the first. "/rest/x/file?action=mkdir" gives module "file" and, from the query,
        // action "mkdir".
        const std::string pattern = R"(/rest/([^/]+)/([^/]+))";
        s.Get(pattern, [this](const httplib::Request& req, httplib::Response& res) {
            route(req, res, nullptr);
        });
        // Taking a content reader makes the library leave the body unread until the handler asks,
        // so an upload is written as it arrives instead of being held in memory.
        s.Post(pattern, [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { route(req, res, &reader); });
        // An exception that escapes a handler still becomes a JSON reply, with status 500.
        s.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                res.status = 500;
                res.set_content(boxjson::write(boxjson::reply(kFailed, "internal error")), kJson);
            });
    };

    http_ = std::make_unique<httplib::Server>();
    setUp(*http_);
    // A configured port is taken as it is or not at all; 0 or less lets the system choose, and
    // httpPort_ then holds the number it chose. Either way a failure ends as a value the test
    // below catches.
    httpPort_ = config_.httpPort > 0
                    ? (http_->bind_to_port(config_.host, config_.httpPort) ? config_.httpPort : -1)
                    : http_->bind_to_any_port(config_.host);
    if (httpPort_ <= 0) {
        return fail("cannot listen on " + config_.host + ":" + std::to_string(config_.httpPort));
    }
    // Negative means no HTTPS at all, while 0 means HTTPS on a port chosen by the system.
    if (config_.httpsPort >= 0) {
        cert_ = std::make_unique<BoxCertificate>();
        if (!cert_->valid()) {
            return fail("cannot make the TLS certificate");
        }
        https_ = std::make_unique<httplib::SSLServer>(cert_->certificate(), cert_->key());
        if (!https_->is_valid()) {
            return fail("cannot set up TLS");
        }
        setUp(*https_);
        // Handshakes fail while the switch says so: the client's hello gets an alert.
        SSL_CTX_set_client_hello_cb(
            https_->ssl_context(),
            [](SSL*, int* alert, void* arg) {
                if (static_cast<BoxFaults*>(arg)->takeTlsFailure()) {
                    *alert = SSL_AD_HANDSHAKE_FAILURE;
                    return int(SSL_CLIENT_HELLO_ERROR);
                }
                return int(SSL_CLIENT_HELLO_SUCCESS);
            },
            &faults_);
        httpsPort_ =
            config_.httpsPort > 0
                ? (https_->bind_to_port(config_.host, config_.httpsPort) ? config_.httpsPort : -1)
                : https_->bind_to_any_port(config_.host);
        if (httpsPort_ <= 0) {
            return fail("cannot listen on " + config_.host + ":" +
                        std::to_string(config_.httpsPort));
        }
    }
    // Both ports are bound by now. Nothing after this point can fail, so fail() never has a server
    // thread to join.
    tasks_.start();
    httpThread_ = std::thread([this] { http_->listen_after_bind(); });
    if (https_) {
        httpsThread_ = std::thread([this] { https_->listen_after_bind(); });
    }
    // stop() only reaches a server that listens already: wait until both do.
    for (int i = 0; i < 5000 && !(http_->is_running() && (!https_ || https_->is_running())); ++i) {
        // Up to 5000 waits of a millisecond, so roughly five seconds; after that start() goes on
        // even if a server does not report itself running.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    running_ = true;
    return true;
}

// Also runs after a failed start and from the destructor, so the servers and threads are tested
// before use.
void BoxServer::stop() {
    // Comes first because workers may be waiting in stall() or sleepFor(), and the joins below
    // need every worker to come to an end.
    faults_.shutdown();
    tasks_.stop();
    if (http_) {
        http_->stop();
    }
    if (https_) {
        https_->stop();
    }
    // Connections still open keep their worker until they end: end them now.
    shutdownConnections();
    if (httpThread_.joinable()) {
        httpThread_.join();
    }
    if (httpsThread_.joinable()) {
        httpsThread_.join();
    }
    // Only now, with the listening threads joined, is nobody left inside the server objects.
    http_.reset();
    https_.reset();
    running_ = false;
}

void BoxServer::abortSocket(int fd) {
    // Linger 0: when the HTTP library closes the socket, the peer gets a reset at once, even if
    // it is blocked sending into a full window (a plain close would leave it waiting).
    linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::shutdown(fd, SHUT_RDWR);
}

// Aborts the connections on both ports. The match is on the local port, so a client in the same
// process, whose sockets have our port as the remote one, is not hit directly. The listening
// socket has no peer and is passed over as well.
void BoxServer::shutdownConnections() {
    for (int port : {httpPort_, httpsPort_}) {
        if (port > 0) {
            for (int fd : connectedSockets(port, -1)) {
                abortSocket(fd);
            }
        }
    }
}

// TLS connections know their descriptor. For plain ones it is looked up by the pair of local and
// remote port; -1 when the connection is already gone.
int BoxServer::socketOf(const httplib::Request& req) {
    if (req.ssl) {
        return SSL_get_fd(req.ssl);
    }
    auto fds = connectedSockets(req.local_port, req.remote_port);
    return fds.empty() ? -1 : fds.front();
}

void BoxServer::cutConnection(const httplib::Request& req) {
    int fd = socketOf(req);
    if (fd >= 0) {
        // The descriptor is shut down but not closed: it belongs to the library, and closing it
        // here would let the number be reused before the library closes it again.
        abortSocket(fd);
    }
}

// Gives a copy made under the lock, as another request may replace the entry at any moment. An
// action never seen gives an empty map.
std::map<std::string, std::string> BoxServer::lastQuery(std::string_view action) const {
    std::lock_guard lock(countMu_);
    auto it = lastQueries_.find(action);
    return it == lastQueries_.end() ? std::map<std::string, std::string>() : it->second;
}

BoxSim::TimeFields BoxServer::lastTimeFields(std::string_view action) const {
    std::lock_guard lock(countMu_);
    auto it = timeFields_.find(action);
    return it == timeFields_.end() ? BoxSim::TimeFields{} : it->second;
}

// Counts requests on arrival, so those later refused for their token or answered by a fault are
// included.
uint64_t BoxServer::requestCount(std::string_view action) const {
    std::lock_guard lock(countMu_);
    auto it = counts_.find(action);
    return it == counts_.end() ? 0 : it->second;
}

// Says how many of the next n bytes may go now, when done have gone already; it may block first.
// end means the connection has to be ended. With a stall at 40, a cut at 100 and 256 bytes to
// send, the first call gives 40, the second waits out the stall and gives 60, and the third sets
// end.
size_t BoxServer::pass(BodyMarks& m, int64_t done, size_t n, bool& end) {
    end = false;
    // Tested before the stall, so a cut at the same byte wins and nothing waits.
    if (m.cutAt >= 0 && done >= m.cutAt) {
        end = true;
        return 0;
    }
    if (m.stallAt >= 0 && !m.stallDone && done >= m.stallAt) {
        // Set before waiting: done still equals the mark on the next call, which would otherwise
        // stall again.
        m.stallDone = true;
        if (!faults_.stall(m.takenAtRelease)) {
            end = true;
            return 0;
        }
    }
    size_t take = n;
    if (m.cutAt >= 0) {
        // done is below the mark here, so at least one byte is left. The result is therefore 0
        // only for n = 0 or with end set, and the callers' loops always move on.
        take = std::min<size_t>(take, static_cast<size_t>(m.cutAt - done));
    }
    if (m.stallAt >= 0 && !m.stallDone) {
        take = std::min<size_t>(take, static_cast<size_t>(m.stallAt - done));
    }
    if (m.rate > 0) {
        // Let through what the rate allows by now, in slices of about 1/50 s.
        const int64_t slice = std::max<int64_t>(1, m.rate / 50);
        // 1000 bytes per second gives slices of 20 bytes; below 50 per second it is one byte at a
        // time.
        take = std::min<size_t>(take, static_cast<size_t>(slice));
        // Reckoned from the beginning of the body, not from the last slice, so time lost in a slow
        // write is made up. At 1000 bytes per second, the slice that brings the total to 1000 is
        // due one second after m.began.
        const auto due =
            m.began + std::chrono::microseconds((done + int64_t(take)) * 1000000 / m.rate);
        const auto now = std::chrono::steady_clock::now();
        // The cast to milliseconds rounds down; the extra one keeps the slice from leaving early.
        if (due > now &&
            !faults_.sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                              std::chrono::milliseconds(1))) {
            end = true;
            return 0;
        }
    }
    return take;
}

// Writes a piece of a body in the portions pass() allows. sent belongs to the whole body and
// carries over from one call to the next, since the marks are positions in the body and not in the
// piece. False tells the library to end the reply short.
bool BoxServer::emit(httplib::DataSink& sink, const char* data, size_t size, int64_t& sent,
                     BodyMarks& marks) {
    size_t off = 0;
    while (off < size) {
        bool end = false;
        size_t take = pass(marks, sent, size - off, end);
        if (end) {
            return false;
        }
        if (!sink.write(data + off, take)) {
            return false;
        }
        // Added only once the write has succeeded, so sent never counts a refused portion.
        sent += static_cast<int64_t>(take);
        off += take;
    }
    return true;
}

// --- requests --------------------------------------------------------------------------------

void BoxServer::route(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) {
    // matches[2] is the second segment of the path, the module; the action comes from the query
    // and is empty when missing.
    Exchange ex{req, res, reader, req.matches[2].str(), {}, std::nullopt, false, false, {}};
    ex.action = ex.param("action");
    {
        // Held for the bookkeeping only. A fault may keep this request waiting for long, and the
        // query functions take the same mutex.
        std::lock_guard lock(countMu_);
        ++counts_[ex.action];
        auto& last = lastQueries_[ex.action];
        last.clear();
        for (const auto& [k, v] : req.params) {
            last[k] = v;
        }
        // Kept apart from the last query: a later request without any of the three fields leaves
        // the earlier ones standing.
        if (req.has_param("time") || req.has_param("time_zone") || req.has_param("time_city")) {
            timeFields_[ex.action] = BoxSim::TimeFields{ex.param("time"), ex.param("time_zone"),
                                                        ex.param("time_city"), true};
        }
    }
    if (!config_.quiet) {
        std::fprintf(stderr, "boxsim: %s %s %s %s\n", req.method.c_str(), ex.module.c_str(),
                     ex.action.c_str(), ex.param("path").c_str());
    }
    // Taken once per request and carried in the exchange; asking again could use up another fault.
    ex.fault = faults_.take(ex.action);

    // The raw-socket upload: a hand-made head with an empty multipart boundary, its body sent
    // only after the box answers "200 OK". Plain HTTP only.
    if (reader && ex.module == "file" && ex.action == "upload" && !req.ssl &&
        BoxRawUpload::isRawHead(req)) {
        // Leaves before the fault steps below, so the fault is handed over with the request.
        BoxRawUpload(*this, req, ex.f()).serve();
        return;
    }

    // The delay comes first, then the stall, and either may be combined with one of the canned
    // replies after them, of which the first that is set wins. The other fault settings, such as
    // the byte marks, take effect later, where the body is sent or received.
    if (const BoxSim::Fault* f = ex.f()) {
        if (f->delay.count() > 0 && !faults_.sleepFor(f->delay)) {
            // A false from sleepFor() or stall() means the wait did not end in the normal way; the
            // connection is cut instead of answered.
            cutConnection(req);
            return;
        }
        if (f->stall && !faults_.stall(f->takenAtRelease)) {
            cutConnection(req);
            return;
        }
        if (f->httpStatus) {
            drainBody(ex);
            sendJson(ex, boxjson::reply(kFailed, "injected HTTP status"), f->httpStatus);
            return;
        }
        if (f->replyCode) {
            drainBody(ex);
            sendJson(ex, boxjson::reply(*f->replyCode, "injected reply code"));
            return;
        }
        if (f->hugeHead) {
            drainBody(ex);
            ex.res.set_header("X-Padding", std::string(200 << 10, 'p'));
            sendJson(ex, boxjson::reply(kFailed, "injected reply head"));
            return;
        }
        if (f->body == BoxSim::Fault::Body::Garbage) {
            drainBody(ex);
            // Stands for a reply that is no JSON; the last byte can never occur in UTF-8 either.
            sendBytes(ex, "<html><body><h1>502 Bad Gateway</h1></body></html>\n\x01\xfe",
                      "text/html");
            return;
        }
    }

    // JSON bodies carry the token of some POSTs ("change_account").
    if (reader && (ex.module == "login" || ex.module == "task") && !readJsonBody(ex)) {
        // Reached for a body over the limit as well as for one that does not parse or is no
        // object. An empty body is accepted by readJsonBody().
        sendJson(ex, boxjson::reply(kFailed, "the body is no JSON object"), 400);
        return;
    }
    // These are answered without a token; "login" must be, since the client logs in before it has
    // one.
    static const std::set<std::string, std::less<>> open = {"login", "set_account",
                                                            "get_device_status", "logout"};
    if (!open.count(ex.action) && !accounts_.tokenValid(tokenOf(ex))) {
        drainBody(ex);
        sendJson(ex, boxjson::reply(kTokenInvalid, "access token invalid"));
        return;
    }

    if (ex.module == "login") {
        serveLogin(ex);
    } else if (ex.module == "config") {
        serveConfig(ex);
    } else if (ex.module == "quota") {
        serveQuota(ex);
    } else if (ex.module == "task") {
        serveTask(ex);
    } else if (ex.module == "file") {
        serveFile(ex);
    } else {
        drainBody(ex);
        sendJson(ex, boxjson::reply(kFailed, "no such module"), 404);
    }
}

// The query comes first and the JSON body second. Looking up a key is allowed only on an object or
// null, hence the isObject() test; a token that is not a string counts as none.
std::string BoxServer::tokenOf(Exchange& ex) const {
    std::string token = ex.param("access_token");
    if (token.empty() && ex.json.isObject() && ex.json["access_token"].isString()) {
        token = ex.json["access_token"].asString();
    }
    return token;
}

// Appends the body to out. Returns true with out untouched when there is no body or it has been
// read before, and false when reading fails or the limit is passed.
bool BoxServer::readBody(Exchange& ex, size_t limit, std::string& out) {
    if (!ex.reader || ex.bodyRead) {
        return true;
    }
    ex.bodyRead = true;
    bool tooBig = false;
    bool ok = (*ex.reader)([&](const char* data, size_t n) {
        // Tested before appending, so out never grows beyond the limit. Returning false stops the
        // reader, with the rest of the body unread.
        if (out.size() + n > limit) {
            tooBig = true;
            return false;
        }
        out.append(data, n);
        return true;
    });
    return ok && !tooBig;
}

// Reads the body and throws it away. A reply sent over an unread body would leave those bytes in
// the kept-alive connection, where they would be taken for the next request.
void BoxServer::drainBody(Exchange& ex) {
    if (!ex.reader || ex.bodyRead) {
        return;
    }
    ex.bodyRead = true;
    (*ex.reader)([](const char*, size_t) { return true; });
}

bool BoxServer::readJsonBody(Exchange& ex) {
    std::string text;
    if (!readBody(ex, kJsonBodyLimit, text)) {
        return false;
    }
    // A POST without a body, or with blanks only, counts as an empty object, so actions without
    // fields need not send "{}".
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        ex.json = Json::Value(Json::objectValue);
        return true;
    }
    return boxjson::parse(text, ex.json) && ex.json.isObject();
}

void BoxServer::sendJson(Exchange& ex, const Json::Value& value, int status) {
    std::string text = boxjson::write(ex.fault ? BoxFaults::reword(*ex.fault, value) : value);
    // Halves the finished text. The length announced is that of the half, so the client gets a
    // complete reply holding broken JSON, unlike a cut, which ends the connection.
    if (ex.fault && ex.fault->body == BoxSim::Fault::Body::Truncated) {
        text.resize(text.size() / 2);
    }
    sendBytes(ex, std::move(text), kJson, status);
}

// Sends bytes as one body of known length. Unless the fault has a stall or cut mark, the library
// gets the whole text at once, and a rate alone does not slow it.
void BoxServer::sendBytes(Exchange& ex, std::string bytes, const std::string& contentType,
                          int status) {
    ex.res.status = status;
    // An upload has used the marks on the request body already; without this test they would
    // strike a second time in its reply.
    const BoxSim::Fault* f = ex.marksUsed ? nullptr : ex.f();
    if (!f || (f->stallAfterBytes < 0 && f->cutAfterBytes < 0)) {
        ex.res.set_content(std::move(bytes), contentType);
        return;
    }
    auto st = std::make_shared<BytesState>();
    st->parts.push_back(std::move(bytes));
    st->fault = *f;
    // Built from the copy in st, as the exchange is gone when the provider runs.
    st->marks = BodyMarks(&*st->fault);
    // Announced in full even when a cut mark lies before the end, so that the client can tell the
    // body fell short.
    const size_t length = st->parts[0].size();
    ex.res.set_content_provider(
        length, contentType, [this, st](size_t off, size_t len, httplib::DataSink& sink) {
            return emit(sink, st->parts[0].data() + off, len, st->sent, st->marks);
        });
}

// --- modules ---------------------------------------------------------------------------------

void BoxServer::serveLogin(Exchange& ex) {
    const Json::Value& b = ex.json;
    // A string in the JSON body wins; a missing field or one of another type falls back to the
    // query parameter of the same name.
    auto field = [&](const char* key) {
        return b.isObject() && b[key].isString() ? b[key].asString() : ex.param(key);
    };
    if (ex.action == "login") {
        Json::Value v = accounts_.login(field("user_name"), field("password"));
        // Only replaces a field the account reply already has, so a reply without one does not
        // gain it.
        if (v.isMember("time_zone")) {
            v["time_zone"] = config_.timeZone;
        }
        sendJson(ex, v);
    } else if (ex.action == "set_account") {
        sendJson(ex, accounts_.setAccount(field("user_name"), field("password")));
    } else if (ex.action == "change_account") {
        sendJson(ex, accounts_.changeAccount(field("user_name"), field("password"),
                                             field("new_user_name"), field("new_password")));
    } else if (ex.action == "get_device_status") {
        sendJson(ex, deviceStatus());
    } else if (ex.action == "logout") {
        sendJson(ex, boxjson::reply(kOk));
    } else {
        sendJson(ex, boxjson::reply(kFailed, "no such action"));
    }
}

// A negative configured status leaves the one from the accounts as it is.
Json::Value BoxServer::deviceStatus() const {
    Json::Value v = accounts_.deviceStatus();
    if (config_.systemStatus >= 0) {
        v["system_status"] = config_.systemStatus;
    }
    return v;
}

void BoxServer::serveConfig(Exchange& ex) {
    // Starts as a plain success, which the branches fill in or replace; an action that adds
    // nothing still answers with success.
    Json::Value v = boxjson::reply(kOk);
    if (ex.action == "get_sys_info") {
        v["product_model"] = config_.model;
        v["serial_number"] = config_.serial;
        v["rcode"] = "VB5M";
        v["mac"] = config_.mac;
        v["AP_mac"] = config_.mac;
        v["version"] = config_.version;
        v["versionID"] = "1";
    } else if (ex.action == "get_cap_info") {
        v["rado_ver"] = "1.2.0";
        v["wifi"] = config_.wifi;
        v["rconn_type"] = config_.routeKind;
    } else if (ex.action == "get_qrcode_info") {
        v["v"] = "1";
        v["vn"] = config_.version;
        v["sn"] = config_.serial;
        v["mac"] = config_.mac;
        v["model"] = config_.model;
        v["info"] = config_.uid;
    } else if (ex.action == "format") {
        // userOf() may give no user; the empty string then fails the comparison and formatting is
        // refused.
        if (accounts_.userOf(tokenOf(ex)).value_or("") != "admin") {
            v = boxjson::reply(kNoPermission, "only the administrator formats disks");
        } else {
            v = files_.format(ex.param("disk_type"), ex.param("disk_uuid"));
        }
    } else if (ex.action == "get_device_status") {
        v = deviceStatus();  // the login module's call, also answered here
    } else if (ex.action == "get_yunlog") {
        // The box would upload its own log under the check id; it has none to send here.
    } else {
        v = boxjson::reply(kFailed, "no such action");
    }
    sendJson(ex, v);
}

void BoxServer::serveQuota(Exchange& ex) {
    sendJson(ex,
             ex.action == "get_space" ? files_.space() : boxjson::reply(kFailed, "no such action"));
}

void BoxServer::serveTask(Exchange& ex) {
    if (ex.action == "add_multi_task") {
        // Without a "task_list" in the body, add() gets a null value.
        sendJson(ex, tasks_.add(ex.json["task_list"]));
    } else if (ex.action == "get_multi_task_list") {
        // Ten finished tasks when "done_count" is missing or does not begin with a number.
        sendJson(ex,
                 tasks_.list(static_cast<int>(leadingInt(ex.param("done_count")).value_or(10))));
    } else {
        sendJson(ex, boxjson::reply(kFailed, "no such action"));
    }
}

void BoxServer::serveFile(Exchange& ex) {
    const std::string& a = ex.action;
    const std::string path = ex.param("path");
    if (a == "upload") {
        serveUpload(ex);
    } else if (a == "download") {
        serveDownload(ex);
    } else if (a == "get_list") {
        serveStream(ex, files_.list(path, config_.listPageSize, config_.listOrderSeed));
    } else if (a == "search") {
        serveStream(ex, files_.search(ex.param("keywd"), path, config_.listPageSize));
    } else if (a == "get_info") {
        // A partial file being written answers once the write has stopped, so that its size is
        // where a resumed upload will go on (unless the box is told to answer at once).
        if (BoxPaths::isPartialName(path) && !faults_.infoAtOnce()) {
            if (auto local = paths_.toLocal(path)) {
                // Waits five seconds at most; the size is then reported whether or not the writing
                // has stopped.
                BoxUpload::waitIdle(*local, std::chrono::seconds(5));
            }
        }
        sendJson(ex, files_.info(path));
    } else if (a == "mkdir") {
        sendJson(ex, files_.mkdir(path));
    } else if (a == "delete") {
        sendJson(ex, files_.remove(path));
    } else if (a == "rename") {
        // Takes its two paths from parameters of their own; "path" is not used.
        sendJson(ex, files_.rename(ex.param("old_name"), ex.param("new_name")));
    } else if (a == "get_thumbnail" || a == "moviethumb_download") {
        serveThumbnail(ex, a == "moviethumb_download");
    } else if (a == "upload_thumbnail") {
        std::string bytes;
        if (!readBody(ex, kThumbnailLimit, bytes)) {
            sendJson(ex, boxjson::reply(kFailed, "thumbnail too large"), 413);
            // The rest of the body is still unread, and on a connection kept open it would be
            // taken for a new request.
            cutConnection(ex.req);
            return;
        }
        sendJson(ex, files_.storeThumbnail(path, bytes));
    } else if (a == "get_picture_information") {
        sendJson(ex, files_.pictureInformation(path));
    } else if (a == "get_backup_upload_path") {
        sendJson(ex,
                 files_.backupPath(ex.param("uuid"), ex.param("dir_name"), ex.param("sub_dir")));
    } else {
        drainBody(ex);
        sendJson(ex, boxjson::reply(kFailed, "no such action"));
    }
}

// Turns the query into upload parameters. False only for an "offset" that does not begin with a
// number.
bool BoxServer::uploadParams(const httplib::Request& req, BoxUpload::Params& p) {
    auto param = [&](const char* key) {
        return req.has_param(key) ? req.get_param_value(key) : std::string();
    };
    p.path = param("path");
    p.suffix = param("temp_suffix");
    // A missing "append" means yes, but one that is present and empty means no.
    p.append = !req.has_param("append") || yes(param("append"));
    p.mtime = leadingInt(param("mtime"));
    p.md5 = yes(param("enable_md5"));
    // A missing offset stays unset and is fine, while "offset=abc" is refused; "offset=12abc"
    // passes as 12.
    if (req.has_param("offset")) {
        p.offset = leadingInt(param("offset"));
        return p.offset.has_value();
    }
    return true;
}

// Opens the target before touching the body, so that a refusal costs no disk writes, then writes
// the body as it arrives in the portions pass() allows. finish() runs only if the body came whole.
void BoxServer::serveUpload(Exchange& ex) {
    if (!ex.reader) {
        sendJson(ex, boxjson::reply(kFailed, "an upload is a POST"), 405);
        return;
    }
    BoxUpload::Params p;
    if (!uploadParams(ex.req, p)) {
        drainBody(ex);
        sendJson(ex, boxjson::reply(kFailed, "bad offset"));
        return;
    }
    Json::Value error;
    auto upload = BoxUpload::open(paths_, p, &error);
    if (!upload) {
        drainBody(ex);
        sendJson(ex, error);
        return;
    }
    BodyMarks marks(ex.f());
    ex.marksUsed = true;
    // The reader is run directly below, not through readBody(), so the flag has to be set by hand.
    ex.bodyRead = true;
    auto record = journal_.begin("upload", p.path, upload->startOffset());
    int64_t received = 0;
    bool cut = false;
    const bool complete = (*ex.reader)([&](const char* data, size_t n) {
        size_t off = 0;
        while (off < n) {
            // One block from the reader may span several marks, so it is taken apart here: a cut
            // in the middle of a block still lets the bytes before it reach the file.
            size_t take = pass(marks, received, n - off, cut);
            if (cut) {
                return false;
            }
            // A failed write ends the reading too, and the upload is then treated like a body that
            // broke off.
            if (!upload->write(data + off, take)) {
                return false;
            }
            record.addBytes(static_cast<int64_t>(take));
            countUploaded(take);
            received += static_cast<int64_t>(take);
            off += take;
        }
        return true;
    });
    if (complete && !cut) {
        // The loop above never calls pass() with the full count: for a body of 100 bytes its last
        // call still has received below 100. A mark at exactly 100 is met only here, with no bytes
        // left to let through.
        pass(marks, received, 0, cut);  // a stall or cut mark at the body's very end
    }
    if (!complete || cut) {
        // The body did not arrive whole: keep what did in the partial file, end the connection.
        upload.reset();
        cutConnection(ex.req);
        ex.res.status = 500;
        ex.res.set_header("Connection", "close");
        return;
    }
    // The upload is finished and released and the record ended before the reply is made, so a
    // client acting on the reply finds both done.
    Json::Value reply = upload->finish();
    upload.reset();
    if (reply.isMember("code")) {
        record.setCode(reply["code"].asInt());
    }
    record.end();
    sendJson(ex, reply);
}

namespace {

// What a download answers to the request's "Range" header (one byte range, RFC 7233), over a
// body of `size` bytes: the whole body (no header, another unit, several ranges or a malformed
// one: a box may ignore those), the bytes [first, last], or nothing (a range that starts at or
// beyond the end).
enum class RangeAnswer { Whole, Part, Unsatisfiable };

// The HTTP library parses the header too and would cut any reply by it (an error's JSON
// included) while keeping the status of a whole one; its parse is dropped, so the box alone
// answers. The library's request object is its own, not const; only its handlers see it so.
void dropLibraryRanges(const httplib::Request& req) {
    // Must happen before any reply is set, the error replies included.
    const_cast<httplib::Request&>(req).ranges.clear();
}

// Sets first and last only for Part. Over a body of 1000 bytes, "bytes=200-299" gives 200 to 299,
// "bytes=900-" gives 900 to 999, "bytes=-100" gives 900 to 999 as well, and "bytes=1000-" is
// Unsatisfiable.
RangeAnswer takeRange(const httplib::Request& req, int64_t size, int64_t& first, int64_t& last) {
    const std::string header = req.get_header_value("Range");
    std::string_view h = header;
    constexpr std::string_view kUnit = "bytes=";
    if (h.substr(0, kUnit.size()) != kUnit || h.find(',') != std::string_view::npos) {
        return RangeAnswer::Whole;
    }
    h.remove_prefix(kUnit.size());
    const size_t dash = h.find('-');
    if (dash == std::string_view::npos) {
        return RangeAnswer::Whole;
    }
    // Unlike leadingInt(), the whole text must be the number. The sign is tested because
    // from_chars() reads "-5", which "bytes=--5" would otherwise let in.
    auto number = [](std::string_view t) -> std::optional<int64_t> {
        int64_t v = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || v < 0) {
            return std::nullopt;
        }
        return v;
    };
    const std::string_view a = h.substr(0, dash);
    const std::string_view b = h.substr(dash + 1);
    if (a.empty()) {  // "-n": the last n bytes
        auto n = number(b);
        if (!n) {
            return RangeAnswer::Whole;
        }
        // The last 0 bytes, or the end of an empty body, name no byte at all.
        if (*n == 0 || size == 0) {
            return RangeAnswer::Unsatisfiable;
        }
        // Asking for more than there is gives everything: the last 50 of 10 bytes are 0 to 9.
        first = std::max<int64_t>(0, size - *n);
        last = size - 1;
        return RangeAnswer::Part;
    }
    auto from = number(a);
    // An open end becomes the largest number, which the min() below brings down to the last byte.
    auto to = b.empty() ? std::optional<int64_t>(std::numeric_limits<int64_t>::max()) : number(b);
    if (!from || !to || *to < *from) {
        return RangeAnswer::Whole;
    }
    // Over an empty body even "bytes=0-" ends here.
    if (*from >= size) {
        return RangeAnswer::Unsatisfiable;
    }
    first = *from;
    last = std::min(*to, size - 1);
    return RangeAnswer::Part;
}

}  // namespace

// Two positions add up here: "offset" shortens the file to a body, and the "Range" header picks
// bytes within that body. The file is read piece by piece in the provider, after this method has
// returned.
void BoxServer::serveDownload(Exchange& ex) {
    dropLibraryRanges(ex.req);
    auto local = paths_.toLocal(ex.param("path"));
    auto st = std::make_shared<DownloadState>();
    struct stat info {};
    if (local) {
        st->fd = ::open(local->c_str(), O_RDONLY | O_CLOEXEC);
    }
    // A folder can be opened for reading too, so only the S_ISREG test turns it away.
    if (st->fd < 0 || ::fstat(st->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        sendJson(ex, boxjson::reply(kNoSuchPath, "no such file"), 404);
        return;
    }
    // A missing offset, or a fault that ignores it, means 0. An offset equal to the file size is
    // allowed and gives an empty body; a malformed one is refused like one beyond the end.
    auto offset = ex.req.has_param("offset") && !(ex.fault && ex.fault->ignoreOffset)
                      ? leadingInt(ex.param("offset"))
                      : int64_t(0);
    if (!offset || *offset < 0 || *offset > info.st_size) {
        sendJson(ex, boxjson::reply(kFailed, "offset beyond the file"), 416);
        return;
    }
    // The body is the file from `offset` on; a range is taken within that body.
    const int64_t whole = info.st_size - *offset;
    int64_t first = 0;
    int64_t last = whole - 1;
    const RangeAnswer range = takeRange(ex.req, whole, first, last);
    ex.res.set_header("Accept-Ranges", "bytes");
    if (range == RangeAnswer::Unsatisfiable) {
        ex.res.set_header("Content-Range", "bytes */" + std::to_string(whole));
        sendJson(ex, boxjson::reply(kFailed, "range beyond the file"), 416);
        return;
    }
    // A file of 1000 bytes with offset 200 leaves a body of 800. "bytes=100-199" of it gives base
    // 300 and size 400, so 100 bytes go out, under "Content-Range: bytes 100-199/800".
    st->base = *offset + first;
    st->size = range == RangeAnswer::Part ? *offset + last + 1 : info.st_size;
    st->record = std::make_shared<BoxJournal::Record>(
        journal_.begin("download", ex.param("path"), st->base));
    st->fault = ex.fault;
    st->marks = BodyMarks(st->fault ? &*st->fault : nullptr);
    st->buffer.resize(kDownloadChunk);
    ex.res.status = 200;
    if (range == RangeAnswer::Part) {
        st->record->setRange(ex.req.get_header_value("Range"));
        ex.res.status = 206;
        ex.res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                               std::to_string(last) + "/" + std::to_string(whole));
    }
    ex.res.set_content_provider(
        static_cast<size_t>(st->size - st->base), "application/octet-stream",
        [this, st](size_t off, size_t len, httplib::DataSink& sink) {
            const size_t want = std::min(len, st->buffer.size());
            // Reads at a position worked out from the library's offset, so no file position has to
            // be kept in step between calls.
            ssize_t n = ::pread(st->fd, st->buffer.data(), want,
                                static_cast<off_t>(st->base + static_cast<int64_t>(off)));
            if (n <= 0) {
                return false;  // the file shrank meanwhile: end the connection short
            }
            // The journal counts the bytes before they go out, so a client that has the whole
            // body also finds it journalled; a cut corrects the count afterwards.
            const int64_t before = st->sent;
            st->record->addBytes(n);
            // Ends the record with the last piece, before that piece is sent; the release callback
            // at the bottom covers replies that stop early.
            if (st->base + before + n >= st->size) {
                st->record->end();
            }
            const bool more =
                emit(sink, st->buffer.data(), static_cast<size_t>(n), st->sent, st->marks);
            // Adds 0 when the whole piece went out. When 262144 bytes were read and a cut let 1000
            // through, it adds -261144 and the journal is left with 1000.
            st->record->addBytes(st->sent - before - n);
            return more;
        },
        [st](bool) { st->record->end(); });
}

// Sends the objects one after another as a chunked body, whose length is not announced, with one
// object for each call of the provider. Byte marks count over the whole stream, across the borders
// of objects.
void BoxServer::serveStream(Exchange& ex, std::vector<Json::Value> objects) {
    auto st = std::make_shared<BytesState>();
    // Each object is written out when its turn comes: the first page leaves at once.
    auto pending = std::make_shared<std::vector<Json::Value>>(std::move(objects));
    st->fault = ex.fault;
    st->marks = BodyMarks(st->fault ? &*st->fault : nullptr);
    ex.res.status = 200;
    ex.res.set_chunked_content_provider(
        kJsonStream, [this, st, pending, gbk = config_.gbkNames](size_t, httplib::DataSink& sink) {
            // done() writes the end of the chunked body; without it the client would keep waiting
            // for more.
            if (st->next == pending->size()) {
                sink.done();
                return true;
            }
            const Json::Value& o = (*pending)[st->next++];
            // Converted before emit(), so the marks count the GBK bytes that really go out.
            const std::string part = gbk ? toGbk(boxjson::write(o)) : boxjson::write(o);
            return emit(sink, part.data(), part.size(), st->sent, st->marks);
        });
}

void BoxServer::serveThumbnail(Exchange& ex, bool movie) {
    if (auto bytes = files_.thumbnail(ex.param("path"))) {
        // Worked out before the bytes are moved away on the next line.
        const std::string type = imageType(*bytes);
        sendBytes(ex, std::move(*bytes), type);
    } else if (movie) {
        // Goes through sendBytes(), past the rewording and halving of sendJson(), so the fixed
        // text keeps its exact length; the status is not the 404 used for other files.
        sendBytes(ex, kNoMovieThumbnail, kJson);
    } else {
        sendJson(ex, boxjson::reply(kNoSuchPath, "no thumbnail"), 404);
    }
}

}  // namespace boxsim

// The HTTP library's own request-line parser refuses a target with more than one "?" (400)
// and, as it then answers without reading the rest of the request, the kept-alive connection
// goes on to take the request's headers and body for new requests. A box takes the first "?"
// as the start of the query and any later one as part of a value, which is how the client's
// REST layer sends them (it leaves "?" unencoded in query values). This definition takes the
// place of the library's: the program exports it (see CMakeLists.txt), so the library's calls
// reach it. Everything else is as the library does it.
bool httplib::Server::parse_request_line(const char* s, Request& req) {
    static const std::set<std::string> kMethods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                   "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    std::string_view line(s);
    // The length is tested first, as the substr() position would wrap around for a shorter line.
    if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") {
        return false;
    }
    line.remove_suffix(2);
    const size_t sp1 = line.find(' ');
    // Without a first space sp2 becomes npos too, so the one test below covers both. A third space
    // is refused as well: the line must have exactly three parts.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return false;
    }
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(line.substr(sp2 + 1));
    if (!kMethods.count(req.method) || (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
        return false;
    }
    // The fragment goes before the query is looked for, so a "?" behind "#" does not start one.
    if (const size_t hash = req.target.find('#'); hash != std::string::npos) {
        req.target.erase(hash);
    }
    // The first "?" alone splits the target: "/rest/x/file?path=a?b" gives the path "/rest/x/file"
    // and the parameter path with the value "a?b".
    const size_t q = req.target.find('?');
    // Without a "?" q is npos and substr() takes the whole target. The false keeps a "+" in the
    // path as it is instead of making it a space.
    req.path = detail::decode_url(req.target.substr(0, q), false);
    if (q != std::string::npos && q + 1 < req.target.size()) {
        detail::parse_query_text(req.target.substr(q + 1), req.params);
    }
    return true;
}
