// HttpSession against boxsim and a small echo server: data requests, streamed bodies split at
// every byte, progress, TLS policies, and the session's life cycle.

#include <httplib.h>

#include <mutex>
#include <thread>

#include "platform/net/NetErrors.h"
#include "tests/platform/net/NetTestSupport.h"

namespace nettest {
namespace {

using plat::HttpRequest;
using plat::HttpResult;

// The JSON objects written one after another in a body.
std::vector<Json::Value> splitObjects(const std::string& body) {
    std::vector<Json::Value> out;
    // depth counts the braces open outside strings, so only an outermost pair marks an object. For
    // {"a":{"b":1}}{"c":2} it goes 1, 2, 1, 0, the first object is cut there, and the second
    // starts at the next brace.
    int depth = 0;
    bool str = false, esc = false;
    size_t start = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        // Braces inside a string are text and must not change depth. After a backslash the next
        // character is passed over untested, so an escaped quote does not end the string.
        if (str) {
            if (esc) {
                esc = false;
            } else if (c == '\\') {
                esc = true;
            } else if (c == '"') {
                str = false;
            }
            continue;
        }
        if (c == '"') {
            str = true;
        } else if (c == '{' && depth++ == 0) {
            start = i;
        } else if (c == '}' && --depth == 0) {
            // The + 1 takes in the closing brace. An object that is never closed is not added, so
            // a body cut short gives fewer objects than it should.
            out.push_back(parseJson(body.substr(start, i + 1 - start)));
        }
    }
    return out;
}

// Adds nothing to NetFixture; it gives these tests their suite name, which SetUp also puts into
// the name of their folder.
class HttpSessionTest : public NetFixture {};

TEST_F(HttpSessionTest, GetAndJsonPostAgainstTheBox) {
    HttpRequest get;
    get.url = url("config", "get_sys_info");
    HttpResult info = run(get);
    ASSERT_TRUE(info.ok()) << (info.error ? info.error->describe() : "");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.headers.get("content-type"), "application/json");
    EXPECT_EQ(parseJson(info.body)["serial_number"].asString(), box->config().serial);

    HttpRequest post;
    // Built by hand because url() puts an access token into each address, and a login has none
    // yet. The base URL ends in a slash, so the version follows it directly.
    post.url = box->httpBaseUrl() + "1.1/login?action=login";
    post.method = HttpRequest::Method::Post;
    post.headers = {{"Content-Type", "application/json"}};
    post.body = R"({"user_name":"admin","password":")" + box->config().password + R"("})";
    HttpResult login = run(post);
    ASSERT_TRUE(login.ok());
    EXPECT_EQ(parseJson(login.body)["code"].asInt(), 0);
    EXPECT_FALSE(parseJson(login.body)["access_token code"].asString().empty());
}

TEST_F(HttpSessionTest, MultipartPostCarriesDataAndFileParts) {
    httplib::Server echo;
    std::map<std::string, httplib::MultipartFormData> got;
    echo.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        // The parts are copied out because the request lives only as long as the handler call. The
        // test reads the copy after server.join(), so it needs no lock.
        got = {req.files.begin(), req.files.end()};
        res.set_content("{\"code\":0}", "application/json");
    });
    // Binding first gives the port number before the server thread starts, so the URL can be built
    // without waiting for that thread.
    const int port = echo.bind_to_any_port("127.0.0.1");
    std::thread server([&] { echo.listen_after_bind(); });

    const auto picture = scratch / "shot.png";
    // The content has line breaks and a non-text byte in it, so the comparison at the end also
    // shows that a part is carried as raw bytes.
    writeFile(picture, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p'));
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/upload";
    r.method = HttpRequest::Method::Post;
    r.headers = {{"Connection", "close"}};  // the echo server stops at once after it
    // The first part carries its value inline. The second leaves the value empty and gives a path
    // to read, with the file name and type the server is to see.
    r.multipart = {{"message", "你好, box", "", "", ""},
                   {"file", "", picture.string(), "shot.png", "image/png"}};
    HttpResult result = run(r);
    echo.stop();
    server.join();

    ASSERT_TRUE(result.ok());
    ASSERT_EQ(got.count("message"), 1u);
    EXPECT_EQ(got["message"].content, "你好, box");
    ASSERT_EQ(got.count("file"), 1u);
    EXPECT_EQ(got["file"].filename, "shot.png");
    EXPECT_EQ(got["file"].content_type, "image/png");
    EXPECT_EQ(got["file"].content, readFile(picture));

    r.multipart[1].filePath = (scratch / "missing.png").string();
    // The server has stopped by now, yet the expected error is the one for the file: the
    // unreadable part must be noticed before a failed connection could be reported.
    HttpResult missing = run(r);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code, plat::urlerror::kCannotOpenFile);
}

