/*
 * Runs an HTTPS server that imitates a cloud message gateway and its log service, keeping a
 * journal of what it received. Both POST routes take the same path: check the request, record it
 * with the verdict, let an injected fault answer, refuse a bad request, then reply. GatewayServer
 * holds the state and does this work on the server's threads, while Gateway's methods pass through
 * to it and may be called from other threads. At the end the gateway is registered as a role that
 * can also answer proxy lookups for listed serials.
 */
#include "tools/cloudsim/CloudGateway.h"

#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>
#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tools/boxsim/BoxCertificate.h"
#include "tools/boxsim/BoxFaults.h"
#include "tools/cloudsim/CloudProxyLookup.h"
#include "tools/cloudsim/CloudRoles.h"
#include "tools/cloudsim/ProxyRole.h"

namespace cloudsim {

namespace {

constexpr const char* kJson = "application/json";

std::string write(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

std::optional<Json::Value> parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string errs;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) {
        return std::nullopt;
    }
    return v;
}

Json::Value codeReply(int code, const std::string& msg) {
    Json::Value v(Json::objectValue);
    v["code"] = code;
    v["msg"] = msg;
    return v;
}

// An integer given as a JSON number or as its decimal text (the log service's form fields).
std::optional<int64_t> intOf(const Json::Value& v) {
    if (v.isIntegral()) {
        return v.asInt64();
    }
    if (v.isString()) {
        const std::string s = v.asString();
        // Eighteen digits always fit an int64_t, whose largest value has nineteen, so stoll below
        // cannot overflow. The digit test refuses signs and spaces too: "113" gives 113, "-5"
        // gives nothing.
        if (s.empty() || s.size() > 18) {
            return std::nullopt;
        }
        for (char c : s) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return std::nullopt;
            }
        }
        return std::stoll(s);
    }
    return std::nullopt;
}

// Upper-case digits are refused, unlike in isUuid(), which takes either case.
bool isLowerHex32(const std::string& s) {
    if (s.size() != 32) {
        return false;
    }
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) {
            return false;
        }
    }
    return true;
}

// Checks the 8-4-4-4-12 form, whose dashes fall at indexes 8, 13, 18 and 23; version and variant
// digits are not looked at.
bool isUuid(const std::string& s) {
    if (s.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') {
                return false;
            }
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// The files of a zip archive, in archive order; nothing when it cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> unzip(const std::string& bytes) {
    // A writable array, because mkstemp puts the name it chose in place of the X's.
    char tmpl[] = "/tmp/cloudsim-zip-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        return std::nullopt;
    }
    const std::string path = tmpl;
    {
        // The inner scope closes the stream, and so flushes it, before the archive is opened by
        // name below.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    ::close(fd);
    std::vector<std::pair<std::string, std::string>> files;
    bool ok = false;
    if (unzFile z = unzOpen64(path.c_str())) {
        ok = true;
        // An entry that cannot be read makes the whole archive count as unreadable; the files
        // gathered before it are not returned.
        for (int rc = unzGoToFirstFile(z); rc == UNZ_OK; rc = unzGoToNextFile(z)) {
            unz_file_info64 info{};
            char name[1024];
            if (unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
                    UNZ_OK ||
                unzOpenCurrentFile(z) != UNZ_OK) {
                ok = false;
                break;
            }
            std::string data;
            char buf[65536];
            int n = 0;
            while ((n = unzReadCurrentFile(z, buf, sizeof buf)) > 0) {
                data.append(buf, size_t(n));
            }
            // The close reports a checksum mismatch once an entry was read to its end, so its
            // result matters as much as a negative n from the read loop.
            if (unzCloseCurrentFile(z) != UNZ_OK || n < 0) {
                ok = false;
                break;
            }
            files.emplace_back(name, std::move(data));
        }
        unzClose(z);
    }
    // Reached on success and failure alike, so the temporary file does not pile up across uploads.
    std::filesystem::remove(path);
    if (!ok) {
        return std::nullopt;
    }
    return files;
}

}  // namespace

// Holds what the request threads share with the callers of Gateway. Stopping keeps the journal and
// the handlers, so they can still be read and used after stop() or a new start().
class GatewayServer {
  public:
    explicit GatewayServer(Gateway::Config c) : config(std::move(c)) {}

