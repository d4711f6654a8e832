// The composition root joins every seam, and start-up is refused, naming the seam, when one is
// empty.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "browser/VBBrowserHooks.h"
#include "connect/VBAppDelegateBridge.h"
#include "connect/VBM2MKit.h"
#include "connect/VBTunnelSdk.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/system/SystemShutdown.h"
#include "platform/ui/testing/UiTesting.h"
#include "platform/workspace/Workspace.h"
#include "session/VBSessionHooks.h"
#include "session/VBUserEntity.h"
#include "shell/AppAssembly.h"
#include "shell/ui/AppDelegate.h"
#include "tests/support/PlatformFakes.h"

namespace {

// Gives each test a fresh virtual clock, whose context holds the seams, and one pair of fake
// system services that is handed to each assemble call, so installed pointers can be compared with
// them.
class AppAssemblyTest : public ::testing::Test {
  protected:
    void SetUp() override { plat::ui::testing::ensureApplication(); }
    plat::testing::VirtualClock clock;
    // Recording stand-ins for the system's services (main() hands the real ones).
    const AppAssembly::SystemServices system{std::make_shared<plat::FakeSystemShutdown>(),
                                             std::make_shared<plat::FakeWorkspace>()};
};

TEST_F(AppAssemblyTest, AssemblyFillsEverySeam) {
    AppDelegate delegate;
    plat::Status st = AppAssembly::assemble(delegate, system);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(AppAssembly::emptySeams().empty());
    // The bridge must hold this very object, and the two services must be the very fakes passed
    // in, not merely something non-null.
    EXPECT_EQ(VBAppDelegateBridge::shared().delegate, &delegate);
    EXPECT_EQ(plat::SystemShutdown::current(), system.shutdown);
    EXPECT_EQ(plat::Workspace::current(), system.workspace);
}

// Each seam emptied after assembly, one at a time: the check names that seam and no other.
TEST_F(AppAssemblyTest, AnEmptySeamIsNamed) {
    // Maps a seam's name to the action that empties only that seam. The names must match those
    // reported by the root word for word, because they are compared as strings below.
    const std::map<std::string, std::function<void()>> emptiers = {
        {"application delegate", [] { VBAppDelegateBridge::shared().delegate = nullptr; }},
        {"exception log uploader", [] { VBSessionHooks::shared().setExceptionUploader({}); }},
        {"crash report uploader", [] { VBSessionHooks::shared().setCrashReportUploader({}); }},
        {"REST failure hook", [] { VBSessionHooks::shared().setFailureHook({}); }},
        {"transfer record wipe", [] { VBSessionHooks::shared().setTransferRecordWipe({}); }},
        {"backup folders for the browsers", [] { VBBrowserHooks::shared().setBackupPaths({}); }},
        {"heartbeat", [] { VBUserEntity::sharedEntity().setHeartbeat(nullptr); }},
        {"M2M kit", [] { VBM2MKit::install(nullptr); }},
        {"NETC tunnel agent", [] { VBTunnelSdk::uninstall(); }},
        {"M2M route stop", [] { VBAppDelegateBridge::shared().stopDuziva = nullptr; }},
        {"M2M route presence", [] { VBAppDelegateBridge::shared().hasM2MRoute = nullptr; }},
        {"automatic login",
         [] { VBAppDelegateBridge::shared().startTRVPSearchDeviceForAutoLogin = nullptr; }},
        {"reconnect login",
         [] {
             VBAppDelegateBridge::shared().startTRVPSearchDeviceForAutoLoginForReconnect = nullptr;
         }},
        {"re-login", [] { VBAppDelegateBridge::shared().reLogin = nullptr; }},
        {"shut-down service", [] { plat::SystemShutdown::install(nullptr); }},
        {"workspace", [] { plat::Workspace::install(nullptr); }},
    };
    // A seam added to the root without a case here fails this test.
    const auto names = AppAssembly::seamNames();
    // Equal sizes alone would let one missing case hide behind one stale case. Together with the
    // lookup below, which requires a case for each name, the two sets must be identical.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), emptiers.size());
    for (const std::string& name : names) {
        EXPECT_TRUE(emptiers.count(name)) << "no case empties the seam \"" << name << "\"";
    }

    AppDelegate delegate;
    for (const auto& [name, empty] : emptiers) {
        SCOPED_TRACE(name);
        // Assembling again refills the seam emptied in the previous round, so exactly one is empty
        // when the check runs. Without it the empty seams would pile up and the comparison with a
        // single name would fail from the second round on.
        ASSERT_TRUE(AppAssembly::assemble(delegate, system));
        empty();
        EXPECT_EQ(AppAssembly::emptySeams(), std::vector<std::string>{name});
        plat::Status st = AppAssembly::check();
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message.find(name), std::string::npos) << st.error().message;
    }
}

// Seams belong to their context: a context built after an assembled one starts empty, and its
// kits refuse every call instead of reaching anything.
TEST_F(AppAssemblyTest, AFreshContextHasNoSeamAndItsKitsRefuse) {
    {
        // This inner context is assembled and then destroyed at the end of the block; whatever the
        // seams kept outside it would show up in the check below.
        plat::testing::VirtualClock inner;
        AppDelegate delegate;
        ASSERT_TRUE(AppAssembly::assemble(delegate, system));
    }
    plat::testing::VirtualClock fresh;
    EXPECT_EQ(AppAssembly::emptySeams(), AppAssembly::seamNames());
    plat::Status st = AppAssembly::check();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("M2M kit"), std::string::npos) << st.error().message;

    bool called = false;
    // Starts as the unwanted value, so the expectation can only pass if the callback really ran
    // and saw inCall false.
    bool calledInside = true;
    bool failed = false;
    bool inCall = true;
    VBM2MKit::current()->asyncConnectWithSID(
        "0123456789ABCDEFGHIJ", {80},
        [&](std::optional<VBM2MConnection> conn, std::optional<plat::Error> error) {
            called = true;
            calledInside = inCall;
            failed = !conn && error.has_value();
        });
    // inCall is lowered only after the call has returned. A callback run from inside the call
    // would record true, while one delivered later by the queue records false.
    inCall = false;
    ASSERT_TRUE(fresh.runUntil([&] { return called; }, 5));
    EXPECT_FALSE(calledInside);
    EXPECT_TRUE(failed);

    const VBTunnelSdk sdk = VBTunnelSdk::current();
    int32_t deviceResult = 0;
    // With no tunnel agent installed, the calls report the error by return value, with no callback
    // to wait for.
    EXPECT_EQ(sdk.PeerTunnelAgent_Connect("XABCDEFGHIJ0123456789", nullptr, 0, &deviceResult),
              NETC_ER_NOT_INITIALISED);
    EXPECT_EQ(sdk.PeerTunnelAgent_PortMapping(0, 10080, 80), NETC_ER_NOT_INITIALISED);
}

}  // namespace