// A connection is recognised by the client port the server sees: requests sent over one kept
// connection share it, while a second connection open at the same time has another.
TEST_F(HttpSessionTest, RequestsOfASessionReuseItsConnection) {
    httplib::Server echo;
    std::vector<int> ports;
    std::mutex mu;
    echo.Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
        // The server handles connections on its own worker threads, so the list is locked although
        // the client sends one request after the other.
        std::lock_guard lock(mu);
        ports.push_back(req.remote_port);
        res.set_content("ok", "text/plain");
    });
    const int port = echo.bind_to_any_port("127.0.0.1");
    std::thread server([&] { echo.listen_after_bind(); });
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/p";
    for (int i = 0; i < 3; ++i) {
        // run() returns only when the request has ended, so the next one finds the connection
        // free.
        EXPECT_EQ(run(r).body, "ok");
    }
    auto other = std::make_unique<plat::HttpSession>();  // has connections of its own
    bool done = false;
    other->start(r, {.onComplete = [&](const HttpResult&) { done = true; }});
    ASSERT_TRUE(clock->runUntil([&] { return done; }, 20));
    other.reset();  // closes its connections, so the server stops at once
    // The fixture's session holds a kept connection too and has to go before the server stops.
    // TearDown resets the pointer again, which does nothing on null.
    session.reset();
    echo.stop();
    server.join();
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0], ports[1]);
    EXPECT_EQ(ports[1], ports[2]);
    EXPECT_NE(ports[3], ports[0]);
}

