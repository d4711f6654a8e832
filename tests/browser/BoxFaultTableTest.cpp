// Ways a real box (or the gateway in front of it) may answer that boxsim offers as switches, one
// row each, with what the client must still do: log in, keep and resume uploads, search over the
// route it logged in on, clean up on the right box, and follow device-side tasks to their end.
// Every row goes through the real layers (login chain, REST client, transfer list, engine, task
// manager, search) against boxsim and the cloud's proxy role, on the virtual clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "browser/VBFileSearch.h"
#include "connect/VBActivationFlow.h"
#include "connect/VBHeartbeat.h"
#include "connect/VBLoginChain.h"
#include "platform/system/SystemShutdown.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/connect/support/LoginWorld.h"
#include "tests/support/PlatformFakes.h"
#include "transfer/VBFileTransmitRequest.h"
#include "transfer/VBM5TransmitController.h"
#include "transfer/VBTaskControlManager.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferTask.h"
#include "transfer/VBTransmitStatus.h"
#include "transfer/VBTransmitTrash.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadManager.h"

namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;
using logintest::LoginWorld;

// --- small helpers ---

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string boxFile(boxsim::BoxSim& box, const std::string& boxPath) {
    return readFile(box.localPath(boxPath));
}

bool boxHas(boxsim::BoxSim& box, const std::string& boxPath) {
    return fs::exists(box.localPath(boxPath));
}

// Runs the main queue and moves virtual time on no faster than real time passes, so that the
// client's timers never outrun what the box does in real time; bounded.
bool pump(LoginWorld& w, const std::function<bool()>& done, double realSeconds = 60) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(realSeconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        if (w.clock->runUntil(done, 0.05)) {
            return true;
        }
        w.clock->advance(0.05);
    }
    return true;
}

// The session a login through a tunnel to `box` leaves: its token, the user "admin", the box
// as the current one at 127.0.0.1 with its ports, and a download folder.
void sessionOn(LoginWorld& w, boxsim::BoxSim& box) {
    auto& user = VBUserEntity::sharedEntity();
    user.setUserName("admin");
    user.setAccessToken(box.issueToken());
    user.setDownloadPath(w.clock->home() + "/Downloads");
    fs::create_directories(user.downloadPath());
    const std::string sn = box.config().serial;
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(sn);
    VBM5DeviceEntity::sharedEntity().setDeviceVersion(box.config().version);
    auto& devices = VBDeviceRLMManager::defaultManager();
    devices.addOrUpdateDeviceInfo(VBDeviceRLMObj(sn, "127.0.0.1", box.config().model));
    devices.setCurrentSn(sn);
    devices.waitForWrites();
    auto& url = VBURLEntity::sharedInstance();
    url.setConnectType(VBConnectTypeM2MDirect);
    url.setHttpPort(std::to_string(box.httpPort()));
    url.setHttpsPort(std::to_string(box.httpsPort()));
    VBRequestAgent::sharedAgent().setBaseUrl(box.httpBaseUrl());
}

VBLoginChain::Credentials form(const std::string& password) {
    VBLoginChain::Credentials c;
    c.userName = "admin";
    c.password = password;
    return c;
}

std::vector<VBTrashTransmitTask> trashRecords() {
    return vbtransfer::defaultDatabase()->objects<VBTrashTransmitTask>().all();
}

// A trash record of a failed upload to `boxPath` (suffix "s"), as a transfer row stores it
// while the session is on the current box.
void storeTrash(int64_t type, const std::string& boxPath) {
    VBTrashTransmitTask t;
    t.type = type;
    t.path = VBStringEncodeTool::stringEncode(boxPath);
    t.originPath = boxPath;
    t.tempSuffix = "s";
    auto db = vbtransfer::defaultDatabase();
    ASSERT_TRUE(db->write([&] { db->add(t); }));
}

// The transfer list with an upload queued as the browsers queue it.
struct UploadList {
    explicit UploadList(LoginWorld& w)
        : world(w),
          controller(std::make_unique<VBM5TransmitController>(
              std::make_shared<plat::FakeSystemShutdown>())) {}
    ~UploadList() { controller.reset(); }

