// The main queue of the running program, on Qt's event loop and real time.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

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
