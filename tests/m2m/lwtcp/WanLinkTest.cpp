// LWTCPClient across an emulated wide-area link (tests/support/LinkEmulator.h): each end on its
// own loop thread in its own network namespace, the sender in B and the receiver in A. What
// arrives is what was sent (SHA-256), tuned on both ends and with an untuned peer on either end.
// VB_LWTCP_WAN_TRACE=1 prints the goodput each second and the sender's view of the path.

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LWTCPClient.h"
#include "Timer.h"
#include "UDPClient.h"
#include "UVUtils.h"
#include "lwip/src/core/tcp.h"
#include "tests/support/Bytes.h"
#include "tests/support/LinkEmulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using vbtest::LinkEmulator;

constexpr uint16_t kPort = 7000;
constexpr size_t kFrame = 60000;

bool enterNamespace(const std::string& ns) {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

struct Outcome {
    bool finished = false;
    bool disconnected = false;
    uint64_t received = 0;
    std::string sentDigest, receivedDigest;
    double seconds = 0;
    lwtcp::tcp_path_info path;  // the sender's, at the end
};

// One transfer of `bytes` from B to A; each end tuned or not. Bounded by `limitSeconds`.
Outcome transfer(LinkEmulator& link, bool tunedSender, bool tunedReceiver, uint64_t bytes,
                 uint64_t seed, int limitSeconds) {
    Outcome out;
    const bool trace = std::getenv("VB_LWTCP_WAN_TRACE") != nullptr;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::promise<void> listening;
    auto listeningF = listening.get_future();
    Clock::time_point start{}, end{};

    // Runs a loop until stop is set (checked every 2 ms), then destroys what owns handles and
    // closes the loop.
    auto runLoop = [&](uv_loop_t* loop, const std::function<void()>& destroy) {
        auto stopper = std::make_unique<Timer>(loop);
        stopper->onExpire = [&] {
            if (stop.load())
                uv_stop(loop);
        };
        stopper->start(2, 2);
        uv_run_enhance(loop, [&] {
            stopper.reset();
            destroy();
        });
    };

    std::thread rx([&] {
        if (!enterNamespace(link.nsA())) {
            listening.set_value();
            return;
        }
        uv_loop_t loop;
        uv_loop_init(&loop);
        auto* udp = new CUDPClient(&loop, InetAddress(LinkEmulator::kAddrA, kPort));
        auto client =
            std::make_unique<LWTCPClient>(&loop, udp, InetAddress(LinkEmulator::kAddrB, kPort));
        if (tunedReceiver)
            client->TuneForWideArea();
        vbtest::Sha256 digest;
        client->packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
            digest.update(p.GetData(), static_cast<size_t>(p.GetLength()));
            if (received.fetch_add(static_cast<uint64_t>(p.GetLength())) +
                    static_cast<uint64_t>(p.GetLength()) >=
                bytes) {
                end = Clock::now();
                stop = true;
            }
        };
        client->disconnectCallback = [&](const BaseReliableClient*) {
            out.disconnected = true;
            stop = true;
        };
        client->acceptedCallback = [](LWTCPClient* c) { c->EnableReading(); };
        client->Listen();
        listening.set_value();
        runLoop(&loop, [&] { client.reset(); });
        out.receivedDigest = digest.hex();
    });
    listeningF.wait();

    std::thread tx([&] {
        if (!enterNamespace(link.nsB()))
            return;
        uv_loop_t loop;
        uv_loop_init(&loop);
        auto* udp = new CUDPClient(&loop, InetAddress(LinkEmulator::kAddrB, kPort));
        const InetAddress peer(LinkEmulator::kAddrA, kPort);
        auto client = std::make_unique<LWTCPClient>(&loop, udp, peer);
        if (tunedSender)
            client->TuneForWideArea();
        vbtest::XorShiftBytes stream(seed);
        vbtest::Sha256 digest;
        std::vector<char> frame(kFrame);
        uint64_t sent = 0;
        bool paused = false, pumping = false;
        std::function<void()> pump = [&] {
            if (pumping)
                return;
            pumping = true;
            while (!paused && sent < bytes) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kFrame, bytes - sent));
                stream.fill(frame.data(), n);
                digest.update(frame.data(), n);
                sent += n;
                client->SendBasePacket(1, n, frame.data());
            }
            pumping = false;
        };
        client->highWaterMarkCallback = [&] { paused = true; };
        client->lowWaterMarkCallback = [&] {
            paused = false;
            pump();
        };
        client->disconnectCallback = [&](const BaseReliableClient*) {
            out.disconnected = true;
            stop = true;
        };
        client->connectedCallback = [&](BaseReliableClient*) {
            start = Clock::now();
            pump();
        };
        // The trace, and the bound on the whole transfer.
        auto watchOwner = std::make_unique<Timer>(&loop);
        Timer& watch = *watchOwner;
        const char* everyText = std::getenv("VB_LWTCP_WAN_TRACE_MS");
        const uint64_t every = everyText ? std::strtoull(everyText, nullptr, 10) : 1000;
        const auto limit = Clock::now() + std::chrono::seconds(limitSeconds);
        uint64_t last = 0;
        watch.onExpire = [&] {
            if (Clock::now() > limit)
                stop = true;
            if (trace) {
                const uint64_t now = received.load();
                const lwtcp::tcp_path_info p = lwtcp::tcp_path(client->connection());
                std::fprintf(stderr,
                             "%6.2f Mbit/s  bw %.1f Mbit/s rtt %u/%u us rto %u cwnd %u inflight %u"
                             " retx %llu rto# %llu tlp %llu sack %d\n",
                             static_cast<double>(now - last) * 8 / 1e3 / static_cast<double>(every),
                             p.bottleneck_bps * 8 / 1e6, p.min_rtt_us, p.srtt_us, p.rto_us, p.cwnd,
                             p.inflight, static_cast<unsigned long long>(p.retransmits),
                             static_cast<unsigned long long>(p.timeouts),
                             static_cast<unsigned long long>(p.tail_probes), p.sack ? 1 : 0);
                last = now;
            }
        };
        watch.start(every, every);
        client->Connect(peer);
        runLoop(&loop, [&] {
            watchOwner.reset();
            out.path = lwtcp::tcp_path(client->connection());
            client.reset();
        });
        out.sentDigest = digest.hex();
    });
    tx.join();
    stop = true;
    rx.join();
    out.received = received.load();
    out.finished = out.received >= bytes && end != Clock::time_point{};
    if (out.finished)
        out.seconds = std::chrono::duration<double>(end - start).count();
    return out;
}

