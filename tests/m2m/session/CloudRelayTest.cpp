// The simulated cloud's relay between two plain sockets: once a listening side (300) and a
// connecting side (303) are paired, every byte either side sends reaches the other in order,
// whatever the reader's pace, including bytes that came behind the pairing frame and bytes still
// on their way when the sender closes; the close is passed on after them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LocalServices.h"
#include "RelayFrames.h"
#include "tools/cloudsim/m2m/M2MCloud.h"

namespace {

using cloudsim::M2MCloud;

std::vector<char> bytesOf(uint64_t seed, size_t n) {
    std::vector<char> out(n);
    ByteStream(seed).fill(out.data(), n);
    return out;
}

struct Pair {
    int listening = -1;
    int connecting = -1;
    ~Pair() {
        for (int fd : {listening, connecting})
            if (fd >= 0)
                ::close(fd);
    }
};

// A socket connected to the relay whose receive buffer is small (a reader that takes little
// at a time: the relay holds what it does not take), with the usual time-outs.
int connectSmallReceiver(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int size = 16 * 1024;
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening and a connecting side paired by the relay. behind: bytes the connecting side
// sends in the same write as its 303, before the relay has answered.
std::unique_ptr<Pair> pairThrough(M2MCloud& cloud, const std::string& id,
                                  const std::string& behind = {}, bool smallListener = false) {
    auto pair = std::make_unique<Pair>();
    pair->listening = smallListener ? connectSmallReceiver(cloud.relayPort())
                                    : connectLoopback(cloud.relayPort());
    pair->connecting = connectLoopback(cloud.relayPort());
    if (pair->listening < 0 || pair->connecting < 0)
        return nullptr;
    const std::string listen = M2MCloud::frame(300, id + std::string(1, '\0'));
    if (!sendAll(pair->listening, listen.data(), listen.size()) ||
        relaytest::readFrame(pair->listening, 5000).command != 301)
        return nullptr;
    const std::string join = M2MCloud::frame(303, "C;" + id) + behind;
    if (!sendAll(pair->connecting, join.data(), join.size()) ||
        relaytest::readFrame(pair->connecting, 5000).command != 304)
        return nullptr;
    return pair;
}

// Reads exactly n bytes and compares them with what was sent.
void expectBytes(int fd, const std::vector<char>& sent, size_t from = 0) {
    std::vector<char> got(sent.size() - from);
    ASSERT_TRUE(recvAll(fd, got.data(), got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin() + static_cast<long>(from)))
        << "the relayed bytes differ from the sent ones";
}

class CloudRelay : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        cloud = M2MCloud::start(M2MCloud::Options{}, &error);
        ASSERT_TRUE(cloud) << error;
    }
    std::unique_ptr<M2MCloud> cloud;
};

// Both ways at once, more than the relay and both sockets hold, the reader starting late (so
// the relay stops reading a side while its peer lags and resumes), in chunks of several sizes.
TEST_F(CloudRelay, CarriesBothWaysInOrderWhateverTheReadersPace) {
    struct Case {
        size_t bytes;
        size_t chunk;
    };
    const Case cases[] = {{24u << 20, 256 * 1024}, {3u << 20, 1000}, {100000, 1}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto pair = pairThrough(*cloud, "PACE" + std::to_string(++n));
        ASSERT_TRUE(pair);
        const std::vector<char> up = bytesOf(2 * n, c.bytes);
        const std::vector<char> down = bytesOf(2 * n + 1, c.bytes / 3);
        auto sendIn = [&](int fd, const std::vector<char>& bytes) {
            bool ok = true;
            for (size_t at = 0; ok && at < bytes.size(); at += c.chunk)
                ok = sendAll(fd, bytes.data() + at, std::min(c.chunk, bytes.size() - at));
            return ok;
        };
        bool upSent = false, downSent = false;
        std::thread upWriter([&] { upSent = sendIn(pair->connecting, up); });
        std::thread downWriter([&] { downSent = sendIn(pair->listening, down); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the buffers fill
        expectBytes(pair->listening, up);
        expectBytes(pair->connecting, down);
        upWriter.join();
        downWriter.join();
        EXPECT_TRUE(upSent && downSent);
    }
}

// A side that sends and closes at once: the peer reads every byte, then the end of the stream,
// whether it reads all along or only once the sender has closed (with a small receive buffer:
// the relay then holds bytes when the close reaches it). Bytes behind the pairing frame come first.
TEST_F(CloudRelay, PassesOnTheCloseAfterTheBytesOnTheirWay) {
    struct Case {
        const char* name;
        size_t bytes;
        bool readAfterClose;
    };
    const Case cases[] = {{"reading all along", 12u << 20, false},
                          {"reading after the close", 8u << 20, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string behind = "behind the join";
        auto pair = pairThrough(*cloud, "CLOSE" + std::to_string(++n), behind, c.readAfterClose);
        ASSERT_TRUE(pair);
        const std::vector<char> bytes = bytesOf(7 + n, c.bytes);
        std::atomic<bool> closed{false};
        bool sent = false;
        const int fd = pair->connecting;
        pair->connecting = -1;
        std::thread writer([&] {
            sent = sendAll(fd, bytes.data(), bytes.size());
            ::close(fd);
            closed = true;
        });
        if (c.readAfterClose) {
            // The sockets and the relay hold it all; a bounded wait in case they do not.
            for (int i = 0; i < 500 && !closed; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the relay catch up
        std::vector<char> head(behind.size());
        ASSERT_TRUE(recvAll(pair->listening, head.data(), head.size()));
        EXPECT_EQ(std::string(head.begin(), head.end()), behind);
        expectBytes(pair->listening, bytes);
        writer.join();
        EXPECT_TRUE(sent);
        EXPECT_TRUE(waitForEnd(pair->listening)) << "the close was not passed on";
    }
}

}  // namespace
