#include "connect/VBTunnelSdk.h"

#include <mutex>
#include <optional>

#include "connect/fakes/FakePeerTunnel.h"

namespace {
std::mutex gMu;
std::optional<VBTunnelSdk> gInstalled;
}  // namespace

VBTunnelSdk VBTunnelSdk::current() {
    std::lock_guard lock(gMu);
    return gInstalled ? *gInstalled : vbfake::FakePeerTunnel::sdk();
}

void VBTunnelSdk::install(const VBTunnelSdk& sdk) {
    std::lock_guard lock(gMu);
    gInstalled = sdk;
}
