#include "connect/VBM2MKit.h"

#include <mutex>

#include "connect/fakes/FakeNXM2MConnectionManager.h"

namespace {
std::mutex gMu;
std::shared_ptr<VBM2MKit> gInstalled;
}  // namespace

std::shared_ptr<VBM2MKit> VBM2MKit::current() {
    std::lock_guard lock(gMu);
    return gInstalled ? gInstalled : vbfake::NXM2MConnectionManager::defaultManager();
}

void VBM2MKit::install(std::shared_ptr<VBM2MKit> kit) {
    std::lock_guard lock(gMu);
    gInstalled = std::move(kit);
}
