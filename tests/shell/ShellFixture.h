#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "connect/VBAppDelegateBridge.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/ui/testing/UiTesting.h"
#include "shell/ui/AppDelegate.h"

// An application delegate that counts the calls of the handlers other layers fill in.
class RecordingAppDelegate : public AppDelegate {
  public:
    std::map<std::string, int> calls;
    void autoBackup() override { ++calls["autoBackup"]; }
    void configNewBackupTime() override { ++calls["configNewBackupTime"]; }
    void deleteTempBackupFolder() override { ++calls["deleteTempBackupFolder"]; }
    void addObserverPath(const plat::Notification& n) override {
        ++calls["addObserverPath:" + n.userInfo.string("path")];
    }
    void removeObserverForBackupPath(const plat::Notification& n) override {
        ++calls["removeObserverForBackupPath:" + n.userInfo.string("path")];
    }
};

// A private home on the virtual clock, the offscreen application, a dialog script that fails
// the test on any unexpected dialog, and the entry points of the login layer recorded.
class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::ui::testing::ensureApplication();
        auto& bridge = VBAppDelegateBridge::shared();
        bridge.startTRVPSearchDeviceForAutoLogin = [this] { ++autoLogins; };
        bridge.stopDuziva = [this] { ++routeStops; };
    }
    plat::testing::VirtualClock clock;
    plat::ui::testing::DialogScript dialogs{
        [](const std::string& what) { ADD_FAILURE() << "unexpected dialog: " << what; }};
    int autoLogins = 0;
    int routeStops = 0;
};
