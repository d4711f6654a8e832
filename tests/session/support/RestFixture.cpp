/*
 * Starts a simulated box with a recording relay in front of it and points the shared session
 * singletons at the pair, so REST operations run against a local server. Tests start an operation
 * and then pump the virtual clock's queue until its outcome arrives. The JSON helpers at the end
 * compare replies by their written text.
 */
#include "tests/session/support/RestFixture.h"

#include <fstream>

#include "platform/json/Text.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBRequestAgent.h"
#include "session/VBUserEntity.h"

namespace sessiontest {

void RestFixture::SetUp() {
    clock = std::make_unique<plat::testing::VirtualClock>();
    boxsim::BoxSim::Config cfg;
    cfg.root = std::filesystem::path(clock->home()) / "box";
    // The hook runs before the box is built, so it can still override the root set above; the box
    // is made from the finished config.
    adjustBox(cfg);
    box = std::make_unique<boxsim::BoxSim>(cfg);
    std::string why;
    ASSERT_TRUE(box->start(&why)) << why;
    recorder = overHttps() ? std::make_unique<BoxRecorder>(box->httpsPort(), true)
                           : std::make_unique<BoxRecorder>(box->httpPort());
    ASSERT_TRUE(recorder->start());
    token = box->issueToken();
    serial = box->config().serial;
    VBUserEntity::sharedEntity().setAccessToken(token);
    VBDeviceRLMManager::defaultManager().setCurrentSn(serial);
    VBRequestAgent::sharedAgent().setBaseUrl(recorder->baseUrl());
    if (overHttps()) {
        VBRequestAgent::sharedAgent().setAcceptAnyCertificate(true);
    }
}

void RestFixture::TearDown() {
    // Set-up may have ended early at a failed assertion, so the relay and the box may not exist
    // yet.
    if (recorder) {
        recorder->stop();
    }
    if (box) {
        box->stop();
    }
    clock.reset();  // the context (and the request layer) last
    recorder.reset();
    box.reset();
}

bool RestFixture::wait(const Outcome& o, double seconds) {
    return clock->runUntil([&] { return o.done(); }, seconds);
}

bool RestFixture::waitUntil(const std::function<bool()>& done, double seconds) {
    return clock->runUntil(done, seconds);
}

void RestFixture::putBoxFile(const std::string& boxPath, const std::string& bytes) {
    auto local = box->localPath(boxPath);
    ASSERT_FALSE(local.empty()) << boxPath;
    std::filesystem::create_directories(local.parent_path());
    std::ofstream(local, std::ios::binary) << bytes;
}

Json::Value parse(const std::string& s) {
    auto v = plat::json::parse(s);
    EXPECT_TRUE(v.has_value()) << "test data is no JSON: " << s;
    // A parse failure is non-fatal: the test is marked failed and goes on with a null value, which
    // containsAll reports as no object when given it as actual.
    return v ? *v : Json::Value();
}

std::string text(const Json::Value& v) {
    return plat::json::write(v);
}

::testing::AssertionResult containsAll(const Json::Value& actual, const Json::Value& expected) {
    if (!actual.isObject()) {
        return ::testing::AssertionFailure() << "no object: " << text(actual);
    }
    // Extra members in actual are ignored, so expected {"a":1} matches {"a":1,"b":2}.
    for (const auto& key : expected.getMemberNames()) {
        if (!actual.isMember(key)) {
            return ::testing::AssertionFailure() << "missing \"" << key << "\" in " << text(actual);
        }
        if (text(actual[key]) != text(expected[key])) {
            return ::testing::AssertionFailure() << "\"" << key << "\" is " << text(actual[key])
                                                 << ", expected " << text(expected[key]);
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace sessiontest
