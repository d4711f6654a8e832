// AsyncSocket: the raw upload exchange with boxsim, and how connections end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/net/AsyncSocket.h"
#include "tests/platform/net/NetTestSupport.h"

namespace nettest {
namespace {

using plat::AsyncSocket;

// A one-connection TCP server on 127.0.0.1 that runs `script` with the accepted socket.
class TinyServer {
  public:
    explicit TinyServer(std::function<void(int fd)> script) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one; getsockname
        // then reads it back for port(). Tests therefore never compete for a fixed port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_, 1);
        // The thread starts last, when the socket already listens. A client may connect as soon as
        // the constructor returns, since the system queues the connection until accept takes it.
        // The script runs on this thread and must close the descriptor it is given.
        thread_ = std::thread([this, script = std::move(script)] {
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd >= 0) {
                script(fd);
            }
        });
    }
    // The shutdown wakes an accept that no client ever reached; without it the join would wait
    // forever. The listening socket is closed only after the join, so the thread never uses a
    // descriptor that has been closed or reused. A script that is still running is waited for.
    ~TinyServer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    uint16_t port() const { return port_; }

  private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// What a socket reported, in order.
struct Record {
    bool connected = false;
    std::vector<long> written;
    std::vector<std::pair<long, std::string>> reads;
    bool disconnected = false;
    std::optional<plat::Error> error;

