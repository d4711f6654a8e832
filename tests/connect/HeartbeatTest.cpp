// The heartbeat against boxsim's "get_sys_info" over HTTPS, on the virtual clock.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "connect/VBHeartbeat.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Timer.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBGatewayHead.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/session/support/RestFixture.h"

namespace {

using boxsim::BoxSim;

// Sends beats to the fixture's box and counts the notifications that VBHeartbeat posts. Failures,
// resumes, lost boxes and reconnects are thus checked from outside, against virtual time.
class HeartbeatTest : public sessiontest::RestFixture {
  protected:
    void SetUp() override {
        RestFixture::SetUp();
        // A failed ASSERT in the base class returns only from its own SetUp. Without this check
        // the code below would go on with a box that may not exist.
        if (HasFatalFailure())
            return;
        pointAt(*box, serial);
        hb = VBHeartbeat::install();
        auto& nc = plat::NotificationCenter::defaultCenter();
        obs.push_back(
            nc.addObserver(kResumeNetworkNotification, [this](const auto&) { ++resumed; }));
        obs.push_back(
            nc.addObserver(kHeartBeatAliveNotification, [this](const auto&) { ++alive; }));
        obs.push_back(nc.addObserver(kNotiConnectionLost, [this](const auto&) { ++lost; }));
        obs.push_back(nc.addObserver(kNotiReconnectAndLogin, [this](const auto&) {
            ++reconnects;
            // Noted inside the callback, because by the time a test looks at it the clock may have
            // moved on.
            reconnectAt = clock->elapsed();
        }));
    }
    void TearDown() override {
        // The observers go first because their callbacks use this fixture; the heartbeat follows
        // before the base class takes down what it runs on.
        obs.clear();
        hb.reset();
        RestFixture::TearDown();
    }
    // Stores the box's record (address 127.0.0.1) and points the HTTPS port at it.
    void pointAt(BoxSim& b, const std::string& sn) {
        VBDeviceRLMManager::defaultManager().addDeviceInfo(VBDeviceRLMObj(sn, "127.0.0.1"));
        // The write has to be finished before a beat looks up the address, or the beat would find
        // no record and count a failure.
        VBDeviceRLMManager::defaultManager().waitForWrites();
        VBURLEntity::sharedInstance().setConnectType(VBConnectTypeRado);
        VBURLEntity::sharedInstance().setHttpsPort(std::to_string(b.httpsPort()));
    }
    // Counts only requests to the fixture's own box. Tests with a second box ask that box instead.
    uint64_t beats() { return box->requestCount("get_sys_info"); }
    // Waits until `n` beats reached the box and the failure count reads `failures`.
    void settle(uint64_t n, int64_t failures, BoxSim* b = nullptr) {
        BoxSim& bx = b ? *b : *box;
        // Both conditions are needed: the box counts a request when it arrives, while the failure
        // count changes only after the reply has been handled. The failure count must match
        // exactly, the number of beats only has to be reached.
        ASSERT_TRUE(clock->runUntil(
            [&] {
                return bx.requestCount("get_sys_info") >= n && hb->exceptionCount() == failures;
            },
            20))
            << "beats " << bx.requestCount("get_sys_info") << " failures " << hb->exceptionCount();
    }
    // Lets real time pass without moving the virtual clock, so replies on their way are handled
    // but no timer comes due. Used before checks that something did not happen.
    void quiet(double realSeconds = 0.2) {
        clock->runUntil([] { return false; }, realSeconds);
    }

