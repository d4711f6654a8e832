// The task manager: task rules on virtual time, its thread, descriptor registrations, pending
// stream remainders; and SocketBuffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <list>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "netc/Include/rado_taskmng.h"
#include "netc/Include/socket_buffer.h"
#include "netc/Src/Platform/Linux/Common/TaskScheduler.h"
#include "tests/netc/foundation/NetcTestUtil.h"

namespace {

// Calls seen by a task callback: (time of the walk, expired flag).
struct Log {
    uint32_t* now = nullptr;
    std::vector<std::pair<uint32_t, int>> calls;
    netc::TaskScheduler* scheduler = nullptr;
    TaskMngTask* victim = nullptr;
    bool deleteSelf = false;
    bool spawn = false;
};

void logCall(TaskMngTask* task, uint32_t, uint16_t, void* user, int32_t expired) {
    auto* log = static_cast<Log*>(user);
    log->calls.emplace_back(*log->now, expired);
    if (log->deleteSelf) {
        EXPECT_EQ(log->scheduler->remove(task), 1);
        EXPECT_EQ(log->scheduler->remove(task), 0);  // a second delete is harmless
    }
    if (log->victim != nullptr) {
        log->scheduler->remove(log->victim);
        log->victim = nullptr;
    }
    if (log->spawn) {
        log->spawn = false;
        log->scheduler->create(0, 0, 0, logCall, log);
    }
}

class Scheduler : public ::testing::Test {
  protected:
    TaskMngTask* add(uint32_t period, uint32_t timeout, Log& log) {
        log.now = &now_;
        log.scheduler = &s_;
        return s_.create(period, timeout, 0, logCall, &log);
    }
    void runAt(uint32_t t) {
        now_ = t;
        s_.runDue(t);
    }

    netc::TaskScheduler s_;
    uint32_t now_ = 0;
};

TEST_F(Scheduler, IdsAreTheSmallestFreeOnes) {
    Log log;
    TaskMngTask* a = add(10, 0, log);
    TaskMngTask* b = add(10, 0, log);
    TaskMngTask* c = add(10, 0, log);
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(b->id, 2);
    EXPECT_EQ(c->id, 3);
    EXPECT_EQ(s_.remove(b), 1);
    EXPECT_EQ(s_.nextId(), 2);
    EXPECT_EQ(add(10, 0, log)->id, 2);
    EXPECT_EQ(s_.nextId(), 4);
    EXPECT_EQ(s_.create(10, 0, 0, nullptr, nullptr), nullptr);  // no callback, no task
}

TEST_F(Scheduler, RunsAtOnceThenEveryPeriodAndExpiresOnceAfterItsTimeout) {
    Log log;
    add(100, 300, log);
    for (uint32_t t : {1000u, 1050u, 1100u, 1150u, 1200u, 1299u, 1300u, 1400u, 1500u}) {
        runAt(t);
    }
    const std::vector<std::pair<uint32_t, int>> expect = {
        {1000, 0}, {1100, 0}, {1200, 0}, {1300, 1}};
    EXPECT_EQ(log.calls, expect);
    EXPECT_EQ(s_.size(), 0u);  // deleted after the expired call
}

TEST_F(Scheduler, TimeoutCountsFromTheFirstRunNotFromCreation) {
    Log log;
    add(50, 100, log);
    runAt(5000);  // created long before: still a normal first run
    runAt(5050);
    runAt(5100);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0].second, 0);
    EXPECT_EQ(log.calls[2], (std::pair<uint32_t, int>{5100, 1}));
}

TEST_F(Scheduler, NoTimeoutNeverExpiresAndTheClockMayWrap) {
    Log log;
    add(1000, 0, log);
    uint32_t t = 0xFFFFF000u;  // runs across the 32-bit wrap of the millisecond clock
    for (int i = 0; i < 20; ++i, t += 500) {
        runAt(t);
    }
    EXPECT_EQ(log.calls.size(), 10u);
    for (const auto& call : log.calls) {
        EXPECT_EQ(call.second, 0);
    }
}

