// The rendezvous client against a local HTTPS server with a certificate made for the test.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "cURL.h"
#include "tests/support/FreePort.h"
#include "tests/support/Wait.h"

namespace {

// A self-signed certificate for 127.0.0.1 with a fresh P-256 key.
struct SelfSigned {
    // The public key goes in before signing because the signature covers all the fields set above
    // it; a field changed after X509_sign would make the certificate fail its own check.
    SelfSigned() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // The stored version counts from zero, so 2 means X.509 version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity starts a minute in the past and ends an hour ahead, so a certificate made in
        // this same second already counts as valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        // This pointer belongs to the certificate: entries added through it change the subject
        // directly, and it must not be freed here.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer equals subject, and the signing key is the one certified, which is what makes the
        // certificate self-signed.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

// The rendezvous server: answers by the session ID in the request body.
class RendezvousServer {
  public:
    // The handlers capture this and run on the server's threads, so the object must stay at one
    // address until the destructor has joined the listener.
    RendezvousServer() : server_(certificate_.cert, certificate_.key) {
        server_.Post(
            "/api/device/connection", [this](const httplib::Request& req, httplib::Response& res) {
                // Recording comes before parsing, so lastBody() shows the bytes as they arrived,
                // whatever the parser makes of them.
                record(req);
                Json::Value body;
                Json::CharReaderBuilder builder;
                std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
                std::string errors;
                reader->parse(req.body.data(), req.body.data() + req.body.size(), &body, &errors);
                // An object without an id reads as an empty string here, matches no case and gets
                // the plain {} reply.
                const std::string id = body["id"].asString();
                if (id == "missing") {
                    res.status = 404;
                    // The body looks like a success with errno 0, so only the status code tells
                    // the client to reject it.
                    res.set_content(R"({"tatip": "1.2.3.4", "errno": 0})", "application/json");
                } else if (id == "html") {
                    res.set_content("<html>gateway</html>", "text/html");
                } else {
                    res.set_content(replyFor(id), "application/json");
                }
            });
        server_.Post("/api/device/set/deviceinfo",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         record(req);
                         res.set_content(R"({"errno": 0})", "application/json");
                     });
        server_.Post("/api/device/get/deviceinfo", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
            record(req);
            res.set_content(R"({"DuzivaVersion": "3.7.12", "errno": 0})", "application/json");
        });
        // Binding happens on the constructing thread so that port_ is set before anyone can ask
        // for it; listen_after_bind() then blocks, hence the separate thread.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Gives the listener up to one second to start, so that a test's first request does not
        // race it.
        vbtest::eventually([&] { return server_.is_running(); }, std::chrono::seconds(1));
    }
    ~RendezvousServer() {
        // stop() makes listen_after_bind() return, which lets the join finish. Destroying a
        // std::thread that is still joinable would end the process.
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string lastBody() {
        // Requests are recorded on server threads while the test reads from its own, so the text
        // is copied out under the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return lastBody_;
    }
    std::string lastContentType() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastContentType_;
    }

  private:
    // Each ID selects one shape of reply, so a test picks the server's behaviour just by the ID it
    // sends. An unlisted ID such as "abc" gets an empty object.
    static std::string replyFor(const std::string& id) {
        if (id == "ok")
            return R"({"tatip": "1.2.3.4", "relayip": "5.6.7.8", "errno": 0})";
        if (id == "string-errno")
            return R"({"tatip": "1.2.3.4", "relayip": "", "errno": "0"})";
        if (id == "refused")
            return R"({"errno": 1003})";
        if (id == "no-errno")
            return R"({"tatip": "1.2.3.4", "relayip": "5.6.7.8"})";
        if (id == "empty-errno")
            return R"({"tatip": "1.2.3.4", "relayip": "5.6.7.8", "errno": ""})";
        if (id == "text-errno")
            return R"({"tatip": "1.2.3.4", "errno": "none"})";
        // Converting 0.5 to an integer would give 0 and pass for success, so this reply checks
        // that the number's type is looked at too.
        if (id == "real-errno")
            return R"({"tatip": "1.2.3.4", "errno": 0.5})";
        if (id == "no-tat")
            return R"({"relayip": "5.6.7.8", "errno": 0})";
        if (id == "array")
            return R"({"tatip": ["1.2.3.4"], "errno": 0})";
        if (id == "not-object")
            return R"([0])";
        // The brackets balance, 5000 each way, so depth alone makes this reply unusable.
        if (id == "deep")
            return std::string(5000, '[') + std::string(5000, ']');
        return "{}";
    }
    void record(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each request overwrites both fields, so the accessors describe only the latest one.
        lastBody_ = req.body;
        lastContentType_ = req.get_header_value("Content-Type");
    }

    // Declared before server_, because members are built in this order and the server's
    // constructor takes the certificate and key; destruction runs in reverse, freeing them last.
    SelfSigned certificate_;
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::string lastBody_;
    std::string lastContentType_;
};

