// Notification center, observer tokens and the value dictionary.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/DispatchSemaphore.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"

namespace {

class Notifications : public ::testing::Test {
  protected:
    plat::testing::VirtualClock clock;
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
};

TEST_F(Notifications, DeliversSynchronouslyOnThePostingThreadInRegistrationOrder) {
    std::vector<std::string> calls;
    std::thread::id thread;
    auto a = center.addObserver("updateUploadNotification", [&](const plat::Notification& n) {
        calls.push_back("a:" + n.userInfo.string("path"));
        thread = std::this_thread::get_id();
        EXPECT_EQ(*std::any_cast<int>(&n.object), 42);
    });
    auto b = center.addObserver("updateUploadNotification", [&](const plat::Notification& n) {
        calls.push_back("b:" + std::to_string(*n.userInfo.integer("type")));
    });
    auto other = center.addObserver("itemUploadFinish",
                                    [&](const plat::Notification&) { calls.push_back("x"); });

    center.post("updateUploadNotification", 42, {{"path", "/照片/a b.jpg"}, {"type", 1}});
    EXPECT_EQ(calls, (std::vector<std::string>{"a:/照片/a b.jpg", "b:1"}));
    EXPECT_EQ(thread, std::this_thread::get_id());

    std::thread poster([&] { center.post("itemUploadFinish"); });
    poster.join();
    EXPECT_EQ(calls.back(), "x");
}

TEST_F(Notifications, AnObserverRemovedByItsTokenNeverRunsAgain) {
    int first = 0, second = 0, late = 0;
    plat::ObserverToken t2;
    plat::ObserverToken t3;
    auto t1 = center.addObserver("n", [&](const plat::Notification&) {
        ++first;
        t2.reset();  // removed by an earlier observer of the same post: not called in it
        t3 = center.addObserver("n", [&](const plat::Notification&) { ++late; });
    });
    t2 = center.addObserver("n", [&](const plat::Notification&) { ++second; });
    center.post("n");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(late, 0) << "an observer added during a post waits for the next post";
    EXPECT_FALSE(t2.active());

    t1.reset();
    center.post("n");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(late, 1);

    // Moving a token keeps the one registration; the moved-from token is inert.
    plat::ObserverToken moved = std::move(t3);
    EXPECT_FALSE(t3.active());
    EXPECT_TRUE(moved.active());
    center.post("n");
    EXPECT_EQ(late, 2);
    { plat::ObserverToken gone = std::move(moved); }
    center.post("n");
    EXPECT_EQ(late, 2);
    EXPECT_EQ(center.observerCount("n"), 0u);
}

TEST_F(Notifications, TokenMayBeDestroyedInsideItsOwnObserver) {
    int calls = 0;
    auto token = std::make_unique<plat::ObserverToken>();
    *token = center.addObserver("n", [&](const plat::Notification&) {
        ++calls;
        token.reset();
    });
    center.post("n");
    center.post("n");
    EXPECT_EQ(calls, 1);
}

// Ending a long list of rows drops every row's observers of the same few names, in no
// particular order. Removal finds an observer through its token, never by walking the name's
// other observers: 100,000 observers removed newest first (the worst order for a walk from the
// oldest, some 5 * 10^9 steps) take one step each, and the rest keep their order.
TEST_F(Notifications, ManyObserversOfOneNameAreRemovedInAnyOrderWithoutAWalk) {
    constexpr int kCount = 100'000;
    std::vector<int> delivered;
    std::vector<plat::ObserverToken> tokens;
    bool dropTwo = false;
    tokens.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
        tokens.push_back(
            center.addObserver("updateDownloadNotification", [&, i](const plat::Notification&) {
                delivered.push_back(i);
                if (i == 0 && dropTwo) {
                    tokens[2].reset();
                }
            }));
    }
    ASSERT_EQ(center.observerCount("updateDownloadNotification"), size_t(kCount));
    const uint64_t stepsBefore = center.removalSteps();

    // Every odd one, newest first.
    for (int i = kCount - 1; i >= 0; --i) {
        if (i % 2 == 1) {
            tokens[size_t(i)].reset();
        }
    }
    center.post("updateDownloadNotification");
    ASSERT_EQ(delivered.size(), size_t(kCount / 2));
    for (size_t k = 0; k < delivered.size(); ++k) {
        ASSERT_EQ(delivered[k], int(2 * k)) << "the remaining observers run in the order added";
    }

    // The rest, newest first, one of them from inside a post: it does not run in that post.
    delivered.clear();
    dropTwo = true;
    center.post("updateDownloadNotification");
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), 2), 0);
    EXPECT_EQ(delivered.size(), size_t(kCount / 2 - 1));
    for (int i = kCount - 1; i >= 0; --i) {
        tokens[size_t(i)].reset();
    }
    EXPECT_EQ(center.observerCount("updateDownloadNotification"), 0u);
    EXPECT_LE(center.removalSteps() - stepsBefore, uint64_t(2 * kCount))
        << "removing an observer walks the other observers of its name";
    delivered.clear();
    center.post("updateDownloadNotification");
    EXPECT_TRUE(delivered.empty());
}

TEST_F(Notifications, RemovalWaitsForACallInProgressOnAnotherThread) {
    plat::DispatchSemaphore inside;
    plat::DispatchSemaphore release;
    std::atomic<bool> callFinished{false};
    auto token = center.addObserver("n", [&](const plat::Notification&) {
        inside.signal();
        release.wait(20);
        callFinished = true;
    });
    std::thread poster([&] { center.post("n"); });
    ASSERT_TRUE(inside.wait(20));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.signal();
    });
    token.reset();  // must not return while the observer still runs on the poster thread
    EXPECT_TRUE(callFinished.load());
    poster.join();
    releaser.join();
}

TEST(Dict, TypedReadsConvertNumbersButNotText) {
    auto obj = std::make_shared<std::string>("payload");
    plat::Dict d{{"s", "text"}, {"i", 7},     {"l", int64_t(1) << 40},
                 {"b", true},   {"f", 2.75},  {"nan", std::nan("")},
                 {"obj", obj},  {"num", "12"}};
    EXPECT_EQ(d.string("s"), "text");
    EXPECT_EQ(d.string("i", "none"), "none");
    EXPECT_EQ(d.integer("i"), 7);
    EXPECT_EQ(d.integer("l"), int64_t(1) << 40);
    EXPECT_EQ(d.integer("b"), 1);
    EXPECT_EQ(d.integer("f"), 2);
    EXPECT_EQ(d.integer("nan"), std::nullopt);
    EXPECT_EQ(d.number("f"), 2.75);
    EXPECT_EQ(d.boolean("i"), true);
    EXPECT_EQ(d.integer("num"), std::nullopt) << "text is not a number";
    EXPECT_EQ(d.integer("missing"), std::nullopt);
    ASSERT_NE(d.get<std::shared_ptr<std::string>>("obj"), nullptr);
    EXPECT_EQ(**d.get<std::shared_ptr<std::string>>("obj"), "payload");
    EXPECT_EQ(d.get<int>("s"), nullptr);
    d.remove("s");
    EXPECT_FALSE(d.contains("s"));
}

}  // namespace