TEST_F(Scheduler, TasksMayDeleteThemselvesAndOthersAndCreateNewOnes) {
    Log self;
    self.deleteSelf = true;
    TaskMngTask* selfTask = add(10, 0, self);
    Log other;
    Log killer;
    TaskMngTask* otherTask = add(10, 0, other);
    add(10, 0, killer);
    killer.victim = otherTask;  // killer runs after other (higher id), so other runs once
    Log spawner;
    spawner.spawn = true;
    add(10, 0, spawner);
    const size_t before = s_.size();
    runAt(100);
    EXPECT_EQ(self.calls.size(), 1u);
    EXPECT_EQ(other.calls.size(), 1u);
    EXPECT_EQ(spawner.calls.size(), 1u);  // the new task waits for the next walk
    EXPECT_EQ(s_.size(), before + 1 - 2);
    runAt(110);
    EXPECT_EQ(self.calls.size(), 1u);
    EXPECT_EQ(other.calls.size(), 1u);
    EXPECT_EQ(spawner.calls.size(), 3u);  // itself and the task it made
    EXPECT_EQ(s_.remove(selfTask), 0);    // long freed: recognised, not touched
}

TEST_F(Scheduler, ResetMakesATaskDueAtTheNextWalk) {
    Log log;
    TaskMngTask* t = add(1000, 0, log);
    runAt(10);
    runAt(20);
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(s_.resetTimeCounter(t), 1);
    runAt(30);
    EXPECT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(s_.resetTimeCounter(nullptr), 0);
}

TEST_F(Scheduler, PeriodGcdCoversEveryLiveTask) {
    Log log;
    EXPECT_EQ(s_.periodGcd(), 0u);
    add(1000, 0, log);
    EXPECT_EQ(s_.periodGcd(), 1000u);
    TaskMngTask* fast = add(10, 0, log);
    EXPECT_EQ(s_.periodGcd(), 10u);
    s_.remove(fast);
    add(500, 0, log);
    add(200, 0, log);
    EXPECT_EQ(s_.periodGcd(), 100u);
}

TEST_F(Scheduler, MsUntilDueIsTheSoonestTaskWait) {
    EXPECT_EQ(s_.msUntilDue(0), netc::TaskScheduler::kNoneDue);
    Log slow;
    Log fast;
    add(100, 0, slow);
    EXPECT_EQ(s_.msUntilDue(5), 0u);  // never run: due at the next walk
    runAt(10);
    TaskMngTask* quick = add(30, 0, fast);
    EXPECT_EQ(s_.msUntilDue(10), 0u);
    runAt(12);
    EXPECT_EQ(s_.msUntilDue(20), 22u);  // the 30 ms task, run at 12
    EXPECT_EQ(s_.msUntilDue(42), 0u);
    EXPECT_EQ(s_.msUntilDue(60), 0u);  // overdue counts as due
    s_.remove(quick);
    EXPECT_EQ(s_.msUntilDue(20), 90u);  // a deleted task is not waited for
    // Across the wrap of the 32-bit clock.
    runAt(0xfffffff0u);
    EXPECT_EQ(s_.msUntilDue(0x10u), 68u);
}

// The thread's walks come at firstStep, then every period; walkWaitMs leaves out those that
// would run nothing.
TEST(TaskWalks, TheWaitIsTheFirstWalkAtOrAfterTheNextDueTask) {
    struct Case {
        uint32_t firstStep, period, untilDue, wait;
    };
    const uint32_t none = netc::TaskScheduler::kNoneDue;
    for (const Case& c : {Case{20, 50, 0, 20}, Case{20, 50, 20, 20}, Case{20, 50, 21, 70},
                          Case{20, 50, 70, 70}, Case{20, 50, 71, 120}, Case{50, 50, 999, 1000},
                          Case{50, 50, 1000, 1000}, Case{20, 0, 500, 20},
                          Case{20, 50, none, netc::kSleepUntilWoken},
                          Case{20, 50, 0xfffffff0u, netc::kSleepUntilWoken}}) {
        EXPECT_EQ(netc::walkWaitMs(c.firstStep, c.period, c.untilDue), c.wait)
            << c.firstStep << " " << c.period << " " << c.untilDue;
    }
}

