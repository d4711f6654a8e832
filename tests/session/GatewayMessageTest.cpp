// Messages to the maker's cloud gateway (cloudsim on loopback): the head every message carries
// and the usage-statistics message.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>

#include "platform/foundation/Crypto.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBGatewayHead.h"
#include "session/VBGatewayRequest.h"
#include "session/VBHttpRequest.h"
#include "session/VBURLEntity.h"
#include "session/VBUserOperationDataRequest.h"
#include "tests/session/support/CloudFixture.h"

namespace sessiontest {
namespace {

// Sends messages through VBUserOperationDataRequest and VBGatewayRequest to a simulated cloud,
// then compares what the cloud recorded with what the callbacks were given. send() runs the
// fixture's clock until one callback has fired and returns the outcome. Since the message id
// contains the current second, tests fix the wall time with utc(), which shifts year and month to
// the counting of std::tm and converts with timegm, so the machine's time zone has no effect.
// Faults are queued on the cloud before the message they are meant for.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Counts calls instead of noting a flag, so a success that comes twice, or together with a
// failure, breaks the tests' comparison with 1.
struct UsageOutcome {
    int successes = 0;
    int failures = 0;
    std::optional<VBUserOperationResult> result;
    std::optional<plat::Error> error;
    bool done() const { return successes + failures > 0; }
};

class GatewayMessageTest : public CloudFixture {
  protected:
    // Turns the callback interface into a plain call. The callbacks write into the local outcome
    // by reference, so the clock has to run here until one of them has fired; the limit is 30
    // seconds.
    UsageOutcome send(const VBUserOperationBodyParam& body) {
        UsageOutcome o;
        VBUserOperationDataRequest::uploadUserOperationDataWithBody(
            body,
            [&o](const std::optional<VBUserOperationResult>& r) {
                ++o.successes;
                o.result = r;
            },
            [&o](const plat::Error& e) {
                ++o.failures;
                o.error = e;
            });
        EXPECT_TRUE(clock->runUntil([&] { return o.done(); }, 30));
        return o;
    }
    // One whole number and one fraction, to show how values are written. No entry names a box: the
    // serial number is added on the way out.
    static VBUserOperationBodyParam sampleBody() {
        VBUserOperationBodyParam b;
        b.collectTime = "2026-03-03 09:15:00";
        b.index.push_back({"loginCount", 3, "2026-03-01"});
        b.index.push_back({"responseTime", 0.5, "2026-03-01"});
        return b;
    }
};

TEST_F(GatewayMessageTest, UsageMessageCarriesAValidHeadAndItsBody) {
    // The extra 400 milliseconds must not show in the message id, which is built from whole
    // seconds.
    clock->setWallTime(utc(2026, 3, 3, 8, 9, 10, 400));
    // Has to be set before sending, because the body's entries take their "deviceSn" from the
    // manager's current serial number.
    VBDeviceRLMManager::defaultManager().setCurrentSn("VB5MCURRENT0001");
    UsageOutcome o = send(sampleBody());
    ASSERT_EQ(o.successes, 1);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.result->code, 200);

    auto msgs = cloud->messages(113);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].accepted) << msgs[0].why;
    const Json::Value& head = msgs[0].message["head"];
    EXPECT_EQ(head["sourceType"].asInt(), 4);
    EXPECT_EQ(head["sourceModel"].asString(), "MacBookPro15-1");
    EXPECT_EQ(head["sourceVersion"].asString(), VBGatewayHead::appVersion());
    EXPECT_NE(VBGatewayHead::appVersion().find("_Build_"), std::string::npos);
    EXPECT_EQ(head["sourceId"].asString(), kUUID);
    EXPECT_EQ(head["msgType"].asInt(), 113);
    // The id is the MD5 of the source id, an underscore and the time in UTC, here "2026-03-03
    // 08:09:10 +0000".
    EXPECT_EQ(head["msgId"].asString(),
              plat::md5Hex(std::string(kUUID) + "_2026-03-03 08:09:10 +0000"));
    EXPECT_EQ(head["secretVersion"].asInt(), 1);

    const Json::Value& body = msgs[0].message["body"];
    EXPECT_EQ(body["collectTime"].asString(), "2026-03-03 09:15:00");
    ASSERT_EQ(body["index"].size(), 2u);
    // Compares the whole text, so an additional or missing member would fail too. The count 3
    // appears as 3.0 because values travel as floating-point numbers.
    EXPECT_EQ(
        text(body["index"][0]),
        R"({"date":"2026-03-01","deviceSn":"VB5MCURRENT0001","key":"loginCount","value":3.0})");
    EXPECT_EQ(body["index"][1]["value"].asDouble(), 0.5);
}

