// Dispatch queues, groups, semaphores and operation queues on real threads.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/foundation/DispatchGroup.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/DispatchSemaphore.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/VirtualClock.h"

namespace {

constexpr double kGenerous = 20;  // seconds; only reached when something is broken

// Tracks how many pieces of work overlap.
struct Overlap {
    std::atomic<int> now{0};
    std::atomic<int> max{0};
    void enter() {
        // The incremented value is this caller's own count of overlapping work, itself included.
        int n = ++now;
        int m = max.load();
        // A failed exchange reloads m, so the loop ends once the stored maximum is at least n. If
        // one thread stores 3 while another holds n = 2, the second reads back 3 and stops without
        // lowering it.
        while (n > m && !max.compare_exchange_weak(m, n)) {
        }
    }
    void leave() { --now; }
};

TEST(DispatchQueue, SerialQueueRunsOneAtATimeInSubmissionOrder) {
    plat::DispatchQueue q("test.serial");
    EXPECT_TRUE(q.isSerial());
    EXPECT_EQ(q.label(), "test.serial");
    std::vector<int> order;  // touched only by the queue's work
    Overlap overlap;
    plat::DispatchGroup group;
    for (int i = 0; i < 500; ++i) {
        // i is captured by value because the loop goes on changing it; the rest is shared by
        // reference and must outlive the work.
        group.async(q, [&, i] {
            overlap.enter();
            order.push_back(i);
            overlap.leave();
        });
    }
    // order has no lock, so it may be read only after the group has finished. The size is then
    // asserted before the loop indexes into it.
    ASSERT_TRUE(group.wait(kGenerous));
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(order[size_t(i)], i);
    }
    EXPECT_EQ(overlap.max.load(), 1);
}

TEST(DispatchQueue, ConcurrentQueueRunsWorkInParallel) {
    plat::DispatchQueue q("test.concurrent", plat::DispatchQueue::Kind::Concurrent);
    constexpr int kN = 4;
    plat::DispatchSemaphore started;
    plat::DispatchSemaphore go;
    plat::DispatchGroup group;
    for (int i = 0; i < kN; ++i) {
        group.async(q, [&] {
            started.signal();
            // Holds each piece inside its work, so a later start cannot come from a thread that an
            // earlier piece has already given back.
            go.wait(kGenerous);
        });
    }
    // All four are inside their work at the same time, or this would time out.
    for (int i = 0; i < kN; ++i) {
        ASSERT_TRUE(started.wait(kGenerous)) << "only " << i << " started";
    }
    // A signal lets one waiter through, so each parked piece needs its own.
    for (int i = 0; i < kN; ++i) {
        go.signal();
    }
    EXPECT_TRUE(group.wait(kGenerous));
}

TEST(DispatchQueue, CurrentQueueSyncAndExceptions) {
    plat::DispatchQueue q("test.sync");
    EXPECT_FALSE(q.isCurrent());
    bool inside = false;
    bool nested = false;
    // sync() returns only after the work has run, which is why plain bools can be read right after
    // it.
    q.sync([&] {
        inside = q.isCurrent();
        // A sync onto the queue one is already running on runs at once (no deadlock).
        q.sync([&] { nested = true; });
    });
    EXPECT_TRUE(inside);
    EXPECT_TRUE(nested);

    // The capture has to exist before the throwing work is queued, or the message could be logged
    // unseen.
    plat::testing::LogCapture log;
    q.async([] { throw std::runtime_error("boom"); });
    bool after = false;
    // The queue is serial, so this sync also waits for the throwing work ahead of it. By the time
    // the log is checked, the exception has been handled.
    q.sync([&] { after = true; });
    EXPECT_TRUE(after) << "the queue goes on after work that threw";
    EXPECT_TRUE(log.contains("boom"));
}

TEST(DispatchQueue, MainQueueSyncFromABackgroundThreadRunsOnTheMainThread) {
    plat::testing::VirtualClock clock;
    plat::DispatchQueue bg("test.bg");
    std::atomic<bool> done{false};
    bool onMain = false;
    bg.async([&] {
        // The background thread blocks here until the main thread runs the closure. The test
        // therefore has to pump the main queue with runUntil(); simply blocking on done would
        // deadlock.
        plat::mainQueue().sync([&] { onMain = plat::isMainThread(); });
        // Set after onMain is written. Reading the atomic as true makes the plain bool visible to
        // the test thread.
        done = true;
    });
    EXPECT_TRUE(clock.runUntil([&] { return done.load(); }, kGenerous));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(plat::isMainThread());
}

