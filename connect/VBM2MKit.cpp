/*
 * Holds one M2M kit per application context, guarded by a mutex, and hands it out as a shared
 * pointer. installed() returns null when there is none, while current() then supplies a kit whose
 * connects fail, so its callers get an object either way.
 */
#include "connect/VBM2MKit.h"

#include <mutex>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"

namespace {

// The kit of a context where none was installed: every connect fails (on the main queue, as
// the real kit's results come) and nothing is connected.
class MissingKit : public VBM2MKit {
  public:
    void asyncConnectWithSID(const std::string&, const std::vector<int64_t>&,
                             ConnectCallback callback) override {
        plat::log("M2M: no M2M kit is installed");
        if (callback) {
            // Queued rather than called directly, so a caller can finish its own setup before the
            // failure arrives.
            plat::mainQueue().async([callback] {
                callback(std::nullopt, plat::Error("VBM2MKit", 3010, "no M2M kit installed"));
            });
        }
    }
    std::optional<VBM2MConnection> getConnectionWithSID(const std::string&) override {
        return std::nullopt;
    }
    bool isAlreadyConnectedWithSID(const std::string&) override { return false; }
    void endConnectionWithConnectionKey(const std::string&) override {}
    void cleanUpTerminatedConnectionWithSID(const std::string&) override {}
};

// The context's installed kit.
struct KitSlot {
    std::mutex mu;
    std::shared_ptr<VBM2MKit> installed;
};

}  // namespace

std::shared_ptr<VBM2MKit> VBM2MKit::current() {
    if (auto kit = installed()) {
        return kit;
    }
    // This object is not stored in the slot, so installed() still answers null and a later
    // install() takes effect on the next call.
    return std::make_shared<MissingKit>();
}

std::shared_ptr<VBM2MKit> VBM2MKit::installed() {
    auto& slot = plat::AppContext::current().singleton<KitSlot>();
    std::lock_guard lock(slot.mu);
    // The copy is made under the lock and shares ownership, so a kit replaced by install() lives
    // on for whoever still holds it.
    return slot.installed;
}

void VBM2MKit::install(std::shared_ptr<VBM2MKit> kit) {
    auto& slot = plat::AppContext::current().singleton<KitSlot>();
    std::lock_guard lock(slot.mu);
    slot.installed = std::move(kit);
}
