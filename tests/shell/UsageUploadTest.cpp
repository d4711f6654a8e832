// The usage counters sent to cloudsim's gateway: due or not, the gateway's answers (200, 0,
// garbage, an HTTP error, no answer), the period and next dates around the year's end, the
// 24-hour collect time; and through the main window: sent 5 s after its content loads, a reply
// after the window closed touches only the database, and bad answers to the window's checks
// show the user nothing.

#include <json/value.h>

#include <QPushButton>

#include <ctime>

#include "platform/foundation/Crypto.h"
#include "platform/foundation/Log.h"
#include "platform/store/Store.h"
#include "session/VBStaticInfoItem.h"
#include "session/VBUserOperationItem.h"
#include "shell/VBUserOperationUpload.h"
#include "tests/shell/LocalTime.h"
#include "tests/shell/MainWindowFixture.h"

namespace {

using Fault = cloudsim::Gateway::Fault;
using std::chrono::system_clock;

// A "yyyy-MM-dd" of `month` ("2024-02") on the 10th to the 14th.
bool tenthToFourteenth(const std::string& day, const std::string& month) {
    return day.size() == 10 && day.compare(0, 8, month + "-") == 0 && day[8] == '1' &&
           day[9] >= '0' && day[9] <= '4';
}

class UsageUploadTest : public MainWindowTest {
  protected:
    void store(const std::string& uploadDate, int64_t opens = 3, int64_t shares = 2) {
        auto db = *plat::store::Database::openDefault();
        ASSERT_TRUE(db->write([&] {
            (void)db->removeAll<VBUserOperationItem>();
            VBUserOperationItem item;
            item.appOpenCount = opens;
            item.appShareSpaceCount = shares;
            item.uploadDate = uploadDate;
            db->addOrUpdate(item);
        }));
    }
    std::optional<VBUserOperationItem> stored() {
        auto items = (*plat::store::Database::openDefault())->objects<VBUserOperationItem>().all();
        if (items.empty()) {
            return std::nullopt;
        }
        return items.back();
    }
    // The usage messages (type 113 with the two usage keys) the gateway has seen.
    std::vector<Json::Value> usageMessages() {
        std::vector<Json::Value> out;
        for (const auto& m : cloud->messages(113)) {
            const Json::Value& index = m.message["body"]["index"];
            if (index.isArray() && !index.empty() && index[0]["key"] == "pcOpenTimes") {
                out.push_back(m.message["body"]);
            }
        }
        return out;
    }
    // Sends if due. When it should send, waits until the reply has been handled: the counters
    // started anew, or the handler said why not.
    void uploadAndSettle(bool sent) {
        plat::testing::LogCapture log;
        const size_t before = cloud->messages().size();
        VBUserOperationUpload::uploadIfDue();
        if (!sent) {
            // Nothing may go out: a request would reach the gateway well within this.
            clock.runUntil([&] { return cloud->messages().size() > before; }, 0.5);
            return;
        }
        EXPECT_TRUE(clock.runUntil(
            [&] {
                auto s = stored();
                return log.contains("usage upload") || (s && s->appOpenCount == 0);
            },
            20))
            << "the reply was never handled";
    }
};

TEST_F(UsageUploadTest, DueOrNotAndTheGatewaysAnswers) {
    struct Case {
        const char* name;
        const char* uploadDate;  // nullptr: no record
        std::function<void(cloudsim::Gateway&)> gateway;
        bool sent;
        bool reset;
    };
    auto answer = [](int code) {
        return [code](cloudsim::Gateway& g) {
            g.setTypeHandler(113, [code](const Json::Value&) {
                cloudsim::Gateway::Reply r;
                r.body["code"] = code;
                return r;
            });
        };
    };
    const Case cases[] = {
        {"no record", nullptr, {}, false, false},
        {"not due yet", "2024-01-16", {}, false, false},
        {"due today at midnight has begun", "2024-01-15", {}, true, true},
        {"unreadable date", "2024-13-40", {}, false, false},
        {"not a date", "soon", {}, false, false},
        {"reply 200", "2024-01-12", answer(200), true, true},
        {"reply 0", "2024-01-12", answer(0), true, false},
        {"garbage", "2024-01-12", [](auto& g) { g.addFault(Fault::garbage("113")); }, true, false},
        {"HTTP 503", "2024-01-12", [](auto& g) { g.addFault(Fault::status("113", 503)); }, true,
         false},
    };
    clock.setWallTime(localTime(2024, 1, 15, 15, 30));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud->clearFaults();
        cloud->clearJournal();
        cloud->setTypeHandler(113, nullptr);
        if (c.gateway) {
            c.gateway(*cloud);
        }
        {
            auto db = *plat::store::Database::openDefault();
            ASSERT_TRUE(db->write([&] { (void)db->removeAll<VBUserOperationItem>(); }));
        }
        if (c.uploadDate) {
            store(c.uploadDate);
        }
        uploadAndSettle(c.sent);
        auto sent = usageMessages();
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            // 15:30 on the 24-hour clock, and the month before the upload date's month.
            EXPECT_EQ(sent[0]["collectTime"], "2024-01-15 15:30:00");
            ASSERT_EQ(sent[0]["index"].size(), 2u);
            EXPECT_EQ(sent[0]["index"][0]["key"], "pcOpenTimes");
            EXPECT_EQ(sent[0]["index"][0]["value"].asDouble(), 3.0);
            EXPECT_EQ(sent[0]["index"][1]["key"], "pcShareSpaceClickTimes");
            EXPECT_EQ(sent[0]["index"][1]["value"].asDouble(), 2.0);
            EXPECT_EQ(sent[0]["index"][0]["date"], "2023-12-01");
            EXPECT_EQ(sent[0]["index"][1]["date"], "2023-12-01");
        }
        auto after = stored();
        if (!c.uploadDate) {
            EXPECT_FALSE(after);
            continue;
        }
        ASSERT_TRUE(after);
        if (c.reset) {
            EXPECT_EQ(after->appOpenCount, 0);
            EXPECT_EQ(after->appShareSpaceCount, 0);
            EXPECT_TRUE(tenthToFourteenth(after->uploadDate, "2024-02")) << after->uploadDate;
        } else {
            EXPECT_EQ(after->appOpenCount, 3);
            EXPECT_EQ(after->appShareSpaceCount, 2);
            EXPECT_EQ(after->uploadDate, c.uploadDate);
        }
    }
}