    VBUploadFileParam add(const std::string& local, const std::string& boxPath) {
        VBUploadFileParam p;
        p.originPath = boxPath;
        p.path = VBStringEncodeTool::stringEncode(boxPath);
        p.localPath = local;
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1600000000.000000";
        p.temp_suffix = p.mtime;
        VBTransferTask::upload(p).post();
        world.clock->advance(0.2);
        return p;
    }
    std::vector<VBM5TransmitModelPtr>& rows(int section) {
        return controller->list(section).transmitItems;
    }

    LoginWorld& world;
    std::unique_ptr<VBM5TransmitController> controller;
};

// --- the rows ---

// A login reply without "code" is a successful login: the code reads as 0.
void loginReplyWithoutCode(LoginWorld& w) {
    w.rememberBox("o");
    w.proxy = LoginWorld::Proxy::NotAllocated;
    w.m2mOk = true;
    w.box->addFault(Fault::withoutCode("login"));
    VBLoginChain chain(VBLoginChain::Mode::Window, w.services(), w.host());
    chain.connectToDeviceAndLogin(form(w.password));
    ASSERT_TRUE(w.settle(6, [&] { return w.ended() && w.clearTemp > 0; }));
    EXPECT_EQ(w.mainWindows, std::vector<std::string>{"admin"});
    EXPECT_TRUE(w.alerts.empty());
    EXPECT_FALSE(VBUserEntity::sharedEntity().accessToken().empty());
}

// The box's reply to the first password carries no "code": the activation went through, and
// the first login follows.
void setAccountReplyWithoutCode(LoginWorld& w) {
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    w.box->addFault(Fault::withoutCode("set_account"));
    std::vector<VBActivationPage> pages;
    std::vector<std::string> alerts;
    VBActivationView view;
    view.showPage = [&](VBActivationPage p) { pages.push_back(p); };
    view.alert = [&](const std::string& m, const std::string& i) { alerts.push_back(m + i); };
    auto flow = VBActivationFlow::create(view);
    flow->services = w.services();
    auto bean = VBM5DeviceInfoBean::beanWithDictionary(w.boxReport());
    flow->createAccount(*bean, "first-password");
    ASSERT_TRUE(pump(
        w, [&] { return !alerts.empty() || w.box->requestCount("login") > 0; }, 20));
    EXPECT_TRUE(alerts.empty()) << alerts.front();
    EXPECT_EQ(pages, std::vector<VBActivationPage>{VBActivationPage::Disks});
    EXPECT_EQ(w.box->requestCount("login"), 1u);
}

// Paused mid-body, resumed at once while the box still holds bytes of the cancelled body, and
// answers "get_info" with what its disk holds so far: the resumed file is the local file.
void resumeWhileTheBoxAnswersInfoEarly(LoginWorld& w) {
    sessionOn(w, *w.box);
    w.box->setInfoAtOnce(true);
    const std::string boxPath = "/drives/disk_a/up/early.bin";
    const std::string data = randomBytes(24'000'000, 2);
    const std::string local = w.clock->home() + "/local/early.bin";
    writeFile(local, data);
    // 2.5 MiB arrive; the box has written only whole MiB of them when it is asked.
    w.box->addFault(Fault::stallAfter("upload", 2'621'440));
    UploadList list(w);
    const auto p = list.add(local, boxPath);
    ASSERT_TRUE(pump(w, [&] { return w.box->stalledRequests() == 1; }));
    auto& rows = list.rows(0);
    ASSERT_EQ(rows.size(), 1u);
    list.controller->rowFor(rows[0])->pauseClicked();
    ASSERT_TRUE(pump(w, [&] { return w.box->requestCount("get_info") >= 2; }));
    // Started again by the user while the cancelled body is still on its way in.
    list.controller->rowFor(rows[0])->pauseClicked();
    ASSERT_TRUE(pump(w, [&] { return w.box->requestCount("upload") == 2; }));
    w.box->releaseStalls();
    ASSERT_TRUE(pump(w, [&] { return list.rows(0).empty() || list.rows(0)[0]->status == 4; }));
    ASSERT_TRUE(list.rows(0).empty()) << "the upload failed";
    EXPECT_TRUE(boxFile(*w.box, boxPath) == data) << "the box's file differs from the local one";
    EXPECT_FALSE(boxHas(*w.box, boxPath + ".temptd_" + p.temp_suffix));
}

