// The connection statistics: each finished day sent once to cloudsim's gateway as the day
// before a later one, with the counters the logins made.

#include <gtest/gtest.h>

#include <ctime>

#include "platform/foundation/Crypto.h"
#include "platform/store/Store.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBStaticInfoItem.h"
#include "session/VBStaticInfoManager.h"
#include "session/VBURLEntity.h"
#include "tests/session/support/CloudFixture.h"

namespace sessiontest {
namespace {

using std::chrono::system_clock;

system_clock::time_point march(int day, int h = 10, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

std::string marchText(int day) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "2026-03-%02d", day);
    return buf;
}

class StaticInfoTest : public CloudFixture {
  protected:
    void put(int day, int64_t logins = 1, bool uploaded = false) {
        VBStaticInfoItem r;
        r.uploadTime = marchText(day);
        r.currentID = plat::md5Hex(r.uploadTime);
        r.loginCount = logins;
        r.isUploaded = uploaded;
        auto db = *plat::store::Database::openDefault();
        ASSERT_TRUE(db->write([&] { (void)db->addOrUpdate(r); }));
    }
    bool uploaded(int day) {
        auto db = *plat::store::Database::openDefault();
        auto r = db->objectForPrimaryKey<VBStaticInfoItem>(plat::md5Hex(marchText(day)));
        return r && r->isUploaded;
    }
    // Runs a check on `day` and returns the days it sent (waits for the reply to be handled).
    std::vector<std::string> check(int day) {
        clock->setWallTime(march(day, 15, 4, 5));
        const size_t before = cloud->messages(113).size();
        VBStaticInfoManager::sharedManager().checkAndUploadStaticInfo();
        clock->runUntil([] { return false; }, 0.3);
        std::vector<std::string> days;
        auto msgs = cloud->messages(113);
        for (size_t i = before; i < msgs.size(); ++i) {
            days.push_back(msgs[i].message["body"]["index"][0]["date"].asString());
        }
        return days;
    }
    std::map<std::string, double> values(const Json::Value& message) {
        std::map<std::string, double> out;
        for (const auto& e : message["body"]["index"]) {
            out[e["key"].asString()] = e["value"].asDouble();
        }
        return out;
    }
    void loginAt(system_clock::time_point t, const std::string& password) {
        clock->setWallTime(t);
        auto req = VBHttpRequest::request();
        req->method = VBHttpRequest::kMethodPost;
        auto p = with<VBUserLoginParam>("login", "1.0");
        p.userName = box->config().user;
        p.password = password;
        req->path = "1.0/login?action=login";
        req->arguments = p.argumentDictionary();
        bool done = false;
        VBHttpRequest::userLoginWithRequest(
            req, p, [&](std::shared_ptr<VBUserLoginResult>) { done = true; },
            [&](const plat::Error&) { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }));
    }
};

TEST_F(StaticInfoTest, WhichDayIsSent) {
    // Only today: nothing.
    put(1);
    EXPECT_TRUE(check(1).empty());
    // 1 and 3 March: 3 March sends 1 March, once.
    put(3);
    EXPECT_EQ(check(3), std::vector<std::string>{"2026-03-01"});
    EXPECT_TRUE(uploaded(1));
    EXPECT_TRUE(check(3).empty());
    // No record today: nothing.
    EXPECT_TRUE(check(4).empty());
}

TEST_F(StaticInfoTest, OnlyTheLatestEarlierDayAndFailuresAreRepeated) {
    put(1);
    put(2);
    put(3);
    // A failed send leaves the day unsent; it goes at the next call, also a day later.
    cloud->addFault(cloudsim::Gateway::Fault::status("113", 500));
    EXPECT_EQ(check(3), std::vector<std::string>{"2026-03-02"});
    EXPECT_FALSE(uploaded(2));
    put(4);
    cloud->addFault(cloudsim::Gateway::Fault::stalled("113"));
    // (stalled: no reply within the check; the record stays unsent)
    EXPECT_EQ(check(4), std::vector<std::string>{"2026-03-03"});
    cloud->clearFaults();
    clock->runUntil([&] { return uploaded(3); }, 10);
    // A gateway error code still marks the day as sent.
    put(5);
    cloud->addFault(cloudsim::Gateway::Fault::code("113", 500));
    EXPECT_EQ(check(5), std::vector<std::string>{"2026-03-04"});
    EXPECT_TRUE(uploaded(4));
    EXPECT_FALSE(uploaded(1));  // never sent: not the day before a later one any more
    EXPECT_FALSE(uploaded(2));
}

TEST_F(StaticInfoTest, ValuesOfTheDay) {
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    // 2 March: four attempts over the LAN, one with a wrong password; disk lists of 0.5 and
    // 1.5 seconds.
    for (const char* pw : {"velbox2024", "wrong", "velbox2024", "velbox2024"}) {
        loginAt(march(2, 9), pw == std::string("wrong") ? "wrong" : box->config().password);
    }
    VBStaticInfoManager::sharedManager().addResponseTime(0.5);
    VBStaticInfoManager::sharedManager().addResponseTime(1.5);
    // 3 March: the first login makes today's record; no disk list that day.
    loginAt(march(3, 8), box->config().password);
    ASSERT_EQ(check(3), std::vector<std::string>{"2026-03-02"});
    const auto msg = cloud->messages(113).back();
    EXPECT_TRUE(msg.accepted) << msg.why;
    const auto v = values(msg.message);
    EXPECT_EQ(v.at("loginCount"), 3);
    EXPECT_EQ(v.at("localCount"), 3);
    EXPECT_EQ(v.at("localSuccessCount"), 3);
    EXPECT_EQ(v.at("tarnelCount"), 0);
    EXPECT_EQ(v.at("responseTime"), 1.0);
    EXPECT_EQ(msg.message["body"]["index"].size(), 10u);
    EXPECT_EQ(msg.message["body"]["collectTime"].asString(), "2026-03-03 15:04:05");
    for (const auto& e : msg.message["body"]["index"]) {
        EXPECT_EQ(e["date"].asString(), "2026-03-02");
        EXPECT_EQ(e["deviceSn"].asString(), serial);
    }
    // A day without measurement sends 0.
    loginAt(march(4, 8), box->config().password);
    ASSERT_EQ(check(4), std::vector<std::string>{"2026-03-03"});
    EXPECT_EQ(values(cloud->messages(113).back().message).at("responseTime"), 0);
}

}  // namespace
}  // namespace sessiontest
