// The "m2m" role of the cloudsim program: the M2M kit's rendezvous, TaT control and relay
// servers (M2MCloud).
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cloudsim/CloudRoles.h"
#include "tools/cloudsim/m2m/M2MCloud.h"

namespace cloudsim {
namespace {

// Owns the running cloud for as long as the role lives; describe() reads the host and ports back
// from it.
class M2MRole : public RunningRole {
  public:
    explicit M2MRole(std::unique_ptr<M2MCloud> cloud) : cloud_(std::move(cloud)) {}
    std::vector<std::string> describe() const override {
        const auto& o = cloud_->options();
        // The ports come from the cloud, not from the options, because an option of 0 asks for any
        // free port and would say nothing about the one in use.
        return {"m2m rendezvous https://" + o.host + ":" + std::to_string(cloud_->rendezvousPort()),
                "m2m tat " + o.host + ":" + std::to_string(cloud_->tatPort()),
                "m2m relay " + o.host + ":" + std::to_string(cloud_->relayPort())};
    }

  private:
    std::unique_ptr<M2MCloud> cloud_;
};

// Option keys are given here without the role's prefix: "slots" is what the help text calls
// --m2m-slots. Returns null when the cloud does not start, with error handed to M2MCloud::start()
// for the reason.
std::unique_ptr<RunningRole> startM2M(const RoleOptions& options, std::string* error) {
    M2MCloud::Options o;
    o.host = options.host;
    o.rendezvousPort = static_cast<uint16_t>(options.getInt("rendezvous-port", 0));
    o.tatPort = static_cast<uint16_t>(options.getInt("tat-port", 0));
    o.relayPort = static_cast<uint16_t>(options.getInt("relay-port", 0));
    o.tatAddress = options.get("tat-address");
    o.relayAddress = options.get("relay-address");
    std::stringstream slots(options.get("slots"));
    std::string slot;
    // Takes at most five addresses. A shorter list leaves the remaining slots at their defaults:
    // "A,B" sets slots 0 and 1 only, and an absent option sets none.
    for (int i = 0; i < 5 && std::getline(slots, slot, ','); ++i)
        o.slots[i] = slot;
    auto cloud = M2MCloud::start(o, error);
    if (!cloud)
        return nullptr;
    if (options.has("relay-one-write"))
        cloud->setRelayOneWrite(true);
    // Zero, the default, and negative values leave the relay without a cut.
    if (const int cutMs = options.getInt("relay-cut-after", 0); cutMs > 0)
        cloud->setRelayCutAfter(std::chrono::milliseconds(cutMs));
    return std::make_unique<M2MRole>(std::move(cloud));
}

}  // namespace
}  // namespace cloudsim

CLOUDSIM_REGISTER_ROLE(cloudsim::RoleInfo{
    "m2m",
    "    --m2m-rendezvous-port N  HTTPS rendezvous port (0: any)\n"
    "    --m2m-tat-port N         TaT control server port (0: any)\n"
    "    --m2m-relay-port N       relay server port (0: any)\n"
    "    --m2m-tat-address IP     TaT address named in rendezvous replies (default --host)\n"
    "    --m2m-relay-address IP   relay address named in rendezvous replies (default --host)\n"
    "    --m2m-slots A,B,C,D,E    the five server addresses of the registration answer\n"
    "    --m2m-relay-one-write    the relay's answer leaves with the peer's first bytes\n"
    "    --m2m-relay-cut-after MS each relay pair is cut MS milliseconds after it is spliced",
    cloudsim::startM2M});
