#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Result.h"

class VBAppDelegateState;
namespace plat {
class SystemShutdown;
class Workspace;
}  // namespace plat

// The composition root: the one place where the layers are joined. A lower layer never calls a
// higher one directly; it declares a hook, a bridge or a kit interface, and this class fills
// each of them in the current application context, in one order:
//
//   1. settings from the environment: the maker's cloud ("VB_CLOUD_HOST") and the NETC
//      masters ("VB_NETC_MASTERS");
//   2. the application delegate's state into the connection layer's bridge;
//   3. the session's hooks: the log uploaders and the REST failure hook (VBFeedbackRequest),
//      the wipe of the transfer records (transfer layer); the browsers' backup folders (the
//      backup layer's folder records, whose box copies keep their names);
//   4. the heartbeat into the session (VBHeartbeat);
//   5. the tunnel kits: the M2M kit (VBM2MKitAdapter) and the NETC SDK's tunnel agent;
//   6. the bridge's entry points of the M2M route (its stop and whether it exists);
//   7. the bridge's entry points of the login paths (automatic login, reconnect, re-login);
//   8. the services of the system it is handed: the shut-down and the workspace (the program's
//      main() hands the real ones, logind and xdg-open; tests hand recording fakes).
//
// Then it checks every seam: the program refuses to start with one left empty, so it never
// quietly runs without a piece. A new seam is added to assemble() and to the table of seams
// in AppAssembly.cpp together. Main thread; once per context, before the delegate's
// applicationDidFinishLaunching().
class AppAssembly {
  public:
    // The services of the operating system. Only main() makes the real ones; the root never
    // makes any, since tests build the application through it too.
    struct SystemServices {
        std::shared_ptr<plat::SystemShutdown> shutdown;
        std::shared_ptr<plat::Workspace> workspace;
    };

    // Installs every seam and checks them (see check()).
    static plat::Status assemble(VBAppDelegateState& delegate, const SystemServices& system);

    // The names of the current context's empty seams, in installation order.
    static std::vector<std::string> emptySeams();
    // Success when no seam is empty; otherwise an error whose message names each empty one.
    static plat::Status check();
    // The names of every seam, in installation order.
    static std::vector<std::string> seamNames();
};
