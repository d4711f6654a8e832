// The "stun" role of the cloudsim program: the M2M kit's TCP and UDP NAT-probe servers on two
// addresses and its TCP and UDP shunt servers (StunTcpCloud, StunUdpCloud), on the kit's ports
// 10240-10243.
#include <memory>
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
             std::string ip2, std::string shuntIp)
        : tcp_(std::move(tcp)),
          udp_(std::move(udp)),
          ip1_(std::move(ip1)),
          ip2_(std::move(ip2)),
          shuntIp_(std::move(shuntIp)) {}
    std::vector<std::string> describe() const override {
        return {"stun probes " + ip1_ + " and " + ip2_ + " (tcp and udp 10240-10242)",
                "stun shunt " + shuntIp_ + ":10243 (tcp and udp)"};
    }

  private:
    std::unique_ptr<StunTcpCloud> tcp_;
    std::unique_ptr<StunUdpCloud> udp_;
    std::string ip1_, ip2_, shuntIp_;
};

std::unique_ptr<RunningRole> startStun(const RoleOptions& options, std::string* error) {
    const std::string ip1 = options.get("ip1", options.host);
    const std::string ip2 = options.get("ip2", "127.0.0.2");
    const std::string shuntIp = options.get("shunt-ip", ip1);
    StunTcpCloud::Options t;
    t.ip1 = ip1;
    t.ip2 = ip2;
    t.shuntIp = shuntIp;
    auto tcp = StunTcpCloud::start(t, error);
    if (!tcp)
        return nullptr;
    StunUdpCloud::Options u;
    u.ip1 = ip1;
    u.ip2 = ip2;
    u.shuntIp = shuntIp;
    auto udp = StunUdpCloud::start(u, error);
    if (!udp)
        return nullptr;
    return std::make_unique<StunRole>(std::move(tcp), std::move(udp), ip1, ip2, shuntIp);
}

}  // namespace
}  // namespace cloudsim

CLOUDSIM_REGISTER_ROLE(cloudsim::RoleInfo{
    "stun",
    "    --stun-ip1 IP            probe server 1 (default --host)\n"
    "    --stun-ip2 IP            probe server 2 (default 127.0.0.2)\n"
    "    --stun-shunt-ip IP       shunt server (default the first probe server)",
    cloudsim::startStun});
