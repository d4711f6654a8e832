// The link emulator itself: the round trip a ping sees, what random loss, burst loss and
// reordering do to a numbered datagram stream (and that a seed repeats them), that the rate
// limit and its queue bound what passes, and that kernel TCP with BBR fills the link.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FreePort.h"
#include "tests/support/LinkEmulator.h"

namespace {

using vbtest::LinkEmulator;
using Clock = std::chrono::steady_clock;

#define START_OR_SKIP(link, settings)                    \
    do {                                                 \
        std::string why;                                 \
        if (!(link).start((settings), &why))             \
            GTEST_SKIP() << "no link emulator: " << why; \
    } while (0)

uint16_t icmpChecksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One datagram (or, with MSG_ERRQUEUE, one error-queue entry) and the kernel's stamp that came
// with it as a control message of `type` (SCM_TIMESTAMPNS, or SCM_TIMESTAMPING whose first
// stamp is the software one). Returns recvmsg's result; `stamped` says whether a stamp came.
ssize_t receiveStamped(int fd, int flags, uint8_t* buf, size_t size, int type, timespec* stamp,
                       bool* stamped) {
    char control[512];
    iovec iov{buf, size};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, flags);
    *stamped = false;
    if (n < 0)
        return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == type) {
            std::memcpy(stamp, CMSG_DATA(c), sizeof *stamp);
            *stamped = true;
        }
    }
    return n;
}

// The kernel's software stamp of the packet the socket sent last, read from its error queue
// (false when none came within a second).
bool sentStamp(int fd, timespec* stamp) {
    const auto limit = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < limit) {
        pollfd p{fd, POLLERR, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        uint8_t data[256];
        bool stamped = false;
        if (receiveStamped(fd, MSG_ERRQUEUE, data, sizeof data, SCM_TIMESTAMPING, stamp,
                           &stamped) >= 0 &&
            stamped)
            return true;
    }
    return false;
}

// Round trips in ms of `count` ICMP echoes from A to B, `gapMs` apart (a lost one counts -1).
// Both ends of each round trip are the kernel's stamps (the echo handed to the device, the answer
// received), so a test thread that a busy machine holds back adds nothing.
std::vector<double> ping(const LinkEmulator& link, int count, int gapMs) {
    std::vector<double> rtts;
    const int fd = LinkEmulator::socketIn(link.nsA(), AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return rtts;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int tx =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    const bool txStamps = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &tx, sizeof tx) == 0;
    const sockaddr_in to = vbtest::ipv4Address(LinkEmulator::kAddrB, 0);
    const uint16_t ident = static_cast<uint16_t>(getpid());
    for (int seq = 1; seq <= count; ++seq) {
        uint8_t req[64] = {};
        req[0] = ICMP_ECHO;
        req[4] = static_cast<uint8_t>(ident >> 8);
        req[5] = static_cast<uint8_t>(ident);
        req[6] = static_cast<uint8_t>(seq >> 8);
        req[7] = static_cast<uint8_t>(seq);
        const uint16_t sum = icmpChecksum(req, sizeof req);
        req[2] = static_cast<uint8_t>(sum >> 8);
        req[3] = static_cast<uint8_t>(sum);
        timespec sent{};
        clock_gettime(CLOCK_REALTIME, &sent);
        sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (txStamps)
            sentStamp(fd, &sent);  // keeps the user-space stamp when none comes
        double rtt = -1;
        const auto limit = Clock::now() + std::chrono::seconds(2);
        while (rtt < 0 && Clock::now() < limit) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            uint8_t buf[256];
            timespec got{};
            bool stamped = false;
            const ssize_t n =
                receiveStamped(fd, 0, buf, sizeof buf, SCM_TIMESTAMPNS, &got, &stamped);
            const size_t ihl = n > 0 ? static_cast<size_t>(buf[0] & 0x0F) * 4 : 0;
            if (n < static_cast<ssize_t>(ihl + 8) || buf[ihl] != ICMP_ECHOREPLY ||
                (buf[ihl + 6] << 8 | buf[ihl + 7]) != seq || !stamped)
                continue;
            rtt = static_cast<double>(got.tv_sec - sent.tv_sec) * 1e3 +
                  static_cast<double>(got.tv_nsec - sent.tv_nsec) / 1e6;
        }
        rtts.push_back(rtt);
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    close(fd);
    return rtts;
}