// The box stalls its listing after k bytes until released, so the client sees the stream split
// exactly there; whatever k, the bytes and the objects must arrive whole and in order.
TEST_F(HttpSessionTest, StreamedListingSplitAtEveryByteIsDeliveredWhole) {
    for (int i = 0; i < 4; ++i) {
        writeFile(box->localPath("/drives/share/列表/file-" + std::to_string(i) + ".txt"),
                  std::string(i + 1, 'x'));
    }
    HttpRequest r;
    r.url = url("file", "get_list", {{"path", "/drives/share/列表"}, {"append", "YES"}});
    r.streamBody = true;
    r.idleTimeout = 0;

    std::string reference;
    // run() replaces only onComplete, so this onData stays in place; begin() would put its own
    // there.
    HttpResult whole = run(r, {.onData = [&](std::string_view c) { reference.append(c); }});
    ASSERT_TRUE(whole.ok());
    const auto objects = splitObjects(reference);
    ASSERT_EQ(objects.size(), 2u);  // one page and the closing count
    ASSERT_EQ(objects[0]["list"].size(), 4u);
    EXPECT_TRUE(whole.body.empty());  // streamed, not collected

    // k runs from 1 to size - 1, so there is at least one byte on each side of the split.
    // Multi-byte characters and JSON tokens are cut at each of their inner positions as well.
    for (size_t k = 1; k < reference.size(); ++k) {
        box->addFault(boxsim::BoxSim::Fault::stallAfter("get_list", static_cast<int64_t>(k)));
        auto p = begin(r);
        ASSERT_TRUE(
            clock->runUntil([&] { return p->data.size() >= k && box->stalledRequests() == 1; }, 20))
            << "split " << k;
        // The wait above would also end with more than k bytes, so this is the check that nothing
        // behind the split came before the release.
        EXPECT_EQ(p->data.size(), k);
        box->releaseStalls();
        ASSERT_TRUE(clock->runUntil([&] { return p->done; }, 20)) << "split " << k;
        ASSERT_TRUE(p->result.ok()) << "split " << k;
        ASSERT_EQ(p->data, reference) << "split " << k;
    }

    // Cut inside the stream: what came is delivered in order, and the end is a lost connection,
    // never a success.
    const size_t half = reference.size() / 2;
    box->addFault(boxsim::BoxSim::Fault::cutAfter("get_list", static_cast<int64_t>(half)));
    auto cut = begin(r);
    ASSERT_TRUE(clock->runUntil([&] { return cut->done; }, 20));
    ASSERT_TRUE(cut->result.error);
    EXPECT_EQ(cut->result.error->code, plat::urlerror::kNetworkConnectionLost);
    // How much of the first half reaches the callback before the loss is reported is not fixed, so
    // any length up to half passes, as long as it is an exact prefix.
    EXPECT_LE(cut->data.size(), half);
    EXPECT_EQ(cut->data, reference.substr(0, cut->data.size()));
}

TEST_F(HttpSessionTest, StreamedBodyWaitsForALaggingConsumerAndArrivesWhole) {
    // 24 MiB streamed while the main queue is not run for a while: the session stops reading at
    // its bound and goes on when the chunks have been taken.
    const auto file = box->localPath("/drives/disk_a/stream.bin");
    // makeDataFile opens the file without making its folder, unlike writeFile, so the folder must
    // exist first.
    std::filesystem::create_directories(file.parent_path());
    makeDataFile(file, 24 << 20, 3);
    HttpRequest r;
    r.url = url("file", "download", {{"path", "/drives/disk_a/stream.bin"}, {"offset", "0"}});
    r.streamBody = true;
    auto p = begin(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nobody takes the chunks
    ASSERT_TRUE(clock->runUntil([&] { return p->done; }, 60));
    ASSERT_TRUE(p->result.ok());
    EXPECT_EQ(p->result.bytesReceived, 24 << 20);
    // Comparing digests keeps a failure message short, where comparing the strings would print up
    // to 24 MiB.
    EXPECT_EQ(sha256(p->data), sha256File(file));
}

TEST_F(HttpSessionTest, ProgressReportsAddUpToTheTransfer) {
    const auto local = scratch / "up.bin";
    makeDataFile(local, 5'000'000, 9);
    HttpRequest up;
    up.url = url("file", "upload",
                 {{"path", "/drives/disk_a/p.bin"}, {"append", "yes"}, {"temp_suffix", "t"}});
    up.method = HttpRequest::Method::Post;
    // The upload starts at byte 1,000,000 of 5,000,000, so 4,000,000 bytes are sent. The progress
    // numbers count these bytes, not the position in the file.
    up.uploadFile = HttpRequest::UploadFile{local.string(), 1'000'000};
    // last starts at -1 so that a first report with a total of 0 still counts as growing.
    int64_t sum = 0, last = -1, expected = 0;
    bool monotonic = true;
    HttpResult r = run(up, {.onUploadProgress = [&](int64_t now, int64_t total, int64_t exp) {
                           sum += now;
                           // The comparison is strict: a report that repeats the previous total
                           // fails the test, as one that goes back does.
                           monotonic = monotonic && total > last;
                           last = total;
                           expected = exp;
                       }});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(sum, 4'000'000);
    EXPECT_EQ(last, 4'000'000);
    EXPECT_EQ(expected, 4'000'000);
    EXPECT_EQ(r.bytesSent, 4'000'000);
    // The box must hold the tail of the local file only, so the local digest starts at the same
    // offset as the upload.
    EXPECT_EQ(sha256File(box->localPath("/drives/disk_a/p.bin")), sha256File(local, 1'000'000));

    HttpRequest down;
    down.url = url("file", "download", {{"path", "/drives/disk_a/p.bin"}, {"offset", "0"}});
    down.downloadFile = HttpRequest::DownloadFile{(scratch / "down.bin").string(), 0};
    sum = 0;
    HttpResult d = run(down, {.onDownloadProgress = [&](int64_t now, int64_t total, int64_t exp) {
                           sum += now;
                           last = total;
                           expected = exp;
                       }});
    ASSERT_TRUE(d.ok());
    // The box's file is the one uploaded above, so the download is 4,000,000 bytes long too, and
    // the increments must add up to that.
    EXPECT_EQ(sum, 4'000'000);
    EXPECT_EQ(expected, 4'000'000);
    EXPECT_EQ(d.bytesWritten, 4'000'000);
}

TEST_F(HttpSessionTest, TlsPolicyDecidesAboutTheSelfSignedCertificate) {
    HttpRequest r;
    r.url = url("config", "get_sys_info", {}, true);
    r.tls = plat::TlsPolicy::Verify;
    HttpResult refused = run(r);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, plat::urlerror::kServerCertificateUntrusted);
    // The status stays 0 because the certificate is refused before there is any HTTP response.
    EXPECT_EQ(refused.status, 0);

    r.caPem = box->certificatePem();  // pinned: the same certificate now verifies
    EXPECT_TRUE(run(r).ok());

    // The pinned certificate is taken out again, so that success now rests on the policy alone.
    r.caPem.clear();
    r.tls = plat::TlsPolicy::AcceptAny;
    EXPECT_TRUE(run(r).ok());
}