// The upload's reply is a gateway's error page, a body that is no JSON, or a JSON reply cut
// short: the row pauses and keeps the box's partial; started again, it completes the file.
void uploadReplyThatIsNoJson(LoginWorld& w, const Fault& fault) {
    sessionOn(w, *w.box);
    const std::string boxPath = "/drives/disk_a/up/kept.bin";
    const std::string data = randomBytes(3'000'000, 3);
    const std::string local = w.clock->home() + "/local/kept.bin";
    writeFile(local, data);
    // An earlier, interrupted upload left its first megabyte on the box.
    const fs::path partial = w.box->localPath(boxPath + ".temptd_1600000000.000000");
    writeFile(partial, data.substr(0, 1'000'000));
    w.box->addFault(fault);
    UploadList list(w);
    list.add(local, boxPath);
    ASSERT_TRUE(pump(w, [&] {
        auto& r = list.rows(0);
        return r.empty() || r[0]->status == VBTransmitStatusPaused ||
               r[0]->status == VBTransmitStatusFailed;
    }));
    ASSERT_EQ(list.rows(0).size(), 1u);
    EXPECT_EQ(list.rows(0)[0]->status, VBTransmitStatusPaused);
    w.clock->runUntil([] { return false; }, 0.3);  // a clean-up would be under way by now
    EXPECT_EQ(w.box->requestCount("delete"), 0u) << "the partial was thrown away";
    if (fault.body != Fault::Body::Truncated) {
        EXPECT_EQ(fs::file_size(partial), 1'000'000u);
    }
    list.controller->rowFor(list.rows(0)[0])->pauseClicked();  // start it again
    ASSERT_TRUE(pump(w, [&] { return list.rows(0).empty(); }));
    EXPECT_TRUE(boxFile(*w.box, boxPath) == data);
}

// After a login through the proxy, a reconnect that finds the box on the LAN, or for which
// the gateway allocates no proxy, logs in directly; the proxy is no longer used.
void proxyClearedOnReconnect(LoginWorld& w, bool lanHit) {
    w.rememberBox("o");
    w.rememberLogin("admin", w.password, true, true);
    w.proxy = LoginWorld::Proxy::Allocated;
    VBLoginChain chain(VBLoginChain::Mode::Automatic, w.services(), w.host());
    chain.startTRVPSearchDeviceForAutoLogin();
    ASSERT_TRUE(w.settle(6, [&] { return w.mainWindows.size() == 1 && w.clearTemp > 0; }));
    ASSERT_GE(w.proxyRole->forwarded(), 1);
    // The proxy server goes away; the box is reached directly now.
    w.proxyRole->cut(1000);
    if (lanHit) {
        w.reportTheBox = true;
    } else {
        w.proxy = LoginWorld::Proxy::NotAllocated;
        w.m2mOk = true;
    }
    const uint64_t logins = w.box->requestCount("login");
    chain.startTRVPSearchDeviceForAutoLoginForReconnect();
    ASSERT_TRUE(
        w.settle(8, [&] { return w.offline > 0 || w.box->requestCount("login") > logins; }));
    EXPECT_EQ(w.offline, 0);
    // The transfers resume a while after the login: virtual time keeps moving until then,
    // also when the login's replies come late in real time.
    ASSERT_TRUE(pump(
        w, [&] { return w.resumed > 0; }, 40));
    EXPECT_FALSE(VBURLEntity::sharedInstance().proxyServer().has_value());
    EXPECT_TRUE(w.alerts.empty());
}

