// The "stun" role of the cloudsim program: the M2M kit's TCP and UDP NAT-probe servers on two
// addresses and its TCP and UDP shunt servers (StunTcpCloud, StunUdpCloud), on four ports from
// a base: the kit's 10240-10243 by default, or any four free ones (--stun-port-base 0), which
// the clients and hosts are then given (VB_M2M_STUN_PORT_BASE, boxsim --m2m-stun-port-base).
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/cloudsim/CloudRoles.h"
#include "tools/cloudsim/m2m/StunTcpCloud.h"
#include "tools/cloudsim/m2m/StunUdpCloud.h"

namespace cloudsim {
namespace {

class StunRole : public RunningRole {
  public:
    StunRole(std::unique_ptr<StunTcpCloud> tcp, std::unique_ptr<StunUdpCloud> udp, std::string ip1,
             std::string ip2, std::string shuntIp, int base)
        : tcp_(std::move(tcp)),
          udp_(std::move(udp)),
          ip1_(std::move(ip1)),
          ip2_(std::move(ip2)),
          shuntIp_(std::move(shuntIp)),
          base_(base) {}
    std::vector<std::string> describe() const override {
        return {"stun probes " + ip1_ + " and " + ip2_ + " (tcp and udp " + std::to_string(base_) +
                    "-" + std::to_string(base_ + 2) + ")",
                "stun shunt " + shuntIp_ + ":" + std::to_string(base_ + 3) + " (tcp and udp)"};
    }

  private:
    std::unique_ptr<StunTcpCloud> tcp_;
    std::unique_ptr<StunUdpCloud> udp_;
    std::string ip1_, ip2_, shuntIp_;
    int base_;
};

std::unique_ptr<RunningRole> startAt(const std::string& ip1, const std::string& ip2,
                                     const std::string& shuntIp, int base, std::string* error) {
    const auto p = [base](int i) { return static_cast<uint16_t>(base + i); };
    StunTcpCloud::Options t;
    t.ip1 = ip1;
    t.ip2 = ip2;
    t.shuntIp = shuntIp;
    t.controlPort = p(0);
    t.probePort1 = p(1);
    t.probePort2 = p(2);
    t.shuntPort = p(3);
    auto tcp = StunTcpCloud::start(t, error);
    if (!tcp)
        return nullptr;
    StunUdpCloud::Options u;
    u.ip1 = ip1;
    u.ip2 = ip2;
    u.shuntIp = shuntIp;
    u.basicPort = p(0);
    u.probePort1 = p(1);
    u.probePort2 = p(2);
    u.shuntPort = p(3);
    auto udp = StunUdpCloud::start(u, error);
    if (!udp)
        return nullptr;
    return std::make_unique<StunRole>(std::move(tcp), std::move(udp), ip1, ip2, shuntIp, base);
}

std::unique_ptr<RunningRole> startStun(const RoleOptions& options, std::string* error) {
    const std::string ip1 = options.get("ip1", options.host);
    const std::string ip2 = options.get("ip2", "127.0.0.2");
    const std::string shuntIp = options.get("shunt-ip", ip1);
    const int base = options.getInt("port-base", 10240);
    if (base < 0 || base > 65532) {
        if (error)
            *error = "--stun-port-base must be 0 or a port up to 65532";
        return nullptr;
    }
    if (base > 0)
        return startAt(ip1, ip2, shuntIp, base, error);
    // Four free ports in a row on every address, TCP and UDP: tried at bases drawn from the
    // range below the kernel's ephemeral ports (bounded; another program may take any of them).
    std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> bases(20000, 32000);
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (auto role = startAt(ip1, ip2, shuntIp, bases(pick), error))
            return role;
    }
    return nullptr;
}

}  // namespace
}  // namespace cloudsim

CLOUDSIM_REGISTER_ROLE(cloudsim::RoleInfo{
    "stun",
    "    --stun-ip1 IP            probe server 1 (default --host)\n"
    "    --stun-ip2 IP            probe server 2 (default 127.0.0.2)\n"
    "    --stun-shunt-ip IP       shunt server (default the first probe server)\n"
    "    --stun-port-base N       first of the four ports (default 10240; 0: any four free)",
    cloudsim::startStun});
