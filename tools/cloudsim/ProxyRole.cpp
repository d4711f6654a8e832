/*
 * Forwards REST requests over HTTPS to the box that a request parameter names, and hands the box's
 * reply back. create starts the listener, fills the table of targets and the fault counters, then
 * publishes the address for other roles in this process. The handler runs on the server's threads,
 * so it takes counters atomically and reads the table under a mutex. Destruction withdraws the
 * published address, stops the server and joins its thread.
 */
#include "tools/cloudsim/ProxyRole.h"

#include <cstdio>

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>

#include "tools/boxsim/BoxCertificate.h"

namespace cloudsim {
namespace {

// Takes one from a fault counter while it is above 0.
bool takeOne(std::atomic<int>& counter) {
    // A failed exchange reloads v, so the loop tests the current value again. With the counter at
    // 1 and two requests at once, one gets true and the other sees 0, so it never goes negative.
    int v = counter.load();
    while (v > 0) {
        if (counter.compare_exchange_weak(v, v - 1)) {
            return true;
        }
    }
    return false;
}

// "https://host:port/rest/" -> scheme+host+port and the path prefix "/rest/".
bool splitBase(const std::string& base, std::string& origin, std::string& prefix) {
    // Accepts exactly "http" or "https" before "://"; on false the two outputs are left untouched.
    const size_t scheme = base.find("://");
    if (scheme == std::string::npos ||
        (base.compare(0, scheme, "http") != 0 && base.compare(0, scheme, "https") != 0)) {
        return false;
    }
    const size_t slash = base.find('/', scheme + 3);
    origin = base.substr(0, slash);
    prefix = slash == std::string::npos ? "/" : base.substr(slash);
    if (prefix.empty() || prefix.back() != '/') {
        prefix += '/';
    }
    return true;
}

}  // namespace

ProxyRole::ProxyRole() = default;

namespace {
// Guards the name below, which belongs to the whole process and not to one role, so the role's own
// mutex would not do.
std::mutex gRunningMu;
std::string gRunning;  // "host:port" of the proxy role of this program
}  // namespace

ProxyRole::~ProxyRole() {
    {
        std::lock_guard lock(gRunningMu);
        // Clears the entry only if it is this role's own; a role created later has replaced it,
        // and its address must stay.
        if (gRunning == host_ + ":" + std::to_string(port_)) {
            gRunning.clear();
        }
    }
    if (server_) {
        server_->stop();
    }
    // The listener's handler uses this object's members, so the thread has to end before they are
    // destroyed.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ProxyRole::addTarget(const std::string& serial, const std::string& baseUrl) {
    std::lock_guard lock(mu_);
    targets_[serial] = baseUrl;
}

std::string ProxyRole::targetOf(const std::string& serial) {
    std::lock_guard lock(mu_);
    auto it = targets_.find(serial);
    return it == targets_.end() ? std::string() : it->second;
}

bool ProxyRole::start(const std::string& host, int port, std::string* error) {
    cert_ = std::make_unique<boxsim::BoxCertificate>();
    if (!cert_->valid()) {
        *error = "proxy: no certificate";
        return false;
    }
    server_ = std::make_unique<httplib::SSLServer>(cert_->certificate(), cert_->key());
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        ++requests_;
        // The faults come in a fixed order. A cut request is counted in requests_ but does not use
        // up a 604, and neither fault reaches the target lookup.
        if (takeOne(cut_)) {
            if (req.ssl) {
                const int fd = SSL_get_fd(req.ssl);
                // Zero linger asks for a reset and the dropping of unsent data at close, and the
                // shutdown keeps the reply set below from getting out.
                linger off{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
                ::shutdown(fd, SHUT_RDWR);
            }
            res.status = 500;
            return;
        }
        // The part of the path after "/rest/", which is put behind the target's own prefix further
        // down.
        const std::string module = req.matches.size() > 1 ? req.matches[1].str() : "";
        if (req.get_param_value("action") == "login" && takeOne(fail604_)) {
            res.set_content(R"({"code":604,"msg":"proxy not ready"})", "application/json");
            return;
        }
        const std::string base = targetOf(req.get_param_value("PROXY_TARGET"));
        std::string origin, prefix;
        if (base.empty() || !splitBase(base, origin, prefix)) {
            res.status = 502;
            res.set_content(R"({"code":-1,"msg":"no such box"})", "application/json");
            return;
        }
        // A new client for each request, so handler threads share no connection. Verification is
        // off so that a box with a self-signed certificate can be reached.
        httplib::Client client(origin);
        client.enable_server_certificate_verification(false);
        client.set_connection_timeout(10);
        client.set_read_timeout(60);
        std::string target = prefix + module;
        std::string query;
        // The parameters were decoded on arrival and must be encoded again: a value holding "&"
        // goes out as "%26" and does not split in two. PROXY_TARGET is passed on with the others.
        for (const auto& [k, v] : req.params) {
            query += query.empty() ? "?" : "&";
            query += httplib::detail::encode_query_param(k) + "=" +
                     httplib::detail::encode_query_param(v);
        }
        target += query;
        // Stays empty: of the request's headers only Content-Type reaches the box, as an argument
        // of the POST.
        httplib::Headers headers;
        const std::string type = req.get_header_value("Content-Type");
        httplib::Result r =
            req.method == "POST"
                ? client.Post(target, headers, req.body, type.empty() ? "application/json" : type)
                : client.Get(target, headers);
        // True only when no HTTP reply came at all. An error status from the box is a reply, so it
        // is counted as forwarded and passed on unchanged.
        if (!r) {
            res.status = 502;
            res.set_content(R"({"code":-1,"msg":"box unreachable"})", "application/json");
            return;
        }
        ++forwarded_;
        // The proxy's journal: what it carried (never the query, which holds the token).
        std::printf("cloudsim: proxy %s %s %s -> %d\n", req.method.c_str(), module.c_str(),
                    req.get_param_value("action").c_str(), r->status);
        std::fflush(stdout);
        res.status = r->status;
        res.set_content(r->body, r->get_header_value("Content-Type").empty()
                                     ? "application/json"
                                     : r->get_header_value("Content-Type"));
    };
    server_->set_keep_alive_timeout(1);  // a stop waits for idle kept-alive connections
    server_->Get(R"(/rest/(.+))", handler);
    server_->Post(R"(/rest/(.+))", handler);
    host_ = host;
    port_ = port == 0 ? server_->bind_to_any_port(host)
                      : (server_->bind_to_port(host, port) ? port : -1);
    // Either way of binding gives -1 on failure. Binding happens before the thread starts, so
    // port() is right as soon as start returns.
    if (port_ <= 0) {
        *error = "proxy: cannot listen on " + host;
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that listens already: wait until it does.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string ProxyRole::runningInProcess() {
    std::lock_guard lock(gRunningMu);
    return gRunning;
}

std::vector<std::string> ProxyRole::describe() const {
    return {"proxy https://" + host_ + ":" + std::to_string(port_)};
}

std::unique_ptr<RunningRole> ProxyRole::create(const RoleOptions& options, std::string* error) {
    auto role = std::make_unique<ProxyRole>();
    // The server listens before its targets are added; a request arriving in between gets the 502
    // for an unknown box.
    if (!role->start(options.host, options.getInt("port", 0), error)) {
        return nullptr;
    }
    // SERIAL=BASEURL pairs separated by commas.
    std::string list = options.get("target");
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        std::string pair =
            list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Split at the first "=", so a URL may contain further ones but no comma. "A=u1,B=u2"
        // gives two targets; a piece without "=" is skipped, and a repeated serial keeps its last
        // URL.
        size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            role->addTarget(pair.substr(0, eq), pair.substr(eq + 1));
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    role->answer604(options.getInt("604", 0));
    role->cut(options.getInt("cut", 0));
    // Published last, once the port is known and targets and faults are in place.
    std::lock_guard lock(gRunningMu);
    gRunning = role->host_ + ":" + std::to_string(role->port_);
    return role;
}

// create reads these options without their "proxy-" prefix: "port", "target", "604" and "cut".
CLOUDSIM_REGISTER_ROLE(RoleInfo{
    "proxy",
    "    --proxy-port P                 HTTPS port (0: ephemeral)\n"
    "    --proxy-target SN=URL[,SN=URL] boxes by serial number (URL: the box's REST base)\n"
    "    --proxy-604 N                  answer the next N logins with code 604\n"
    "    --proxy-cut N                  reset the next N connections without a reply",
    &ProxyRole::create});

}  // namespace cloudsim
