// The main queue of the running program, on Qt's event loop and real time.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Timer.h"

namespace {

// Pumps Qt's event loop until `done` or a generous real-time bound.
template <class Pred>
bool pump(Pred done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

TEST(QtMainQueue, RunsOnTheEventLoopOfTheMainThread) {
    plat::AppContext ctx({plat::AppContext::Mode::Qt, ::testing::TempDir() + "qt-home"});
    // Work posted before the application object exists runs once it does.
    bool early = false;
    plat::mainQueue().async([&] { early = true; });

    int argc = 1;
    char name[] = "platform_foundation_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    EXPECT_TRUE(pump([&] { return early; }));

    std::atomic<bool> fromThread{false};
    bool onMain = false;
    std::thread poster([&] {
        plat::mainQueue().async([&] {
            onMain = plat::isMainThread() && QThread::currentThread() == app.thread();
            fromThread = true;
        });
    });
    poster.join();
    EXPECT_FALSE(fromThread.load()) << "nothing runs until the event loop turns";
    EXPECT_TRUE(pump([&] { return fromThread.load(); }));
    EXPECT_TRUE(onMain);

    // Delayed work and timers run on real time.
    auto t0 = std::chrono::steady_clock::now();
    bool delayed = false;
    plat::TaskHandle cancelled = plat::mainQueue().after(0.02, [&] { ADD_FAILURE(); });
    cancelled.cancel();
    plat::mainQueue().after(0.05, [&] { delayed = true; });
    int ticks = 0;
    plat::Timer timer(0.01, true, [&] { ++ticks; });
    EXPECT_TRUE(pump([&] { return delayed && ticks >= 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

}  // namespace

// Work posted from other threads while the application object goes away must leave nothing in
// Qt's event queue that names the dead application: the next application (or the thread's
// clean-up at exit) would deliver to it.
TEST(QtMainQueue, AnApplicationGoingAwayWhileOtherThreadsPostLeavesNothingBehind) {
    plat::AppContext ctx({plat::AppContext::Mode::Qt, ::testing::TempDir() + "qt-home-exit"});
    int argc = 1;
    char name[] = "platform_foundation_tests";
    char* argv[] = {name, nullptr};
    std::atomic<long> ran{0};
    std::atomic<long> posted{0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
        // On the heap, so that a delivery to the dead application is a read of freed memory.
        auto* app = new QCoreApplication(argc, argv);
        std::atomic<bool> stop{false};
        std::vector<std::thread> posters;
        for (int i = 0; i < 6; ++i) {
            posters.emplace_back([&] {
                // A few items in flight at a time, so that each turn is short and the posters
                // keep waking the queue while the application goes away.
                for (int n = 0; n < 200000 && !stop.load(); ++n) {
                    if (posted.load() - ran.load() > 64) {
                        std::this_thread::yield();
                        continue;
                    }
                    posted.fetch_add(1);
                    plat::mainQueue().async([&] { ran.fetch_add(1); });
                }
            });
        }
        long before = ran.load();
        // Every application runs the queue, even when a wake-up went to the one before it.
        bool turned = pump([&] { return ran.load() > before + 20; });
        delete app;
        stop = true;
        for (auto& t : posters) {
            t.join();
        }
        ASSERT_TRUE(turned) << round;
    }
    // The last application delivers whatever was left over; nothing may name a dead one.
    QCoreApplication last(argc, argv);
    plat::mainQueue().async([&] { ran.fetch_add(1); });
    posted.fetch_add(1);
    EXPECT_TRUE(pump([&] { return ran.load() == posted.load(); }));
}