// The thread's loop on virtual time, walking at every step or only where walkWaitMs sends it:
// the tasks run at the same times either way, with fewer walks.
TEST(TaskWalks, LeavingOutIdleWalksKeepsEveryRunTime) {
    auto simulate = [](bool leaveOut, int& walks) {
        netc::TaskScheduler s;
        uint32_t now = 1000;
        Log resend;
        Log alive;
        Log check;
        for (Log* log : {&resend, &alive, &check}) {
            log->now = &now;
            log->scheduler = &s;
        }
        s.create(50, 0, 0, logCall, &resend);
        s.create(1000, 0, 0, logCall, &alive);
        s.create(70, 400, 0, logCall, &check);  // expires after 400 ms
        bool busy = false;
        walks = 0;
        while (now < 5000) {
            const uint32_t period = std::gcd(s.periodGcd(), 500u);
            const uint32_t first = busy ? 20 : period;
            now += leaveOut ? netc::walkWaitMs(first, period, s.msUntilDue(now)) : first;
            busy = s.runDue(now) > 0;
            ++walks;
        }
        return std::vector{resend.calls, alive.calls, check.calls};
    };
    int every = 0;
    int fewer = 0;
    const auto atEveryStep = simulate(false, every);
    const auto leftOut = simulate(true, fewer);
    EXPECT_EQ(leftOut, atEveryStep);
    EXPECT_FALSE(atEveryStep[2].empty());
    EXPECT_LT(fewer, every);
}

// ---- The task manager's thread and C interface ------------------------------------------------

struct Shared {
    std::mutex lock;
    int calls = 0;
    int expired = 0;
    pid_t tid = 0;
};

void countCall(TaskMngTask* task, uint32_t, uint16_t argument, void* user, int32_t expired) {
    auto* s = static_cast<Shared*>(user);
    std::lock_guard<std::mutex> guard(s->lock);
    s->calls++;
    s->expired += expired;
    s->tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (argument == 1 && s->calls == 2) {
        rado_TaskMng_Delete(task);  // deletes itself on its second run
    }
}

class TaskManager : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(rado_SockTaskMng_Init(), 0); }
    void TearDown() override { EXPECT_EQ(rado_SockTaskMng_DeInit(), 0); }

    // Callback records that outlive the tasks (removed by the DeInit of TearDown).
    Shared& newShared() { return shared_.emplace_back(); }

    std::list<Shared> shared_;
};

TEST_F(TaskManager, RunsTasksOnItsThreadUntilTheyExpireOrDeleteThemselves) {
    Shared& expiring = newShared();
    Shared& selfDeleting = newShared();
    Shared& plain = newShared();
    rado_TaskMng_Create(10, 40, 0, countCall, &expiring);
    rado_TaskMng_Create(10, 0, 1, countCall, &selfDeleting);
    TaskMngTask* kept = rado_TaskMng_Create(10, 0, 0, countCall, &plain);
    ASSERT_NE(kept, nullptr);
    auto get = [](Shared& s, int Shared::*field) {
        std::lock_guard<std::mutex> guard(s.lock);
        return s.*field;
    };
    ASSERT_TRUE(vbtest::eventually([&] { return get(expiring, &Shared::expired) == 1; }));
    ASSERT_TRUE(vbtest::eventually([&] { return get(plain, &Shared::calls) >= 10; }));
    EXPECT_EQ(get(selfDeleting, &Shared::calls), 2);
    EXPECT_EQ(netctest::threadName(plain.tid), "netc_sktaskmgr");
    const int expiredCalls = get(expiring, &Shared::calls);
    EXPECT_EQ(rado_TaskMng_Delete(kept), 1);
    const int plainCalls = get(plain, &Shared::calls);
    // One more pass of the thread for the tasks to show that they are gone.
    Shared& marker = newShared();
    rado_TaskMng_Create(10, 0, 0, countCall, &marker);
    ASSERT_TRUE(vbtest::eventually([&] { return get(marker, &Shared::calls) >= 2; }));
    EXPECT_EQ(get(expiring, &Shared::calls), expiredCalls);
    EXPECT_EQ(get(expiring, &Shared::expired), 1);
    EXPECT_EQ(get(plain, &Shared::calls), plainCalls);
    EXPECT_EQ(rado_SockTaskMng_SetLock(nullptr), -1);  // not while running
}

