#include "platform/system/SystemShutdown.h"

#include <mutex>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"

namespace plat {
namespace {

class RefusingShutdown : public SystemShutdown {
  public:
    Status powerOff() override {
        log("shut-down asked for, but no shut-down service is installed");
        return Error(kPOSIXErrorDomain, 95, "no shut-down service");
    }
};

// The context's installed service.
struct ShutdownSlot {
    std::mutex mu;
    std::shared_ptr<SystemShutdown> installed;
};

}  // namespace

std::shared_ptr<SystemShutdown> SystemShutdown::current() {
    auto& slot = AppContext::current().singleton<ShutdownSlot>();
    std::lock_guard lock(slot.mu);
    if (!slot.installed) {
        slot.installed = std::make_shared<RefusingShutdown>();
    }
    return slot.installed;
}

void SystemShutdown::install(std::shared_ptr<SystemShutdown> shutdown) {
    auto& slot = AppContext::current().singleton<ShutdownSlot>();
    std::lock_guard lock(slot.mu);
    slot.installed = std::move(shutdown);
}

}  // namespace plat