bool startLink(LinkEmulator& link, double rttMs, double mbit, double loss, std::string* why) {
    LinkEmulator::Settings s;
    s.delayMs = rttMs / 2;
    s.rateMbit = mbit;
    s.loss = loss;
    s.seed = 11;
    return link.start(s, why);
}

// A short clean transfer at RTT 40 ms: the tuned ends agree on selective acknowledgements and
// the sender's window grows past the 64 KiB an unscaled window field can say.
TEST(LwtcpWan, TunedEndsOpenTheWindowPast64KiB) {
    LinkEmulator link;
    std::string why;
    if (!startLink(link, 40, 100, 0, &why))
        GTEST_SKIP() << why;
    const Outcome o = transfer(link, true, true, 4u << 20, 3, 60);
    ASSERT_TRUE(o.finished) << "received " << o.received;
    EXPECT_EQ(o.receivedDigest, o.sentDigest);
    EXPECT_TRUE(o.path.sack);
    EXPECT_GT(o.path.cwnd, 64u * 1024);
    EXPECT_GE(o.path.min_rtt_us, 40000u);
}

// The engine across the link at RTT 40 ms and 100 Mbit/s with 2 % loss on both directions:
// every byte arrives, in order.
TEST(LwtcpWanSlow, TunedEndsCarry16MiBThrough2PercentLoss) {
    LinkEmulator link;
    std::string why;
    if (!startLink(link, 40, 100, 0.02, &why))
        GTEST_SKIP() << why;
    const Outcome o = transfer(link, true, true, 16u << 20, 5, 120);
    ASSERT_TRUE(o.finished) << "received " << o.received
                            << (o.disconnected ? ", disconnected" : "");
    EXPECT_EQ(o.receivedDigest, o.sentDigest);
    EXPECT_TRUE(o.path.sack);
    std::printf("16 MiB in %.1f s (%.1f Mbit/s), %llu sent again, %llu time-outs\n", o.seconds,
                16 * 8.388608 / o.seconds, static_cast<unsigned long long>(o.path.retransmits),
                static_cast<unsigned long long>(o.path.timeouts));
}

// Experiments: VB_LWTCP_WAN_RUN="rtt_ms mbit loss MiB" (not a test when unset).
TEST(LwtcpWanSlow, Experiment) {
    const char* run = std::getenv("VB_LWTCP_WAN_RUN");
    if (run == nullptr)
        GTEST_SKIP();
    double rtt = 40, mbit = 100, loss = 0, mib = 16;
    std::sscanf(run, "%lf %lf %lf %lf", &rtt, &mbit, &loss, &mib);
    LinkEmulator link;
    std::string why;
    if (!startLink(link, rtt, mbit, loss, &why))
        GTEST_SKIP() << why;
    const Outcome o = transfer(link, true, true, static_cast<uint64_t>(mib * (1 << 20)), 5, 300);
    LinkEmulator::Stats st;
    link.stats(&st);
    std::printf(
        "%.0f MiB in %.2f s (%.1f Mbit/s), %llu sent again, %llu time-outs; link b->a "
        "lost %llu queue-dropped %llu of %llu\n",
        mib, o.seconds, mib * 8.388608 / o.seconds,
        static_cast<unsigned long long>(o.path.retransmits),
        static_cast<unsigned long long>(o.path.timeouts),
        static_cast<unsigned long long>(st.bToA.lost),
        static_cast<unsigned long long>(st.bToA.queueDropped),
        static_cast<unsigned long long>(st.bToA.forwarded));
    EXPECT_EQ(o.receivedDigest, o.sentDigest);
}

// A tuned end and an untuned one (as a peer built without the tuning) agree on the segments
// either way round: no selective acknowledgements, the untuned end's windows, all bytes.
TEST(LwtcpWanSlow, TunedAndUntunedEndsInteroperate) {
    for (const bool tunedSender : {true, false}) {
        SCOPED_TRACE(tunedSender ? "tuned sender" : "tuned receiver");
        LinkEmulator link;
        std::string why;
        if (!startLink(link, 40, 100, 0.01, &why))
            GTEST_SKIP() << why;
        const Outcome o = transfer(link, tunedSender, !tunedSender, 3u << 20, 9, 120);
        ASSERT_TRUE(o.finished) << "received " << o.received;
        EXPECT_EQ(o.receivedDigest, o.sentDigest);
        EXPECT_FALSE(o.path.sack);
    }
}

}  // namespace