TEST_F(TaskManager, SelectPeriodFollowsTheTaskPeriods) {
    EXPECT_EQ(rado_TaskMng_GetSelectPeriod(), 500u);
    Shared& s = newShared();
    TaskMngTask* slow = rado_TaskMng_Create(1000, 0, 0, countCall, &s);
    EXPECT_EQ(rado_TaskMng_GetSelectPeriod(), 500u);
    TaskMngTask* fast = rado_TaskMng_Create(10, 0, 0, countCall, &s);
    EXPECT_EQ(rado_TaskMng_GetSelectPeriod(), 10u);
    rado_TaskMng_Delete(fast);
    EXPECT_EQ(rado_TaskMng_GetSelectPeriod(), 500u);
    rado_TaskMng_Delete(slow);
}

TEST_F(TaskManager, RegisteredDescriptorsGetReadWriteAndIdleCalls) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    static std::mutex lock;
    static std::vector<std::pair<int32_t, int32_t>> seen;  // (tag, flag)
    seen.clear();
    auto onEvent = [](int32_t fd, int32_t tag, int32_t flag, void*) {
        if (flag == 0 && tag == 7) {
            char buf[64];
            recv(fd, buf, sizeof buf, MSG_DONTWAIT);  // drain so readiness ends
        }
        std::lock_guard<std::mutex> guard(lock);
        seen.emplace_back(tag, flag);
    };
    auto has = [&](std::pair<int32_t, int32_t> want) {
        std::lock_guard<std::mutex> guard(lock);
        return std::find(seen.begin(), seen.end(), want) != seen.end();
    };
    ASSERT_EQ(rado_SockMng_AddToCBFunc(pair[0], 7, SOCKMNG_INTEREST_READ, onEvent, nullptr), 0);
    ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
    ASSERT_TRUE(vbtest::eventually([&] { return has({7, 0}); }));
    ASSERT_TRUE(vbtest::eventually([&] {
        return has({7, -1});
    }));                                            // the idle notice after the read
    EXPECT_EQ(rado_SockMng_ActFdRecv(pair[0]), 0);  // an explicit call, flag 0

    ASSERT_EQ(rado_SockMng_AddToCBFunc(pair[1], 9, SOCKMNG_INTEREST_WRITE, onEvent, nullptr), 0);
    ASSERT_TRUE(vbtest::eventually([&] { return has({9, 0}); }));  // writable at once
    EXPECT_EQ(rado_SockMng_ActFdSend(pair[1]), 0);
    EXPECT_TRUE(has({9, 1}));

    EXPECT_EQ(rado_SockMng_Remove(pair[0], SOCKMNG_INTEREST_READ), 0);
    EXPECT_EQ(rado_SockMng_Remove(pair[0], SOCKMNG_INTEREST_READ), -1);  // gone
    EXPECT_EQ(rado_SockMng_ActFdRecv(pair[0]), -1);
    ASSERT_EQ(rado_SockMng_AddToCBFunc(pair[1], 9, SOCKMNG_INTEREST_READ, onEvent, nullptr), 0);
    EXPECT_EQ(rado_SockMng_Remove(pair[1], SOCKMNG_INTEREST_WRITE), -1);  // reading remains
    EXPECT_EQ(rado_SockMng_Remove(pair[1], SOCKMNG_INTEREST_ALL), 0);
    close(pair[0]);
    close(pair[1]);
}