    Gateway::Config config;
    std::unique_ptr<boxsim::BoxCertificate> cert;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    boxsim::BoxFaults faults;

    // Guards the three containers below. It is held just long enough to copy or change them, not
    // while a handler runs or a reply is built.
    mutable std::mutex mu;
    std::map<int64_t, Gateway::TypeHandler> handlers;
    std::vector<Gateway::Message> messages;
    std::vector<Gateway::LogUpload> uploads;

    // Applies the fault for `action` (if any). True when the fault answered (or cut) the
    // request, so the normal handling must not run.
    bool applyFault(const std::string& action, httplib::Response& res) {
        // The parts of a fault are tried in a fixed order: delay, stall, HTTP status, reply code,
        // garbage body. Delay and stall can come before one of the others; of the last three, the
        // first one set gives the answer.
        auto f = faults.take(action);
        if (!f) {
            return false;
        }
        // When the wait returns false the request ends with 503 and the remaining parts of the
        // fault are skipped.
        if (f->delay.count() > 0 && !faults.sleepFor(f->delay)) {
            res.status = 503;
            return true;
        }
        if (f->stall && !faults.stall(f->takenAtRelease)) {
            res.status = 503;
            return true;
        }
        // Sends the number both as HTTP status and as the "code" in the body, whereas replyCode
        // below changes the body alone and leaves the HTTP status as it is.
        if (f->httpStatus != 0) {
            res.status = f->httpStatus;
            res.set_content(write(codeReply(f->httpStatus, "fault")), kJson);
            return true;
        }
        if (f->replyCode) {
            res.set_content(write(codeReply(*f->replyCode, "fault")), kJson);
            return true;
        }
        if (f->body == Gateway::Fault::Body::Garbage) {
            res.set_content("<html>not json</html>", "text/html");
            return true;
        }
        // A fault with just a delay or a stall ends up here: the request is late but is then
        // handled normally.
        return false;
    }

    // Sorts a message into accepted or refused with a reason, journals it, and then picks the
    // reply. Refused messages are journaled as well, so a caller of messages() can see why they
    // failed.
    void gateway(const httplib::Request& req, httplib::Response& res) {
        Gateway::Message m;
        auto parsed = parse(req.body);
        if (parsed) {
            // Copied before the lookups below, because operator[] on a non-const value adds a null
            // member for a missing key; the journal thus keeps the message as it came.
            m.message = *parsed;
        }
        const Json::Value head = (parsed && parsed->isObject()) ? (*parsed)["head"] : Json::Value();
        // Stays 0 when there is no readable type. Such a message is found only by messages(0),
        // which returns the whole journal.
        m.msgType = head.isObject() ? intOf(head["msgType"]).value_or(0) : 0;
        if (!parsed || !parsed->isObject()) {
            m.why = "body is no JSON object";
        } else if (!head.isObject()) {
            m.why = "no head";
        } else if (!(*parsed)["body"].isObject()) {
            m.why = "no body";
        } else {
            // Type 0 lets checkHead accept whatever message type the head names.
            m.why = Gateway::checkHead(head, 0, config.secret);
        }
        m.accepted = m.why.empty();
        {
            std::lock_guard lock(mu);
            messages.push_back(m);
        }
        // The fault key is the type in decimal, such as "113", or "0" without a readable type.
        // Faults come before the refusal, so they hit bad messages too.
        if (applyFault(std::to_string(m.msgType), res)) {
            return;
        }
        // The refusal is in the JSON code alone; the HTTP status is not set here, unlike in
        // logUpload().
        if (!m.accepted) {
            res.set_content(write(codeReply(403, m.why)), kJson);
            return;
        }
        // Copied out under the lock and called without it, so a handler may itself call messages()
        // or setTypeHandler() without a deadlock.
        Gateway::TypeHandler handler;
        {
            std::lock_guard lock(mu);
            auto it = handlers.find(m.msgType);
            if (it != handlers.end()) {
                handler = it->second;
            }
        }
        // A handler set by the caller goes before the built-in replies, also for type 113. Setting
        // an empty handler brings the built-in reply back.
        if (handler) {
            Gateway::Reply r = handler(m.message);
            res.status = r.status;
            res.set_content(write(r.body), kJson);
            return;
        }
        if (m.msgType == 113) {
            res.set_content(write(codeReply(200, "ok")), kJson);
            return;
        }
        res.set_content(write(codeReply(404, "unknown message type")), kJson);
    }

