#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/foundation/VirtualClock.h"
#include "platform/net/HttpSession.h"
#include "tools/boxsim/BoxSim.h"

namespace nettest {

// A file of `size` pseudo-random bytes (the same for the same seed), written in big blocks.
void makeDataFile(const std::filesystem::path& path, uint64_t size, unsigned seed);
// SHA-256 of a file's bytes from `offset` (hex), or of a string.
std::string sha256File(const std::filesystem::path& path, uint64_t offset = 0);
std::string sha256(const std::string& bytes);
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string percentEncode(const std::string& text);
// The JSON document of a text; null when it is no JSON.
Json::Value parseJson(const std::string& text);

// A virtual-time platform context, a boxsim on ephemeral ports over a fresh root, a valid
// token, an HttpSession on the main queue, and a scratch folder for local files.
class NetFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // "http(s)://127.0.0.1:<port>/rest/<version>/<module>?access_token=..&action=..&k=v"
    std::string url(const std::string& module, const std::string& action,
                    const std::map<std::string, std::string>& params = {}, bool https = false,
                    const std::string& version = "1.0") const;
    // A request started without waiting: what it delivered so far.
    struct Pending {
        plat::HttpTask task;
        std::string data;  // streamed chunks, joined
        bool done = false;
        plat::HttpResult result;
    };
    // Starts a request; onData and onComplete fill the Pending (other callbacks are kept).
    std::shared_ptr<Pending> begin(plat::HttpRequest request, plat::HttpCallbacks callbacks = {});
    // Runs a request to its end, pumping the main queue; the result.
    plat::HttpResult run(plat::HttpRequest request, plat::HttpCallbacks callbacks = {},
                         double realTimeout = 60);

    std::filesystem::path scratch;  // local files of the test
    std::filesystem::path boxRoot;
    std::unique_ptr<plat::testing::VirtualClock> clock;
    std::unique_ptr<boxsim::BoxSim> box;
    std::unique_ptr<plat::HttpSession> session;
    std::string token;
};

}  // namespace nettest