// None of the round trips is shorter than twice the delay: the delay is applied once in each
// direction. How much longer they are is the machine's to decide (a loaded machine wakes the
// emulator's threads late, and a two-core CI machine running other tests beside this one saw
// the shortest of 21 at 41.002 ms for 40), so the bounds only catch a delay applied twice
// or an emulator that adds a tick of its own: the shortest within 5 ms, the median within 10.
TEST(LinkEmulator, PingRoundTripIsTwiceTheDelay) {
    for (const double delayMs : {2.0, 20.0, 75.0}) {
        SCOPED_TRACE(delayMs);
        LinkEmulator link;
        LinkEmulator::Settings s;
        s.delayMs = delayMs;
        s.rateMbit = 100;
        START_OR_SKIP(link, s);
        std::vector<double> rtts = ping(link, 21, 10);
        ASSERT_EQ(rtts.size(), 21u);
        std::sort(rtts.begin(), rtts.end());
        std::string all;
        for (const double r : rtts)
            all += std::to_string(r) + " ";
        EXPECT_GE(rtts.front(), 2 * delayMs) << all;
        EXPECT_LE(rtts.front(), 2 * delayMs + 5.0) << all;
        EXPECT_LE(rtts[rtts.size() / 2], 2 * delayMs + 10.0) << all;
    }
}

// A numbered datagram stream from A to B, sent in batches that the emulator has accounted for
// before the next goes (so the device's own queue never drops one). Returns the numbers in the
// order they arrived.
struct Stream {
    std::vector<int> arrived;
    LinkEmulator::Stats stats;
};

