/*
 * Prepares RDX over the fake network for each test, connects two ends and runs a timed transfer in
 * both directions. The transfer gives each side a writer and a reader thread, while a poller
 * samples the status of both channels. The threads share the giveUp flag: a reader that fails or
 * runs out of time sets it, which stops the writers and the poller. Digests and counts go back to
 * the caller, which does the comparing.
 */
#include "tests/netc/rdx/RdxApiFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "netc/Src/RDX/RdxTestHooks.h"

void RdxApiTest::SetUp() {
    netc_fake::reset();
    // The result is ignored because RDX_ER_NOT_INITIALIZED is normal here. The channel maximum has
    // to be set before RDX_Initialize, which returns it.
    RDX_DeInitialize();
    RDX_Set_Max_Channel_Number(128);
    rdx_test::setTimeScale(1.0);
    ASSERT_EQ(RDX_Initialize(), 128);
    rdx_test::setSendVersion(5);
    rdx_test::setFirstSequence(0);
}

void RdxApiTest::TearDown() {
    // RDX_DeInitialize refuses while channels are in use, so every id up to the maximum is aborted
    // first; errors for unused ids are ignored.
    for (int id = 0; id < 128; ++id) {
        RDX_Abort(id);
    }
    EXPECT_EQ(RDX_DeInitialize(), 0);
    netc_fake::reset();
    rdx_test::setTimeScale(1.0);
}

RdxApiTest::Pair RdxApiTest::connectPair(int remoteVersionA, int remoteVersionB, int timeoutMs) {
    Pair p;
    const auto sids = netc_fake::createPair(remoteVersionA, remoteVersionB);
    p.sidA = sids.first;
    p.sidB = sids.second;
    // Both creates run at the same time because one can wait for the other end to answer.
    std::thread other([&] { p.b = RDX_Create(p.sidB, timeoutMs, 0); });
    p.a = RDX_Create(p.sidA, timeoutMs, 0);
    other.join();
    return p;
}

std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each 64-bit state gives eight bytes, lowest first; with n = 10 the second one fills only
        // bytes 8 and 9.
        for (size_t k = 0; k < 8 && i + k < n; ++k) {
            out[i + k] = static_cast<uint8_t>(x >> (8 * k));
        }
    }
    return out;
}

TransferOutcome transferBothWays(int a, int b, size_t bytes, double limitSeconds) {
    TransferOutcome out;
    const int ids[2] = {a, b};
    // Different seeds make the digests differ, so a side that got its own data back would be
    // noticed.
    std::vector<uint8_t> data[2] = {patternBytes(bytes, 1), patternBytes(bytes, 2)};
    out.sentDigest[0] = sha256Hex(data[0]);
    out.sentDigest[1] = sha256Hex(data[1]);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(limitSeconds);
    std::atomic<bool> giveUp{false};
    std::vector<std::thread> threads;
    std::vector<uint8_t> got[2];
    for (int side = 0; side < 2; ++side) {
        threads.emplace_back([&, side] {
            size_t done = 0;
            while (done < bytes && !giveUp.load()) {
                const int n = static_cast<int>(std::min<size_t>(65536, bytes - done));
                const int r = RDX_Write(ids[side],
                                        reinterpret_cast<const char*>(data[side].data() + done), n);
                if (r < 0) {
                    break;
                }
                // Advances by what was accepted, which may be less than n.
                done += static_cast<size_t>(r);
            }
            // Pushes out a staged tail that no further write would complete.
            RDX_Flush(ids[side]);
        });
        // Side `side` reads what the other side wrote.
        threads.emplace_back([&, side] {
            std::vector<uint8_t>& into = got[side];
            into.reserve(bytes);
            std::vector<char> buf(65536);
            while (into.size() < bytes) {
                // Checked between reads of at most 500 ms, so giving up can come that much late.
                // This side's readError stays 0; the short count shows the time-out.
                if (std::chrono::steady_clock::now() > deadline) {
                    // Out of time: aborting both channels releases writers that wait.
                    giveUp = true;
                    RDX_Abort(ids[0]);
                    RDX_Abort(ids[1]);
                    break;
                }
                const int r = RDX_Read(ids[side], buf.data(), static_cast<int>(buf.size()), 500);
                if (r > 0) {
                    into.insert(into.end(), buf.data(), buf.data() + r);
                } else if (r != RDX_ER_TIMEOUT) {
                    out.readError[side] = r;
                    giveUp = true;
                    RDX_Abort(ids[0]);
                    RDX_Abort(ids[1]);
                    break;
                }
            }
        });
    }
    // The status is read from another thread while the send thread and the receive path change
    // it; a race there shows under the thread sanitizer, and the values must stay in range.
    std::atomic<bool> finished{false};
    std::thread poller([&] {
        while (!finished.load() && !giveUp.load() && out.statusError == 0) {
            for (const int id : ids) {
                RDXPrivateStatus st{};
                const int r = RDX_Private_Status_Check(RDX_PRIVATE_MAGIC, id, &st);
                if (r != 0) {
                    out.statusError = r;
                    break;
                }
                ++out.statusPolls;
                out.maxUnacked = std::max(out.maxUnacked, st.unackedBytes);
                out.maxSilence = std::max(out.maxSilence, st.silence);
                out.minSendLimit = std::min(out.minSendLimit, st.sendLimit);
                out.maxSendLimit = std::max(out.maxSendLimit, st.sendLimit);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    // Set only after the transfer threads ended; joining the poller before returning keeps it off
    // channels the caller then destroys.
    finished = true;
    poller.join();
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int side = 0; side < 2; ++side) {
        // Index 0 holds what a read, so it has to match sentDigest[1], not sentDigest[0].
        out.received[side] = got[side].size();
        out.receivedDigest[side] = sha256Hex(got[side]);
    }
    return out;
}
