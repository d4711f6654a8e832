// HttpSession when things go wrong: cut connections, stalls, error statuses, bodies that are no
// JSON, cancels, files that change under a transfer. Each must be reported for what it is and
// leave the local files as they should be.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/net/NetErrors.h"
#include "tests/platform/net/NetTestSupport.h"
#include "tests/support/Wait.h"

namespace nettest {
namespace {

using Fault = boxsim::BoxSim::Fault;
using plat::HttpRequest;
using plat::HttpResult;
namespace urlerror = plat::urlerror;

class HttpSessionFailure : public NetFixture {
  protected:
    void SetUp() override {
        NetFixture::SetUp();
        remote = box->localPath("/drives/disk_a/f.bin");
        std::filesystem::create_directories(remote.parent_path());
        makeDataFile(remote, 2 << 20, 5);
        data = readFile(remote);
    }
    HttpRequest download(const std::filesystem::path& local, int64_t offset) {
        HttpRequest r;
        r.url = url("file", "download",
                    {{"path", "/drives/disk_a/f.bin"}, {"offset", std::to_string(offset)}});
        r.downloadFile = HttpRequest::DownloadFile{local.string(), offset};
        return r;
    }
    static long code(const HttpResult& r) { return r.error ? r.error->code : 0; }

    std::filesystem::path remote;
    std::string data;
};

TEST_F(HttpSessionFailure, CutDownloadIsALostConnectionAndResumesFromTheFile) {
    const auto local = scratch / "f.bin";
    box->addFault(Fault::cutAfter("download", 300000));
    HttpResult cut = run(download(local, 0));
    EXPECT_EQ(code(cut), urlerror::kNetworkConnectionLost);
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.bytesWritten, 300000);
    EXPECT_EQ(readFile(local), data.substr(0, 300000));

    HttpResult rest = run(download(local, 300000));
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(rest.bytesWritten, static_cast<int64_t>(data.size()) - 300000);
    EXPECT_EQ(sha256File(local), sha256(data));
}

TEST_F(HttpSessionFailure, SilentServerTimesOut) {
    struct Case {
        const char* name;
        Fault fault;
        bool toFile;
        int64_t expectWritten;
    } cases[] = {
        {"no answer at all", Fault::stalled("download"), true, 0},
        {"stops after 50000 bytes", Fault::stallAfter("download", 50000), true, 50000},
        {"data request", Fault::stalled("get_info"), false, 0},
    };
    for (const auto& c : cases) {
        const auto local = scratch / (std::string(c.name) + ".bin");
        box->addFault(c.fault);
        HttpRequest r = download(local, 0);
        if (!c.toFile) {
            r = HttpRequest{};
            r.url = url("file", "get_info", {{"path", "/drives/disk_a/f.bin"}});
        }
        r.idleTimeout = 0.5;
        HttpResult result = run(r);
        EXPECT_EQ(code(result), urlerror::kTimedOut) << c.name;
        EXPECT_EQ(result.bytesWritten, c.expectWritten) << c.name;
        if (c.toFile) {
            EXPECT_EQ(readFile(local), data.substr(0, static_cast<size_t>(c.expectWritten)))
                << c.name;
        }
        box->clearFaults();  // lets the held request go
    }
}

TEST_F(HttpSessionFailure, ErrorStatusLeavesTheDownloadFileAlone) {
    const auto local = scratch / "keep.bin";
    writeFile(local, "keep me");
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::string path;
        long status;
    } cases[] = {
        {"500", Fault::status("download", 500), "/drives/disk_a/f.bin", 500},
        {"missing file", std::nullopt, "/drives/disk_a/none.bin", 404},
    };
    for (const auto& c : cases) {
        if (c.fault) {
            box->addFault(*c.fault);
        }
        HttpRequest r = download(local, 7);
        r.url = url("file", "download", {{"path", c.path}, {"offset", "7"}});
        HttpResult result = run(r);
        EXPECT_FALSE(result.error) << c.name;
        EXPECT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.bytesWritten, 0) << c.name;
        EXPECT_FALSE(result.body.empty()) << c.name;  // the box's error text is kept
        EXPECT_EQ(readFile(local), "keep me") << c.name;
    }
}

