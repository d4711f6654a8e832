// The IO loop: work from many threads, in order, on the loop thread; clean shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/net/IoLoop.h"
#include "tests/support/Wait.h"

namespace {

TEST(IoLoop, RunsWorkFromManyThreadsInOrderOnItsThread) {
    plat::IoLoop loop;
    constexpr int kThreads = 4;
    constexpr int kItems = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    std::atomic<bool> offThread{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                ASSERT_TRUE(loop.submit([&, t, i] {
                    offThread = offThread || !loop.isLoopThread();
                    seen[t].push_back(i);  // only the loop thread touches seen
                    ++done;
                }));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    vbtest::eventually([&] { return done >= kThreads * kItems; }, std::chrono::seconds(10));
    loop.shutdown();
    ASSERT_EQ(done.load(), kThreads * kItems);
    EXPECT_FALSE(offThread);
    for (const auto& s : seen) {
        for (int i = 0; i < kItems; ++i) {
            ASSERT_EQ(s[i], i);
        }
    }
    EXPECT_FALSE(loop.isLoopThread());
}

TEST(IoLoop, ShutdownRunsSubmittedWorkAndClosersThenRefusesWork) {
    plat::IoLoop loop;
    // Work never runs inside submit(), on the caller's thread (it may run on the loop's thread
    // before submit() returns).
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> ranInside{false};
    std::atomic<int> ran{0};
    std::atomic<bool> closed{false};
    uv_timer_t* timer = nullptr;
    loop.submit([&] {
        // An object owning a handle registers a closer that closes it at shutdown.
        timer = new uv_timer_t;
        uv_timer_init(loop.uv(), timer);
        uv_timer_start(
            timer, [](uv_timer_t*) {}, 100000, 100000);
        loop.addCloser([&] {
            uv_close(reinterpret_cast<uv_handle_t*>(timer),
                     [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
            closed = true;
        });
    });
    loop.submit([&] { ranInside = ranInside || std::this_thread::get_id() == caller; });
    for (int i = 0; i < 100; ++i) {
        loop.submit([&] { ++ran; });
    }
    loop.shutdown();  // returns only when the loop thread has ended, timer freed
    EXPECT_FALSE(ranInside);
    EXPECT_EQ(ran.load(), 100);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(loop.submit([] {}));
    loop.shutdown();  // again: nothing happens
}

}  // namespace
