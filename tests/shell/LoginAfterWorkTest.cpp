// The login operations against boxsim and cloudsim: the day's counters, the session, the
// announcement, the box's system information and the crash information sent afterwards. Every
// case runs through both operations, which must behave the same.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Store.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBSessionHooks.h"
#include "session/VBStaticInfoItem.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "shell/VBFeedbackRequest.h"
#include "tests/session/support/CloudFixture.h"
#include "tests/shell/LocalTime.h"
#include "transfer/VBTransferSessionHooks.h"
#include "transfer/VBTransmittingItem.h"

namespace sessiontest {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Logs in through one of two operations, picked by Op, and checks what follows: the day's counter
// row in the default database, the session singletons, the "notiIsLogin" notification and the
// crash uploads journaled by the simulated cloud. login() sends one request and runs the clock
// until a callback has fired. The system information and the uploads may come later, so tests wait
// for them separately or let time pass with settle(). Several tests run both operations in a loop
// on one fixture, so counter rows, report files, stored dates and the journal carry over from pass
// to pass and have to be cleared by hand.
enum class Op { M5, M3 };
const char* name(Op op) {
    return op == Op::M5 ? "userLogin" : "m3UserLogin";
}

// A refused password still lands in successes, because a reply arrived; the refusal shows in the
// result's codeValue(). failures stands for a request without a usable reply.
struct Login {
    int successes = 0;
    int failures = 0;
    std::shared_ptr<VBUserLoginResult> result;
    std::optional<plat::Error> error;
    bool done() const { return successes + failures > 0; }
};

// The expectations below are written in this field order: all logins, then attempts and successes
// for each kind of route. {1, 1, 0, 0, 0, 0, 0, 0, 0} is one login, tried locally, without
// success.
struct Counters {
    int64_t login, local, localOk, tarnel, tarnelOk, rado, radoOk, duziva, duzivaOk;
    bool operator==(const Counters&) const = default;
};
// Lets a failed comparison print the counters by name, each pair as attempts/successes. It has to
// stay in the namespace of Counters for the test library to find it.
std::ostream& operator<<(std::ostream& o, const Counters& c) {
    return o << "login " << c.login << " local " << c.local << "/" << c.localOk << " tarnel "
             << c.tarnel << "/" << c.tarnelOk << " rado " << c.rado << "/" << c.radoOk << " duziva "
             << c.duziva << "/" << c.duzivaOk;
}

class LoginAfterWorkTest : public CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        VBFeedbackRequest::installSessionHooks();
        // The wipe is replaced by a counter, so tests can tell how often it was asked for. The
        // test of the transfer records installs the real hooks instead.
        VBSessionHooks::shared().setTransferRecordWipe([this] { ++wipes; });
        // LAN is the route counted as "local" and the starting point for the tests; one that
        // changes the route must set it back.
        VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
        announced = plat::NotificationCenter::defaultCenter().addObserver(
            "notiIsLogin", [this](const plat::Notification&) { ++logins; });
        reports = plat::paths::join(plat::paths::libraryLogs(), "DiagnosticReports");
        fs::create_directories(reports);
        // A fixed time far from midnight keeps a test's counters in one day's row, and the reports
        // planted with January dates lie in the past.
        clock->setWallTime(localTime(2026, 3, 3, 10, 0, 0));
    }

    // The callbacks write to the local o by reference, which is why the function waits for done()
    // before it returns.
    Login login(Op op, const std::string& user, const std::string& password) {
        Login o;
        auto req = VBHttpRequest::request();
        req->method = VBHttpRequest::kMethodPost;
        auto onSuccess = [&o](std::shared_ptr<VBUserLoginResult> r) {
            ++o.successes;
            o.result = std::move(r);
        };
        auto onFailure = [&o](const plat::Error& e) {
            ++o.failures;
            o.error = e;
        };
        if (op == Op::M5) {
            auto p = with<VBUserLoginParam>("login", "1.0");
            p.userName = user;
            p.password = password;
            req->path = "1.0/login?action=login";
            req->arguments = p.argumentDictionary();
            VBHttpRequest::userLoginWithRequest(req, p, onSuccess, onFailure);
        } else {
            auto p = with<VBM3UserLoginParam>("login", "1.0");
            p.userName = user;
            p.password = password;
            // The time, zone and city appear here and again in the path below, so change both
            // together. 1772500000 is 09:06:40 on 3 March 2026 in UTC+8.
            p.time = 1772500000;
            // The plus sign is already percent-encoded as %2B, since a bare plus in a query can be
            // read as a space.
            p.timeZone = "UTC%2B8.00";
            p.timeCity = "Shanghai";
            req->path =
                "1.0/login?action=login&time=1772500000&time_zone=UTC%2B8.00&time_city="
                "Shanghai";
            req->arguments = p.argumentDictionary();
            VBHttpRequest::m3UserLoginWithRequest(req, p, onSuccess, onFailure);
        }
        EXPECT_TRUE(waitUntil([&] { return o.done(); }));
        return o;
    }
    Login goodLogin(Op op) { return login(op, box->config().user, box->config().password); }

    // The default day is worked out anew at each call, so it follows the virtual clock past
    // midnight.
    Counters counters(const std::string& day = VBStaticInfoItem::today()) {
        auto db = *plat::store::Database::openDefault();
        auto rows =
            db->objects<VBStaticInfoItem>().where(plat::store::field("uploadTime") == day).all();
        if (rows.empty()) {
            // Minus ones mean that the day has no row at all, which differs from a row whose
            // counters were taken back to zero.
            return Counters{-1, -1, -1, -1, -1, -1, -1, -1, -1};
        }
        const auto& r = rows.back();
        return Counters{r.loginCount,       r.localCount,         r.localSuccessCount,
                        r.tarnelCount,      r.tarnelSuccessCount, r.radoCount,
                        r.radoSuccessCount, r.duzivaCount,        r.duzivaSuccessCount};
    }
    // Removes the rows of every day, not just the current one. A failed ASSERT here ends this
    // helper only, not the calling test.
    void clearDay() {
        auto db = *plat::store::Database::openDefault();
        ASSERT_TRUE(db->write([&] { (void)db->removeAll<VBStaticInfoItem>(); }));
    }
    // Waits until the box's system information has arrived after a login.
    void waitForDeviceInfo() {
        // Only meaningful if deviceInfo was set to null before the login; otherwise the value from
        // an earlier login satisfies it at once.
        ASSERT_TRUE(
            waitUntil([] { return VBURLEntity::sharedInstance().deviceInfo() != nullptr; }));
    }
    // Writes a report whose modification time is the given date; the folders in the relative path
    // are made as needed. The time is set last, after the temporary stream has closed, because
    // writing the file would change it again.
    std::string plant(const std::string& relative, system_clock::time_point date,
                      const std::string& bytes = "crash report\n") {
        const std::string p = reports + "/" + relative;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p) << bytes;
        // The file clock may count from another epoch than the system clock, so the date has to be
        // converted.
        fs::last_write_time(p, std::chrono::file_clock::from_sys(date));
        return p;
    }
    // Picks from the journal by the logType field, failed uploads included. An upload without that
    // field is passed over.
    std::vector<cloudsim::Gateway::LogUpload> uploadsOf(const std::string& logType) {
        std::vector<cloudsim::Gateway::LogUpload> out;
        for (const auto& u : cloud->logUploads()) {
            auto it = u.fields.find("logType");
            if (it != u.fields.end() && it->second == logType) {
                out.push_back(u);
            }
        }
        return out;
    }
    // The condition never holds, so the whole time passes. Tests use it to show that something did
    // not happen, which cannot be waited for.
    void settle(double seconds = 0.3) {
        clock->runUntil([] { return false; }, seconds);
    }

    int wipes = 0;
    int logins = 0;
    plat::ObserverToken announced;
    std::string reports;
};