    // Reads the multipart body part by part, checks the order of the parts, unpacks zip files and
    // checks the form fields as if they were a message head. The first problem found stays in why;
    // later ones do not replace it.
    void logUpload(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
        Gateway::LogUpload up;
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& f) {
                    // Called once at the start of each part; the data callback below may then run
                    // several times for it, so it appends to the last part.
                    up.parts.push_back({f.name, f.filename, f.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t n) {
                    if (!up.parts.empty()) {
                        up.parts.back().data.append(data, n);
                    }
                    return true;
                });
        } else {
            up.why = "not multipart";
        }
        // Fields first, in ascending byte order of their names; then the files.
        bool seenFile = false;
        std::string lastField;
        // Goes on after an error, so the journal entry still lists the fields and files of a
        // refused upload.
        for (const auto& p : up.parts) {
            if (p.fileName.empty()) {
                if (seenFile && up.why.empty()) {
                    up.why = "field \"" + p.name + "\" after a file part";
                }
                // The order is strict, so a repeated name fails as well. "msgId" before "msgType"
                // passes, since 'I' sorts before 'T' in bytes; the reverse is refused.
                if (!lastField.empty() && !(lastField < p.name) && up.why.empty()) {
                    up.why = "field \"" + p.name + "\" out of order";
                }
                lastField = p.name;
                up.fields[p.name] = p.data;
            } else {
                seenFile = true;
                up.files.push_back(p);
                // The suffix is matched in lower case and needs something before it: "a.zip" is
                // unpacked, ".zip" and "a.ZIP" are kept as plain files.
                if (p.fileName.size() > 4 &&
                    p.fileName.compare(p.fileName.size() - 4, 4, ".zip") == 0) {
                    if (auto files = unzip(p.data)) {
                        for (auto& f : *files) {
                            up.unzipped.push_back(std::move(f));
                        }
                    } else {
                        // A broken archive is noted but does not refuse the upload, as why is left
                        // alone.
                        up.zipError = true;
                    }
                }
            }
        }
        if (up.why.empty()) {
            Json::Value head(Json::objectValue);
            // Copies only the fields that came. A missing one reads as null in checkHead(), which
            // then refuses the upload with its name. Values are strings here, which is why intOf()
            // takes decimal text.
            for (const char* k : {"sourceType", "sourceModel", "sourceVersion", "sourceId",
                                  "msgType", "msgId", "secretVersion", "accessToken"}) {
                auto it = up.fields.find(k);
                if (it != up.fields.end()) {
                    head[k] = it->second;
                }
            }
            up.why = Gateway::checkHead(head, 101, config.secret);
        }
        up.accepted = up.why.empty();
        {
            std::lock_guard lock(mu);
            uploads.push_back(up);
        }
        if (applyFault("log", res)) {
            return;
        }
        if (!up.accepted) {
            res.status = 403;
            res.set_content(write(codeReply(403, up.why)), kJson);
            return;
        }
        res.set_content(write(codeReply(200, "ok")), kJson);
    }

    // Sets up certificate, TLS, routes and port in that order, and starts the thread last. Every
    // failure goes through fail(), which stores the reason if the caller wants one and takes down
    // what was already built.
    bool start(std::string* error) {
        auto fail = [&](std::string why) {
            if (error) {
                *error = std::move(why);
            }
            stop();
            return false;
        };
        faults.restart();
        cert = std::make_unique<boxsim::BoxCertificate>();
        if (!cert->valid()) {
            return fail("cannot make the TLS certificate");
        }
        server = std::make_unique<httplib::SSLServer>(cert->certificate(), cert->key());
        if (!server->is_valid()) {
            return fail("cannot set up TLS");
        }
        // Eight workers, so at most eight requests run at once; one held by a stall occupies its
        // worker until it ends. The server takes ownership of the pool.
        server->new_task_queue = [] { return new httplib::ThreadPool(8); };
        // One request per connection: stop() never waits for an idle kept-alive connection.
        server->set_keep_alive_max_count(1);
        server->set_read_timeout(30);
        server->set_write_timeout(30);
        server->Post("/gateway/api", [this](const httplib::Request& req, httplib::Response& res) {
            gateway(req, res);
        });
        server->Post("/log/upload",
                     [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { logUpload(req, res, reader); });
        server->set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                res.status = 500;
                res.set_content(write(codeReply(500, "internal error")), kJson);
            });
        // A fixed port is used as given or becomes -1 when it cannot be bound; port 0 lets the
        // system choose, and the chosen number is kept for port() and hostPort().
        port = config.port > 0 ? (server->bind_to_port(config.host, config.port) ? config.port : -1)
                               : server->bind_to_any_port(config.host);
        if (port <= 0) {
            return fail("cannot listen on " + config.host + ":" + std::to_string(config.port));
        }
        thread = std::thread([this] { server->listen_after_bind(); });
        // Waits up to about 5 s for the accept loop, so that a stop() right after start() meets a
        // server that is running.
        for (int i = 0; i < 5000 && !server->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The faults are shut down first: joining the thread waits for requests under way, and one
    // held in a delay or stall would hold it up. Calling this again, or before any start, does
    // nothing to the server or thread, which fail() and the destructor rely on.
    void stop() {
        faults.shutdown();
        if (server) {
            server->stop();
        }
        if (thread.joinable()) {
            thread.join();
        }
        server.reset();
    }
};

