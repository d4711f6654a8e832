/*
 * Sets up the surroundings of a network test and takes them down again, and supplies the file,
 * digest and JSON helpers the tests compare with. SetUp makes the clock, then the box, its token
 * and the session; url() puts that token into each address. Requests go through the shared session
 * by begin(), which returns at once with a record that fills up, or by run(), which waits.
 * Callbacks arrive only while the clock pumps the main queue, so a test that uses begin() has to
 * call runUntil itself.
 */
#include "tests/platform/net/NetTestSupport.h"

#include <json/reader.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/net/PercentEncoding.h"
#include "tests/support/Bytes.h"

namespace nettest {

// One cipher context serves all blocks, so the key stream runs on and the file does not repeat
// every 4 MiB. A size of 5,000,000 takes two rounds, 4,194,304 and 805,696 bytes; size 0 leaves an
// empty file. The folder must exist.
void makeDataFile(const std::filesystem::path& path, uint64_t size, unsigned seed) {
    // AES-128-CTR over zeros: fast, and the same bytes for the same seed.
    unsigned char key[16] = {};
    unsigned char iv[16] = {};
    for (int i = 0; i < 4; ++i) {
        // The seed fills the first four key bytes, lowest byte first: seed 9 gives 9, 0, 0, 0.
        key[i] = static_cast<unsigned char>(seed >> (8 * i));
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    std::vector<unsigned char> zeros(4 << 20, 0);
    std::vector<unsigned char> out(zeros.size());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    uint64_t left = size;
    while (left > 0) {
        const int n = static_cast<int>(std::min<uint64_t>(left, zeros.size()));
        int len = 0;
        // Counter mode gives as many bytes as it takes, so n bytes can be written and no final
        // call is needed.
        EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), n);
        f.write(reinterpret_cast<const char*>(out.data()), n);
        left -= static_cast<uint64_t>(n);
    }
    EVP_CIPHER_CTX_free(ctx);
}

std::string sha256File(const std::filesystem::path& path, uint64_t offset) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    vbtest::Sha256 sha;
    std::vector<char> buf(4 << 20);
    // The last read comes up short and ends the loop, but only after gcount() has told how many
    // bytes it did bring. A file that cannot be opened skips the loop and gives the digest of no
    // bytes.
    while (f) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        sha.update(buf.data(), static_cast<size_t>(f.gcount()));
    }
    return sha.hex();
}

std::string sha256(const std::string& bytes) {
    return vbtest::sha256Hex(bytes.data(), bytes.size());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string percentEncode(const std::string& text) {
    return plat::percentEncode(text, "-_.~/");
}

Json::Value parseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    // Text behind the document is an error, so two objects in a row parse to null and must be
    // separated first.
    b["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &err)) {
        return Json::Value();
    }
    return v;
}

void NetFixture::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::string safe;
    for (char c : name) {
        // The cast matters: isalnum is undefined for a negative char.
        safe += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    // Process id and test name keep test runs that go on at the same time out of each other's
    // folders.
    const auto base = std::filesystem::temp_directory_path() /
                      ("vbnet-" + std::to_string(::getpid()) + "-" + safe);
    std::filesystem::remove_all(base);
    scratch = base / "local";
    boxRoot = base / "box";
    std::filesystem::create_directories(scratch);

    clock = std::make_unique<plat::testing::VirtualClock>();
    boxsim::BoxSim::Config config;
    config.root = boxRoot;
    box = std::make_unique<boxsim::BoxSim>(config);
    std::string error;
    // A failure here leaves SetUp at once with session still null; the test body is skipped, but
    // TearDown runs.
    ASSERT_TRUE(box->start(&error)) << error;
    token = box->issueToken();
    session = std::make_unique<plat::HttpSession>();
}

// Takes things down in the reverse order of SetUp: the session goes while the box and the clock it
// works with are still there. The error code keeps a failed removal from throwing.
void NetFixture::TearDown() {
    session.reset();
    if (box) {
        box->stop();
    }
    box.reset();
    clock.reset();
    std::error_code ec;
    std::filesystem::remove_all(scratch.parent_path(), ec);
}

std::string NetFixture::url(const std::string& module, const std::string& action,
                            const std::map<std::string, std::string>& params, bool https,
                            const std::string& version) const {
    // Only the token and the parameter values are encoded; module, action and keys go in as given.
    // Parameters follow in key order, as the map sorts them: offset comes before path.
    std::string u = (https ? box->httpsBaseUrl() : box->httpBaseUrl()) + version + "/" + module +
                    "?access_token=" + percentEncode(token) + "&action=" + action;
    for (const auto& [k, v] : params) {
        u += "&" + k + "=" + percentEncode(v);
    }
    return u;
}

std::shared_ptr<NetFixture::Pending> NetFixture::begin(plat::HttpRequest request,
                                                       plat::HttpCallbacks callbacks) {
    // The callbacks share ownership of the record, so they may still fill it after the caller has
    // dropped its pointer.
    auto p = std::make_shared<Pending>();
    callbacks.onData = [p](std::string_view c) { p->data.append(c); };
    callbacks.onComplete = [p](const plat::HttpResult& r) {
        p->result = r;
        p->done = true;
    };
    p->task = session->start(std::move(request), std::move(callbacks));
    return p;
}

// The new completion refers to locals of this call, so run() must not return before it has run;
// this is why a timeout cancels and then waits again. The caller's own onComplete is moved out
// first and called from inside the new one.
plat::HttpResult NetFixture::run(plat::HttpRequest request, plat::HttpCallbacks callbacks,
                                 double realTimeout) {
    plat::HttpResult out;
    bool done = false;
    auto user = std::move(callbacks.onComplete);
    callbacks.onComplete = [&](const plat::HttpResult& r) {
        if (user) {
            user(r);
        }
        out = r;
        done = true;
    };
    session->start(std::move(request), std::move(callbacks));
    if (!clock->runUntil([&] { return done; }, realTimeout)) {
        ADD_FAILURE() << "request did not end";
        session->cancelAll();  // its completion still refers to this frame
        clock->runUntil([&] { return done; }, 30);
    }
    return out;
}

}  // namespace nettest
