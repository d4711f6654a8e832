#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/boxsim/BoxSim.h"

namespace httplib {
class Client;
}

namespace boxtest {

using Params = std::map<std::string, std::string>;

// A plain-HTTP client of a boxsim for the tests: REST calls by module, action and parameters,
// with the access token of the last login added to every call.
class BoxClient {
  public:
    struct Reply {
        bool transportOk = false;  // an HTTP reply arrived whole
        int status = 0;
        std::string body;
        Json::Value json;  // the body as JSON when it is JSON, else null
        int code() const { return json.isObject() ? json.get("code", 9999).asInt() : 9999; }
    };

    explicit BoxClient(int port);
    ~BoxClient();

    Reply get(const std::string& module, Params params, const std::string& version = "1.0");
    Reply post(const std::string& module, Params params, const std::string& body,
               const std::string& version = "1.0");
    Reply postJson(const std::string& module, Params params, const Json::Value& body,
                   const std::string& version = "1.1");
    // Logs in and keeps the token built from the reply; returns the reply.
    Reply login(const std::string& user, const std::string& password);

    std::string token;

    static std::string encode(std::string_view text);
    static std::string query(const Params& params);
    // The JSON objects of a body that holds several written one after another.
    static std::vector<Json::Value> splitObjects(std::string_view body);

  private:
    std::unique_ptr<httplib::Client> http_;
};

// A boxsim on ephemeral ports over a fresh root folder, and a logged-in client.
class BoxSimFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    virtual void adjust(boxsim::BoxSim::Config&) {}

    std::filesystem::path local(std::string_view boxPath) const { return box->localPath(boxPath); }
    static std::string readFile(const std::filesystem::path& p);
    static void writeFile(const std::filesystem::path& p, const std::string& bytes);
    static std::string randomBytes(size_t n, unsigned seed);

    std::filesystem::path root;
    std::unique_ptr<boxsim::BoxSim> box;
    std::unique_ptr<BoxClient> client;
};

}  // namespace boxtest
