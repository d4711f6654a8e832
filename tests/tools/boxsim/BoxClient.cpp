/*
 * Talks to a boxsim over loopback HTTP and gives tests a fixture that owns both the simulator and
 * a client of it. Each request becomes a path of version, module and encoded query, and its answer
 * is turned into a Reply with the body parsed where it is a single JSON value. A login derives the
 * token that later get and post calls add by themselves. The fixture starts the box on a fresh
 * folder, logs in when the box is activated, and takes everything down in reverse.
 */
#include "tests/tools/boxsim/BoxClient.h"

#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>

#include "platform/net/PercentEncoding.h"

namespace boxtest {
namespace {

// Text after the first value makes the parse fail, so a body of several objects in a row counts as
// not JSON here. Such a body needs splitObjects().
bool parseJson(std::string_view text, Json::Value& out) {
    Json::CharReaderBuilder b;
    b["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    return r->parse(text.data(), text.data() + text.size(), &out, &err);
}

std::string md5Hex(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", d[i]);
        out += buf;
    }
    return out;
}

// Without an HTTP reply the result keeps its defaults, so code() gives 9999. The reset after a
// failed parse drops whatever the reader had already filled in.
BoxClient::Reply toReply(const httplib::Result& r) {
    BoxClient::Reply out;
    if (!r) {
        return out;
    }
    out.transportOk = true;
    out.status = r->status;
    out.body = r->body;
    if (!parseJson(out.body, out.json)) {
        out.json = Json::Value();
    }
    return out;
}

}  // namespace

BoxClient::BoxClient(int port) : http_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
    http_->set_read_timeout(20);
    http_->set_keep_alive(true);
}

BoxClient::~BoxClient() = default;

std::string BoxClient::encode(std::string_view text) {
    return plat::percentEncode(text, "-_.~/");
}

// Only the values are percent-encoded; keys go in as they are. An empty map gives an empty string,
// with no question mark.
std::string BoxClient::query(const Params& params) {
    std::string q;
    for (const auto& [k, v] : params) {
        q += q.empty() ? "?" : "&";
        q += k + "=" + encode(v);
    }
    return q;
}

BoxClient::Reply BoxClient::get(const std::string& module, Params params,
                                const std::string& version) {
    // A token passed by the caller wins over the stored one, so a test can send a different one on
    // purpose.
    if (!token.empty() && !params.count("access_token")) {
        params["access_token"] = token;
    }
    return toReply(http_->Get(("/rest/" + version + "/" + module + query(params)).c_str()));
}

BoxClient::Reply BoxClient::post(const std::string& module, Params params, const std::string& body,
                                 const std::string& version) {
    if (!token.empty() && !params.count("access_token")) {
        params["access_token"] = token;
    }
    return toReply(http_->Post(("/rest/" + version + "/" + module + query(params)).c_str(), body,
                               "application/octet-stream"));
}

// Unlike get() and post(), this adds no token: callers that need one put it into the parameters or
// the body themselves.
BoxClient::Reply BoxClient::postJson(const std::string& module, Params params,
                                     const Json::Value& body, const std::string& version) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return toReply(http_->Post(("/rest/" + version + "/" + module + query(params)).c_str(),
                               Json::writeString(w, body), "application/json"));
}

BoxClient::Reply BoxClient::login(const std::string& user, const std::string& password) {
    Json::Value body;
    body["user_name"] = user;
    body["password"] = password;
    Reply r = postJson("login", {{"action", "login"}}, body);
    // A transport failure or a body that is not a JSON object gives 9999, so a failed login leaves
    // the earlier token in place. The new token is the MD5 hex of code and time joined, then the
    // time, then the user id, separated by colons.
    if (r.code() == 0) {
        const std::string code = r.json["access_token code"].asString();
        const std::string time = std::to_string(r.json["time"].asInt64());
        token = md5Hex(code + time) + ":" + time + ":" + r.json["user_id"].asString();
    }
    return r;
}

// Cuts the body wherever the brace depth returns to zero, ignoring braces inside strings. For
// {"a":"}"}{"b":1} the quoted brace is skipped, the first object ends at the brace after the
// closing quote, and the second follows. Pieces that do not parse are left out, so tests should
// check the number of objects.
std::vector<Json::Value> BoxClient::splitObjects(std::string_view body) {
    std::vector<Json::Value> out;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    size_t start = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            if (depth++ == 0) {
                start = i;
            }
        } else if (c == '}' && --depth == 0) {
            Json::Value v;
            if (parseJson(body.substr(start, i + 1 - start), v)) {
                out.push_back(v);
            }
        }
    }
    return out;
}

void BoxSimFixture::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::filesystem::temp_directory_path() /
           ("boxsim-test-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
            info->name());
    // The process id and test name keep parallel runs apart; clearing the folder removes what an
    // earlier run with the same id may have left.
    std::filesystem::remove_all(root);
    boxsim::BoxSim::Config config;
    config.root = root;
    // Subclasses change the configuration here, before the box is built from it. What they set in
    // their constructors is already in place, as GoogleTest calls SetUp() after construction.
    adjust(config);
    box = std::make_unique<boxsim::BoxSim>(config);
    std::string error;
    ASSERT_TRUE(box->start(&error)) << error;
    client = std::make_unique<BoxClient>(box->httpPort());
    if (config.activated) {
        ASSERT_EQ(client->login(config.user, config.password).code(), 0);
    }
}

void BoxSimFixture::TearDown() {
    // The client goes first, so its kept-alive connection is closed before the server stops; the
    // folder goes last, once the box no longer uses it.
    client.reset();
    box.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

std::string BoxSimFixture::readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void BoxSimFixture::writeFile(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string BoxSimFixture::randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

}  // namespace boxtest
