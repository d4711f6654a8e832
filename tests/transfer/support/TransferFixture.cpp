/*
 * Sets up, for each test, a client logged in to a simulated box, and gives it helpers to create
 * and read files on both sides. The clock comes first because its home holds the box's root and
 * the download folder; the box's serial, token and ports then go into the shared session objects
 * that the transfer code reads. File helpers for the box work on its disk directly, while the
 * thumbnail check goes through real requests and drives the clock until a callback has run.
 */
#include "tests/transfer/support/TransferFixture.h"

#include <fstream>
#include <random>
#include <sstream>

#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBFileParams.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBRequestResult.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBThumbnailRequest.h"
#include "transfer/VBUploadFileRequest.h"

namespace transfertest {

Recorder::Recorder(const std::string& name) {
    // The callback writes to this object through `this`, so a Recorder must stay where it was
    // built while it is registered.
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
    // Ports are ephemeral, so the box has to be running before they are read below.
    ASSERT_TRUE(box->start(&why)) << why;
    serial = box->config().serial;

    auto& user = VBUserEntity::sharedEntity();
    user.setUserName("admin");
    user.setAccessToken(box->issueToken());
    std::filesystem::create_directories(downloads());
    user.setDownloadPath(downloads());
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
    auto& devices = VBDeviceRLMManager::defaultManager();
    // The current serial and the record added next must carry the same serial, since the record
    // ties it to the address 127.0.0.1.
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
    // The timeout is static and outlives the fixture, so a test that changed it must not pass its
    // value on to the next.
    VBUploadFileRequest::setTimeoutSeconds(30);
    if (box) {
        // Stopped while the clock and its home, where the box keeps its files, still exist.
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
    // The standard fixes the sequence of mt19937, so a size and seed give the same bytes in each
    // run; each byte takes the low 8 bits of one draw.
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

// A missing file reads as "", just like an empty one; boxHas tells the two apart on the box.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string TransferFixture::makeLocalFile(const std::string& name, size_t size, unsigned seed) {
    const std::string path = clock->home() + "/local/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << randomBytes(size, seed);
    return path;
}

void TransferFixture::putBoxFile(const std::string& boxPath, const std::string& bytes) {
    auto local = box->localPath(boxPath);
    // An empty result means there is no local place to write to; the check ends this helper, not
    // the calling test.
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

// A thumbnail posted to the box; its bytes come back from the box's thumbnail address.
void checkThumbnailRoundTrip(boxsim::BoxSim& box, plat::testing::VirtualClock& clock) {
    const std::string boxPath = "/drives/disk_a/图 片/p 1.jpg";
    VBUploadThumbnailParam p;
    p.path = encoded(boxPath);
    // The explicit length keeps the zero byte in the data: without it the string would end after
    // "II*", 3 bytes instead of 14.
    p.fileData = std::string("II*\0 thumbnail", 14);
    int successes = 0;
    int failures = 0;
    std::shared_ptr<VBRequestResult> reply;
    VBThumbnailRequest::create()->uploadThumbnailWithParam(
        p,
        [&](std::shared_ptr<VBRequestResult> r) {
            ++successes;
            reply = r;
        },
        [&](const plat::Error&) { ++failures; });
    // Either callback ends the wait, so a refusal shows up at once in the next check instead of
    // after 30 s.
    ASSERT_TRUE(clock.runUntil([&] { return successes + failures > 0; }, 30));
    ASSERT_EQ(successes, 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->codeValue(-1), 0);
    auto q = box.lastQuery("upload_thumbnail");
    EXPECT_EQ(q["path"], boxPath);  // encoded once on the wire, not twice
    EXPECT_EQ(q["quality"], "3");
    EXPECT_EQ(q["PROXY_TARGET"], box.config().serial);
    VBDownloadThumbnailParam get;
    get.action = "get_thumbnail";
    get.urlVersion = "1.0";
    get.quality = 3;
    get.path = boxPath;
    std::string bytes;
    bool done = false;
    VBHttpRequest::downloadThumbnailWithparam(
        get,
        [&](const std::string& b) {
            bytes = b;
            done = true;
        },
        [&](const plat::Error&) { done = true; });
    ASSERT_TRUE(clock.runUntil([&] { return done; }, 30));
    EXPECT_EQ(bytes, p.fileData);
}

}  // namespace transfertest