class M2MRendezvous : public testing::Test {
  protected:
    // The client's port is a process-wide setting. The fixture's server is already listening when
    // SetUp runs, and TearDown puts 443 back so later tests do not inherit this port.
    void SetUp() override { cURL::SetRendezvousPort(static_cast<uint16_t>(server.port())); }
    void TearDown() override { cURL::SetRendezvousPort(443); }

    RendezvousServer server;
};

}  // namespace

TEST_F(M2MRendezvous, RelayServerLookup) {
    // A failed bind yields no positive port, and then no row below could mean anything, so the
    // test stops here.
    ASSERT_GT(server.port(), 0);
    struct Case {
        const char* id;
        const char* result;
    };
    // A usable reply comes back as "tatip,relayip,errno". An absent or empty field leaves its
    // place blank: "refused" has no addresses and gives ",,1003". A reply that cannot be used
    // gives an empty string instead.
    const Case cases[] = {
        {"ok", "1.2.3.4,5.6.7.8,0"},
        {"string-errno", "1.2.3.4,,0"},
        {"refused", ",,1003"},
        {"missing", ""},   // HTTP 404: the body is not used
        {"html", ""},      // not JSON
        {"no-errno", ""},  // no error number is never success
        {"empty-errno", ""},
        {"text-errno", ""},
        {"real-errno", ""},
        {"no-tat", ""},  // success without a control server is no success
        {"array", ""},
        {"not-object", ""},
        {"deep", ""},  // nesting beyond the JSON reader's limit
    };
    testing::internal::CaptureStdout();  // the raw reply is echoed to standard output
    for (const Case& c : cases) {
        EXPECT_EQ(cURL::getRelayServerIP("127.0.0.1", c.id, "client"), c.result) << c.id;
    }
    const std::string echoed = testing::internal::GetCapturedStdout();
    // The space after the colon exists only in the server's own text, so finding it shows that the
    // reply was echoed unchanged.
    EXPECT_NE(echoed.find(R"("relayip": "5.6.7.8")"), std::string::npos);
    EXPECT_EQ(server.lastContentType(), "application/json");
}

TEST_F(M2MRendezvous, RequestBodiesAreCompactJsonInKeyOrder) {
    // The newline at the end is part of the body sent.
    EXPECT_EQ(cURL::RelayServerRequestBody("abc", "client"),
              "{\"id\":\"abc\",\"role\":\"client\",\"token\":\"\"}\n");
    testing::internal::CaptureStdout();
    // The server answers {} to this ID; the result is dropped because only the recorded request
    // matters.
    cURL::getRelayServerIP("127.0.0.1", "abc", "host");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.lastBody(), "{\"id\":\"abc\",\"role\":\"host\",\"token\":\"\"}\n");

    // The arguments are not in key order: "box" comes before "name" but ends up in DeviceType,
    // after DeviceName. Keys sort by byte value, so capitals precede "id" and "token".
    EXPECT_EQ(cURL::setDeviceInfo("127.0.0.1", "S", "box", "name", "SN1", "hw", "sw", "3.7.12"),
              "0");
    EXPECT_EQ(server.lastBody(),
              "{\"DeviceName\":\"name\",\"DeviceType\":\"box\",\"DuzivaVersion\":\"3.7.12\","
              "\"HardwareVersion\":\"hw\",\"SerialNum\":\"SN1\",\"SoftwareVersion\":\"sw\","
              "\"id\":\"S\",\"token\":\"\"}\n");
    EXPECT_EQ(cURL::getHostVersion("127.0.0.1", "S"), "3.7.12");
    EXPECT_EQ(server.lastBody(), "{\"id\":\"S\",\"token\":\"\"}\n");
}

TEST_F(M2MRendezvous, TransportFailuresGiveEmptyResults) {
    cURL::string_cURL reply;
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    // No handler has this path, so the server answers 404. The client must report that as an error
    // and leave the reply empty rather than pass on an error page.
    EXPECT_EQ(cURL::httpGet(base + "/nothing-here", &reply), CURLE_HTTP_RETURNED_ERROR);
    EXPECT_TRUE(reply.bytes.empty());
    EXPECT_EQ(cURL::httpPost(base + "/api/device/get/deviceinfo", {"{}"}, &reply), 0);
    EXPECT_NE(reply.bytes.find("3.7.12"), std::string::npos);

    // Nothing listens on the port any more: connection refused, empty result.
    const uint16_t closed = vbtest::freeLoopbackPort();
    // The fixture's server stays up on its own port; only the client's setting moves. The ID "ok"
    // would succeed there, so an empty result below can only come from the failed connection.
    cURL::SetRendezvousPort(closed);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cURL::getRelayServerIP("127.0.0.1", "ok", "client"), "");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cURL::getHostVersion("127.0.0.1", "ok"), "");
    EXPECT_EQ(cURL::RendezvousUrl("10.0.0.1", "/p"),
              "https://10.0.0.1:" + std::to_string(closed) + "/p");
    // 443 is the default port for https, so the URL leaves it out; other ports are written after
    // the host.
    cURL::SetRendezvousPort(443);
    EXPECT_EQ(cURL::RendezvousUrl("10.0.0.1", "/p"), "https://10.0.0.1/p");
}