TEST_F(HttpSessionFailure, BodiesThatAreNoJsonArriveAsTheyAre) {
    HttpRequest r;
    r.url = url("file", "get_info", {{"path", "/drives/disk_a/f.bin"}});
    const std::string good = run(r).body;
    ASSERT_TRUE(parseJson(good).isObject());

    box->addFault(Fault::garbage("get_info"));
    HttpResult garbage = run(r);
    EXPECT_TRUE(garbage.ok());  // a whole 200 reply: judging its body is the caller's part
    EXPECT_EQ(garbage.headers.get("Content-Type"), "text/html");
    EXPECT_TRUE(parseJson(garbage.body).isNull());

    box->addFault(Fault::truncated("get_info"));
    HttpResult truncated = run(r);
    EXPECT_TRUE(truncated.ok());
    EXPECT_EQ(truncated.body, good.substr(0, good.size() / 2));

    // A reply cut short of its announced length is a lost connection, not a short success.
    box->addFault(Fault::cutAfter("get_info", 20));
    HttpResult cut = run(r);
    EXPECT_EQ(code(cut), urlerror::kNetworkConnectionLost);
    EXPECT_FALSE(cut.ok());
    EXPECT_EQ(cut.body, good.substr(0, 20));
}

TEST_F(HttpSessionFailure, CancelEndsWithMinus999AndNothingElse) {
    const auto local = scratch / "c.bin";
    box->addFault(Fault::stallAfter("download", 100000));
    int progressAfterCancel = 0;
    bool cancelled = false;
    auto p = begin(download(local, 0), {.onDownloadProgress = [&](int64_t, int64_t, int64_t) {
                       progressAfterCancel += cancelled;
                   }});
    ASSERT_TRUE(clock->runUntil([&] { return box->stalledRequests() == 1; }, 20));
    p->task.cancel();
    cancelled = true;
    EXPECT_FALSE(p->done);  // never inside cancel()
    ASSERT_TRUE(clock->runUntil([&] { return p->done; }, 20));
    EXPECT_EQ(code(p->result), urlerror::kCancelled);
    EXPECT_EQ(progressAfterCancel, 0);
    EXPECT_EQ(readFile(local), data.substr(0, static_cast<size_t>(p->result.bytesWritten)));
    box->releaseStalls();

    // Cancelled before it reached the loop: the same single report.
    auto early = begin(download(scratch / "e.bin", 0));
    early->task.cancel();
    ASSERT_TRUE(clock->runUntil([&] { return early->done; }, 20));
    EXPECT_EQ(code(early->result), urlerror::kCancelled);
    clock->runUntil([] { return false; }, 0.2);  // and nothing more

    // Cancelled after the whole listing came in but before any of it was delivered (the main
    // queue is not run meanwhile): its chunks are dropped, so the outcome must not be a success.
    HttpRequest list;
    list.url = url("file", "get_list", {{"path", "/drives/disk_a"}, {"append", "YES"}});
    list.streamBody = true;
    auto late = begin(list);
    vbtest::eventually([&] { return box->requestCount("get_list") != 0; }, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    late->task.cancel();
    ASSERT_TRUE(clock->runUntil([&] { return late->done; }, 20));
    EXPECT_EQ(code(late->result), urlerror::kCancelled);
    EXPECT_FALSE(late->result.ok());
    EXPECT_TRUE(late->data.empty());
}

TEST_F(HttpSessionFailure, CutUploadLeavesThePartialAtTheCut) {
    const auto local = scratch / "u.bin";
    makeDataFile(local, 1 << 20, 8);
    box->addFault(Fault::cutAfter("upload", 200000));
    HttpRequest r;
    r.url = url("file", "upload",
                {{"path", "/drives/disk_a/u.bin"}, {"append", "yes"}, {"temp_suffix", "x"}});
    r.method = HttpRequest::Method::Post;
    r.uploadFile = HttpRequest::UploadFile{local.string(), 0};
    HttpResult result = run(r);
    EXPECT_EQ(code(result), urlerror::kNetworkConnectionLost);
    EXPECT_FALSE(result.ok());
    const auto partial = box->localPath("/drives/disk_a/u.bin.temptd_x");
    EXPECT_EQ(std::filesystem::file_size(partial), 200000u);
    EXPECT_FALSE(std::filesystem::exists(box->localPath("/drives/disk_a/u.bin")));
}

TEST_F(HttpSessionFailure, UploadFileThatShrinksFailsWithoutACrash) {
    const auto local = scratch / "shrink.bin";
    makeDataFile(local, 64 << 20, 4);
    box->addFault(Fault::stallAfter("upload", 1 << 20));
    HttpRequest r;
    r.url = url("file", "upload",
                {{"path", "/drives/disk_a/s.bin"}, {"append", "yes"}, {"temp_suffix", "x"}});
    r.method = HttpRequest::Method::Post;
    r.uploadFile = HttpRequest::UploadFile{local.string(), 0};
    auto p = begin(r);
    ASSERT_TRUE(clock->runUntil([&] { return box->stalledRequests() == 1; }, 20));
    std::filesystem::resize_file(local, 24 << 20);
    box->releaseStalls();
    ASSERT_TRUE(clock->runUntil([&] { return p->done; }, 60));
    EXPECT_EQ(code(p->result), urlerror::kRequestBodyStreamExhausted);
    EXPECT_FALSE(std::filesystem::exists(box->localPath("/drives/disk_a/s.bin")));
}

// Reads from `fd` into `got` until `enough` holds, the peer ends or five seconds pass.
bool readUntil(int fd, std::string& got, const std::function<bool(const std::string&)>& enough) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[65536];
    while (!enough(got)) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > end || ::poll(&p, 1, 100) < 0) {
            return false;
        }
        if (p.revents == 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The body length a request's headers announce (0 without one).
size_t announcedLength(const std::string& head) {
    const auto at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
}

// A server closes a kept-alive connection when it has been idle for a while; a request that
// goes out on it just then meets a reset instead of an answer (through a tunnel the close takes
// a while to arrive, so this is no rare case). Nothing of it was answered: it goes again on a
// fresh connection, an upload from its first byte, and succeeds; whether the client meets the
// end while waiting for the reply or while still sending the body (the close came first, the
// reset then). The socket's error must reach curl as the socket's own, not as a failed poll,
// which curl takes as the end of the transfer.
TEST_F(HttpSessionFailure, ARequestOnAKeptConnectionResetByTheServerGoesAgainOnAFreshOne) {
    const auto local = scratch / "again.bin";
    makeDataFile(local, 8 << 20, 9);
    const std::string body = readFile(local);
    struct Case {
        bool upload;
        bool closeFirst;  // the server's close, then the reset
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& [upload, closeFirst] : cases) {
        SCOPED_TRACE(std::string(upload ? "upload" : "download") + (closeFirst ? ", close" : ""));
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        const auto headEnds = [](const std::string& t) {
            return t.find("\r\n\r\n") != std::string::npos;
        };
        const auto accepted = [&] {
            pollfd p{listener, POLLIN, 0};
            return ::poll(&p, 1, 5000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                                            : -1;
        };
        std::string secondBody;
        int connections = 0;
        std::thread server([&] {
            const int kept = accepted();
            if (kept < 0) {
                return;
            }
            ++connections;
            std::string got;
            const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (readUntil(kept, got, headEnds)) {
                (void)!::write(kept, ok.data(), ok.size());
            }
            // The next request on the kept connection (with the start of its body): reset, a
            // moment later (the client waits for its socket by then).
            got.clear();
            readUntil(kept, got, [&](const std::string& t) {
                return headEnds(t) && (!upload || t.size() > t.find("\r\n\r\n") + 4);
            });
            if (closeFirst) {
                ::shutdown(kept, SHUT_WR);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            linger hard{1, 0};
            ::setsockopt(kept, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(kept);
            const int fresh = accepted();
            if (fresh < 0) {
                return;
            }
            ++connections;
            got.clear();
            if (readUntil(fresh, got, headEnds)) {
                const size_t start = got.find("\r\n\r\n") + 4;
                const size_t want = announcedLength(got);
                readUntil(fresh, got,
                          [&](const std::string& t) { return t.size() >= start + want; });
                secondBody = got.substr(start);
                (void)!::write(fresh, ok.data(), ok.size());
            }
            ::close(fresh);
        });
        const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        HttpRequest first;
        first.url = base + "/first";
        const HttpResult one = run(first, {}, 20);
        EXPECT_TRUE(one.ok()) << (one.error ? one.error->describe() : "");
        HttpRequest second;
        second.url = base + "/second";
        if (upload) {
            second.method = HttpRequest::Method::Post;
            second.uploadFile = HttpRequest::UploadFile{local.string(), 0};
        }
        const HttpResult two = run(second, {}, 20);
        server.join();
        ::close(listener);
        EXPECT_TRUE(two.ok()) << (two.error ? two.error->describe() : "");
        EXPECT_EQ(two.body, "ok");
        EXPECT_EQ(connections, 2);
        EXPECT_EQ(secondBody.size(), upload ? body.size() : 0u);
        EXPECT_TRUE(secondBody == (upload ? body : std::string()));
        if (upload) {
            EXPECT_EQ(two.bytesSent, static_cast<int64_t>(body.size()));
        }
    }
}

TEST_F(HttpSessionFailure, BadRangesAreRefusedBeforeAnythingIsSent) {
    const auto small = scratch / "small.bin";
    writeFile(small, "0123456789");
    HttpRequest up;
    up.url = url("file", "upload", {{"path", "/drives/disk_a/r.bin"}, {"temp_suffix", "x"}});
    up.method = HttpRequest::Method::Post;
    up.uploadFile = HttpRequest::UploadFile{small.string(), 11};
    EXPECT_EQ(code(run(up)), urlerror::kCannotOpenFile);
    up.uploadFile = HttpRequest::UploadFile{(scratch / "none.bin").string(), 0};
    EXPECT_EQ(code(run(up)), urlerror::kCannotOpenFile);
    EXPECT_EQ(box->requestCount("upload"), 0u);

    EXPECT_EQ(code(run(download(small, 20))), urlerror::kCannotWriteToFile);
    EXPECT_EQ(code(run(download(scratch / "absent.bin", 5))), urlerror::kCannotWriteToFile);
    EXPECT_EQ(readFile(small), "0123456789");
    EXPECT_FALSE(std::filesystem::exists(scratch / "absent.bin"));
    EXPECT_EQ(box->requestCount("download"), 0u);
}

TEST_F(HttpSessionFailure, NothingListeningUnansweredConnectsAndOversizedBodies) {
    // A port that was free a moment ago.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/rest/1.0/file";
    EXPECT_EQ(code(run(r)), urlerror::kCannotConnectToHost);

    // A listener whose backlog is full never answers the handshake: the connect time-out ends
    // the wait (and the idle time-out, which covers connecting too, when it is shorter).
    int full = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in fa{};
    fa.sin_family = AF_INET;
    fa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t flen = sizeof fa;
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&fa), sizeof fa), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    ::getsockname(full, reinterpret_cast<sockaddr*>(&fa), &flen);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {  // never accepted: they fill the queue
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&fa), sizeof fa);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    struct Case {
        double connect, idle;
    } waits[] = {{0.4, 30}, {30, 0.4}};
    for (const auto& w : waits) {
        HttpRequest slow;
        slow.url = "http://127.0.0.1:" + std::to_string(ntohs(fa.sin_port)) + "/rest/1.0/file";
        slow.connectTimeout = w.connect;
        slow.idleTimeout = w.idle;
        const auto t0 = std::chrono::steady_clock::now();
        HttpResult timedOut = run(slow, {}, 20);
        EXPECT_EQ(code(timedOut), urlerror::kTimedOut) << w.connect << "/" << w.idle;
        EXPECT_EQ(timedOut.status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    }
    for (int c : fillers) {
        ::close(c);
    }
    ::close(full);

    HttpRequest big;
    big.url = url("file", "download", {{"path", "/drives/disk_a/f.bin"}});
    big.maxBodyBytes = 1000;
    EXPECT_EQ(code(run(big)), urlerror::kDataLengthExceedsMaximum);
}

}  // namespace
}  // namespace nettest