TEST(DispatchGroup, NotifyRunsOnceAfterEveryMemberAndWaitTimesOut) {
    plat::testing::VirtualClock clock;
    plat::DispatchQueue q("test.group", plat::DispatchQueue::Kind::Concurrent);
    plat::DispatchGroup group;
    // Keeps all three members unfinished, so the group is still busy when notify() is registered
    // and when the short wait below times out.
    plat::DispatchSemaphore release;
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        group.async(q, [&] {
            release.wait(kGenerous);
            ++finished;
        });
    }
    int notified = 0;
    // Starts at -1 so that a notification that never ran differs from one that saw no finished
    // members.
    int seenFinished = -1;
    group.notify(plat::mainQueue(), [&] {
        ++notified;
        seenFinished = finished.load();
    });
    EXPECT_FALSE(group.wait(0.01));
    for (int i = 0; i < 3; ++i) {
        release.signal();
    }
    ASSERT_TRUE(clock.runUntil([&] { return notified > 0; }, kGenerous));
    EXPECT_EQ(seenFinished, 3);
    // A zero timeout only polls: the group must already be empty.
    EXPECT_TRUE(group.wait(0));

    // Notify on an empty group fires (later, never inside the call); leave() without enter()
    // is ignored.
    plat::testing::LogCapture log;
    group.leave();
    EXPECT_TRUE(log.contains("leave() without enter()"));
    group.notify(plat::mainQueue(), [&] { ++notified; });
    EXPECT_EQ(notified, 1);
    clock.runUntilIdle();
    EXPECT_EQ(notified, 2);
}

TEST(DispatchSemaphore, CountsSignalsAndTimesOut) {
    // The count goes from 1 to 0, the next wait times out, two signals raise it to 2, two waits
    // use those up and the last poll fails.
    plat::DispatchSemaphore s(1);
    EXPECT_TRUE(s.wait(0));
    EXPECT_FALSE(s.wait(0.01));
    s.signal();
    s.signal();
    EXPECT_TRUE(s.wait());
    EXPECT_TRUE(s.wait(0));
    EXPECT_FALSE(s.wait(0));
}

TEST(OperationQueue, WidthOneRunsInOrderAndCancelSkipsWhatHasNotStarted) {
    plat::OperationQueue q("M5LocalSearchOperationQueue", 1);
    EXPECT_EQ(q.name(), "M5LocalSearchOperationQueue");
    EXPECT_EQ(q.maxConcurrentOperationCount(), 1);
    plat::DispatchSemaphore started;
    plat::DispatchSemaphore go;
    std::vector<int> ran;  // touched only by operations, one at a time
    Overlap overlap;
    // Occupies the queue's only slot until go is signalled, so operations added meanwhile stay
    // waiting.
    q.addOperation([&] {
        overlap.enter();
        ran.push_back(0);
        started.signal();
        go.wait(kGenerous);
        overlap.leave();
    });
    // Operation 0 must have started before the cancel below, or it would be skipped too and 0
    // would be missing from ran.
    ASSERT_TRUE(started.wait(kGenerous));
    for (int i = 1; i <= 5; ++i) {
        q.addOperation([&, i] { ran.push_back(i); });
    }
    // One running operation plus five waiting ones.
    EXPECT_EQ(q.operationCount(), 6u);
    q.cancelAllOperations();
    // Added after the cancel and still expected to run: cancelling affects what is queued at that
    // moment, not later additions.
    q.addOperation([&] {
        overlap.enter();
        ran.push_back(99);
        overlap.leave();
    });
    // Signalled only after the cancel. Any earlier, and some of operations 1 to 5 could have
    // started.
    go.signal();
    q.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran, (std::vector<int>{0, 99}));
    EXPECT_EQ(q.operationCount(), 0u);
    EXPECT_EQ(overlap.max.load(), 1);
}

TEST(OperationQueue, DefaultWidthRunsOperationsInParallel) {
    plat::OperationQueue q("rado", plat::OperationQueue::kDefaultMaxConcurrentOperationCount);
    plat::DispatchSemaphore started;
    plat::DispatchSemaphore go;
    for (int i = 0; i < 3; ++i) {
        q.addOperation([&] {
            started.signal();
            go.wait(kGenerous);
        });
    }
    // No operation can finish before go is signalled, so three starts mean three running at once.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(started.wait(kGenerous));
    }
    for (int i = 0; i < 3; ++i) {
        go.signal();
    }
    // The operations hold both semaphores by reference, and those are destroyed before q, so the
    // work must be finished here.
    q.waitUntilAllOperationsAreFinished();
}

}  // namespace