TEST_F(HttpSessionTest, CallbacksRunOnTheSessionQueueNeverInsideStart) {
    plat::DispatchQueue queue("com.velbox.test.http");
    // Declared after the queue it uses, so it is destroyed first, while the queue still exists.
    plat::HttpSession own(queue);
    std::atomic<bool> done{false};
    std::atomic<bool> onQueue{false};
    bool inside = true;
    HttpRequest r;
    r.url = url("config", "get_sys_info");
    own.start(r, {.onComplete = [&](const HttpResult&) {
                  // onQueue is stored before done. Once the waiting test sees done, onQueue has
                  // its final value; in the other order it could be read too early.
                  onQueue = queue.isCurrent();
                  done = true;
              }});
    inside = false;
    ASSERT_TRUE(clock->runUntil([&] { return done.load(); }, 20));
    EXPECT_FALSE(inside);
    EXPECT_TRUE(onQueue);
}

TEST_F(HttpSessionTest, DestroyedSessionCallsNothingMore) {
    const auto file = box->localPath("/drives/disk_a/slow.bin");
    std::filesystem::create_directories(file.parent_path());
    makeDataFile(file, 1 << 20, 1);
    // The stall after 1000 bytes of 1 MiB holds the download midway, so its completion is still
    // due when the session is destroyed.
    box->addFault(boxsim::BoxSim::Fault::stallAfter("download", 1000));
    bool called = false;
    HttpRequest r;
    r.url = url("file", "download", {{"path", "/drives/disk_a/slow.bin"}});
    session->start(r, {.onComplete = [&](const HttpResult&) { called = true; }});
    ASSERT_TRUE(clock->runUntil([&] { return box->stalledRequests() == 1; }, 20));
    session.reset();
    box->releaseStalls();
    // The condition never holds, so this pumps the main queue for the whole 0.3 seconds and gives
    // a late completion the chance to show itself.
    clock->runUntil([] { return false; }, 0.3);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace nettest