namespace nettest {
namespace {

// A request in flight when its context ends: its outcome can no longer be delivered (the main
// queue is closed), yet its callbacks must still be let go. Here they hold the request's own
// task, so keeping them would keep the transfer, its callbacks and the ended context's main
// queue alive for good.
TEST_F(HttpSessionFailure, CallbacksAreReleasedWhenTheContextEndsFirst) {
    box->addFault(Fault::stalled("get_info"));
    struct Owner {
        plat::HttpTask task;
    };
    std::weak_ptr<Owner> watched;
    {
        plat::testing::VirtualClock inner;
        auto session = std::make_unique<plat::HttpSession>();
        auto owner = std::make_shared<Owner>();
        watched = owner;
        HttpRequest r;
        r.url = url("file", "get_info", {{"path", "/drives/disk_a/f.bin"}});
        plat::HttpCallbacks cb;
        cb.onComplete = [owner](const HttpResult&) { ADD_FAILURE() << "delivered after the end"; };
        owner->task = session->start(std::move(r), std::move(cb));
        owner.reset();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (box->stalledRequests() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(box->stalledRequests(), 1u);
        session.reset();  // the owner goes first, as it should; the context ends next
    }
    EXPECT_TRUE(watched.expired());
    box->clearFaults();
}

}  // namespace
}  // namespace nettest