    std::shared_ptr<VBHeartbeat> hb;
    std::vector<plat::ObserverToken> obs;
    int resumed = 0, alive = 0, reconnects = 0, lost = 0;
    // Stays at -1 until a reconnect is asked for.
    double reconnectAt = -1;
};

// The beats after a failed one come every 5 seconds, so the third failure (and the reconnect)
// follows within seconds.
TEST_F(HeartbeatTest, ThreeRejectedBeatsParkTheTimerAndAskForOneReconnectTenSecondsLater) {
    box->revokeTokens();  // every beat gets -1004
    // The first beat goes out at once, at t = 0.
    hb->startTimer();
    settle(1, 1);
    EXPECT_EQ(lost, 0) << "a rejected token is no lost box";
    clock->advance(2.9);
    quiet(0.1);
    EXPECT_EQ(beats(), 1u) << "the next beat comes 3 s after a failed one";
    clock->advance(0.1);
    settle(2, 2);
    clock->advance(3);
    // settle(3, 3) would not do here: the third failure sets the count back to 0, so it may never
    // be seen at 3.
    ASSERT_TRUE(clock->runUntil([&] { return beats() == 3; }, 20));
    quiet();
    EXPECT_EQ(hb->exceptionCount(), 0) << "the third failure stops the timer, resetting the count";
    // A timer set to the distant future still exists but does not fire.
    EXPECT_EQ(hb->timer().fireDate(), plat::Timer::distantFuture());
    clock->advance(9.5);
    EXPECT_EQ(reconnects, 0);
    clock->advance(0.5);
    EXPECT_EQ(reconnects, 1);
    // The beats fail at 0, 3 and 6 seconds and the reconnect follows 10 seconds after the last
    // one: 6 + 10 = 16.
    EXPECT_DOUBLE_EQ(reconnectAt, 16);
    EXPECT_EQ(lost, 0);
    // A long stretch of virtual time, to show that the reconnect is neither repeated nor followed
    // by further beats.
    clock->advance(300);
    quiet();
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(beats(), 3u) << "a parked timer sends nothing";
    EXPECT_EQ(resumed + alive, 0);
}

TEST_F(HeartbeatTest, TwoFailuresThenAGoodReplyResumeOnce) {
    // The fault covers the first two requests, so the third beat gets a normal reply.
    box->addFault(BoxSim::Fault::code("get_sys_info", -1004, 2));
    hb->startTimer();
    settle(1, 1);
    clock->advance(3);
    settle(2, 2);
    clock->advance(3);
    ASSERT_TRUE(clock->runUntil([&] { return resumed == 1; }, 20));
    EXPECT_EQ(hb->exceptionCount(), 0);
    // The good beat that ends a run of failures posts the resume notification instead of the alive
    // one.
    EXPECT_EQ(alive, 0);
    clock->advance(29.9);
    quiet(0.1);
    EXPECT_EQ(alive, 0) << "after a good beat the beats come every 30 s again";
    clock->advance(0.1);
    // The next good beat, with no failure before it, posts alive and no second resume.
    ASSERT_TRUE(clock->runUntil([&] { return alive == 1; }, 20));
    quiet();
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(reconnects, 0);
}

TEST_F(HeartbeatTest, EveryBrokenReplyCountsOneFailure) {
    struct Case {
        const char* name;
        BoxSim::Fault fault;
    };
    const std::vector<Case> cases{
        {"HTML instead of JSON", BoxSim::Fault::garbage("get_sys_info")},
        {"JSON cut short", BoxSim::Fault::truncated("get_sys_info")},
        {"HTTP 500", BoxSim::Fault::status("get_sys_info", 500)},
        {"connection cut before any byte", BoxSim::Fault::cutAfter("get_sys_info", 0)},
    };
    // The box's request count runs on through all cases, so the expected number has to grow with
    // them.
    uint64_t sent = 0;
    for (const auto& c : cases) {
        // Removes the fault of the case before, so that each start meets only its own.
        box->clearFaults();
        box->addFault(c.fault);
        hb->startTimer();  // resets the count and beats at once
        ++sent;
        settle(sent, 1);
        // Time for a second count: a broken reply must not be counted once as a transport error
        // and again as a bad answer.
        quiet(0.1);
        EXPECT_EQ(hb->exceptionCount(), 1) << c.name;
        EXPECT_EQ(resumed + alive, 0) << c.name;
    }
}

TEST_F(HeartbeatTest, AStallOfFortyFiveSecondsIsOneTimedOutBeatThenResume) {
    box->addFault(BoxSim::Fault::stalled("get_sys_info", 2));
    hb->startTimer();
    // The request must have reached the box before the clock moves, so that the timeout applies to
    // a beat already under way.
    ASSERT_TRUE(clock->runUntil([&] { return box->stalledRequests() == 1; }, 20));
    // Half a second short of the 30 seconds after which the beat times out, so nothing may be
    // counted yet.
    clock->advance(29.5);
    EXPECT_EQ(hb->exceptionCount(), 0);
    clock->advance(0.5);  // the first beat times out; the second goes out and stalls too
    EXPECT_EQ(hb->exceptionCount(), 1);
    ASSERT_TRUE(clock->runUntil([&] { return beats() == 2 && box->stalledRequests() >= 1; }, 20));
    clock->advance(5);  // t = 35: the third beat is answered
    ASSERT_TRUE(clock->runUntil([&] { return resumed == 1; }, 20));
    // Frees the requests the box still holds before the test ends.
    box->releaseStalls();
    EXPECT_EQ(hb->exceptionCount(), 0);
    EXPECT_EQ(reconnects, 0);
}

TEST_F(HeartbeatTest, RepliesOfBeatsSentBeforeAStopAreIgnored) {
    box->revokeTokens();
    // The stall holds back the rejection, so that the timer can be stopped while the beat is still
    // without a reply.
    box->addFault(BoxSim::Fault::stalled("get_sys_info", 1));
    hb->startTimer();
    ASSERT_TRUE(clock->runUntil([&] { return box->stalledRequests() == 1; }, 20));
    hb->stopTimer();
    box->releaseStalls();  // the stalled beat now gets -1004: stale, not counted
    // Real time for the late reply to arrive, because without it the count would be 0 for the
    // wrong reason.
    quiet(0.5);
    EXPECT_EQ(hb->exceptionCount(), 0);
    // Long enough for several beats and for the 10 seconds before a reconnect, had the stop not
    // held.
    clock->advance(100);
    EXPECT_EQ(reconnects + resumed + alive, 0);
}

TEST_F(HeartbeatTest, NoStoredAddressCountsAFailureAndSendsNothing) {
    // This serial has no stored record, so there is no address to send a beat to.
    VBDeviceRLMManager::defaultManager().setCurrentSn("VB5MNORECORD");
    hb->startTimer();
    // No network is involved, so running what is queued is enough to see the failure.
    clock->runUntilIdle();
    EXPECT_EQ(hb->exceptionCount(), 1);
    // The beats fail at 0, 3 and 6 seconds, so the reconnect is due at 16: not yet at t = 10, but
    // done at t = 20.
    clock->advance(10);  // the two beats after it, 3 s apart, fail the same way
    EXPECT_EQ(reconnects, 0);
    clock->advance(10);
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(beats(), 0u);
}

// Binds to port 0, lets the system choose a free port and reads it back with getsockname. The
// tests need a port known beforehand so that a restarted box listens where the old one did.
int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

TEST_F(HeartbeatTest, ABoxStoppedAndRestartedResumes) {
    BoxSim::Config c;
    c.root = std::filesystem::path(clock->home()) / "box2";
    c.serial = "VB5MRESTART01";
    c.httpsPort = freePort();
    BoxSim box2(c);
    std::string why;
    ASSERT_TRUE(box2.start(&why)) << why;
    // The session must hold a token issued by this second box, and the current serial must name it
    // too. Otherwise the beats would go elsewhere or be rejected.
    VBUserEntity::sharedEntity().setAccessToken(box2.issueToken());
    VBDeviceRLMManager::defaultManager().setCurrentSn(c.serial);
    pointAt(box2, c.serial);

    hb->startTimer();
    ASSERT_TRUE(clock->runUntil([&] { return alive == 1; }, 20));
    box2.stop();
    clock->advance(30);
    // The failed beat reached no listener, so the box's request count stays at 1 while the failure
    // count rises.
    settle(1, 1, &box2);
    EXPECT_EQ(lost, 1) << "the first beat that finds no box tells it went away";
    clock->advance(5);
    settle(1, 2, &box2);
    // The same BoxSim object is started again and still accepts its token, so the next beat
    // succeeds and resumes.
    ASSERT_TRUE(box2.start(&why)) << why;
    clock->advance(5);
    ASSERT_TRUE(clock->runUntil([&] { return resumed == 1; }, 20));
    EXPECT_EQ(reconnects, 0);
    box2.stop();
}

// A box that could not be reached and then rejects the token has restarted without this
// session: the reconnect is asked for at once, not after two more failures and 10 seconds.
TEST_F(HeartbeatTest, ABoxBackWithoutTheSessionIsLoggedInAgainAtOnce) {
    BoxSim::Config c;
    c.root = std::filesystem::path(clock->home()) / "box3";
    c.serial = "VB5MRESTART02";
    c.httpsPort = freePort();
    // Held by pointer so that the test can later replace it with a new object built from the same
    // configuration, with the same port and serial.
    auto box3 = std::make_unique<BoxSim>(c);
    std::string why;
    ASSERT_TRUE(box3->start(&why)) << why;
    VBUserEntity::sharedEntity().setAccessToken(box3->issueToken());
    VBDeviceRLMManager::defaultManager().setCurrentSn(c.serial);
    pointAt(*box3, c.serial);
    hb->startTimer();
    ASSERT_TRUE(clock->runUntil([&] { return alive == 1; }, 20));
    box3->stop();
    clock->advance(30);
    // This failure is a box that could not be reached. It is what makes the rejection after the
    // restart count as a lost session.
    ASSERT_TRUE(clock->runUntil([&] { return hb->exceptionCount() == 1; }, 20));
    box3 = std::make_unique<BoxSim>(c);  // a new box process: the old tokens are unknown
    ASSERT_TRUE(box3->start(&why)) << why;
    clock->advance(5);
    // The clock is not advanced again before this wait, so the usual 10 seconds would not have
    // passed.
    ASSERT_TRUE(clock->runUntil([&] { return reconnects == 1; }, 20));
    EXPECT_EQ(hb->timer().fireDate(), plat::Timer::distantFuture()) << "parked until the login";
    EXPECT_EQ(resumed, 0);
    box3->stop();
}

TEST_F(HeartbeatTest, BackupFolderIsTheBoxPathAndTheComputerName) {
    const std::string root = clock->home() + "/sysroot";
    std::filesystem::create_directories(root + "/etc");
    // computerName() now reads from the test's own tree and not from the machine, whose name would
    // differ from run to run.
    VBGatewayHead::setSystemInfoRoot(root);
    std::ofstream(root + "/etc/hostname") << "anna-laptop\n";
    EXPECT_EQ(VBHeartbeat::computerName(), "anna-laptop");
    // Once this file exists its PRETTY_HOSTNAME wins over /etc/hostname. The value is taken
    // without its quotes, just as the host name was taken without its line break.
    std::ofstream(root + "/etc/machine-info")
        << "PRETTY_HOSTNAME=\"Anna 的电脑\"\nCHASSIS=laptop\n";
    EXPECT_EQ(VBHeartbeat::computerName(), "Anna 的电脑");

    hb->fetchBackupPath();
    ASSERT_TRUE(
        clock->runUntil([] { return !VBUserEntity::sharedEntity().backupFolder().empty(); }, 20));
    // The computer name appears twice in the result: in the folder ending in -Mac and again as the
    // last folder.
    EXPECT_EQ(VBUserEntity::sharedEntity().backupFolder(),
              "/drives/disk_a/Backup/Anna 的电脑-Mac/Anna 的电脑");

    // A failed request leaves the folder as it was.
    VBUserEntity::sharedEntity().setBackupFolder("/kept");
    box->addFault(BoxSim::Fault::status("get_backup_upload_path", 500));
    hb->fetchBackupPath();
    // One request came from the successful fetch above and the second is the failing one.
    ASSERT_TRUE(
        clock->runUntil([&] { return box->requestCount("get_backup_upload_path") == 2; }, 20));
    // The box counts the request before the client has dealt with the reply, so the folder is
    // checked only after a pause.
    quiet(0.3);
    EXPECT_EQ(VBUserEntity::sharedEntity().backupFolder(), "/kept");
}

}  // namespace