// After a login through the proxy alone (no tunnel stands), a search goes where the folder
// listing goes, through the proxy, not to an address of an earlier route.
void searchAfterAProxyOnlyLogin(LoginWorld& w) {
    auto& url = VBURLEntity::sharedInstance();
    url.setHttpsPort("1");  // an earlier direct login's address, long gone
    url.urlFromIpAddress("127.0.0.1");
    w.rememberBox("o");
    w.proxy = LoginWorld::Proxy::Allocated;
    w.m2mOk = false;
    writeFile(w.box->localPath("/drives/disk_a/docs/report 2024.txt"), "numbers");
    VBLoginChain chain(VBLoginChain::Mode::Window, w.services(), w.host());
    chain.connectToDeviceAndLogin(form(w.password));
    ASSERT_TRUE(w.settle(6, [&] { return w.mainWindows.size() == 1; }));
    VBFileSearch search;
    std::optional<VBFileRowList> found;
    std::optional<plat::Error> failed;
    VBFileSearch::Handler h;
    h.finished = [&](const VBFileRowList& r) { found = r; };
    h.failed = [&](const plat::Error& e) { failed = e; };
    h.refused = [&](int64_t code) { failed = plat::Error("box", code, "refused"); };
    ASSERT_TRUE(search.start("report", std::nullopt, h));
    ASSERT_TRUE(pump(
        w, [&] { return found || failed; }, 20));
    ASSERT_FALSE(failed) << failed->describe();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0]->fileName, "report 2024.txt");
}