Gateway::Gateway() : Gateway(Config()) {}

Gateway::Gateway(Config config) : server_(std::make_unique<GatewayServer>(std::move(config))) {}

Gateway::~Gateway() {
    stop();
}

bool Gateway::start(std::string* error) {
    return server_->start(error);
}

void Gateway::stop() {
    server_->stop();
}

// It is 0 before the first start and -1 after a failed bind, and it keeps the last number after
// stop().
int Gateway::port() const {
    return server_->port;
}

// Joins the configured host with the port really bound, so with an ephemeral port it is useful
// only after start().
std::string Gateway::hostPort() const {
    return server_->config.host + ":" + std::to_string(server_->port);
}

const std::string& Gateway::secret() const {
    return server_->config.secret;
}

// May be called while the server runs: a message already past its lookup keeps the old handler,
// later ones get the new one.
void Gateway::setTypeHandler(int64_t msgType, TypeHandler handler) {
    std::lock_guard lock(server_->mu);
    server_->handlers[msgType] = std::move(handler);
}

// Returns copies, so the result stays valid while requests go on adding to the journal. Type 0
// asks for every message, also those refused.
std::vector<Gateway::Message> Gateway::messages(int64_t msgType) const {
    std::lock_guard lock(server_->mu);
    if (msgType == 0) {
        return server_->messages;
    }
    std::vector<Message> out;
    for (const auto& m : server_->messages) {
        if (m.msgType == msgType) {
            out.push_back(m);
        }
    }
    return out;
}

std::vector<Gateway::LogUpload> Gateway::logUploads() const {
    std::lock_guard lock(server_->mu);
    return server_->uploads;
}

// Handlers and pending faults stay in place; only the records of past requests go.
void Gateway::clearJournal() {
    std::lock_guard lock(server_->mu);
    server_->messages.clear();
    server_->uploads.clear();
}

void Gateway::addFault(Fault fault) {
    server_->faults.add(std::move(fault));
}
void Gateway::clearFaults() {
    server_->faults.clear();
}
void Gateway::releaseStalls() {
    server_->faults.release();
}
int Gateway::stalledRequests() const {
    return server_->faults.stalled();
}

