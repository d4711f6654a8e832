#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/cloudsim/CloudRoles.h"

namespace httplib {
class SSLServer;
}
namespace boxsim {
class BoxCertificate;
}

namespace cloudsim {

// The REST proxy server the cloud gateway hands out: HTTPS on one port, every "/rest/..."
// request forwarded to the box whose serial number the request's "PROXY_TARGET" names
// (method, path, query and body as received), and the box's reply handed back. A request whose
// target is unknown gets HTTP 502.
//
// Faults for tests: the next N login requests answered {"code": 604} (proxy not ready) without
// reaching the box; the next N requests cut (the connection reset, no reply).
//
// Options: --proxy-port P (0: ephemeral), --proxy-target SERIAL=BASEURL[,SERIAL=BASEURL...]
// (BASEURL like "https://127.0.0.1:20443/rest/"), --proxy-604 N, --proxy-cut N.
//
// Threads: the server runs its own listener and connection threads; every public operation
// may be called from any thread.
class ProxyRole : public RunningRole {
  public:
    ProxyRole();
    // Listens on host:port (0: ephemeral); false with *error when it cannot.
    bool start(const std::string& host, int port, std::string* error);
    ~ProxyRole() override;
    std::vector<std::string> describe() const override;

    int port() const { return port_; }
    void addTarget(const std::string& serial, const std::string& baseUrl);
    void answer604(int count) { fail604_ = count; }
    void cut(int count) { cut_ = count; }
    // Requests seen (including refused and cut ones) and requests forwarded to a box.
    int requests() const { return requests_; }
    int forwarded() const { return forwarded_; }

    static std::unique_ptr<RunningRole> create(const RoleOptions& options, std::string* error);
    // "host:port" of the proxy role this program runs (the last one started that still runs),
    // or "" when none runs: the gateway role hands it out (--gateway-allocate).
    static std::string runningInProcess();

  private:
    std::string targetOf(const std::string& serial);

    std::unique_ptr<boxsim::BoxCertificate> cert_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::string host_;
    int port_ = 0;
    std::mutex mu_;
    std::map<std::string, std::string> targets_;
    std::atomic<int> fail604_{0};
    std::atomic<int> cut_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> forwarded_{0};
};

}  // namespace cloudsim