TEST_F(GatewayMessageTest, ModelTextFollowsTheSystem) {
    struct Case {
        const char* model;
        const char* expected;
    };
    // Every comma becomes a dash, one for one, so the double comma in "A,B,,C" gives two dashes.
    // An empty model gets a fixed text, and one without commas passes unchanged.
    for (const Case& c : {Case{"MacBookPro16,1", "MacBookPro16-1"}, Case{"A,B,,C", "A-B--C"},
                          Case{"", "Unknown Mac"}, Case{"ThinkPad X1", "ThinkPad X1"}}) {
        // The model changes within one run, so the identifier must be read afresh on each call; a
        // cached value would fail from the second case on.
        setModel(c.model);
        EXPECT_EQ(VBGatewayHead::modelIdentifier(), c.expected) << c.model;
    }
    setModel("MacBookPro16,1");
    UsageOutcome o = send(sampleBody());
    ASSERT_EQ(o.successes, 1);
    auto msgs = cloud->messages(113);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].accepted) << msgs[0].why;
    EXPECT_EQ(msgs[0].message["head"]["sourceModel"].asString(), "MacBookPro16-1");
}

TEST_F(GatewayMessageTest, OneMessageIdAcrossASecondBoundary) {
    clock->setWallTime(utc(2026, 1, 1, 23, 59, 59, 900));
    // The id is fixed here, at 23:59:59.9, and stays in the head while the clock moves on.
    VBUserOperationHeadParam head = VBUserOperationHeadParam::make(113);
    clock->advance(0.2);  // 00:00:00.1 when it is sent
    // Proves that the second really changed: an id made now differs, so the final comparison can
    // tell a kept id from a recomputed one.
    EXPECT_NE(VBGatewayHead::messageID(), head.msgId);
    int replies = 0;
    VBGatewayRequest::send(
        head, sampleBody().toJson(), [&](const Json::Value&) { ++replies; }, nullptr);
    ASSERT_TRUE(clock->runUntil([&] { return replies == 1; }, 30));
    auto msgs = cloud->messages(113);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].accepted) << msgs[0].why;
    EXPECT_EQ(msgs[0].message["head"]["msgId"].asString(),
              plat::md5Hex(std::string(kUUID) + "_2026-01-01 23:59:59 +0000"));
}

// Each fault is used up by one message, which lets the cases follow one another. The changed
// secret and the stopped cloud do last, so they come at the end, in that order.
TEST_F(GatewayMessageTest, RepliesAndFaultsReachTheRightCallback) {
    // A gateway error code is a reply like any other.
    cloud->addFault(cloudsim::Gateway::Fault::code("113", 500));
    UsageOutcome coded = send(sampleBody());
    ASSERT_EQ(coded.successes, 1);
    ASSERT_TRUE(coded.result);
    EXPECT_EQ(coded.result->code, 500);

    // A body that is no JSON: success without a result.
    cloud->addFault(cloudsim::Gateway::Fault::garbage("113"));
    // The result is optional for this case: the success callback runs, but there is nothing to
    // read a code from.
    UsageOutcome garbage = send(sampleBody());
    EXPECT_EQ(garbage.successes, 1);
    EXPECT_FALSE(garbage.result);

    // An HTTP status outside 200..299: failure with the status error.
    cloud->addFault(cloudsim::Gateway::Fault::status("113", 502));
    UsageOutcome status = send(sampleBody());
    ASSERT_EQ(status.failures, 1);
    EXPECT_EQ(status.error->code, kVBRequestValidationErrorInvalidStatusCode);

    // The wrong secret: the gateway refuses the token.
    VBURLEntity::sharedInstance().setSecret("00000000000000000000000000000000");
    UsageOutcome refused = send(sampleBody());
    ASSERT_EQ(refused.successes, 1);
    ASSERT_TRUE(refused.result);
    EXPECT_EQ(refused.result->code, 403);
    // The list also holds messages from the cases before, so the refused one is looked up at its
    // end.
    auto msgs = cloud->messages(113);
    ASSERT_FALSE(msgs.empty());
    EXPECT_FALSE(msgs.back().accepted);
    EXPECT_EQ(msgs.back().why, "bad accessToken");

    // No cloud listening: a transport error.
    cloud->stop();
    UsageOutcome down = send(sampleBody());
    ASSERT_EQ(down.failures, 1);
    EXPECT_EQ(down.error->domain, plat::kURLErrorDomain);
}

TEST_F(GatewayMessageTest, OtherMessageTypesGoToTheirHandler) {
    // The handler copies a value out of the body into the reply. Getting it back shows that body
    // and reply both passed through unchanged, not merely that some answer came.
    cloud->setTypeHandler(111, [](const Json::Value& message) {
        cloudsim::Gateway::Reply r;
        r.body["code"] = 200;
        r.body["echo"] = message["body"]["sn"];
        return r;
    });
    Json::Value body(Json::objectValue);
    body["sn"] = "VB5M0000000001";
    Json::Value reply;
    int replies = 0;
    // This form takes the message type instead of a finished head. The accepted flag below shows
    // that the gateway takes the head built from it.
    VBGatewayRequest::send(
        VBGatewayHead::kMsgTypeProxy, body,
        [&](const Json::Value& r) {
            ++replies;
            reply = r;
        },
        nullptr);
    ASSERT_TRUE(clock->runUntil([&] { return replies == 1; }, 30));
    EXPECT_EQ(reply["echo"].asString(), "VB5M0000000001");
    auto msgs = cloud->messages(111);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].accepted) << msgs[0].why;
}

}  // namespace
}  // namespace sessiontest
