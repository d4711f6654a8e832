/*
 * Fills the hooks, bridges and kits of the lower layers at start-up, then proves that they were
 * filled. assemble() does the installing, and its order matters where a later step takes what an
 * earlier one left. The table behind seams() asks the real holders whether they are filled, so
 * check() reports the actual state and not what assemble() believes it did. emptySeams(),
 * seamNames() and the refusal message all read that one table.
 */
#include "shell/AppAssembly.h"

#include <cstdlib>
#include <functional>
#include <memory>

#include "backup/VBBackupModel.h"
#include "browser/VBBrowserHooks.h"
#include "connect/VBAppDelegateBridge.h"
#include "connect/VBAutoLogin.h"
#include "connect/VBConnectEnvironment.h"
#include "connect/VBHeartbeat.h"
#include "connect/VBM2MKit.h"
#include "connect/VBM2MKitAdapter.h"
#include "connect/VBNxManager.h"
#include "connect/VBTunnelSdk.h"
#include "platform/system/SystemShutdown.h"
#include "platform/workspace/Workspace.h"
#include "session/VBSessionHooks.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "shell/VBFeedbackRequest.h"
#include "transfer/VBTransferSessionHooks.h"

namespace {

// One joint between layers: the name shown in the refusal message and a question that tells
// whether it is filled now.
struct Seam {
    const char* name;
    std::function<bool()> filled;
};

// The table is built once for the process, but its lambdas look up the shared objects at each
// call, so the answers follow the current state and are not frozen at first use.
const std::vector<Seam>& seams() {
    static const std::vector<Seam> table = {
        {"application delegate", [] { return VBAppDelegateBridge::shared().delegate != nullptr; }},
        {"exception log uploader",
         [] { return VBSessionHooks::shared().filled().exceptionUploader; }},
        {"crash report uploader",
         [] { return VBSessionHooks::shared().filled().crashReportUploader; }},
        {"REST failure hook", [] { return VBSessionHooks::shared().filled().failureHook; }},
        {"transfer record wipe",
         [] { return VBSessionHooks::shared().filled().transferRecordWipe; }},
        {"backup folders for the browsers",
         [] { return VBBrowserHooks::shared().hasBackupPaths(); }},
        {"heartbeat", [] { return VBUserEntity::sharedEntity().heartbeat() != nullptr; }},
        {"M2M kit", [] { return VBM2MKit::installed() != nullptr; }},
        {"NETC tunnel agent", [] { return VBTunnelSdk::isInstalled(); }},
        {"M2M route stop",
         [] { return static_cast<bool>(VBAppDelegateBridge::shared().stopDuziva); }},
        {"M2M route presence",
         [] { return static_cast<bool>(VBAppDelegateBridge::shared().hasM2MRoute); }},
        {"automatic login",
         [] {
             // The cast only asks whether an entry point is set; it does not start a login.
             return static_cast<bool>(
                 VBAppDelegateBridge::shared().startTRVPSearchDeviceForAutoLogin);
         }},
        {"reconnect login",
         [] {
             return static_cast<bool>(
                 VBAppDelegateBridge::shared().startTRVPSearchDeviceForAutoLoginForReconnect);
         }},
        {"re-login", [] { return static_cast<bool>(VBAppDelegateBridge::shared().reLogin); }},
        {"shut-down service", [] { return plat::SystemShutdown::isInstalled(); }},
        {"workspace", [] { return plat::Workspace::isInstalled(); }},
    };
    return table;
}

}  // namespace

plat::Status AppAssembly::assemble(VBAppDelegateState& delegate, const SystemServices& system) {
    // 1. Settings from the environment.
    if (const char* cloud = std::getenv("VB_CLOUD_HOST"); cloud && *cloud) {
        // An unset or empty variable leaves the server address as it was.
        VBURLEntity::sharedInstance().setServerAddr(cloud);
    }
    VBNetcMasters::applyEnvironment();
    VBConnectEnvironment::apply();

    // 2. The delegate's state, which the login paths read and write.
    VBAppDelegateBridge& bridge = VBAppDelegateBridge::shared();
    // The bridge is given the address of the caller's object, so that object must live as long as
    // the bridge may be used.
    bridge.delegate = &delegate;

    // 3. The session's hooks.
    VBFeedbackRequest::installSessionHooks();
    VBTransferSessionHooks::install();
    // The browsers' in-place rename keeps the names of the backup folders' box copies.
    VBBrowserHooks::shared().setBackupPaths([] { return vbbackup::backupPaths(); });

    // 4. The heartbeat.
    VBHeartbeat::install();

    // 5. The kits, before the route managers are made (they take the kit when made).
    VBM2MKit::install(std::make_shared<VBM2MKitAdapter>());
    // Installed beside the M2M kit for the same reason: step 6 and the login paths reach the route
    // manager, which has to find its kits in place.
    VBTunnelSdk::install(VBTunnelSdk::tunnelAgent());

    // 6. The M2M route's entry points.
    bridge.stopDuziva = [] { VBNxManager::defaultManager().stopDuziva(); };
    // The route counts as present while the manager has a model; the question is put to the
    // manager at each call.
    bridge.hasM2MRoute = [] { return VBNxManager::defaultManager().model() != nullptr; };

    // 7. The login paths.
    VBAutoLogin::install();

    // 8. The services of the system.
    plat::SystemShutdown::install(system.shutdown);
    // The handed pointers are installed as they are; a service missing here is meant to show up in
    // the check that follows.
    plat::Workspace::install(system.workspace);

    // Nothing is undone when the check fails: what was installed stays, and the caller has to act
    // on the returned status.
    return check();
}

std::vector<std::string> AppAssembly::emptySeams() {
    std::vector<std::string> empty;
    for (const Seam& s : seams()) {
        if (!s.filled()) {
            empty.emplace_back(s.name);
        }
    }
    return empty;
}

std::vector<std::string> AppAssembly::seamNames() {
    std::vector<std::string> names;
    for (const Seam& s : seams()) {
        names.emplace_back(s.name);
    }
    return names;
}

plat::Status AppAssembly::check() {
    const std::vector<std::string> empty = emptySeams();
    if (empty.empty()) {
        return plat::Status::success();
    }
    std::string text = "start-up refused, empty seam";
    // One empty seam gives "start-up refused, empty seam: heartbeat"; two give "start-up refused,
    // empty seams: heartbeat, workspace".
    text += empty.size() > 1 ? "s: " : ": ";
    for (size_t i = 0; i < empty.size(); ++i) {
        text += (i ? ", " : "") + empty[i];
    }
    return plat::Error("AppAssembly", 1, text);
}