const Op kOps[] = {Op::M5, Op::M3};

TEST_F(LoginAfterWorkTest, CountersPerRouteAndOutcome) {
    for (Op op : kOps) {
        SCOPED_TRACE(name(op));
        // Without this the second pass would go on counting in the row left by the first
        // operation.
        clearDay();
        // Three wrong passwords are taken back; the successful login counts once.
        for (int i = 0; i < 3; ++i) {
            Login bad = login(op, box->config().user, "wrong");
            ASSERT_EQ(bad.successes, 1);
            EXPECT_NE(bad.result->codeValue(), 0);
        }
        // The row exists with zeros, not the minus ones of a missing row: each attempt was counted
        // and then taken back when the refusal arrived.
        EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 0, 0, 0, 0, 0}));
        ASSERT_EQ(goodLogin(op).successes, 1);
        EXPECT_EQ(counters(), (Counters{1, 1, 1, 0, 0, 0, 0, 0, 0}));

        // Through a proxy server (whatever the route).
        clearDay();
        // The route is still LAN here, yet the login must count under tarnel and leave the local
        // pair at zero.
        VBURLEntity::sharedInstance().setProxyServer("127.0.0.1");
        ASSERT_EQ(goodLogin(op).successes, 1);
        EXPECT_EQ(counters(), (Counters{1, 0, 0, 1, 1, 0, 0, 0, 0}));
        VBURLEntity::sharedInstance().setProxyServer(std::nullopt);

        // Routes of the tunnels; no route: only the login count.
        struct RouteCase {
            int64_t type;
            Counters after;
        };
        // The Rado route fills the rado pair, M2MStunUDP the duziva pair, and with no route only
        // the first number rises.
        for (const RouteCase& rc : {RouteCase{VBConnectTypeRado, {1, 0, 0, 0, 0, 1, 1, 0, 0}},
                                    RouteCase{VBConnectTypeM2MStunUDP, {1, 0, 0, 0, 0, 0, 0, 1, 1}},
                                    RouteCase{VBConnectTypeNone, {1, 0, 0, 0, 0, 0, 0, 0, 0}}}) {
            clearDay();
            VBURLEntity::sharedInstance().setConnectType(rc.type);
            ASSERT_EQ(goodLogin(op).successes, 1);
            EXPECT_EQ(counters(), rc.after) << "route " << rc.type;
        }
        VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);

        // A cut connection: the attempt stays counted, nothing succeeded.
        clearDay();
        box->addFault(boxsim::BoxSim::Fault::cutAfter("login", 0));
        Login cut = login(op, box->config().user, box->config().password);
        EXPECT_EQ(cut.failures, 1);
        // Unlike a refused password, a lost reply does not take the attempt back: login and local
        // stay at 1, and only the local success remains 0.
        EXPECT_EQ(counters(), (Counters{1, 1, 0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST_F(LoginAfterWorkTest, AReplyAfterMidnightCountsOnTheDayOfSending) {
    for (Op op : kOps) {
        SCOPED_TRACE(name(op));
        clearDay();
        clock->setWallTime(localTime(2026, 3, 3, 23, 59, 59));
        // Read before the clock moves, because today() will name the next day once the reply has
        // been handled.
        const std::string day = VBStaticInfoItem::today();
        // Holds the reply back, so that it is still on its way when the clock is moved past
        // midnight.
        box->addFault(boxsim::BoxSim::Fault::delayed("login", std::chrono::milliseconds(200)));
        Login o;
        // The request is built by hand because login() would wait for the reply before the clock
        // could be advanced.
        auto req = VBHttpRequest::request();
        req->method = VBHttpRequest::kMethodPost;
        auto p = with<VBUserLoginParam>("login", "1.0");
        p.userName = box->config().user;
        p.password = box->config().password;
        req->path = "1.0/login?action=login";
        req->arguments = p.argumentDictionary();
        auto succeed = [&o](std::shared_ptr<VBUserLoginResult> r) {
            ++o.successes;
            o.result = r;
        };
        if (op == Op::M5) {
            // No failure callback is given, so a failed login would show up as the wait below
            // running out.
            VBHttpRequest::userLoginWithRequest(req, p, succeed, nullptr);
        } else {
            VBM3UserLoginParam m3;
            m3.userName = p.userName;
            m3.password = p.password;
            VBHttpRequest::m3UserLoginWithRequest(req, m3, succeed, nullptr);
        }
        clock->advance(3);  // 00:00:02 of the next day when the reply is handled
        ASSERT_TRUE(waitUntil([&] { return o.done(); }));
        EXPECT_NE(VBStaticInfoItem::today(), day);
        EXPECT_EQ(counters(day), (Counters{1, 1, 1, 0, 0, 0, 0, 0, 0}));
        // The new day must not even have a row: both the attempt and the success belong to the day
        // of sending.
        EXPECT_EQ(counters(), (Counters{-1, -1, -1, -1, -1, -1, -1, -1, -1}));
        clock->setWallTime(localTime(2026, 3, 3, 10, 0, 0));
    }
}

TEST_F(LoginAfterWorkTest, SuccessSetsTheSessionAndAsksForTheSystemInformation) {
    for (Op op : kOps) {
        SCOPED_TRACE(name(op));
        // Token and system information are blanked, so whatever is found after the login must come
        // from this pass.
        VBUserEntity::sharedEntity().setAccessToken("");
        VBURLEntity::sharedInstance().setDeviceInfo(nullptr);
        logins = 0;
        Login o = goodLogin(op);
        ASSERT_EQ(o.successes, 1);
        EXPECT_EQ(o.result->codeValue(-1), 0);
        EXPECT_EQ(logins, 1);
        const std::string token = VBUserEntity::sharedEntity().accessToken();
        EXPECT_FALSE(token.empty());
        EXPECT_EQ(VBUserEntity::sharedEntity().userName(), box->config().user);
        EXPECT_EQ(VBUserEntity::sharedEntity().password(), box->config().password);
        // The system information came with the new token.
        waitForDeviceInfo();
        EXPECT_EQ(VBURLEntity::sharedInstance().deviceInfo()->serial_number, serial);
        // Equal tokens show that the new one was already in use when the system information was
        // requested.
        EXPECT_EQ(box->lastQuery("get_sys_info")["access_token"], token);

        // Wrong password: the reply goes to the caller; the session stays as it was.
        logins = 0;
        // The token from the good login is the reference here; the refused login must leave it as
        // it is and announce nothing.
        Login bad = login(op, box->config().user, "wrong");
        ASSERT_EQ(bad.successes, 1);
        EXPECT_NE(bad.result->codeValue(), 0);
        EXPECT_EQ(logins, 0);
        EXPECT_EQ(VBUserEntity::sharedEntity().accessToken(), token);

        // A reply without "code" is a login (the code reads as 0; the token is built from
        // what the reply holds); one that is no JSON object is a failure that changes nothing
        // but the counted attempt.
        struct Odd {
            const char* body;
            bool login;
        };
        // The first body is an object without a "code" key; the second is valid JSON but an array,
        // so it counts as a failure.
        for (const Odd& c : {Odd{R"({"access_token code":"x","time":1,"user_id":"9"})", true},
                             Odd{"[1,2]", false}}) {
            const char* body = c.body;
            clearDay();
            logins = 0;
            const std::string before = VBUserEntity::sharedEntity().accessToken();
            // Only the login is answered from the script. For other targets nullopt is returned,
            // so the system information request still gets its real answer.
            recorder->setScript(
                [body](const BoxRecorder::Seen& s) -> std::optional<BoxRecorder::Canned> {
                    if (s.target.find("/login") != std::string::npos) {
                        return BoxRecorder::Canned{200, "application/json", body};
                    }
                    return std::nullopt;
                });
            // Must be null before the login, or waitForDeviceInfo below would return on the old
            // information.
            VBURLEntity::sharedInstance().setDeviceInfo(nullptr);
            Login odd = goodLogin(op);
            recorder->setScript(nullptr);
            if (c.login) {
                waitForDeviceInfo();  // its system information request has been answered
            }
            EXPECT_EQ(odd.successes, c.login ? 1 : 0) << body;
            EXPECT_EQ(odd.failures, c.login ? 0 : 1) << body;
            EXPECT_EQ(logins, c.login ? 1 : 0) << body;
            // Both sides are booleans: the token must change for the reply that counts as a login
            // and must stay the same for the other one.
            EXPECT_EQ(VBUserEntity::sharedEntity().accessToken() != before, c.login) << body;
            // The attempt is counted in both cases; only the local success depends on the body, so
            // the array reply gives {1, 1, 0, ...}.
            EXPECT_EQ(counters(), (Counters{1, 1, c.login ? 1 : 0, 0, 0, 0, 0, 0, 0})) << body;
        }
    }
}

TEST_F(LoginAfterWorkTest, StoredExceptionAndPlantedReportAreBothSent) {
    for (Op op : kOps) {
        SCOPED_TRACE(name(op));
        cloud->clearJournal();
        fs::remove_all(reports);
        // Nothing of the report sent or wiped for yet in this run of the case.
        plat::UserDefaults::standard().removeObject("m5NewestReportDate");
        plat::UserDefaults::standard().removeObject("m5WipedReportDate");
        VBURLEntity::sharedInstance().setUncaughtExceptionStr("NSRangeException\nout of range");
        const auto date = localTime(2026, 1, 2, 9, 30, 0);
        plant("VelBox-2026-01-02-093000.crash", date, "Thread 0 crashed");
        wipes = 0;
        ASSERT_EQ(goodLogin(op).successes, 1);
        // Two uploads are due, the exception text as "fatal" and the report file as "crash". Their
        // order is not checked, so they are told apart by logType.
        ASSERT_TRUE(waitUntil([&] { return cloud->logUploads().size() == 2; }));
        auto fatal = uploadsOf("fatal");
        auto crash = uploadsOf("crash");
        ASSERT_EQ(fatal.size(), 1u);
        ASSERT_EQ(crash.size(), 1u);
        EXPECT_TRUE(fatal[0].accepted) << fatal[0].why;
        EXPECT_EQ(fatal[0].fields["errorMsg"], "NSRangeException\nout of range");
        ASSERT_EQ(crash[0].files.size(), 1u);
        EXPECT_EQ(crash[0].files[0].fileName, "VelBox-2026-01-02-093000.crash");
        EXPECT_EQ(crash[0].files[0].data, "Thread 0 crashed");
        EXPECT_EQ(wipes, 2);  // before each of the two uploads
        // Both succeeded: the text is forgotten, the report's date remembered.
        ASSERT_TRUE(waitUntil([] {
            return !VBURLEntity::sharedInstance().uncaughtExceptionStr() &&
                   VBURLEntity::sharedInstance().newestReportDate().has_value();
        }));
        // Compared to within a millisecond, since the date has passed through a file's
        // modification time and need not match to the last clock tick.
        EXPECT_NEAR(
            std::chrono::duration<double>(*VBURLEntity::sharedInstance().newestReportDate() - date)
                .count(),
            0, 1e-3);
        // The box was asked for its log under each upload's check id (as the relay saw it).
        auto checkIds = [&] {
            // A multiset ignores the order in which the requests came but keeps duplicates, so an
            // id asked for twice would not go unnoticed.
            std::multiset<std::string> ids;
            for (const auto& seen : recorder->seen()) {
                const size_t at = seen.target.find("action=get_yunlog");
                const size_t id = seen.target.find("checkid=");
                if (at != std::string::npos && id != std::string::npos) {
                    // "checkid=" is 8 characters long, so the id begins at id + 8; its 32
                    // characters are cut out without whatever follows in the target.
                    ids.insert(seen.target.substr(id + 8, 32));
                }
            }
            return ids;
        };
        ASSERT_TRUE(waitUntil([&] { return checkIds().size() == 2; }));
        EXPECT_EQ(checkIds(), (std::multiset<std::string>{fatal[0].fields["checkId"],
                                                          crash[0].fields["checkId"]}));
        EXPECT_EQ(fatal[0].fields["checkId"], fatal[0].fields["msgId"]);
        // Forgets the requests of this pass, because checkIds() in the next one must again reach
        // exactly two.
        recorder->clear();
        // A later login sends neither again.
        cloud->clearJournal();
        // The journal is empty again before this login, so any upload found afterwards would be a
        // repeat.
        ASSERT_EQ(goodLogin(op).successes, 1);
        settle();
        EXPECT_TRUE(cloud->logUploads().empty());
        VBURLEntity::sharedInstance().setDeviceInfo(nullptr);
        clearDay();
    }
}

TEST_F(LoginAfterWorkTest, OneReportPerLoginOldestUnsentFirst) {
    for (Op op : kOps) {
        SCOPED_TRACE(name(op));
        fs::remove_all(reports);
        // Nothing sent yet in this run of the case.
        auto& d = plat::UserDefaults::standard();
        // The remembered date would make the second operation treat all three reports as already
        // sent.
        d.removeObject("m5NewestReportDate");
        // Planted out of date order and with one report two folders down, so neither the order of
        // creation nor a flat listing gives the expected result.
        plant("VelBox-jan5.crash", localTime(2026, 1, 5, 8, 0, 0));
        plant("VelBox-jan2.crash", localTime(2026, 1, 2, 8, 0, 0));
        plant("sub/deeper/VelBox-jan8.crash", localTime(2026, 1, 8, 8, 0, 0));
        // Three decoys dated 1 January, older than the real reports: one has another prefix, one
        // another extension, and one has ".crash" in the middle of its name. If one were accepted,
        // it would be sent first.
        plant("Other-jan1.crash", localTime(2026, 1, 1, 8, 0, 0));
        plant("VelBox-jan1.log", localTime(2026, 1, 1, 8, 0, 0));
        plant("VelBox-jan1.crash.txt", localTime(2026, 1, 1, 8, 0, 0));
        std::vector<std::string> sent;
        // Four logins for three reports: the last one must find nothing left to send.
        for (int i = 0; i < 4; ++i) {
            // With the journal emptied for each login, the check below really means one report per
            // login.
            cloud->clearJournal();
            VBURLEntity::sharedInstance().setDeviceInfo(nullptr);
            ASSERT_EQ(goodLogin(op).successes, 1);
            waitForDeviceInfo();
            // Three reports wait to be sent, one per login; a loaded machine may deliver this
            // login's only after a while, and it must arrive before the next login starts.
            if (i < 3) {
                ASSERT_TRUE(waitUntil([&] { return !uploadsOf("crash").empty(); }));
            }
            settle();
            auto crash = uploadsOf("crash");
            ASSERT_LE(crash.size(), 1u);
            if (!crash.empty()) {
                sent.push_back(crash[0].files.at(0).fileName);
                ASSERT_TRUE(waitUntil(
                    [&] { return VBURLEntity::sharedInstance().newestReportDate().has_value(); }));
                // From the second report on a date is already stored, so the wait above ends at
                // once. This pause gives the newer date time to replace it before the next login
                // picks a report.
                settle(0.1);
            }
        }
        EXPECT_EQ(sent, (std::vector<std::string>{"VelBox-jan2.crash", "VelBox-jan5.crash",
                                                  "VelBox-jan8.crash"}));
    }
}

TEST_F(LoginAfterWorkTest, FailedUploadsAreRepeatedAtTheNextLogin) {
    // The text and the report are set up once, outside the loop, because they must survive the
    // failed uploads of both passes.
    VBURLEntity::sharedInstance().setUncaughtExceptionStr("boom");
    plant("VelBox-a.crash", localTime(2026, 1, 2, 8, 0, 0));
    for (Op op : kOps) {
        SCOPED_TRACE(name(op));
        cloud->clearJournal();
        // The fault covers two requests, one for the exception text and one for the report, so
        // both uploads of this login fail.
        cloud->addFault(cloudsim::Gateway::Fault::status("log", 500, 2));
        ASSERT_EQ(goodLogin(op).successes, 1);
        // Failed uploads are journaled as well, so this shows that both were tried.
        ASSERT_TRUE(waitUntil([&] { return cloud->logUploads().size() == 2; }));
        settle();
        // The text is kept and no report date is remembered, which is what makes the next login
        // try both again.
        EXPECT_EQ(VBURLEntity::sharedInstance().uncaughtExceptionStr(), "boom");
        EXPECT_FALSE(VBURLEntity::sharedInstance().newestReportDate());
    }
    // The system information failing: no crash upload at that login.
    cloud->clearJournal();
    box->addFault(boxsim::BoxSim::Fault::status("get_sys_info", 500));
    ASSERT_EQ(goodLogin(Op::M5).successes, 1);
    settle();
    // Not even the stored exception text goes out, although the login itself succeeded: both
    // uploads depend on the system information's reply.
    EXPECT_TRUE(cloud->logUploads().empty());
    // The next good login sends both.
    ASSERT_EQ(goodLogin(Op::M3).successes, 1);
    ASSERT_TRUE(waitUntil([&] { return cloud->logUploads().size() == 2; }));
}

TEST_F(LoginAfterWorkTest, OddReportFoldersAndTheTransferRecordWipe) {
    // Takes the place of the counting hook from SetUp, so that the stored transfer records really
    // are removed.
    VBTransferSessionHooks::install();
    auto db = *plat::store::Database::openDefault();
    VBTransmittingItem item;
    item.itemID = "queued";
    ASSERT_TRUE(db->write([&] { (void)db->addOrUpdate(item); }));
    // A folder that links back to itself and a dangling link: the walk ends and finds the one
    // report.
    fs::remove_all(reports);
    // The only real report in the folder, so a single crash upload with this name proves that the
    // links added nothing.
    plant("VelBox-loop.crash", localTime(2026, 1, 2, 8, 0, 0));
    // A walk that follows this link would go on through loop/loop/loop without end.
    fs::create_directory_symlink(reports, reports + "/loop");
    // The link's name has the prefix and extension of a report, so only its missing target can
    // rule it out.
    fs::create_symlink(reports + "/nowhere.crash", reports + "/VelBox-dangling.crash");
    ASSERT_EQ(goodLogin(Op::M5).successes, 1);
    ASSERT_TRUE(waitUntil([&] { return uploadsOf("crash").size() == 1; }));
    EXPECT_EQ(uploadsOf("crash")[0].files.at(0).fileName, "VelBox-loop.crash");
    // The queued item must be gone by the time the upload has reached the cloud, since the wipe
    // comes before it.
    EXPECT_TRUE(db->objects<VBTransmittingItem>().all().empty());

    // No report folder at all: nothing is sent, the login is as usual.
    fs::remove_all(reports);
    cloud->clearJournal();
    // Set to null so that the wait after the login proves the new system information has come.
    // Only after that reply could an upload start, so the empty journal means something.
    VBURLEntity::sharedInstance().setDeviceInfo(nullptr);
    ASSERT_EQ(goodLogin(Op::M3).successes, 1);
    waitForDeviceInfo();
    settle();
    EXPECT_TRUE(cloud->logUploads().empty());
}

}  // namespace
}  // namespace sessiontest
