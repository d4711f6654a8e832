/*
 * Serves HTTP or HTTPS from a thread of its own between start() and stop(). A single handler takes
 * each GET and POST, records it, asks the script for an answer and otherwise forwards the request
 * upstream and copies the reply back. The recorded requests and the script are shared between the
 * test and the server's threads and are guarded by mu_. baseUrl() is usable only after start() has
 * bound a port.
 */
#include "tests/session/support/BoxRecorder.h"

#include <httplib.h>

#include <chrono>

#include "tests/support/Wait.h"
#include "tools/boxsim/BoxCertificate.h"

namespace sessiontest {

BoxRecorder::BoxRecorder(int upstreamPort, bool tls) : upstreamPort_(upstreamPort), tls_(tls) {}

// A std::thread that is still joinable when destroyed ends the program, so the server has to be
// stopped here.
BoxRecorder::~BoxRecorder() {
    stop();
}

std::string BoxRecorder::baseUrl() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           "/rest/";
}

void BoxRecorder::setScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
}

std::vector<BoxRecorder::Seen> BoxRecorder::seen() const {
    std::lock_guard lock(mu_);
    return seen_;
}

void BoxRecorder::clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
}

bool BoxRecorder::start() {
    if (tls_) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        auto cert = std::make_shared<boxsim::BoxCertificate>();
        if (!cert->valid()) {
            return false;
        }
        server_ = std::make_unique<httplib::SSLServer>(cert->certificate(), cert->key());
        // Held in a member so that the certificate lives on after start() returns.
        cert_ = cert;
#else
        return false;  // built without the HTTP library's TLS support
#endif
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Seen s{req.method, req.target, req.body, req.get_header_value("Content-Type")};
        Script script;
        {
            // The script is copied under the lock but called outside it, so it may itself use
            // seen() or setScript() without a deadlock. Recording comes first, so a client that
            // has its reply finds its request in seen().
            std::lock_guard lock(mu_);
            seen_.push_back(s);
            script = script_;
        }
        if (script) {
            if (auto canned = script(s)) {
                res.status = canned->status;
                res.set_content(canned->body, canned->contentType);
                return;
            }
        }
        if (upstreamPort_ == 0) {
            res.status = 502;
            res.set_content("no upstream", "text/plain");
            return;
        }
        httplib::Client up(std::string(tls_ ? "https" : "http") +
                           "://127.0.0.1:" + std::to_string(upstreamPort_));
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        up.enable_server_certificate_verification(false);
#endif
        // The target is already encoded and goes on as it was recorded.
        up.set_url_encode(false);
        up.set_read_timeout(std::chrono::seconds(30));
        httplib::Result r =
            req.method == "POST" ? up.Post(s.target, s.body, s.contentType) : up.Get(s.target);
        if (!r) {
            res.status = 502;
            res.set_content("upstream failed", "text/plain");
            return;
        }
        res.status = r->status;
        res.set_content(r->body, r->get_header_value("Content-Type"));
    };
    // One request per connection: stop() then never waits for an idle kept-alive connection.
    server_->set_keep_alive_max_count(1);
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    // Binding before the thread starts makes the port known here.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    vbtest::eventually([&] { return server_->is_running(); }, std::chrono::seconds(5));
    return server_->is_running();
}

void BoxRecorder::stop() {
    // The order matters: stopping makes the listening call return, the join waits for that, and
    // only then may the server be destroyed. A second call finds nothing to do.
    if (server_) {
        server_->stop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    server_.reset();
}

}  // namespace sessiontest