Stream sendNumbered(LinkEmulator& link, int count) {
    Stream out;
    const int rx = LinkEmulator::socketIn(link.nsB(), AF_INET, SOCK_DGRAM);
    const int tx = LinkEmulator::socketIn(link.nsA(), AF_INET, SOCK_DGRAM);
    const int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    const sockaddr_in at = vbtest::ipv4Address(LinkEmulator::kAddrB, 0);
    sockaddr_in bound = at;
    socklen_t len = sizeof bound;
    if (rx < 0 || tx < 0 || bind(rx, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        return out;
    }
    for (int first = 0; first < count; first += 100) {
        for (int n = first; n < std::min(count, first + 100); ++n) {
            char d[200] = {};
            std::memcpy(d, &n, sizeof n);
            sendto(tx, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
        }
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < limit && link.stats(&out.stats) &&
               out.stats.aToB.forwarded + out.stats.aToB.lost + out.stats.aToB.queueDropped <
                   static_cast<uint64_t>(std::min(count, first + 100))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Everything forwarded reaches the socket; the last of it within the delay.
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (out.arrived.size() < out.stats.aToB.forwarded && Clock::now() < limit) {
        pollfd p{rx, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        int n = 0;
        if (recv(rx, &n, sizeof n, 0) == sizeof n)
            out.arrived.push_back(n);
    }
    close(rx);
    close(tx);
    return out;
}

struct ImpairCase {
    const char* name;
    double loss, burstEnter, burstLeave, reorder;
    double lostShare;  // expected share lost
    double meanBurst;  // expected mean run of consecutive losses (0: not checked)
    bool reordered;    // some datagrams arrive after a later one
};

class LinkEmulatorImpair : public ::testing::TestWithParam<ImpairCase> {};

TEST_P(LinkEmulatorImpair, StreamShowsTheSettingsAndTheSeedRepeatsThem) {
    const ImpairCase& c = GetParam();
    constexpr int kCount = 4000;
    std::vector<int> firstRun;
    for (const uint64_t seed : {7u, 7u, 8u}) {
        LinkEmulator link;
        LinkEmulator::Settings s;
        s.delayMs = 1;
        s.loss = c.loss;
        s.burstEnter = c.burstEnter;
        s.burstLeave = c.burstLeave;
        s.reorder = c.reorder;
        s.reorderMs = 5;
        s.seed = seed;
        START_OR_SKIP(link, s);
        const Stream got = sendNumbered(link, kCount);
        ASSERT_EQ(got.stats.aToB.forwarded + got.stats.aToB.lost, uint64_t{kCount});
        ASSERT_EQ(got.arrived.size(), got.stats.aToB.forwarded);
        const double lost = 1.0 - static_cast<double>(got.arrived.size()) / kCount;
        EXPECT_NEAR(lost, c.lostShare, std::max(0.012, c.lostShare * 0.35)) << "seed " << seed;
        bool outOfOrder = false;
        for (size_t i = 1; i < got.arrived.size(); ++i)
            outOfOrder = outOfOrder || got.arrived[i] < got.arrived[i - 1];
        EXPECT_EQ(outOfOrder, c.reordered);
        if (c.meanBurst > 0) {
            std::vector<bool> present(kCount, false);
            for (const int n : got.arrived)
                present[static_cast<size_t>(n)] = true;
            int runs = 0, missing = 0;
            for (int n = 0; n < kCount; ++n) {
                if (!present[static_cast<size_t>(n)]) {
                    ++missing;
                    if (n == 0 || present[static_cast<size_t>(n - 1)])
                        ++runs;
                }
            }
            ASSERT_GT(runs, 0);
            EXPECT_NEAR(static_cast<double>(missing) / runs, c.meanBurst, c.meanBurst * 0.4);
        }
        std::vector<int> sorted = got.arrived;
        std::sort(sorted.begin(), sorted.end());
        if (firstRun.empty()) {
            firstRun = sorted;
        } else if (seed == 7) {
            EXPECT_EQ(sorted, firstRun) << "the same seed drops the same datagrams";
        } else if (c.lostShare > 0) {
            EXPECT_NE(sorted, firstRun) << "another seed drops others";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkEmulatorImpair,
    ::testing::Values(ImpairCase{"clean", 0, 0, 1, 0, 0, 0, false},
                      ImpairCase{"randomLoss", 0.05, 0, 1, 0, 0.05, 0, false},
                      // Bad state entered with 5 %, left with 25 %: 1/6 lost, in runs of 4.
                      ImpairCase{"burstLoss", 0, 0.05, 0.25, 0, 0.05 / 0.30, 4, false},
                      ImpairCase{"reordering", 0, 0, 1, 0.1, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A UDP sender at twice the link's rate: what passes is the rate, the rest is dropped by the
// queue, and what passes waited the delay plus one full queue.
TEST(LinkEmulator, RateAndQueueBoundWhatPasses) {
    LinkEmulator link;
    LinkEmulator::Settings s;
    s.delayMs = 10;
    s.rateMbit = 20;
    s.queueBdp = 1;  // 20 Mbit/s x 20 ms = 50,000 bytes, 1 ms of which is 2,500
    START_OR_SKIP(link, s);
    const int rx = LinkEmulator::socketIn(link.nsB(), AF_INET, SOCK_DGRAM);
    const int tx = LinkEmulator::socketIn(link.nsA(), AF_INET, SOCK_DGRAM);
    const sockaddr_in at = vbtest::ipv4Address(LinkEmulator::kAddrB, 0);
    sockaddr_in bound = at;
    socklen_t len = sizeof bound;
    ASSERT_EQ(bind(rx, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    const int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);

    constexpr size_t kDatagram = 1000;  // 1,028 bytes on the link
    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    std::vector<double> delaysMs;
    int64_t firstNs = 0, lastNs = 0;
    int odd = 0;
    const int on = 1;
    setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    std::thread reader([&] {
        std::vector<char> buf(2048);
        while (!done) {
            pollfd p{rx, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char control[256];
            iovec iov{buf.data(), buf.size()};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(rx, &m, 0);
            if (n <= 0)
                continue;
            // When the kernel took it in (a busy test thread adds nothing).
            timespec at{};
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                    std::memcpy(&at, CMSG_DATA(c), sizeof at);
            }
            const int64_t atNs = int64_t{at.tv_sec} * 1000000000 + at.tv_nsec;
            int64_t sentNs = 0;
            std::memcpy(&sentNs, buf.data(), sizeof sentNs);
            delaysMs.push_back(static_cast<double>(atNs - sentNs) / 1e6);
            if (received++ == 0)
                firstNs = atNs;
            lastNs = atNs;
            if (n != static_cast<ssize_t>(kDatagram))
                ++odd;
        }
    });
    // 40 Mbit/s: one datagram every 200 us, for 3 s.
    constexpr uint64_t kSent = 15000;
    std::vector<char> d(kDatagram);
    const auto start = Clock::now();
    for (uint64_t i = 0; i < kSent; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(200 * i));
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const int64_t ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
        std::memcpy(d.data(), &ns, sizeof ns);
        sendto(tx, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
    }
    const auto limit = Clock::now() + std::chrono::seconds(5);
    LinkEmulator::Stats st;
    while (Clock::now() < limit && link.stats(&st) &&
           (st.aToB.forwarded + st.aToB.queueDropped < kSent || received < st.aToB.forwarded))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
    reader.join();
    close(rx);
    close(tx);

    ASSERT_TRUE(link.stats(&st));
    EXPECT_GT(st.aToB.queueDropped, 0u);
    EXPECT_EQ(received, st.aToB.forwarded);
    EXPECT_EQ(odd, 0);
    const double seconds = static_cast<double>(lastNs - firstNs) / 1e9;
    ASSERT_GT(seconds, 1.0);
    const double mbit =
        static_cast<double>(received.load() - 1) * (kDatagram + 28) * 8 / seconds / 1e6;
    // Never above the rate; a loaded machine may forward a little below it.
    EXPECT_LE(mbit, 21.0);
    EXPECT_GE(mbit, 15.0);
    // The sender keeps the queue full: a typical datagram waits the delay plus one full queue
    // (20 ms at the rate); none waits less than the delay.
    ASSERT_FALSE(delaysMs.empty());
    std::sort(delaysMs.begin(), delaysMs.end());
    EXPECT_GE(delaysMs.front(), 10.0);
    EXPECT_NEAR(delaysMs[delaysMs.size() / 2], 10 + 20, 1.0);
}

struct BbrCase {
    const char* name;
    double delayMs, rateMbit;
    size_t mib;
};

class LinkEmulatorSlow : public ::testing::TestWithParam<BbrCase> {};

// Kernel TCP with BBR from A to B: over the second half of the transfer (after the start-up),
// the packets on the link never carry more than the rate, and most of it. How close BBR comes
// to the rate is measured by bench/wan_tunnels; here several other tests may share the cores
// with the emulator's forwarding thread, so the floor is 60 %.
// The rate is read off the emulator's own count of the bytes it forwarded, not off the reader:
// a reader that falls behind finds a backlog in its socket's buffer, and timing the bytes as it
// reads them would show more than the link carried. Each count is bracketed by the times before
// and after it was asked for, and the emulator may forward up to its worst lateness after a
// packet's due time, so a busy machine widens the two estimates and never fails either bound.
TEST_P(LinkEmulatorSlow, BbrFillsTheLink) {
    const BbrCase& c = GetParam();
    LinkEmulator link;
    LinkEmulator::Settings s;
    s.delayMs = c.delayMs;
    s.rateMbit = c.rateMbit;
    START_OR_SKIP(link, s);
    const int listener = LinkEmulator::socketIn(link.nsB(), AF_INET, SOCK_STREAM);
    const int sender = LinkEmulator::socketIn(link.nsA(), AF_INET, SOCK_STREAM);
    const sockaddr_in at = vbtest::ipv4Address(LinkEmulator::kAddrB, 0);
    sockaddr_in bound = at;
    socklen_t len = sizeof bound;
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(setsockopt(sender, IPPROTO_TCP, TCP_CONGESTION, "bbr", 3), 0);
    ASSERT_EQ(connect(sender, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    const int receiver = accept(listener, nullptr, nullptr);
    ASSERT_GE(receiver, 0);

    const uint64_t total = uint64_t{c.mib} << 20;
    struct Count {
        Clock::time_point before, after;
        uint64_t bytes;
    };
    std::vector<Count> counts;
    std::atomic<bool> finished{false};
    std::thread counting([&] {
        const auto limit = Clock::now() + std::chrono::seconds(150);
        while (!finished && Clock::now() < limit) {
            LinkEmulator::Stats st;
            const auto before = Clock::now();
            if (link.stats(&st))
                counts.push_back({before, Clock::now(), st.aToB.bytes});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Clock::time_point endAt{};
    std::thread reading([&] {
        std::vector<char> buf(1 << 16);
        uint64_t got = 0;
        const auto limit = Clock::now() + std::chrono::seconds(120);
        while (got < total && Clock::now() < limit) {
            pollfd p{receiver, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0)
                continue;
            const ssize_t n = recv(receiver, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got += static_cast<uint64_t>(n);
        }
        if (got >= total)
            endAt = Clock::now();
    });
    std::vector<char> data(1 << 16, 'x');
    for (uint64_t sent = 0; sent < total;) {
        const ssize_t n =
            send(sender, data.data(), std::min<uint64_t>(data.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<uint64_t>(n);
    }
    reading.join();
    finished = true;
    counting.join();
    close(sender);
    close(receiver);
    close(listener);
    ASSERT_NE(endAt, Clock::time_point{}) << "the transfer did not finish";
    LinkEmulator::Stats st;
    ASSERT_TRUE(link.stats(&st));
    // From the first count that holds half of the stream's packets (TCP with timestamps carries
    // 1,448 bytes in a 1,500-byte packet) to the first that holds 98 % of them: the second half,
    // while the stream's tail still kept the queue busy.
    const double wireBytes = static_cast<double>(total) * 1500.0 / 1448.0;
    auto from = std::find_if(counts.begin(), counts.end(),
                             [&](const Count& k) { return k.bytes >= wireBytes / 2; });
    auto to = std::find_if(counts.begin(), counts.end(),
                           [&](const Count& k) { return k.bytes >= wireBytes * 0.98; });
    ASSERT_TRUE(from != counts.end() && to != counts.end() && to - from >= 10)
        << counts.size() << " counts";
    const double bits = static_cast<double>(to->bytes - from->bytes) * 8;
    const double lateSeconds = static_cast<double>(st.aToB.worstLateUs) / 1e6;
    const double longest =
        std::chrono::duration<double>(to->after - from->before).count() + lateSeconds;
    const double shortest = std::chrono::duration<double>(to->before - from->after).count();
    ASSERT_GT(shortest, 0.0);
    EXPECT_GE(bits / shortest / 1e6, 0.6 * c.rateMbit) << "late by up to " << lateSeconds << " s";
    EXPECT_LE(bits / longest / 1e6, 1.01 * c.rateMbit) << "late by up to " << lateSeconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Table, LinkEmulatorSlow,
                         ::testing::Values(BbrCase{"rtt40ms100Mbit", 20, 100, 64},
                                           BbrCase{"rtt150ms20Mbit", 75, 20, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