TEST_F(TaskManager, ConnectCompletionReportsTheSocketError) {
    uint16_t port = 0;
    int listener = netctest::loopbackSocket(SOCK_STREAM, &port);
    ASSERT_GE(listener, 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to = netctest::loopback(port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    static std::atomic<int> calls{0};
    static std::atomic<int> lastFlag{-99};
    calls = 0;
    ASSERT_EQ(rado_SockMng_AddToCBFunc(
                  fd, 3, SOCKMNG_INTEREST_CONNECT,
                  [](int32_t, int32_t, int32_t flag, void*) {
                      lastFlag = flag;
                      calls++;
                  },
                  nullptr),
              0);
    ASSERT_TRUE(vbtest::eventually([&] { return calls.load() == 1; }));
    EXPECT_EQ(lastFlag.load(), 0);
    // The connect interest is spent: no further completion comes (checked after a few passes).
    Shared& marker = newShared();
    rado_TaskMng_Create(10, 0, 0, countCall, &marker);
    ASSERT_TRUE(vbtest::eventually([&] {
        std::lock_guard<std::mutex> guard(marker.lock);
        return marker.calls >= 3;
    }));
    EXPECT_EQ(calls.load(), 1);
    rado_SockMng_Remove(fd, SOCKMNG_INTEREST_ALL);
    close(fd);
    close(listener);
}

// A connected pair of stream sockets: pair[0] sends, pair[1] receives.
void streamPair(int pair[2]) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
}

// The kernel takes only part of a send (injected): the rest is queued, retried by the thread and
// arrives in order; meanwhile further sends on that descriptor are refused.
TEST_F(TaskManager, StreamSendsQueueTheRemainderAndDeliverItInOrder) {
    int pair[2];
    streamPair(pair);
    std::string first(SOCKMNG_SEND_MAX, 'a');
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<char>('a' + i % 26);
    }
    netctest::sendFault().arm(pair[0], 100, false);
    EXPECT_EQ(rado_SockMng_TcpSend(pair[0], SOCKMNG_SEND_STREAM, first.data(), SOCKMNG_SEND_MAX),
              -1);
    EXPECT_EQ(rado_TaskMng_GetSelectPeriod(), SOCKMNG_RETRY_PERIOD_MS);  // a remainder waits
    EXPECT_EQ(rado_SockMng_TcpSend(pair[0], SOCKMNG_SEND_STREAM, "z", 1), -1);
    EXPECT_TRUE(netctest::receiveAll(pair[1], first.size()) == first);
    EXPECT_TRUE(vbtest::eventually([] { return rado_TaskMng_GetSelectPeriod() == 500u; }));
    EXPECT_EQ(rado_SockMng_TcpSend(pair[0], SOCKMNG_SEND_STREAM, "z", 1), 1);
    netctest::sendFault().disarm();
    close(pair[0]);
    close(pair[1]);
}

TEST_F(TaskManager, APendingRemainderIsDroppedOnAHardError) {
    int pair[2];
    streamPair(pair);
    std::string chunk(SOCKMNG_SEND_MAX, 'q');
    netctest::sendFault().arm(pair[0], 100, true);  // then every retry fails with EPIPE
    EXPECT_EQ(rado_SockMng_TcpSend(pair[0], SOCKMNG_SEND_STREAM, chunk.data(), SOCKMNG_SEND_MAX),
              -1);
    EXPECT_TRUE(
        vbtest::eventually([] { return rado_TaskMng_GetSelectPeriod() == 500u; }));  // dropped
    const int calls = netctest::sendFault().calls.load();
    EXPECT_EQ(calls, 2);  // the first send and one failed retry, no more
    netctest::sendFault().disarm();
    close(pair[0]);
    close(pair[1]);
}

// Task times are milliseconds of the monotonic clock (cut to 32 bits), which no change of the
// system time moves; the wall clock cut the same way would be far from it.
TEST_F(TaskManager, TaskTimesComeFromTheMonotonicClock) {
    struct Seen {
        std::atomic<bool> done{false};
        uint32_t lastRun = 0;
        uint32_t firstRun = 0;
    };
    static Seen seen;
    seen.done = false;
    auto monotonicMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                     static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    };
    const uint32_t before = monotonicMs();
    rado_TaskMng_Create(
        10, 0, 0,
        [](TaskMngTask* task, uint32_t, uint16_t, void*, int32_t) {
            seen.lastRun = task->lastRun;
            seen.firstRun = task->firstRun;
            seen.done = true;
            rado_TaskMng_Delete(task);
        },
        nullptr);
    ASSERT_TRUE(vbtest::eventually([] { return seen.done.load(); }));
    const uint32_t after = monotonicMs();
    EXPECT_LE(seen.lastRun - before, after - before)
        << seen.lastRun << " not in [" << before << ", " << after << "]";
    EXPECT_EQ(seen.firstRun, seen.lastRun);
}

