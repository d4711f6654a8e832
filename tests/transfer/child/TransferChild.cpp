// A client with the real transfer stack, for the kill tests: it rebuilds the transfer list from
// the records under $HOME, queues the transfer when the list does not hold it yet, starts all
// of its direction otherwise, and runs until the list is empty. The parent kills it with
// SIGKILL at chosen moments and starts a fresh one.
//
//   transfer_child upload|download <route: lan|tunnel> <host> <http port> <https port>
//                  <token> <serial> <local file or relative path> <box path> <size>
//                  [<pause once this many bytes are done>]
//
// Exit: 0 the transfer completed; 3 it failed; 2 bad arguments or no progress in 300 s.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/system/SystemShutdown.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/support/PlatformFakes.h"
#include "transfer/VBM5TransmitController.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferTask.h"

int main(int argc, char** argv) {
    if (argc != 11 && argc != 12) {
        return 2;
    }
    const bool upload = std::string(argv[1]) == "upload";
    const bool lan = std::string(argv[2]) == "lan";
    const std::string host = argv[3];
    const std::string httpPort = argv[4];
    const std::string httpsPort = argv[5];
    const std::string token = argv[6];
    const std::string serial = argv[7];
    const std::string local = argv[8];
    const std::string boxPath = argv[9];
    const int64_t size = std::atoll(argv[10]);
    // Optional: pause the transfer (as the pause button does) once this many bytes are done,
    // and stay paused.
    const int64_t pauseAt = argc == 12 ? std::atoll(argv[11]) : 0;
    bool paused = false;

    plat::testing::VirtualClock::Options options;
    options.freshHome = false;  // $HOME, chosen by the parent, keeps the records between runs
    plat::testing::VirtualClock clock(options);
    auto& user = VBUserEntity::sharedEntity();
    user.setUserName("admin");
    user.setAccessToken(token);
    const std::string downloads = std::string(std::getenv("HOME")) + "/Downloads";
    std::filesystem::create_directories(downloads);
    user.setDownloadPath(downloads);
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
    auto& devices = VBDeviceRLMManager::defaultManager();
    devices.setCurrentSn(serial);
    devices.addDeviceInfo(VBDeviceRLMObj(serial, host));
    devices.waitForWrites();
    auto& url = VBURLEntity::sharedInstance();
    if (lan) {
        url.setConnectType(VBConnectTypeLAN);  // ports 80 and 20443
    } else {
        url.setConnectType(VBConnectTypeM2MRelay);
        url.setHttpPort(httpPort);
        url.setHttpsPort(httpsPort);
    }
    VBRequestAgent::sharedAgent().setBaseUrl("http://" + host + ":" + httpPort + "/rest/");

    auto shutdown = std::make_shared<plat::FakeSystemShutdown>();
    VBM5TransmitController controller(shutdown);
    const int section = upload ? 0 : 1;
    auto& center = plat::NotificationCenter::defaultCenter();
    if (controller.list(section).transmitItems.empty()) {
        if (upload) {
            VBUploadFileParam p;
            p.path = boxPath;
            p.originPath = boxPath;
            p.localPath = local;
            p.append = "yes";
            p.enable_md5 = "no";
            p.mtime = "1600000000.000000";
            p.temp_suffix = p.mtime;
            VBTransferTask::upload(p).post();
        } else {
            VBDownloadFileParam p;
            p.path = boxPath;
            p.relativePath = local;
            p.fileSize = size;
            VBTransferTask::download(p).post();
        }
        clock.advance(0.2);
    } else {
        // What the rebuilt row shows before it starts (a download's bytes on disk), for the
        // parent to compare: "<bytes shown> <progress text>".
        const auto& rows = controller.list(section).transmitItems;
        if (!upload && !rows.empty()) {
            const auto row = controller.rowFor(rows.front());
            std::ofstream(std::string(std::getenv("HOME")) + "/shown")
                << rows.front()->bytesTransmitted << ' '
                << (row ? row->display().subTitle : std::string()) << '\n';
        }
        center.post(vbnote::kAllStartOrPause, {},
                    {{"status", int64_t(section)}, {"condition", int64_t(0)}});
    }
    auto& rows = controller.list(section).transmitItems;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!rows.empty()) {
        if (pauseAt > 0 && !paused && rows.front()->bytesTransmitted >= pauseAt) {
            controller.rowFor(rows.front())->pauseClicked();
            paused = true;
        }
        if (rows.front()->status == VBTransmitStatusFailed) {
            return 3;
        }
        if (std::chrono::steady_clock::now() > end) {
            return 2;
        }
        clock.runUntil([&] { return rows.empty(); }, 0.02);
        clock.advance(0.05);
    }
    return 0;
}
