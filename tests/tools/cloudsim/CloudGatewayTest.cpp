// cloudsim's gateway role: head checks of the gateway, the log service's ordered multipart
// reading and its zip, the role registry and the fault switches.

#include <httplib.h>

#include <gtest/gtest.h>
#include <json/writer.h>
#include <minizip/zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/Wait.h"
#include "tools/cloudsim/CloudGateway.h"
#include "tools/cloudsim/CloudRoles.h"

namespace {

using cloudsim::Gateway;

// Runs a cloudsim gateway inside the test process and talks to it over HTTPS on loopback. A valid
// message head is built and signed first, then spoiled in one place; the test compares the reply
// with what the gateway recorded about the request. The log form is made from the same head, so
// both entrances share one set of ids and one token rule. Handlers and faults are set on the
// running gateway between two posts. The role registry is tried apart from this, with a gateway
// that it starts itself.
constexpr const char* kUUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const std::string kMsgId = Gateway::md5Hex("message");

// The token is the MD5 of source type, source id, message type, message id and secret, joined as
// text without separators. It is computed here once, so changing one of those fields afterwards
// leaves a token that no longer fits.
Json::Value head(int64_t type, const std::string& secret = Gateway::kDefaultSecret) {
    Json::Value h(Json::objectValue);
    h["sourceType"] = 4;
    h["sourceModel"] = "MacBookPro15-1";
    h["sourceVersion"] = "0.1_Build_1";
    h["sourceId"] = kUUID;
    // The cast picks one Json::Value constructor; where int64_t and Json::Int64 are different
    // types, the plain value would be ambiguous.
    h["msgType"] = Json::Int64(type);
    h["msgId"] = kMsgId;
    h["secretVersion"] = 1;
    h["accessToken"] =
        Gateway::md5Hex("4" + std::string(kUUID) + std::to_string(type) + kMsgId + secret);
    return h;
}

// An empty indentation makes jsoncpp write the value on one line without extra white space.
std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

class CloudGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        // The port is asked for after start(). A fatal failure here also keeps gtest from running
        // the test body, so no test meets a null client.
        ASSERT_TRUE(gw.start(&why)) << why;
        client = std::make_unique<httplib::SSLClient>("127.0.0.1", gw.port());
        // With the check on, the client would refuse a certificate that it cannot trace to a
        // trusted authority.
        client->enable_server_certificate_verification(false);
        client->set_read_timeout(10, 0);
    }
    // The result is false when no HTTP answer came, so callers assert it before they read status
    // or body.
    httplib::Result post(const Json::Value& message) {
        return client->Post("/gateway/api", compact(message), "application/json");
    }
    // The log form of the head, as texts, in ascending order of the names.
    httplib::MultipartFormDataItems logFields(int64_t type = 101) {
        httplib::MultipartFormDataItems items;
        Json::Value h = head(type);
        // The map does the sorting: checkId and logType, added last, still land between
        // accessToken and msgId.
        std::map<std::string, std::string> f;
        for (const auto& k : h.getMemberNames()) {
            f[k] = h[k].isString() ? h[k].asString() : std::to_string(h[k].asInt64());
        }
        f["checkId"] = kMsgId;
        f["logType"] = "crash";
        for (const auto& [k, v] : f) {
            // Empty file name and content type make this a plain field, not a file part.
            items.push_back({k, v, "", ""});
        }
        return items;
    }

    Gateway gw;
    std::unique_ptr<httplib::SSLClient> client;
};