// The gateway hands out a proxy server while the box's tunnel cannot be opened (the stand-by
// tunnel beside the proxy login fails): the heartbeat and the transfers go through the proxy,
// where the REST calls go, not to the tunnel's local port where nothing listens. The status
// stays quiet, an upload and a download complete.
void proxyLoginWhoseStandbyTunnelFailed(LoginWorld& w) {
    auto heartbeat = VBHeartbeat::install();
    auto& url = VBURLEntity::sharedInstance();
    url.setHttpsPort("1");  // an earlier tunnel's local port, long gone
    url.setHttpPort("1");
    w.rememberBox("o", "127.0.0.1");
    w.proxy = LoginWorld::Proxy::Allocated;
    w.m2mOk = false;
    int lost = 0, reconnects = 0;
    auto& nc = plat::NotificationCenter::defaultCenter();
    auto t1 = nc.addObserver(kNotiConnectionLost, [&](const plat::Notification&) { ++lost; });
    auto t2 =
        nc.addObserver(kNotiReconnectAndLogin, [&](const plat::Notification&) { ++reconnects; });
    VBLoginChain chain(VBLoginChain::Mode::Window, w.services(), w.host());
    chain.connectToDeviceAndLogin(form(w.password));
    ASSERT_TRUE(w.settle(6, [&] { return w.mainWindows.size() == 1 && w.clearTemp > 0; }));
    ASSERT_TRUE(w.settle(1, [&] { return w.m2mStarts == 1; }));  // the stand-by tunnel failed
    // Two beats: 5 s after the login, then 30 s later; each one reaches the box.
    for (int beat = 0; beat < 2; ++beat) {
        const uint64_t before = w.box->requestCount("get_sys_info");
        w.clock->advance(beat == 0 ? 5.5 : VBHeartbeat::kInterval);
        ASSERT_TRUE(w.clock->runUntil(
            [&] { return w.box->requestCount("get_sys_info") > before || lost > 0; }, 20))
            << "beat " << beat;
        w.clock->runUntil([] { return false; }, 0.1);  // its reply is handled
        EXPECT_EQ(lost, 0) << "beat " << beat << " found no box";
    }
    EXPECT_EQ(heartbeat->exceptionCount(), 0);
    EXPECT_EQ(reconnects, 0);

    const std::string boxPath = "/drives/disk_a/up/through-proxy.bin";
    const std::string data = randomBytes(300'000, 11);
    const std::string local = w.clock->home() + "/local/through-proxy.bin";
    writeFile(local, data);
    UploadList list(w);
    list.add(local, boxPath);
    ASSERT_TRUE(pump(
        w, [&] { return list.rows(0).empty() || list.rows(0)[0]->status == 4; }, 30));
    ASSERT_TRUE(list.rows(0).empty()) << "the upload failed";
    EXPECT_TRUE(boxFile(*w.box, boxPath) == data);

    VBDownloadFileParam d;
    d.path = VBStringEncodeTool::stringEncode(boxPath);
    d.relativePath = "through-proxy.bin";
    d.offset = 0;
    d.fileSize = static_cast<int64_t>(data.size());
    auto download = VBFileTransmitRequest::create();
    std::optional<bool> ok;
    download->downloadFileWithParam(
        d, nullptr, [&](std::shared_ptr<VBRequestResult>) { ok = true; },
        [&](const plat::Error&) { ok = false; });
    ASSERT_TRUE(pump(
        w, [&] { return ok.has_value(); }, 30));
    EXPECT_TRUE(*ok);
    EXPECT_TRUE(readFile(fs::path(VBUserEntity::sharedEntity().downloadPath()) /
                         "through-proxy.bin") == data);
    EXPECT_EQ(lost, 0);
}

// A clean-up left from box A is not tried on box B (where it would find nothing and be
// dropped); back on box A it is done.
void trashWaitsForItsBox(LoginWorld& w) {
    boxsim::BoxSim::Config cfg;
    cfg.root = fs::path(w.clock->home()) / "boxB";
    cfg.serial = "VB5M00002";
    boxsim::BoxSim other(cfg);
    std::string why;
    ASSERT_TRUE(other.start(&why)) << why;
    const std::string boxPath = "/drives/disk_a/up/left.bin";
    writeFile(w.box->localPath(boxPath + ".temptd_s"), "partial bytes");
    writeFile(w.box->localPath(boxPath + "_temp"), "the user's older copy");
    sessionOn(w, *w.box);
    storeTrash(VBTrashTransmitTypeDeleteTemp, boxPath);

    sessionOn(w, other);
    vbtransfer::handleTransmitTrash();
    w.clock->runUntil([&] { return other.requestCount("rename") > 0; }, 1.0);
    EXPECT_EQ(other.requestCount("delete"), 0u) << "box A's clean-up was tried on box B";

    sessionOn(w, *w.box);
    vbtransfer::handleTransmitTrash();
    ASSERT_TRUE(pump(
        w, [&] { return trashRecords().empty(); }, 10));
    EXPECT_FALSE(boxHas(*w.box, boxPath + ".temptd_s"));
    EXPECT_EQ(boxFile(*w.box, boxPath), "the user's older copy");
    other.stop();
}

// The box starts queued device-side tasks only a while after they were queued (none runs
// meanwhile, and a waiting task is in no list): the batch ends only when its tasks are done.
void batchWaitsForTasksNotYetStarted(LoginWorld& w) {
    sessionOn(w, *w.box);
    w.box->setTaskStartDelay(std::chrono::milliseconds(1500));
    const std::string a = randomBytes(300'000, 7), b = randomBytes(200'000, 8);
    writeFile(w.box->localPath("/drives/disk_a/src/a.bin"), a);
    writeFile(w.box->localPath("/drives/disk_a/src/b.bin"), b);
    fs::create_directories(w.box->localPath("/drives/disk_a/dst"));
    VBTaskDict batch;
    int id = 1;
    for (const auto& [name, size] : {std::pair{"a.bin", a.size()}, std::pair{"b.bin", b.size()}}) {
        auto t = std::make_shared<VBTaskInfoBean>();
        t->fileName = name;
        t->appTaskId = std::to_string(id++);
        t->taskAction = "copy";
        t->fromPath = std::string("/drives/disk_a/src/") + name;
        t->toPath = std::string("/drives/disk_a/dst/") + name;
        t->totalSize = size;
        t->type = 1;
        batch[t->appTaskId] = t;
    }
    bool ended = false, copiedAtEnd = false, countedAtEnd = false;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        kVBTaskCompleteNoti, [&](const plat::Notification&) {
            ended = true;
            copiedAtEnd = boxFile(*w.box, "/drives/disk_a/dst/a.bin") == a &&
                          boxFile(*w.box, "/drives/disk_a/dst/b.bin") == b;
            countedAtEnd =
                batch.at("1")->completeSize == a.size() && batch.at("2")->completeSize == b.size();
        });
    VBTaskControlManager::sharedInstance().startTaskWithTaskDict(batch);
    ASSERT_TRUE(pump(
        w, [&] { return ended; }, 30));
    EXPECT_TRUE(copiedAtEnd) << "the batch ended before the box had copied its files";
    EXPECT_TRUE(countedAtEnd);
    EXPECT_TRUE(VBTaskControlManager::sharedInstance().taskProcessList().empty());
}

