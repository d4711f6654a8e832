#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/VirtualClock.h"
#include "tests/session/support/BoxRecorder.h"
#include "tools/boxsim/BoxSim.h"

namespace sessiontest {

// What one REST operation delivered: which callback ran (and how often), the reply record in
// its table's JSON form (null when the operation passed no record), raw JSON or bytes, or the
// error.
struct Outcome {
    int successes = 0;
    int failures = 0;
    bool nullRecord = false;
    Json::Value record;
    Json::Value json;
    std::string bytes;
    std::optional<plat::Error> error;
    bool done() const { return successes + failures > 0; }

    // Success callbacks of each kind.
    template <class R>
    std::function<void(std::shared_ptr<R>)> result() {
        return [this](std::shared_ptr<R> r) {
            ++successes;
            if (r) {
                record = R::jsonTable().write(*r);
            } else {
                nullRecord = true;
            }
        };
    }
    std::function<void(const Json::Value&)> raw() {
        return [this](const Json::Value& v) {
            ++successes;
            json = v;
        };
    }
    std::function<void(const std::string&)> data() {
        return [this](const std::string& b) {
            ++successes;
            bytes = b;
        };
    }
    std::function<void(const plat::Error&)> failure() {
        return [this](const plat::Error& e) {
            ++failures;
            error = e;
        };
    }
};

// A virtual-time context with a private home, a boxsim on ephemeral ports, a recording relay
// in front of its HTTP port as the REST base URL, a valid token in the session and the box's
// serial number as the current box.
class RestFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // True: the relay and the box talk HTTPS (the REST layer accepts the box's certificate).
    virtual bool overHttps() const { return false; }
    // Changes the box's configuration before it starts.
    virtual void adjustBox(boxsim::BoxSim::Config&) {}

    // Pumps the main queue until the outcome is in (bounded in real time).
    bool wait(const Outcome& o, double seconds = 30);
    bool waitUntil(const std::function<bool()>& done, double seconds = 30);
    // Writes a local file of the box ("/drives/disk_a/x" -> its file under the root).
    void putBoxFile(const std::string& boxPath, const std::string& bytes);

    std::unique_ptr<plat::testing::VirtualClock> clock;
    std::unique_ptr<boxsim::BoxSim> box;
    std::unique_ptr<BoxRecorder> recorder;
    std::string token;
    std::string serial;
};

// A parameter record with its action and version set.
template <class P>
P with(const char* action, const char* version) {
    P p;
    p.action = action;
    p.urlVersion = version;
    return p;
}

// The JSON value of a text (test data); fails the test when it is none.
Json::Value parse(const std::string& text);
// Compact text of a JSON value.
std::string text(const Json::Value& v);
// Every member of `expected` is in `actual` with the same value (compared as JSON text).
::testing::AssertionResult containsAll(const Json::Value& actual, const Json::Value& expected);

}  // namespace sessiontest