    // The callbacks hold a pointer to this record, so it must stay in place and outlive the
    // socket. The tests declare the record first for that reason.
    AsyncSocket::Callbacks callbacks() {
        return {
            .onConnected = [this] { connected = true; },
            .onWritten = [this](long tag) { written.push_back(tag); },
            .onRead = [this](std::string d, long tag) { reads.emplace_back(tag, std::move(d)); },
            .onDisconnected =
                [this](std::optional<plat::Error> e) {
                    disconnected = true;
                    error = std::move(e);
                }};
    }
};

class AsyncSocketTest : public NetFixture {};

TEST_F(AsyncSocketTest, RawUploadExchangeWithTheBox) {
    const std::string body = std::string(500000, 'r');
    const std::string target = "/rest/1.0/file?access_token=" + percentEncode(token) +
                               "&action=upload&path=/drives/disk_a/raw.bin&append=yes"
                               "&mtime=1600000000&enable_md5=no&temp_suffix=s";
    // Only the head goes out at first, announcing 500,000 bytes to come. The box answers it with
    // 200 OK before any of the body is sent, and the test waits for that answer.
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             "Content-Type: multipart/form-data; boundary=\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    Record rec;
    AsyncSocket socket(rec.callbacks());
    socket.connect("127.0.0.1", static_cast<uint16_t>(box->httpPort()), 10);
    // The read is queued before the connection is known to stand and before anything is written,
    // so the reply finds a read waiting for it.
    socket.readAvailable(10, 100);
    ASSERT_TRUE(socket.write(head, 10, 1));
    ASSERT_TRUE(clock->runUntil([&] { return rec.reads.size() == 1; }, 20));
    EXPECT_TRUE(rec.connected);
    EXPECT_NE(rec.reads[0].second.find("200 OK"), std::string::npos);
    EXPECT_EQ(rec.reads[0].first, 100);

    // The body in chunks of 204,800 bytes, one write after another, then the reply.
    for (size_t off = 0, tag = 10; off < body.size(); off += 204800, ++tag) {
        ASSERT_TRUE(socket.write(body.substr(off, 204800), 10, static_cast<long>(tag)));
    }
    socket.readAvailable(10, 101);
    ASSERT_TRUE(clock->runUntil([&] { return rec.reads.size() == 2; }, 20));
    // Each write is reported once and in the order it was queued, the head's tag 1 first.
    EXPECT_EQ(rec.written, (std::vector<long>{1, 10, 11, 12}));
    EXPECT_EQ(parseJson(rec.reads[1].second)["size"].asInt(), 500000);
    EXPECT_EQ(readFile(box->localPath("/drives/disk_a/raw.bin")), body);

    socket.disconnect();
    ASSERT_TRUE(clock->runUntil([&] { return rec.disconnected; }, 20));
    EXPECT_FALSE(rec.error);  // our own disconnect
    EXPECT_FALSE(socket.isConnected());
}

TEST_F(AsyncSocketTest, TellsAPeerCloseFromAnErrorAndATimeOut) {
    struct Case {
        const char* name;
        std::function<void(int)> server;
        double readTimeout;
        const char* domain;
        long code;
        std::string dataFirst;
    } cases[] = {
        {"peer closes after its reply",
         [](int fd) {
             ::send(fd, "bye", 3, MSG_NOSIGNAL);
             ::close(fd);
         },
         10, plat::kAsyncSocketErrorDomain, plat::socketerror::kClosed, "bye"},
        {"peer resets",
         [](int fd) {
             // Lingering switched on with a time of zero makes close send a reset instead of an
             // orderly end, which the client sees as ECONNRESET.
             linger l{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
             ::close(fd);
         },
         10, plat::kPOSIXErrorDomain, ECONNRESET, ""},
        {"peer stays silent",
         [](int fd) {
             // Nothing is ever sent, so this blocks until the client gives up after its 0.3 second
             // read timeout and closes.
             char c;
             ::recv(fd, &c, 1, 0);  // until the client goes
             ::close(fd);
         },
         0.3, plat::kAsyncSocketErrorDomain, plat::socketerror::kReadTimeout, ""},
    };
    for (auto& c : cases) {
        // The locals are destroyed in reverse order, so the socket goes before the server, whose
        // destructor may be waiting for a script that waits for the client's end.
        TinyServer server(c.server);
        Record rec;
        AsyncSocket socket(rec.callbacks());
        socket.connect("127.0.0.1", server.port(), 5);
        socket.readAvailable(c.readTimeout, 7);
        // A second read stays outstanding after the first has taken "bye", so the close that
        // follows meets a waiting read. In the silent case the first read is the one that times
        // out.
        socket.readAvailable(c.readTimeout, 8);
        ASSERT_TRUE(clock->runUntil([&] { return rec.disconnected; }, 20)) << c.name;
        ASSERT_TRUE(rec.error) << c.name;
        EXPECT_EQ(rec.error->domain, c.domain) << c.name;
        EXPECT_EQ(rec.error->code, c.code) << c.name << ": " << rec.error->describe();
        if (!c.dataFirst.empty()) {
            ASSERT_EQ(rec.reads.size(), 1u) << c.name;  // what came before the close is read
            EXPECT_EQ(rec.reads[0].second, c.dataFirst);
        }
    }
}

TEST_F(AsyncSocketTest, RefusedConnectAndNamesAndExactReads) {
    uint16_t freePort;
    {
        // The server is used only to obtain a port number. Once the scope ends nothing listens
        // there, so a connection to it is refused.
        TinyServer gone([](int fd) { ::close(fd); });
        freePort = gone.port();
        AsyncSocket poke({});  // lets the server's accept return
        poke.connect("127.0.0.1", freePort, 5);
    }
    Record refused;
    AsyncSocket a(refused.callbacks());
    a.connect("127.0.0.1", freePort, 5);
    ASSERT_TRUE(clock->runUntil([&] { return refused.disconnected; }, 20));
    EXPECT_FALSE(refused.connected);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, ECONNREFUSED);

    TinyServer pieces([](int fd) {
        ::send(fd, "abc", 3, MSG_NOSIGNAL);
        // The pause lets the two pieces arrive separately, so the exact read has to wait for more
        // than its first three bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::send(fd, "defgh", 5, MSG_NOSIGNAL);
        // Waiting here keeps the connection open until the client disconnects, so that the reads
        // are completed by data and not by a close.
        char c;
        ::recv(fd, &c, 1, 0);
        ::close(fd);
    });
    Record rec;
    AsyncSocket b(rec.callbacks());
    b.connect("localhost", pieces.port(), 5);  // a name, resolved off the loop
    // Six bytes are taken across both pieces, "abc" and "def". The "gh" that came along with them
    // must be kept for the next read and not lost.
    b.readExactly(6, 5, 1);
    b.readAvailable(5, 2);
    ASSERT_TRUE(clock->runUntil([&] { return rec.reads.size() == 2; }, 20));
    EXPECT_EQ(rec.reads[0], (std::pair<long, std::string>{1, "abcdef"}));
    EXPECT_EQ(rec.reads[1], (std::pair<long, std::string>{2, "gh"}));
    // One byte over the limit is refused by the return value at once; the connection itself goes
    // on and is ended by the disconnect below.
    EXPECT_FALSE(b.write(std::string(AsyncSocket::kMaxQueuedWrite + 1, 'x'), 5, 3));
    b.disconnect();
    ASSERT_TRUE(clock->runUntil([&] { return rec.disconnected; }, 20));
}

TEST_F(AsyncSocketTest, NothingIsReportedAfterDestruction) {
    TinyServer server([](int fd) {
        ::send(fd, "late", 4, MSG_NOSIGNAL);
        ::close(fd);
    });
    Record rec;
    {
        // The socket is destroyed with its connect and read still outstanding. The record outlives
        // it, so a late callback would show up there.
        AsyncSocket socket(rec.callbacks());
        socket.connect("127.0.0.1", server.port(), 5);
        socket.readAvailable(5, 1);
    }
    // The condition is never true, so this runs for the full 0.3 seconds and gives the server's
    // data and close time to arrive.
    clock->runUntil([] { return false; }, 0.3);
    EXPECT_FALSE(rec.disconnected);
    EXPECT_TRUE(rec.reads.empty());
}

}  // namespace
}  // namespace nettest