// Descriptors numbered above FD_SETSIZE, which select() cannot watch, get their callbacks.
TEST_F(TaskManager, WatchesDescriptorsAboveTheSelectLimit) {
    int pair[2];
    streamPair(pair);
    netctest::LowDescriptorsTaken low;
    if (!low.ok()) {
        close(pair[0]);
        close(pair[1]);
        GTEST_SKIP() << "the descriptor limit cannot be raised above FD_SETSIZE";
    }
    const int high = fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
    low.release();
    ASSERT_GT(high, FD_SETSIZE);
    static std::atomic<int> reads{0};
    reads = 0;
    ASSERT_EQ(rado_SockMng_AddToCBFunc(
                  high, 1, SOCKMNG_INTEREST_READ,
                  [](int32_t fd, int32_t, int32_t flag, void*) {
                      if (flag == 0) {
                          char buf[16];
                          recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                          reads++;
                      }
                  },
                  nullptr),
              0);
    ASSERT_EQ(send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(vbtest::eventually([] { return reads.load() >= 1; }));
    EXPECT_EQ(rado_SockMng_Remove(high, SOCKMNG_INTEREST_ALL), 0);
    close(high);
    close(pair[0]);
    close(pair[1]);
}

// Sends on a stream the system no longer writes to fail with EPIPE and raise no SIGPIPE.
TEST(TaskManagerSend, SendsOnAClosedStreamRaiseNoSigpipe) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    netctest::SigpipeWatch watch;
    ASSERT_EQ(shutdown(pair[0], SHUT_WR), 0);
    EXPECT_EQ(rado_SockMng_TcpSend(pair[0], SOCKMNG_SEND_STREAM, "hello", 5), -1);
    EXPECT_FALSE(watch.raised());
    SocketBuffer b;
    ASSERT_EQ(SocketBuffer_Initialize(&b, 16), 1);
    ASSERT_EQ(SocketBuffer_Push(&b, "late", 4), 0);
    EXPECT_LT(SocketBuffer_Send(&b, pair[0]), 0);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(SocketBuffer_Size(&b), 4u);
    EXPECT_FALSE(watch.raised());
    SocketBuffer_Deinitialize(&b);
    close(pair[0]);
    close(pair[1]);
}

TEST(TaskManagerSend, RefusesBadArgumentsWithoutSending) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string big(SOCKMNG_SEND_MAX + 1, 'b');
    EXPECT_EQ(rado_SockMng_TcpSend(pair[0], 1, big.data(), SOCKMNG_SEND_MAX + 1), -1);
    EXPECT_EQ(rado_SockMng_TcpSend(pair[0], 1, big.data(), 0), -1);
    EXPECT_EQ(rado_SockMng_TcpSend(pair[0], 2, big.data(), 10), -1);
    EXPECT_EQ(rado_SockMng_TcpSend(pair[0], 1, nullptr, 10), -1);
    char buf[8];
    EXPECT_EQ(recv(pair[1], buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing went
    EXPECT_EQ(rado_SockMng_TcpSend(pair[0], 1, "hello", 5), 5);
    EXPECT_EQ(recv(pair[1], buf, sizeof buf, MSG_DONTWAIT), 5);
    EXPECT_EQ(InnerFd_CB(), 0);
    close(pair[0]);
    close(pair[1]);
}

TEST(TaskManagerLifecycle, StartStopCyclesLeakNoThreadOrDescriptor) {
    Task_GetNextID();  // the manager's wake-up descriptor exists once per process
    const int threads = netctest::threadCount();
    const int fds = netctest::fdCount();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(rado_SockTaskMng_Init(), 0);
        ASSERT_EQ(rado_SockTaskMng_Init(), 0);  // already running: no second thread
        Shared s;
        rado_TaskMng_Create(5, 0, 0, countCall, &s);
        ASSERT_EQ(rado_SockTaskMng_DeInit(), 0);
        EXPECT_EQ(Task_GetNextID(), 1);  // every task was removed
    }
    // A thread joined just before the baseline may still have been listed then: none is left
    // beyond it.
    EXPECT_TRUE(vbtest::eventually([&] { return netctest::threadCount() <= threads; }));
    EXPECT_EQ(netctest::fdCount(), fds);
    // A lock of the caller's can be shared while stopped.
    pfm_mutex session;
    pfm_mutex_init(&session, "session");
    EXPECT_EQ(rado_SockTaskMng_SetLock(&session), 0);
    ASSERT_EQ(rado_SockTaskMng_Init(), 0);
    Shared s;
    rado_TaskMng_Create(5, 0, 0, countCall, &s);
    ASSERT_TRUE(vbtest::eventually([&] {
        std::lock_guard<std::mutex> guard(s.lock);
        return s.calls >= 1;
    }));
    ASSERT_EQ(rado_SockTaskMng_DeInit(), 0);
    EXPECT_EQ(rado_SockTaskMng_SetLock(nullptr), 0);
    pfm_mutex_destroy(&session);
}

