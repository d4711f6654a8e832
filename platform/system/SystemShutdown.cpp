/*
 * Keeps one shut-down service per application context, with a refusing one as the fallback.
 * current(), install() and isInstalled() share a slot held by the context and take its lock.
 */
#include "platform/system/SystemShutdown.h"

#include <mutex>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"

namespace plat {
namespace {

// The context's installed service; the default is made on first use.
struct ShutdownSlot {
    std::mutex mu;
    std::shared_ptr<SystemShutdown> installed;
    // Kept apart from the pointer because current() also fills that with the refusing default.
    bool explicitlyInstalled = false;
};

}  // namespace

void RefusingSystemShutdown::powerOff(Answer answered) {
    ++calls_;
    log("shut-down asked for, but no shut-down service is installed");
    if (answered) {
        // Queued rather than called directly, so the callback does not run inside powerOff().
        mainQueue().async([answered = std::move(answered)] {
            answered(Error(kPOSIXErrorDomain, 95, "no shut-down service"));
        });
    }
}

std::shared_ptr<SystemShutdown> SystemShutdown::current() {
    auto& slot = AppContext::current().singleton<ShutdownSlot>();
    std::lock_guard lock(slot.mu);
    if (!slot.installed) {
        slot.installed = std::make_shared<RefusingSystemShutdown>();
    }
    return slot.installed;
}

void SystemShutdown::install(std::shared_ptr<SystemShutdown> shutdown) {
    auto& slot = AppContext::current().singleton<ShutdownSlot>();
    std::lock_guard lock(slot.mu);
    // Read before the move below empties the pointer. Installing null clears the slot, and the
    // next current() makes a new refusing default.
    slot.explicitlyInstalled = shutdown != nullptr;
    slot.installed = std::move(shutdown);
}

bool SystemShutdown::isInstalled() {
    auto& slot = AppContext::current().singleton<ShutdownSlot>();
    std::lock_guard lock(slot.mu);
    return slot.explicitlyInstalled;
}

}  // namespace plat