// Gives 32 lower-case digits, high half of each byte first: the byte 0x4f becomes "4f".
std::string Gateway::md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Returns the first failed check as text, or an empty string when the head is good; callers take
// an empty result as acceptance. The token comes last because it is computed from fields checked
// before it.
std::string Gateway::checkHead(const Json::Value& head, int64_t expectedType,
                               const std::string& secret) {
    auto text = [&](const char* k) {
        // A value of another type reads as empty text, which the checks below refuse, so nothing
        // is converted or thrown here.
        return head[k].isString() ? head[k].asString() : std::string();
    };
    // A missing or unreadable number gives an empty optional, which is unequal to 4, so it fails
    // without a test of its own; secretVersion below works the same way.
    if (intOf(head["sourceType"]) != 4) {
        return "sourceType is not 4";
    }
    const std::string model = text("sourceModel");
    if (model.empty() || model.find(',') != std::string::npos) {
        return "bad sourceModel";
    }
    const std::string version = text("sourceVersion");
    const size_t b = version.find("_Build_");
    // Needs text on both sides of the seven-character marker. "2.1_Build_9" has b = 3 and 3 + 7 =
    // 10 is below its length 11; "2.1_Build_" has length 10 and is refused.
    if (b == std::string::npos || b == 0 || b + 7 >= version.size()) {
        return "bad sourceVersion";
    }
    const std::string id = text("sourceId");
    if (!isUuid(id)) {
        return "bad sourceId";
    }
    auto type = intOf(head["msgType"]);
    if (!type || (expectedType != 0 && *type != expectedType)) {
        return "bad msgType";
    }
    const std::string msgId = text("msgId");
    if (!isLowerHex32(msgId)) {
        return "bad msgId";
    }
    if (intOf(head["secretVersion"]) != 1) {
        return "secretVersion is not 1";
    }
    const std::string token = text("accessToken");
    // The parts are joined without separators in exactly this order, starting with the sourceType
    // checked above. The type is written back from its number, so "0113" is hashed as "113".
    if (token != md5Hex("4" + id + std::to_string(*type) + msgId + secret)) {
        return "bad accessToken";
    }
    return {};
}

namespace {

class RunningGateway : public RunningRole {
  public:
    // Members are initialized in the order they are declared, so lookup_ uses *g before g is moved
    // away. Declaring gateway_ first would leave g null at that point. The move hands over the
    // pointer only; the Gateway stays at its address.
    explicit RunningGateway(std::unique_ptr<Gateway> g)
        : lookup_(std::make_unique<ProxyLookup>(*g)), gateway_(std::move(g)) {}
    ProxyLookup& lookup() { return *lookup_; }
    std::vector<std::string> describe() const override {
        const std::string base = "https://" + gateway_->hostPort();
        return {"gateway " + base + "/gateway/api", "log " + base + "/log/upload"};
    }

  private:
    std::unique_ptr<ProxyLookup> lookup_;  // outlives the gateway's running (declared first)
    std::unique_ptr<Gateway> gateway_;
};

// Registers the role with its option help and the function that builds it. That function starts
// the gateway, then gives each listed serial an answer; a failed start returns null with the
// reason in error.
CLOUDSIM_REGISTER_ROLE(RoleInfo{
    "gateway",
    "    --gateway-port N      port of the gateway and log service (default: ephemeral)\n"
    "    --gateway-secret HEX  the shared secret of the cloud requests\n"
    "    --gateway-allocate SN[,SN]  answer these boxes' proxy lookups with the proxy role\n"
    "                          this program runs (others: no proxy)",
    [](const RoleOptions& o, std::string* error) -> std::unique_ptr<RunningRole> {
        Gateway::Config c;
        c.host = o.host;
        c.port = o.getInt("port", 0);
        c.secret = o.get("secret", Gateway::kDefaultSecret);
        auto g = std::make_unique<Gateway>(c);
        if (!g->start(error)) {
            return nullptr;
        }
        auto running = std::make_unique<RunningGateway>(std::move(g));
        const std::string list = o.get("allocate");
        for (size_t pos = 0; pos < list.size();) {
            // The last item has no comma, so its end is capped at the list's length. For "A1,,B2"
            // the ends are 2, 3 and 6: A1, an empty item that is skipped, and B2; pos then becomes
            // 7 and the loop ends.
            const size_t comma = std::min(list.find(',', pos), list.size());
            const std::string serial = list.substr(pos, comma - pos);
            pos = comma + 1;
            if (serial.empty()) {
                continue;
            }
            // The proxy's address is asked for at each lookup rather than stored now, so a proxy
            // role that starts after this one is still found.
            running->lookup().setAnswerFn(serial, [] {
                Gateway::Reply r;
                r.body["code"] = 0;
                r.body["msg"] = "ok";
                const std::string proxy = ProxyRole::runningInProcess();
                const size_t colon = proxy.rfind(':');
                if (colon == std::string::npos) {
                    r.body["data"]["allocateStatus"] = 1;  // no proxy runs: none to hand out
                    return r;
                }
                r.body["data"]["allocateStatus"] = 0;
                r.body["data"]["proxyServerHost"] = proxy.substr(0, colon);
                r.body["data"]["proxyPort"] = std::stoi(proxy.substr(colon + 1));
                return r;
            });
        }
        return running;
    }});

}  // namespace

}  // namespace cloudsim