// The callbacks run under the caller's lock, taken through the calls it gave; the manager's own
// operations never take that lock, so a callback and a thread that holds it may both create and
// delete tasks (a nested take of the plain lock would abort the test).
struct CallbackLock {
    pfm_mutex mutex;
    std::atomic<int> locks{0};
    std::atomic<int> unlocks{0};
    std::atomic<int> heldInCallback{-1};
    std::atomic<int> nestedOk{-1};  // set last: the callback has done its calls
};

void lockCalls(void* argument) {
    auto* c = static_cast<CallbackLock*>(argument);
    pfm_mutex_lock(&c->mutex, 1);
    ++c->locks;
}

void unlockCalls(void* argument) {
    auto* c = static_cast<CallbackLock*>(argument);
    ++c->unlocks;
    pfm_mutex_unlock(&c->mutex);
}

void underCallbackLock(TaskMngTask* task, uint32_t, uint16_t, void* user, int32_t) {
    auto* c = static_cast<CallbackLock*>(user);
    c->heldInCallback = pfm_mutex_held(&c->mutex);
    TaskMngTask* other = rado_TaskMng_Create(1000, 0, 0, underCallbackLock, user);
    c->nestedOk = other != nullptr && rado_TaskMng_Delete(other) == 1 &&
                  rado_TaskMng_ResetTimeCounter(task) == 1;
    rado_TaskMng_Delete(task);
}

TEST(TaskManagerLifecycle, CallbacksRunUnderTheCallersLockWhichTheOperationsNeverTake) {
    CallbackLock c;
    ASSERT_EQ(pfm_mutex_init(&c.mutex, "session"), 0);
    EXPECT_EQ(rado_SockTaskMng_SetLockCalls(nullptr, unlockCalls, &c), -1);
    ASSERT_EQ(rado_SockTaskMng_SetLockCalls(lockCalls, unlockCalls, &c), 0);
    ASSERT_EQ(rado_SockTaskMng_Init(), 0);
    EXPECT_EQ(rado_SockTaskMng_SetLockCalls(lockCalls, unlockCalls, &c), -1);  // running
    // A holder of the lock uses the manager while the thread may be waiting for that lock.
    pfm_mutex_lock(&c.mutex, 1);
    TaskMngTask* task = rado_TaskMng_Create(5, 0, 0, underCallbackLock, &c);
    ASSERT_NE(task, nullptr);
    TaskMngTask* spare = rado_TaskMng_Create(5, 0, 0, underCallbackLock, &c);
    EXPECT_EQ(rado_TaskMng_Delete(spare), 1);
    EXPECT_GE(rado_TaskMng_GetSelectPeriod(), 1u);
    pfm_mutex_unlock(&c.mutex);
    ASSERT_TRUE(vbtest::eventually([&] { return c.nestedOk.load() != -1; }));
    EXPECT_EQ(c.heldInCallback.load(), 1);
    EXPECT_EQ(c.nestedOk.load(), 1);
    ASSERT_EQ(rado_SockTaskMng_DeInit(), 0);
    EXPECT_GE(c.locks.load(), 1);
    EXPECT_EQ(c.locks.load(), c.unlocks.load());
    EXPECT_EQ(pfm_mutex_held(&c.mutex), 0);
    EXPECT_EQ(rado_SockTaskMng_SetLock(nullptr), 0);
    pfm_mutex_destroy(&c.mutex);
}

// ---- SocketBuffer -------------------------------------------------------------------------

std::string drain(SocketBuffer* b) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string out;
    for (int i = 0; i < 100 && SocketBuffer_Size(b) > 0; ++i) {
        EXPECT_GT(SocketBuffer_Send(b, pair[0]), 0);
        char buf[4096];
        ssize_t n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(pair[0]);
    close(pair[1]);
    return out;
}