// In December the period is November and the next upload falls in January of the next year.
TEST_F(UsageUploadTest, AroundTheYearsEnd) {
    clock.setWallTime(localTime(2024, 12, 20, 9, 5));
    store("2024-12-11");
    uploadAndSettle(true);
    auto sent = usageMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["index"][0]["date"], "2024-11-01");
    EXPECT_EQ(sent[0]["collectTime"], "2024-12-20 09:05:00");
    EXPECT_TRUE(tenthToFourteenth(stored()->uploadDate, "2025-01")) << stored()->uploadDate;

    struct Period {
        const char* day;
        const char* period;
    };
    for (Period p : {Period{"2024-01-12", "2023-12-01"}, Period{"2024-03-01", "2024-02-01"},
                     Period{"2024-12-31", "2024-11-01"}}) {
        EXPECT_EQ(VBUserOperationUpload::periodOf(p.day), p.period) << p.day;
    }
    for (int i = 0; i < 20; ++i) {
        const std::string next =
            VBUserOperationUpload::nextUploadDate(localTime(2023, 12, 31, 23, 59));
        EXPECT_TRUE(tenthToFourteenth(next, "2024-01")) << next;
    }
}

// Through the main window: nothing goes out before 5 s after the content loads; a reply that
// comes after the window closed updates the record and nothing else.
TEST_F(UsageUploadTest, TheMainWindowSendsLaterAndItsReplyOutlivesIt) {
    clock.setWallTime(localTime(2024, 1, 15, 15, 30));
    store("2024-01-12");
    cloud->addFault(Fault::stalled("113"));
    const double loaded = clock.elapsed();  // the content loads as the window shows
    auto main = showMainWindow();
    clock.advance(loaded + 4.9 - clock.elapsed());
    clock.runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(usageMessages().empty());
    clock.advance(0.1);
    ASSERT_TRUE(clock.runUntil([&] { return cloud->stalledRequests() == 1; }, 10));

    // The window goes (back to the login window) while the request waits.
    std::weak_ptr<VBM5AllFileWindowController> weak = main;
    main.reset();
    plat::NotificationCenter::defaultCenter().post("actionToLogout");
    clock.runUntilIdle();
    ASSERT_TRUE(weak.expired());
    cloud->releaseStalls();
    ASSERT_TRUE(clock.runUntil([&] { return stored()->appOpenCount == 0; }, 10));
    EXPECT_TRUE(dialogs.shown().empty());
}

// Bad answers to the window's checks (the usage upload, the day's connection statistics):
// nothing shows, the window keeps working.
TEST_F(UsageUploadTest, BadAnswersShowNothing) {
    clock.setWallTime(localTime(2024, 1, 15, 15, 30));
    store("2024-01-12");
    {
        auto db = *plat::store::Database::openDefault();
        ASSERT_TRUE(db->write([&] {
            for (const char* day : {"2024-01-14", "2024-01-15"}) {
                VBStaticInfoItem s;
                s.uploadTime = day;
                s.currentID = plat::md5Hex(day);
                s.loginCount = 2;
                db->addOrUpdate(s);
            }
        }));
    }
    for (Fault f : {Fault::garbage("113", -1), Fault::status("113", 500, -1)}) {
        cloud->clearFaults();
        cloud->clearJournal();
        cloud->addFault(f);
        plat::testing::LogCapture log;
        auto main = showMainWindow();
        clock.advance(5);
        ASSERT_TRUE(clock.runUntil([&] { return usageMessages().size() == 1; }, 10));
        // The upload's reply handled (it says why nothing changed).
        ASSERT_TRUE(clock.runUntil([&] { return log.contains("usage upload"); }, 20));
        EXPECT_TRUE(dialogs.shown().empty());
        EXPECT_TRUE(main->window()->isVisible());
        EXPECT_EQ(stored()->appOpenCount, 3);
        main->vc()->transmitButton()->click();
        EXPECT_TRUE(main->vc()->transmitButton()->isChecked());
        main->orderBackLoginWindow();
    }
}

}  // namespace