TEST_F(CloudGatewayTest, EveryHeadFieldIsChecked) {
    struct Case {
        const char* what;
        std::function<void(Json::Value&)> spoil;
        const char* why;
    };
    // An empty why marks the case that must pass. In the last case the type becomes 111 while the
    // token was made for 113, so the type itself is not what is refused.
    const std::vector<Case> cases = {
        {"valid", [](Json::Value&) {}, ""},
        {"source type", [](Json::Value& h) { h["sourceType"] = 5; }, "sourceType is not 4"},
        {"model with a comma", [](Json::Value& h) { h["sourceModel"] = "MacBookPro15,1"; },
         "bad sourceModel"},
        {"version", [](Json::Value& h) { h["sourceVersion"] = "0.1"; }, "bad sourceVersion"},
        {"uuid", [](Json::Value& h) { h["sourceId"] = "0F1E2D3C"; }, "bad sourceId"},
        {"message id", [](Json::Value& h) { h["msgId"] = "ABC"; }, "bad msgId"},
        {"secret version", [](Json::Value& h) { h["secretVersion"] = 2; },
         "secretVersion is not 1"},
        {"token of another secret",
         [](Json::Value& h) { h = head(113, "00000000000000000000000000000000"); },
         "bad accessToken"},
        {"token of another type", [](Json::Value& h) { h["msgType"] = 111; }, "bad accessToken"},
    };
    for (const Case& c : cases) {
        Json::Value m(Json::objectValue);
        m["head"] = head(113);
        c.spoil(m["head"]);
        m["body"]["collectTime"] = "2026-03-03 10:00:00";
        auto res = post(m);
        ASSERT_TRUE(res) << c.what;
        // This entrance reports a refusal in the JSON code and keeps HTTP status 200; the log
        // service below uses status 403.
        EXPECT_EQ(res->status, 200) << c.what;
        const bool valid = std::string(c.why).empty();
        EXPECT_NE(res->body.find(valid ? "\"code\":200" : "\"code\":403"), std::string::npos)
            << c.what << ": " << res->body;
        // The reason is read from the gateway's own record. Requests go out one at a time, so the
        // newest entry belongs to this post.
        auto last = gw.messages().back();
        EXPECT_EQ(last.accepted, valid) << c.what;
        EXPECT_EQ(last.why, c.why) << c.what;
    }
    // Not a message at all.
    auto res = client->Post("/gateway/api", "not json", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(gw.messages().back().why, "body is no JSON object");
}

TEST_F(CloudGatewayTest, LogServiceReadsThePartsInOrder) {
    // A valid crash log with a zip archive among its files.
    const std::string zipPath = testing::TempDir() + "/cloudsim-test.zip";
    {
        zipFile zf = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
        ASSERT_TRUE(zf);
        // Stored as b before a, so a reader that sorted the entries would fail the checks on
        // unzipped.
        for (const char* name : {"b.png", "a.png"}) {
            zip_fileinfo info{};
            ASSERT_EQ(zipOpenNewFileInZip64(zf, name, &info, nullptr, 0, nullptr, 0, nullptr,
                                            Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
                      ZIP_OK);
            // The content is the entry's own name, five characters long, hence the equal pair
            // expected below.
            zipWriteInFileInZip(zf, name, 5);
            zipCloseFileInZip(zf);
        }
        // Closing writes the zip's central directory, so the file can be read as an archive only
        // after this.
        zipClose(zf, nullptr);
    }
    std::ifstream in(zipPath, std::ios::binary);
    const std::string zip((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(zipPath);

    auto items = logFields();
    items.push_back({"file", zip, "1_feedback.zip", "text/plain"});
    items.push_back({"file", "report", "VelBox.crash", "text/plain"});
    auto res = client->Post("/log/upload", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto up = gw.logUploads().back();
    EXPECT_TRUE(up.accepted) << up.why;
    ASSERT_EQ(up.files.size(), 2u);
    EXPECT_EQ(up.files[1].data, "report");
    ASSERT_EQ(up.unzipped.size(), 2u);
    EXPECT_EQ(up.unzipped[0], (std::pair<std::string, std::string>{"b.png", "b.png"}));
    EXPECT_EQ(up.unzipped[1].first, "a.png");

    // Refused: fields out of order, a field after a file, another message type, a bad token.
    struct Case {
        const char* what;
        std::function<void(httplib::MultipartFormDataItems&)> spoil;
    };
    // The type 102 case is signed for 102, so its token fits and the type alone is wrong.
    const std::vector<Case> cases = {
        {"out of order", [](auto& it) { std::swap(it[0], it[1]); }},
        {"field after file",
         [](auto& it) {
             // Inserted before the last item, so sourceVersion comes after a file part.
             it.insert(it.end() - 1,
                       httplib::MultipartFormData{"file", "x", "x.crash", "text/plain"});
         }},
        {"type 102", [this](auto& it) { it = logFields(102); }},
        {"token",
         [](auto& it) {
             for (auto& f : it) {
                 if (f.name == "accessToken") {
                     f.content = Gateway::md5Hex("other");
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        auto bad = logFields();
        c.spoil(bad);
        auto r = client->Post("/log/upload", bad);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 403) << c.what;
        EXPECT_FALSE(gw.logUploads().back().accepted) << c.what;
    }
    // A damaged archive is noted.
    auto broken = logFields();
    // The data starts with the signature of a zip entry, but no archive follows.
    broken.push_back({"file", "PK\x03\x04 not a zip", "2_feedback.zip", "text/plain"});
    ASSERT_TRUE(client->Post("/log/upload", broken));
    EXPECT_TRUE(gw.logUploads().back().zipError);
}

TEST_F(CloudGatewayTest, FaultsAndTypeHandlers) {
    Json::Value m(Json::objectValue);
    m["head"] = head(111);
    m["body"]["sn"] = "VB5M0000000001";
    // No handler for 111: 404 code.
    auto res = post(m);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("\"code\":404"), std::string::npos);
    gw.setTypeHandler(111, [](const Json::Value& msg) {
        Gateway::Reply r;
        r.body["code"] = 200;
        // Echoing sn shows that the handler was given the posted message.
        r.body["sn"] = msg["body"]["sn"];
        return r;
    });
    res = post(m);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("VB5M0000000001"), std::string::npos);

    gw.addFault(Gateway::Fault::status("111", 502));
    res = post(m);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    gw.addFault(Gateway::Fault::garbage("111"));
    res = post(m);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("{"), std::string::npos);

    // A stalled request holds until released; stop() never hangs on it.
    gw.addFault(Gateway::Fault::stalled("111"));
    std::thread t([&] { post(m); });
    vbtest::eventually([&] { return gw.stalledRequests() != 0; }, std::chrono::seconds(5));
    // This must not be an ASSERT: returning here would destroy a thread that is still joinable,
    // which ends the process.
    EXPECT_EQ(gw.stalledRequests(), 1);
    // Stopping comes before the join, because the thread sits in a post whose answer is held back;
    // joining first would wait for the client's 10 second read timeout.
    gw.stop();
    t.join();
}

TEST(CloudRolesTest, TheGatewayRoleStartsByName) {
    const cloudsim::RoleInfo* role = cloudsim::findRole("gateway");
    ASSERT_NE(role, nullptr);
    cloudsim::RoleOptions o;
    std::string why;
    auto running = role->start(o, &why);
    ASSERT_TRUE(running) << why;
    auto lines = running->describe();
    ASSERT_EQ(lines.size(), 2u);
    // rfind from position 0 is a prefix test; the port after the colon is left open.
    EXPECT_EQ(lines[0].rfind("gateway https://127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("/log/upload"), std::string::npos) << lines[1];
}

}  // namespace
