#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "shell/ui/VBM5AllFileViewController.h"
#include "shell/ui/VBM5AllFileWindowController.h"
#include "tests/shell/ShellFixture.h"
#include "tools/boxsim/BoxSim.h"
#include "tools/cloudsim/CloudGateway.h"

// Counts the posts of one notification, with the virtual time of each.
class PostCounter {
  public:
    PostCounter(const std::string& name, const plat::testing::VirtualClock& clock);
    size_t count() const { return times_.size(); }
    const std::vector<double>& times() const { return times_; }
    const std::vector<plat::Dict>& infos() const { return infos_; }

  private:
    std::vector<double> times_;
    std::vector<plat::Dict> infos_;
    plat::ObserverToken token_;
};

// The launched application delegate with a user signed in to a remembered box: the cloud
// (cloudsim's gateway on an ephemeral port) as the cloud host, a boxsim (ephemeral ports) as
// the current box on a tunnel route, the M2M route and the end of the program recorded, and a
// way to bring a main window to the front as the login paths do.
class MainWindowTest : public ShellTest {
  public:
    static constexpr const char* kUser = "admin";
    static constexpr const char* kSerial = "VB5M00001";

    // The session's user, the box's device record as the current box, its serial number.
    static void signIn(const std::string& user, const std::string& serial);
    // Stores one transfer record (upload of `boxPath`) of that user and box in `status`.
    static void storeTransfer(const std::string& user, const std::string& serial, int64_t status,
                              const std::string& boxPath);
    // The head values of the cloud's messages from a fake system tree below `home`.
    static void fakeSystemInfo(const std::string& home);

  protected:
    void SetUp() override;
    void TearDown() override;

    // A new main window controller for `user`, announced with "hasBeenLogin", shown, its
    // browsers loaded.
    std::shared_ptr<VBM5AllFileWindowController> showMainWindow(const std::string& user = kUser);
    // Starts a boxsim whose serial number is kSerial as the current box (once; SetUp does).
    void startBox();
    // Points the current context at the cloud and (once started) the box: the cloud host, the
    // box's token, route and ports, the download folder. A later context (the next start of
    // the program) needs it again.
    void attach();

    // Runs the main queue and real I/O, a quarter second of virtual time a step, until `done`.
    bool pump(const std::function<bool()>& done, int steps = 400);

    std::unique_ptr<RecordingAppDelegate> app;
    std::unique_ptr<cloudsim::Gateway> cloud;
    std::unique_ptr<boxsim::BoxSim> box;
    bool route = false;
    std::vector<double> routeStopTimes;
    std::vector<double> endTimes;
    std::unique_ptr<PostCounter> prepares;
    std::unique_ptr<PostCounter> backToLogins;
};
