// The proxy-server lookup against cloudsim's gateway, which checks the head, the token and the
// serial of every message.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <optional>

#include "connect/VBProxyRequest.h"
#include "session/VBURLEntity.h"
#include "tests/session/support/CloudFixture.h"
#include "tools/cloudsim/CloudProxyLookup.h"

namespace {

// Outcome of one lookup. The callbacks are counted, not flagged, so that a second call or a call
// of both kinds is noticed.
struct Lookup {
    int successes = 0;
    int failures = 0;
    std::shared_ptr<VBProxyServerResult> result;
    std::optional<plat::Error> error;
};

// Puts a ProxyLookup behind the fixture's cloud gateway, so a request travels from VBProxyRequest
// through the gateway's checks to the lookup's answer, and back into a Lookup.
class ProxyRequestTest : public sessiontest::CloudFixture {
  protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // A fatal assertion in the base SetUp() returns from that function only. Without this
        // check the line below could use a cloud that was not set up.
        if (HasFatalFailure())
            return;
        lookup = std::make_unique<cloudsim::ProxyLookup>(*cloud);
    }
    // Sends one request and returns once exactly one callback has come. Both callbacks write to
    // the local result by reference, so the function pumps the clock here and does not return at
    // once.
    Lookup ask(const std::string& serial) {
        Lookup o;
        VBProxyServerBody body;
        body.deviceSn = serial;
        VBProxyRequest::create()->fetchProxyServerWithParam(
            body,
            [&o](std::shared_ptr<VBProxyServerResult> r) {
                ++o.successes;
                o.result = std::move(r);
            },
            [&o](const plat::Error& e) {
                ++o.failures;
                o.error = e;
            });
        EXPECT_TRUE(clock->runUntil([&] { return o.successes + o.failures > 0; }, 30));
        clock->runUntil([] { return false; }, 0.05);  // nothing else arrives
        EXPECT_EQ(o.successes + o.failures, 1);
        return o;
    }
    // A member of the derived fixture, so it is destroyed before the base's members, the cloud
    // among them.
    std::unique_ptr<cloudsim::ProxyLookup> lookup;
};

TEST_F(ProxyRequestTest, AllocationReachesTheCallerAndTheGatewayAcceptedTheMessage) {
    lookup->allocate("VB5MPROXY01", "proxy-7.cloud.invalid", 28443);
    Lookup o = ask("VB5MPROXY01");
    ASSERT_EQ(o.successes, 1);
    ASSERT_TRUE(o.result && o.result->data);
    EXPECT_EQ(o.result->code, 0);
    EXPECT_EQ(o.result->data->allocateStatus, 0);
    EXPECT_EQ(o.result->data->proxyServerHost, "proxy-7.cloud.invalid");
    EXPECT_EQ(o.result->data->proxyPort, 28443);

    auto msgs = cloud->messages(111);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].accepted) << msgs[0].why;
    // Comparing the whole body, not just the serial, also catches an extra field.
    EXPECT_EQ(msgs[0].message["body"], [] {
        Json::Value b;
        b["deviceSn"] = "VB5MPROXY01";
        return b;
    }());
    EXPECT_EQ(lookup->asked(), std::vector<std::string>{"VB5MPROXY01"});
}

TEST_F(ProxyRequestTest, RepliesOfEveryShape) {
    struct Case {
        const char* name;
        // At most one of reply and fault is set in a case. With neither, the lookup's own default
        // answers.
        std::optional<cloudsim::Gateway::Reply> reply;  // none: the lookup's default (no proxy)
        std::optional<boxsim::BoxSim::Fault> fault;
        // Success means that the reply was a JSON object, even if its code is an error; the
        // failure callback is for replies that cannot be read as one and for HTTP errors.
        bool success;
        bool hasData;
        int64_t code;
    };
    // Wraps a JSON text as an HTTP 200 reply, so these cases differ in content only.
    auto body = [](const char* json) {
        Json::Value v;
        Json::Reader().parse(json, v);
        return cloudsim::Gateway::Reply{200, v};
    };
    const std::vector<Case> cases{
        {"no proxy for this box", std::nullopt, std::nullopt, true, true, 0},
        {"without data", body(R"({"code":0,"msg":"ok"})"), std::nullopt, true, false, 0},
        {"data that is no object", body(R"({"code":0,"data":[1]})"), std::nullopt, true, false, 0},
        {"gateway error code", body(R"({"code":5003,"msg":"busy"})"), std::nullopt, true, false,
         5003},
        {"JSON array", body(R"([{"code":0}])"), std::nullopt, false, false, 0},
        {"JSON text", body(R"("allocated")"), std::nullopt, false, false, 0},
        {"not JSON", std::nullopt, boxsim::BoxSim::Fault::garbage("111"), false, false, 0},
        {"HTTP 500", std::nullopt, boxsim::BoxSim::Fault::status("111", 500), false, false, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has its own serial, VB5MCASE0 to VB5MCASE7, so an answer set for one cannot
        // serve another.
        const std::string serial = "VB5MCASE" + std::to_string(n++);
        if (c.reply)
            lookup->setAnswer(serial, *c.reply);
        if (c.fault)
            cloud->addFault(*c.fault);
        Lookup o = ask(serial);
        // Faults are set per message type and not per serial, so one left behind could hit the
        // next case.
        cloud->clearFaults();
        EXPECT_EQ(o.successes, c.success ? 1 : 0) << c.name;
        // Testing the pointer keeps a missing result from being dereferenced; the count above has
        // already failed by then.
        if (c.success && o.result) {
            EXPECT_EQ(o.result->data.has_value(), c.hasData) << c.name;
            EXPECT_EQ(o.result->code, c.code) << c.name;
            if (c.hasData) {
                // Only the case without a proxy has data, and there status 1 stands against the 0
                // of a real allocation.
                EXPECT_EQ(o.result->data->allocateStatus, 1) << c.name;
            }
        }
        if (!c.success) {
            EXPECT_TRUE(o.error.has_value()) << c.name;
        }
    }
}

TEST_F(ProxyRequestTest, AWrongSecretIsRefusedByTheGateway) {
    // Changed after the fixture's setup, so the client now uses a secret that the gateway does not
    // accept.
    VBURLEntity::sharedInstance().setSecret("00000000000000000000000000000000");
    // A proxy is available for this serial, so missing data can only come from the refusal.
    lookup->allocate("VB5MPROXY02", "proxy.cloud.invalid", 1);
    Lookup o = ask("VB5MPROXY02");
    ASSERT_EQ(o.successes, 1) << "a gateway error code still reaches the caller";
    EXPECT_EQ(o.result->code, 403);
    EXPECT_FALSE(o.result->data.has_value());
    auto msgs = cloud->messages(111);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_FALSE(msgs[0].accepted);
    // The gateway refuses before it passes the message on, so the lookup never hears of the
    // serial.
    EXPECT_TRUE(lookup->asked().empty());
}

}  // namespace
