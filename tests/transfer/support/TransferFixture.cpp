#include "tests/transfer/support/TransferFixture.h"

#include <fstream>
#include <random>
#include <sstream>

#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBUploadFileRequest.h"

namespace transfertest {

Recorder::Recorder(const std::string& name) {
    token_ = plat::NotificationCenter::defaultCenter().addObserver(
        name, [this](const plat::Notification& n) { seen_.push_back(n.userInfo); });
}

std::vector<plat::Dict> Recorder::ofType(int64_t type) const {
    std::vector<plat::Dict> out;
    for (const auto& d : seen_) {
        if (d.integer("type") == type) {
            out.push_back(d);
        }
    }
    return out;
}

void TransferFixture::SetUp() {
    clock = std::make_unique<plat::testing::VirtualClock>();
    boxsim::BoxSim::Config cfg;
    cfg.root = std::filesystem::path(clock->home()) / "box";
    box = std::make_unique<boxsim::BoxSim>(cfg);
    std::string why;
    ASSERT_TRUE(box->start(&why)) << why;
    serial = box->config().serial;

    auto& user = VBUserEntity::sharedEntity();
    user.setUserName("admin");
    user.setAccessToken(box->issueToken());
    std::filesystem::create_directories(downloads());
    user.setDownloadPath(downloads());
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
    auto& devices = VBDeviceRLMManager::defaultManager();
    devices.setCurrentSn(serial);
    devices.addDeviceInfo(VBDeviceRLMObj(serial, "127.0.0.1"));
    devices.waitForWrites();
    auto& url = VBURLEntity::sharedInstance();
    url.setConnectType(VBConnectTypeM2MRelay);
    url.setHttpPort(std::to_string(box->httpPort()));
    url.setHttpsPort(std::to_string(box->httpsPort()));
    VBRequestAgent::sharedAgent().setBaseUrl(box->httpBaseUrl());
    VBUploadFileRequest::setTimeoutSeconds(30);
}

void TransferFixture::TearDown() {
    VBUploadFileRequest::setTimeoutSeconds(30);
    if (box) {
        box->stop();
    }
    clock.reset();
    box.reset();
}

std::string TransferFixture::downloads() const {
    return clock->home() + "/Downloads";
}

bool TransferFixture::waitUntil(const std::function<bool()>& done, double seconds) {
    return clock->runUntil(done, seconds);
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string TransferFixture::makeLocalFile(const std::string& name, size_t size, unsigned seed) {
    const std::string path = clock->home() + "/local/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << randomBytes(size, seed);
    return path;
}

void TransferFixture::putBoxFile(const std::string& boxPath, const std::string& bytes) {
    auto local = box->localPath(boxPath);
    ASSERT_FALSE(local.empty()) << boxPath;
    std::filesystem::create_directories(local.parent_path());
    std::ofstream(local, std::ios::binary) << bytes;
}

std::string TransferFixture::boxFile(const std::string& boxPath) const {
    return readFile(box->localPath(boxPath).string());
}

bool TransferFixture::boxHas(const std::string& boxPath) const {
    return std::filesystem::exists(box->localPath(boxPath));
}

std::string encoded(const std::string& boxPath) {
    return VBStringEncodeTool::stringEncode(boxPath);
}

}  // namespace transfertest
