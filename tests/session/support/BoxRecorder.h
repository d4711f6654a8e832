#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}
namespace boxsim {
class BoxCertificate;
}

namespace sessiontest {

// A plain-HTTP relay on 127.0.0.1 (ephemeral port) that records every request as it reached
// it (method, raw target with its query, body, content type) and forwards it to an upstream
// box, or answers it from a script. Tests point the REST base URL at baseUrl() to see exactly
// what the client sends and what the box answers.
class BoxRecorder {
  public:
    struct Seen {
        std::string method;
        std::string target;  // "/rest/1.0/file?PROXY_TARGET=..." as sent
        std::string body;
        std::string contentType;
    };
    struct Canned {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
    };
    // Returns a reply to send instead of forwarding, or nothing to forward.
    using Script = std::function<std::optional<Canned>(const Seen&)>;

    // upstreamPort 0: no upstream (every request must be scripted; others get 502).
    // tls: the relay serves HTTPS (boxsim's certificate) and forwards to an HTTPS upstream.
    explicit BoxRecorder(int upstreamPort = 0, bool tls = false);
    ~BoxRecorder();

    bool start();
    void stop();
    int port() const { return port_; }
    std::string baseUrl() const;  // "http(s)://127.0.0.1:<port>/rest/"

    void setScript(Script script);
    std::vector<Seen> seen() const;
    void clear();

  private:
    int upstreamPort_;
    bool tls_;
    std::shared_ptr<boxsim::BoxCertificate> cert_;  // the TLS certificate of an HTTPS relay
    int port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    Script script_;
};

}  // namespace sessiontest