// The box says a missing partial is missing with -2005 rather than -2009: the clean-up of a
// stored trash record, and that of a failed upload, count it as gone and move the set-aside
// copy back.
void missingAs2005(LoginWorld& w) {
    sessionOn(w, *w.box);
    w.box->addFault(Fault::missingAs("delete", -2005, -1));
    const std::string stored = "/drives/disk_a/up/stored.bin";
    writeFile(w.box->localPath(stored + "_temp"), "older copy 1");
    storeTrash(VBTrashTransmitTypeDeleteTemp, stored);
    vbtransfer::handleTransmitTrash();
    ASSERT_TRUE(pump(
        w, [&] { return trashRecords().empty(); }, 10))
        << "the record stayed";
    EXPECT_EQ(boxFile(*w.box, stored), "older copy 1");

    // An upload that fails for good (its local file is gone) and has no partial on the box.
    const std::string failed = "/drives/disk_a/up/failed.bin";
    writeFile(w.box->localPath(failed + "_temp"), "older copy 2");
    UploadList list(w);
    list.add(w.clock->home() + "/local/gone.bin", failed);
    ASSERT_TRUE(pump(
        w,
        [&] {
            return !list.rows(0).empty() && list.rows(0)[0]->status == VBTransmitStatusFailed &&
                   w.box->requestCount("rename") >= 2;
        },
        10));
    ASSERT_TRUE(pump(
        w, [&] { return boxHas(*w.box, failed); }, 5))
        << "the copy stayed aside";
    EXPECT_EQ(boxFile(*w.box, failed), "older copy 2");
    EXPECT_TRUE(trashRecords().empty());
}

struct Row {
    const char* name;
    LoginWorld::Options options;
    std::function<void(LoginWorld&)> run;
};

const Row kRows[] = {
    {"LoginReplyWithoutCode", {}, loginReplyWithoutCode},
    {"SetAccountReplyWithoutCode", {.lan = true, .activated = false}, setAccountReplyWithoutCode},
    {"ResumeWhileTheBoxAnswersInfoEarly", {}, resumeWhileTheBoxAnswersInfoEarly},
    {"UploadAnsweredByAGatewayErrorPage",
     {},
     [](LoginWorld& w) { uploadReplyThatIsNoJson(w, Fault::status("upload", 502)); }},
    {"UploadAnsweredWithNoJson",
     {},
     [](LoginWorld& w) { uploadReplyThatIsNoJson(w, Fault::garbage("upload")); }},
    {"UploadReplyCutShort",
     {},
     [](LoginWorld& w) { uploadReplyThatIsNoJson(w, Fault::truncated("upload")); }},
    {"ProxyClearedOnALanHit",
     {.lan = true},
     [](LoginWorld& w) { proxyClearedOnReconnect(w, true); }},
    {"ProxyClearedWhenNoneIsAllocated",
     {},
     [](LoginWorld& w) { proxyClearedOnReconnect(w, false); }},
    {"SearchAfterAProxyOnlyLogin", {}, searchAfterAProxyOnlyLogin},
    {"ProxyLoginWhoseStandbyTunnelFailed", {}, proxyLoginWhoseStandbyTunnelFailed},
    {"TrashWaitsForItsBox", {}, trashWaitsForItsBox},
    {"BatchWaitsForTasksNotYetStarted", {}, batchWaitsForTasksNotYetStarted},
    {"MissingAs2005", {}, missingAs2005},
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class BoxAnswersAsARealBoxMay : public ::testing::TestWithParam<Row> {};

TEST_P(BoxAnswersAsARealBoxMay, ClientCopes) {
    LoginWorld w(GetParam().options);
    GetParam().run(w);
}

INSTANTIATE_TEST_SUITE_P(Faults, BoxAnswersAsARealBoxMay, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

}  // namespace
