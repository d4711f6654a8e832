#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace boxsim {

// The box's M2M host role: a host session of the M2M kit (ConnInvoker::StartConnHost) under a
// session ID, so clients reach the box's services on 127.0.0.1 through kit tunnels. Servers and
// ports are settings (the kit's defaults otherwise); used by the boxsim program
// ("--m2m-host SID").
class BoxM2MHost {
  public:
    struct Settings {
        std::string sessionId;
        std::string rendezvousHost = "127.0.0.1";
        uint16_t rendezvousPort = 443;
        uint16_t tatPort = 443;
        uint16_t relayPort = 443;
        int mask = 15;           // path mask of the host
        int timeoutMs = 5000;    // registration time-out
        std::string configPath;  // folder of "host.json" (with its trailing "/")
        // Connections a client opens to the first port go to the second (the box's services
        // listen on other ports than the real box's 80 and 20443).
        std::vector<std::pair<uint16_t, uint16_t>> portMap;
        // First of the four ports of the kit's NAT-probe and shunt servers (TCP and UDP alike:
        // control/basic, probe 1, probe 2, shunt); 0: the kit's own.
        uint16_t stunPortBase = 0;
    };

    BoxM2MHost() = default;
    ~BoxM2MHost();  // stops the session
    BoxM2MHost(const BoxM2MHost&) = delete;
    BoxM2MHost& operator=(const BoxM2MHost&) = delete;

    // Registers; false with *error set (the kit's code and text) when it could not.
    bool start(const Settings& settings, std::string* error);
    void stop();
    int connections() const;

    // Lines the session reported (tunnels made, messages), for the program's log.
    std::vector<std::string> takeEvents();

  private:
    Settings settings_;
    bool running_ = false;
    std::mutex lock_;
    std::vector<std::string> events_;
};

}  // namespace boxsim