TEST(SocketBufferTest, WrapsAndGrowsKeepingTheBytesInOrder) {
    SocketBuffer b;
    ASSERT_EQ(SocketBuffer_Initialize(&b, 1), 1);
    EXPECT_EQ(SocketBuffer_Capacity(&b), 16u);
    ASSERT_EQ(SocketBuffer_Push(&b, "0123456789ABCDEF", 16), 0);
    SocketBuffer_Pop(&b, 10);
    EXPECT_EQ(b.head, 10);
    ASSERT_EQ(SocketBuffer_Push(&b, "ghij", 4), 0);  // wraps to the storage's start
    EXPECT_EQ(SocketBuffer_Capacity(&b), 16u);
    ASSERT_EQ(SocketBuffer_Push(&b, "klmnopqrstuvwxyz!?#$", 20), 0);  // 30 bytes: grows to 32
    EXPECT_EQ(SocketBuffer_Capacity(&b), 32u);
    EXPECT_EQ(SocketBuffer_Size(&b), 30u);
    EXPECT_EQ(drain(&b), "ABCDEFghijklmnopqrstuvwxyz!?#$");
    EXPECT_EQ(SocketBuffer_Size(&b), 0u);
    EXPECT_EQ(b.head, 0);

    ASSERT_EQ(SocketBuffer_Push(&b, "abc", 3), 0);
    SocketBuffer_Pop(&b, 100);  // more than held: empty
    EXPECT_EQ(SocketBuffer_Size(&b), 0u);
    EXPECT_EQ(SocketBuffer_Send(&b, 0), 0);  // nothing to send
    ASSERT_EQ(SocketBuffer_Reserve(&b, 100), 0);
    EXPECT_EQ(SocketBuffer_Capacity(&b), 128u);
    EXPECT_EQ(SocketBuffer_Reserve(&b, uint64_t(SOCKET_BUFFER_MAX_CAPACITY) + 1), 1);
    EXPECT_EQ(SocketBuffer_Capacity(&b), 128u);
    ASSERT_EQ(SocketBuffer_Push(&b, "xyz", 3), 0);
    SocketBuffer_Clear(&b);
    EXPECT_EQ(SocketBuffer_Size(&b), 0u);
    SocketBuffer_Deinitialize(&b);
    EXPECT_EQ(b.data, nullptr);
}

TEST(SocketBufferTest, WithoutStorageEveryOperationRefuses) {
    SocketBuffer b;
    EXPECT_EQ(SocketBuffer_Initialize(&b, uint64_t(SOCKET_BUFFER_MAX_CAPACITY) * 2), 0);
    EXPECT_EQ(SocketBuffer_Push(&b, "a", 1), -1);
    EXPECT_EQ(SocketBuffer_Reserve(&b, 10), -1);
    EXPECT_EQ(SocketBuffer_Send(&b, 0), -1);
    SocketBuffer_Deinitialize(&b);
}

TEST(SocketBufferTest, SendTakesWhatTheSocketAcceptsAndKeepsTheRest) {
    int pair[2];
    streamPair(pair);
    int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    SocketBuffer b;
    ASSERT_EQ(SocketBuffer_Initialize(&b, 16), 1);
    std::string all;
    for (int i = 0; i < 64; ++i) {
        std::string piece(4096, static_cast<char>('a' + i % 26));
        all += piece;
        ASSERT_EQ(SocketBuffer_Push(&b, piece.data(), piece.size()), 0);
    }
    std::string got;
    char buf[65536];
    for (int i = 0; i < 100000 && got.size() < all.size(); ++i) {
        const int64_t n = SocketBuffer_Send(&b, pair[0]);
        ASSERT_TRUE(n >= 0 || errno == EAGAIN) << n;
        ssize_t m = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
        if (m > 0) {
            got.append(buf, static_cast<size_t>(m));
        }
    }
    EXPECT_TRUE(got == all);
    close(pair[1]);
    ASSERT_EQ(SocketBuffer_Push(&b, "late", 4), 0);
    EXPECT_LT(SocketBuffer_Send(&b, pair[0]), 0);  // the peer is gone: EPIPE, no signal
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(SocketBuffer_Size(&b), 4u);
    close(pair[0]);
    SocketBuffer_Deinitialize(&b);
}

}  // namespace
