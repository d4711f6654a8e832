// A client with the real backup stack, for the kill tests: its records live under $HOME (chosen
// by the parent), so a fresh one goes on where a killed one stopped.
//
//   backup_child full|pass <host> <http port> <https port> <token> <serial> <box backup folder>
//                <local folder>
//
// full: the folder's full run. A folder record in state 1 goes on as after a login (the
//       clean-up resumes it); without a record one is made in state 1 and its run started.
// pass: one incremental pass over the folder (its record made done when there is none).
// Exit: 0 done; 3 failed (or an upload of the pass failed); 4 paused by the engine; 2 bad
// arguments or no end within 300 s.

#include <chrono>
#include <cstdlib>
#include <string>

#include "backup/VBBackupAppDelegate.h"
#include "backup/VBBackupManager.h"
#include "backup/VBBackupModel.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/store/Store.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"

int main(int argc, char** argv) {
    if (argc != 9) {
        return 2;
    }
    const std::string mode = argv[1];
    const std::string host = argv[2];
    const std::string httpPort = argv[3];
    const std::string httpsPort = argv[4];
    const std::string token = argv[5];
    const std::string serial = argv[6];
    const std::string backupFolder = argv[7];
    const std::string root = argv[8];

    plat::testing::VirtualClock::Options options;
    options.freshHome = false;
    plat::testing::VirtualClock clock(options);
    plat::store::Configuration c;
    c.path = std::string(std::getenv("HOME")) + "/Corvina4Mac.realm";
    c.schemaVersion = 18;
    plat::store::Configuration::setDefaultConfiguration(c);
    auto& user = VBUserEntity::sharedEntity();
    user.setUserName("admin");
    user.setAccessToken(token);
    user.setBackupFolder(backupFolder);
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
    auto& devices = VBDeviceRLMManager::defaultManager();
    devices.setCurrentSn(serial);
    devices.addDeviceInfo(VBDeviceRLMObj(serial, host));
    devices.waitForWrites();
    auto& url = VBURLEntity::sharedInstance();
    url.setConnectType(VBConnectTypeM2MRelay);
    url.setHttpPort(httpPort);
    url.setHttpsPort(httpsPort);
    VBRequestAgent::sharedAgent().setBaseUrl("http://" + host + ":" + httpPort + "/rest/");

    VBBackupAppDelegate app;
    auto folder = vbbackup::folderWithPath(root);
    std::function<int()> outcome;
    int64_t ended = 0;
    bool paused = false;
    if (mode == "full") {
        auto& engine = VBBackupManager::sharedInstance();
        engine.setFinishBlock([&](int64_t s) { ended = s; });
        engine.setPauseBlock([&] { paused = true; });
        if (folder && folder->backStatus == VBBackupStatusRunning) {
            app.deleteTempBackupFolder();  // as after a login
        } else {
            VBBackupModel m = VBBackupModel::folderWithPath(root);
            m.backStatus = VBBackupStatusRunning;
            vbbackup::writeFolder(m);
            engine.startBackupWithModel(m);
        }
        outcome = [&]() -> int {
            if (ended) {
                return ended == VBBackupStatusDone ? 0 : 3;
            }
            return paused ? 4 : -1;
        };
    } else if (mode == "pass") {
        if (!folder) {
            VBBackupModel m = VBBackupModel::folderWithPath(root);
            m.backStatus = VBBackupStatusDone;
            m.isBackuped = true;
            vbbackup::writeFolder(m);
        }
        app.autoBackup();
        outcome = [&]() -> int {
            const auto& s = app.incrementalBackup().stats();
            if (s.passesEnded == 0) {
                return -1;
            }
            return s.uploadsFailed > 0 ? 3 : 0;
        };
    } else {
        return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (outcome() < 0) {
        if (std::chrono::steady_clock::now() > end) {
            return 2;
        }
        clock.runUntil([&] { return outcome() >= 0; }, 0.02);
        clock.advance(0.05);
    }
    return outcome();
}
