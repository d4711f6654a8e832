// Locks, conditions, threads, reference counts, containers and error codes of the platform layer.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/pfm_platform.h"
#include "netc/Include/rado_bst.h"
#include "netc/Include/terror.h"
#include "netc/Include/tlist.h"
#include "netc/Include/tobject.h"
#include "tests/netc/foundation/NetcTestUtil.h"

// C linkage keeps the name unmangled, so that it links to a function compiled as C.
extern "C" int netc_header_check_c(void);

namespace {

TEST(PublicHeaders, CompileAsCWithTheirLayouts) {
    EXPECT_EQ(netc_header_check_c(), 156 + 92);
}

// The table mixes errors that have a code of their own with values that must all fall back to the
// one unmapped code: zero, a negative number, an unknown 9999 and a few real errno names.
TEST(Terror, SystemErrorsMapByNameAndTheRestIsUnmapped) {
    struct Case {
        int error;
        uint32_t code;
    } cases[] = {
        {EPERM, 0xFEEFFF00u},
        {EINVAL, 0xFEEFFEEBu},
        {EINPROGRESS, 0xFEEFFE90u},
        {ECONNREFUSED, 0xFEEFFE94u},
        {ENODATA, 0xFEEFFEC6u},
        {EDQUOT, 0xFEEFFE89u},
        {ENOBUFS, 0xFEEFFE9Au},
        {EOPNOTSUPP, 0xFEEFFEA4u},
        {ECONNABORTED, 0xFEEFFE9Cu},
        {0, 0xFEEFFE83u},
        {-5, 0xFEEFFE83u},
        {ECANCELED, 0xFEEFFE83u},
        {ENOTRECOVERABLE, 0xFEEFFE83u},
        {ENOSTR, 0xFEEFFE83u},
        {9999, 0xFEEFFE83u},
    };
    for (const Case& c : cases) {
        // The cast lets a signed result with its top bit set compare equal to the unsigned hex
        // literals.
        EXPECT_EQ(static_cast<uint32_t>(tos_convert_error(c.error)), c.code) << "errno " << c.error;
    }
    EXPECT_STREQ(terror_to_string(TERROR_OK), "TERROR_OK");
    // Success alone is spelled out among the codes tried here; the others, positive or negative,
    // share one general text.
    for (TERROR code : {1, -1, TERROR_INVALID_ARGUMENT, TERROR_UNMAPPED}) {
        EXPECT_STREQ(terror_to_string(code), "RADO ERROR");
    }
}

TEST(PfmMutex, RefusesUninitialisedAndDestroyedLocks) {
    // Zero-filled but never initialised, a state in which lock and unlock must return -1 instead
    // of touching the mutex.
    pfm_mutex m{};
    EXPECT_EQ(pfm_mutex_lock(&m, 1), -1);
    EXPECT_EQ(pfm_mutex_unlock(&m), -1);
    // The name is a temporary that dies with this statement, so the next check reads the lock's
    // own copy, cut from 100 characters to 64.
    ASSERT_EQ(pfm_mutex_init(&m, std::string(100, 'n').c_str()), 0);
    EXPECT_EQ(std::string(m.name), std::string(64, 'n'));
    EXPECT_EQ(pfm_mutex_destroy(&m), 0);
    EXPECT_EQ(pfm_mutex_lock(&m, 1), -1);
    // A try on a destroyed lock must also give -1, not the EBUSY that stands for a lock held
    // elsewhere.
    EXPECT_EQ(pfm_mutex_lock(&m, 0), -1);
}

// The second argument of pfm_mutex_lock chooses between waiting (1) and a single try (0). Holding
// is judged per thread: while this thread has the lock, pfm_mutex_held gives 1 here and 0 in the
// other one.
TEST(PfmMutex, KnowsItsHolderAndATryFromAnotherThreadFindsItBusy) {
    pfm_mutex m{};
    ASSERT_EQ(pfm_mutex_init(&m, "test"), 0);
    EXPECT_EQ(pfm_mutex_held(&m), 0);
    ASSERT_EQ(pfm_mutex_lock(&m, 1), 0);
    EXPECT_EQ(pfm_mutex_held(&m), 1);
    pfm_mutex_require_held(&m);
    int other = -1;
    int heldThere = -1;
    // Joining at once makes the plain ints readable here without a race, and the lock stays held
    // for the whole life of the thread.
    std::thread([&] {
        heldThere = pfm_mutex_held(&m);
        other = pfm_mutex_lock(&m, 0);
    }).join();
    EXPECT_EQ(heldThere, 0);
    EXPECT_EQ(other, EBUSY);
    EXPECT_EQ(pfm_mutex_unlock(&m), 0);
    EXPECT_EQ(pfm_mutex_held(&m), 0);
    std::thread([&] {
        other = pfm_mutex_lock(&m, 0);
        heldThere = pfm_mutex_held(&m);
        // The thread that took the lock gives it back before it ends, so that the destroy below
        // meets a free lock.
        pfm_mutex_unlock(&m);
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(heldThere, 1);
    pfm_mutex_destroy(&m);
}

// A second take by the holder would deadlock a plain mutex: it stops the process instead, naming
// the lock, and so does a function that requires a lock its caller does not hold.
TEST(PfmMutexDeathTest, ReentryAndAMissingHoldAbortNamingTheLock) {
    // In this style the child runs the test program afresh up to the death statement instead of
    // continuing from a bare fork, which suits a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pfm_mutex m{};
    ASSERT_EQ(pfm_mutex_init(&m, "gSessionLock"), 0);
    // Re-entry must abort for a waiting take and for a try alike; a try by the holder does not
    // just report EBUSY. Both takes happen in the child, so the parent's lock is still free for
    // the next round and for the destroy at the end.
    for (const int32_t blocking : {1, 0}) {
        EXPECT_DEATH(
            {
                pfm_mutex_lock(&m, 1);
                pfm_mutex_lock(&m, blocking);
            },
            "\"gSessionLock\": taken again by the thread that holds it")
            << blocking;
    }
#ifndef NDEBUG
    // Tested only without NDEBUG, as the abort on a missing hold is expected just in such builds.
    EXPECT_DEATH(pfm_mutex_require_held(&m), "\"gSessionLock\": required held");
#endif
    pfm_mutex_destroy(&m);
}

// A timespec needs tv_nsec below 1000000000, or a timed wait rejects it. For example, 500000000 ns
// plus 999 ms is 1499000000 ns, which must become 1 s and 499000000 ns; 999999999 ns plus 1 ms
// becomes 1 s and 999999 ns.
TEST(NetcCondition, DeadlineCarriesNanosecondsIntoSeconds) {
    struct Case {
        long nanos;
        int64_t ms;
        time_t seconds;
        long expectNanos;
    } cases[] = {
        {500000000, 999, 1, 499000000}, {500000000, 0, 0, 500000000},    {999999999, 1, 1, 999999},
        {0, 2500, 2, 500000000},        {250000000, 1000, 1, 250000000},
    };
    for (const Case& c : cases) {
        // The fixed start of 100 s makes the expected seconds exact, with no real clock involved.
        timespec now{100, c.nanos};
        timespec d = pfm_deadline_after(now, c.ms);
        EXPECT_EQ(d.tv_sec, 100 + c.seconds) << c.ms;
        EXPECT_EQ(d.tv_nsec, c.expectNanos) << c.ms;
    }
}

TEST(NetcCondition, TimedWaitTimesOutAndASignalWakesIt) {
    NETC_Condition c;
    ASSERT_EQ(NETC_Condition_Initialize(&c), 0);
    ASSERT_EQ(NETC_Condition_Lock(&c), 0);
    // The mutex is plain: the holder itself cannot take it a second time.
    EXPECT_EQ(NETC_Condition_Trylock(&c), EBUSY);
    // Nobody signals yet, so the wait must run out. It returns with the mutex held again, which
    // the steps below rely on.
    EXPECT_EQ(NETC_Condition_TimedWait(&c, 5), ETIMEDOUT);
    // A plain bool is enough because both threads touch it only while they hold the condition's
    // mutex.
    bool flag = false;
    // This thread starts while the mutex is held here, so it can set the flag only once the loop
    // below waits and lets go of the mutex. The signal therefore cannot come before the wait and
    // be lost.
    std::thread signaller([&] {
        NETC_Condition_Lock(&c);
        flag = true;
        NETC_Condition_Signal(&c);
        NETC_Condition_Unlock(&c);
    });
    // The flag decides, not the result of the wait, since a condition may wake without a signal. A
    // hundred waits of 100 ms bound the test to about ten seconds.
    for (int i = 0; i < 100 && !flag; ++i) {
        NETC_Condition_TimedWait(&c, 100);
    }
    EXPECT_TRUE(flag);
    // Must come before the join: if the loop gave up early, the signaller would still need this
    // mutex and the join would never return.
    NETC_Condition_Unlock(&c);
    signaller.join();
    EXPECT_EQ(NETC_Condition_Deinitialize(&c), 0);
}

// The condition is bound to the monotonic clock, and the deadline is taken from the same clock:
// a wall-clock deadline against a monotonic condition (or the reverse) would end the wait at once
// or decades late.
TEST(NetcCondition, TimedWaitRunsWholeOnTheMonotonicClock) {
    // Clears what an earlier condition in this process may have recorded, so the check below sees
    // only this initialisation.
    netctest::conditionClock() = -1;
    NETC_Condition c;
    ASSERT_EQ(NETC_Condition_Initialize(&c), 0);
    EXPECT_EQ(netctest::conditionClock().load(), CLOCK_MONOTONIC);
    ASSERT_EQ(NETC_Condition_Lock(&c), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NETC_Condition_TimedWait(&c, 60), ETIMEDOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 5 ms of slack under the 60 ms asked for, and the wide upper bound
    // allows for a heavily loaded machine.
    EXPECT_GE(waited, std::chrono::milliseconds(55));
    EXPECT_LT(waited, std::chrono::seconds(30));
    NETC_Condition_Unlock(&c);
    EXPECT_EQ(NETC_Condition_Deinitialize(&c), 0);
}

TEST(PlatformThreads, NamesAreCutToFifteenCharactersAndJoinedThreadsEnd) {
    // Lives on the test's stack and is used by the thread, so the thread must be joined before the
    // test returns.
    struct Seen {
        pid_t tid = 0;
        std::atomic<bool> named{false};
        std::atomic<bool> release{false};
    } seen;
    // Preset to a value that is neither success nor the expected failure, so the checks prove that
    // the call wrote it.
    int32_t error = 7;
    const int before = netctest::threadCount();
    rado_thread_t t = rado_platform_CreateTask(
        &error,
        [](void* arg) -> void* {
            auto* s = static_cast<Seen*>(arg);
            rado_platform_set_thread_name("netc_a_very_long_thread_name");
            s->tid = static_cast<pid_t>(syscall(SYS_gettid));
            // Set after tid: the atomic store publishes the plain field to the test thread, which
            // reads tid only once it has seen named.
            s->named = true;
            // Keeps the thread alive while its name is read, because its /proc entry goes away
            // when it ends.
            while (!s->release) {
                usleep(1000);
            }
            return nullptr;
        },
        &seen, 0, nullptr);
    ASSERT_EQ(error, 0);
    ASSERT_TRUE(vbtest::eventually([&] { return seen.named.load(); }));
    // The first 15 characters of the name given, which is all that fits beside the terminating
    // zero in the kernel's 16 bytes.
    EXPECT_EQ(netctest::threadName(seen.tid), "netc_a_very_lon");
    seen.release = true;
    EXPECT_EQ(rado_platform_WaitForTaskExit(t), 0);
    EXPECT_EQ(netctest::threadCount(), before);

    error = 7;
    // Without a function to run no thread is made: the caller gets the invalid handle and -1 in
    // error.
    EXPECT_EQ(rado_platform_CreateTask(&error, nullptr, nullptr, 0, nullptr), RADO_INVALID_THREAD);
    EXPECT_EQ(error, -1);
}

TEST(PlatformThreads, DetachedThreadEndsOnItsOwn) {
    std::atomic<bool> done{false};
    int32_t error = 7;
    const int before = netctest::threadCount();
    // The fourth argument is 1 here, for a detached thread, where the joined one above passes 0.
    rado_platform_CreateTask(
        &error,
        [](void* arg) -> void* {
            static_cast<std::atomic<bool>*>(arg)->store(true);
            return nullptr;
        },
        &done, 1, nullptr);
    EXPECT_EQ(error, 0);
    // There is no handle to join, so the end is seen by polling. The flag alone is not enough, as
    // the thread still exists for a moment after setting it.
    EXPECT_TRUE(vbtest::eventually([&] { return done && netctest::threadCount() == before; }));
}

TEST(PlatformMisc, GcdMemoryClocksAndPlaceholders) {
    // Zero on either side gives the other number back, and the order of the arguments does not
    // matter.
    EXPECT_EQ(rado_gcd(0, 500), 500u);
    EXPECT_EQ(rado_gcd(1000, 300), 100u);
    EXPECT_EQ(rado_gcd(500, 0), 500u);
    EXPECT_EQ(rado_gcd(17, 5), 1u);
    void* p = nullptr;
    ASSERT_EQ(pfm_mem_alloc(32, &p), 0);
    ASSERT_NE(p, nullptr);
    // Free takes the address of the pointer so that it can also set it to null.
    EXPECT_EQ(pfm_mem_free(&p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(pfm_mem_alloc(8, nullptr), -58);
    EXPECT_EQ(rado_platform_CreateMemPool(), -1);

    uint64_t now = 0;
    ASSERT_EQ(pfm_get_current_time(&now), 0);
    const uint64_t wall = static_cast<uint64_t>(std::time(nullptr)) * 1000000u;
    // Subtracts the smaller from the larger because the values are unsigned and a negative
    // difference would wrap. std::time drops the fraction of a second, so a gap of up to one
    // second is normal; five are allowed.
    EXPECT_LT(now > wall ? now - wall : wall - now, 5000000u);  // microseconds of the epoch
    uint64_t a = 0;
    uint64_t b = 0;
    ASSERT_EQ(pfm_get_monotonic_time(&a), 0);
    ASSERT_EQ(pfm_get_monotonic_time(&b), 0);
    EXPECT_LE(a, b);

    char text[8];
    // The result is the full length of "abcdef-42", 9, although the buffer of 8 holds only 7
    // characters and the terminating zero.
    EXPECT_EQ(rado_platform_snprintf(text, sizeof text, "%s-%d", "abcdef", 42), 9);
    EXPECT_STREQ(text, "abcdef-");
}

// The object must stay the first member: the release callback casts the TObject pointer back to
// Counted, which works only while both share one address.
struct Counted {
    TObject object;
    int released = 0;
};

TEST(TObjectCount, ReleasesExactlyOnceAtZero) {
    Counted c{};
    c.object.release = [](TObject* self) { reinterpret_cast<Counted*>(self)->released++; };
    // The count starts at 0 from the value-initialisation, so the first reference gives 1.
    EXPECT_EQ(TObject_incRef(&c), 1u);
    EXPECT_EQ(TObject_incRef(&c), 2u);
    EXPECT_EQ(TObject_decRef(&c), 1u);
    EXPECT_EQ(c.released, 0);
    EXPECT_EQ(TObject_decRef(&c), 0u);
    EXPECT_EQ(c.released, 1);
    EXPECT_EQ(TObject_decRef(&c), 0u);  // a surplus drop neither wraps nor releases again
    EXPECT_EQ(c.released, 1);
    EXPECT_EQ(TObject_incRef(nullptr), 0u);
}

TEST(TObjectCount, CountsStayExactAcrossThreads) {
    Counted c{};
    c.object.release = [](TObject* self) { reinterpret_cast<Counted*>(self)->released++; };
    // This base reference keeps the count at 1 or more while the threads run, so none of their
    // drops can reach zero and release the object.
    TObject_incRef(&c);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                TObject_incRef(&c);
                TObject_decRef(&c);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The 80000 pairs cancel out, leaving the base reference; an update lost between threads would
    // show as another count or an early release.
    EXPECT_EQ(c.object.refCount, 1u);
    EXPECT_EQ(c.released, 0);
    TObject_decRef(&c);
    EXPECT_EQ(c.released, 1);
}

// Collects the payload pointers as plain numbers, in list order. The vector travels through the
// user argument because a callback passed as a function pointer cannot capture it.
std::vector<long> payloads(tlist* list) {
    std::vector<long> out;
    tlistForeach(
        list,
        [](void* p, void* user) { static_cast<std::vector<long>*>(user)->push_back((long)p); },
        &out);
    return out;
}

// Payloads are small integers cast to pointers and are never dereferenced. The list grows from {1}
// to {1, 3} by the append, {1, 2, 3} by the insert and {0, 1, 2, 3} by the prepend.
TEST(TList, InsertRemoveAndWalkKeepOrderAndBounds) {
    tlist* list = tlistNew();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(tlistInsert(list, (void*)1, 0), TERROR_OK);  // index 0 on an empty list prepends
    EXPECT_EQ(tlistInsert(list, (void*)9, 1), TERROR_INDEX_OUT_OF_RANGE);  // == length
    EXPECT_EQ(tlistInsert(list, (void*)9, -1), TERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(tlistAppend(list, (void*)3), TERROR_OK);
    EXPECT_EQ(tlistInsert(list, (void*)2, 1), TERROR_OK);  // before index 1
    EXPECT_EQ(tlistPrepend(list, (void*)0), TERROR_OK);
    EXPECT_EQ(payloads(list), (std::vector<long>{0, 1, 2, 3}));
    EXPECT_EQ(tlistLength(list), 4);
    EXPECT_EQ(tlistAtIndex(list, 2)->payload, (void*)2);
    EXPECT_EQ(tlistAtIndex(list, 4), nullptr);
    EXPECT_EQ(tlistTail(list)->payload, (void*)3);
    EXPECT_EQ(tlistRemove(list, (void*)7), TERROR_NOT_FOUND);
    // Leaves {0, 1, 3}; dropping the head and then the tail leaves {1}, whose single node must be
    // both head and tail.
    EXPECT_EQ(tlistRemove(list, (void*)2), TERROR_OK);
    EXPECT_EQ(tlistRemoveNode(list, tlistHead(list)), TERROR_OK);
    EXPECT_EQ(tlistRemoveNode(list, tlistTail(list)), TERROR_OK);
    EXPECT_EQ(payloads(list), (std::vector<long>{1}));
    EXPECT_EQ(tlistHead(list), tlistTail(list));
    // Empties the list but keeps the list object, which is still queried below and needs its own
    // destroy.
    EXPECT_EQ(tlistRemoveall(list), TERROR_OK);
    EXPECT_EQ(tlistLength(list), 0);
    EXPECT_EQ(tlistHead(list), nullptr);
    EXPECT_EQ(tlistDestroy(list), TERROR_OK);
    EXPECT_EQ(tlistDestroy(nullptr), TERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tlistAppend(nullptr, nullptr), TERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tlistForeach(nullptr, nullptr, nullptr), TERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tlistLength(nullptr), 0);
}

// The key comes first and the payload second. The difference gives the order as long as it fits in
// an int, as it does for the values from 20 to 80 used here.
int compareFirstInt(const void* key, const void* payload) {
    return *static_cast<const int*>(key) - *static_cast<const int*>(payload);
}

// Left subtree, node, right subtree: the output is ascending exactly when the tree keeps its
// order, so comparing it with a sorted list checks the structure.
void inorder(rado_bst_node* n, std::vector<int>& out) {
    if (n != nullptr) {
        inorder(n->left, out);
        out.push_back(*static_cast<int*>(n->payload));
        inorder(n->right, out);
    }
}

// Uses malloc because the test hands a removed payload back with std::free.
int* newInt(int v) {
    int* p = static_cast<int*>(std::malloc(sizeof(int)));
    *p = v;
    return p;
}

TEST(RadoBst, InsertSearchDeleteAndPurgeKeepTheOrder) {
    rado_bst root = nullptr;
    // This order of insertion fixes the shape: 50 on top, 30 and 70 below it, then 20, 40, 60 and
    // 80, with 35 and 45 under 40. The delete and the visit counts below depend on it.
    for (int v : {50, 30, 70, 20, 40, 60, 80, 35, 45}) {
        ASSERT_NE(rado_bst_insert(&root, compareFirstInt, newInt(v)), nullptr);
    }
    int dup = 40;
    rado_bst_node* existing = rado_bst_insert(&root, compareFirstInt, &dup);
    EXPECT_NE(existing->payload, &dup);  // the equal node already there is returned
    int key = 35;
    EXPECT_EQ(*static_cast<int*>((*rado_bst_search(&root, compareFirstInt, &key))->payload), 35);
    key = 36;
    // A missing key still yields a valid link, namely the empty place where the search ended, so
    // it is the pointer behind the link that is null.
    EXPECT_EQ(*rado_bst_search(&root, compareFirstInt, &key), nullptr);

    // 30 has two children: it takes its in-order predecessor's payload (20).
    key = 30;
    rado_bst_node** link = rado_bst_search(&root, compareFirstInt, &key);
    // Read before the delete, after which this place in the tree carries 20. The delete leaves the
    // removed payload to the caller, who frees it.
    void* removed = (*link)->payload;
    rado_bst_delete(link);
    std::free(removed);
    std::vector<int> order;
    inorder(root, order);
    EXPECT_EQ(order, (std::vector<int>{20, 35, 40, 45, 50, 60, 70, 80}));

    // Pre-order visit counts: a negative result counts 1 and skips both subtrees.
    int visits = 0;
    // Static, since the visitor becomes a plain function pointer and cannot capture a local; a
    // static can be named without capture.
    static int* visitsPtr;
    visitsPtr = &visits;
    int32_t counted = rado_bst_walkpre(
        root,
        [](rado_bst_node* n, int) {
            ++*visitsPtr;
            int v = *static_cast<int*>(n->payload);
            return v == 20 ? -1 : (v % 20 == 0 ? 1 : 0);  // 20's subtree (35, 40, 45) is skipped
        },
        0);
    EXPECT_EQ(counted, 3);  // 20 (negative), 60 and 80
    EXPECT_EQ(visits, 5);   // 50, 20, 70, 60, 80: 35, 40 and 45 lie below 20

    // A non-zero result marks a payload for removal.
    auto notTwenties = [](void* p) { return *static_cast<int*>(p) % 20 != 0 ? 1 : 0; };
    // Takes the address of root because 50, the top node, is among those removed and another must
    // take its place.
    EXPECT_EQ(rado_bst_walk_purge(&root, notTwenties), 4);  // 35, 45, 50, 70
    order.clear();
    inorder(root, order);
    EXPECT_EQ(order, (std::vector<int>{20, 40, 60, 80}));
    EXPECT_EQ(rado_bst_walk_purge(&root, [](void*) { return 1; }), 4);
    EXPECT_EQ(root, nullptr);
    // An empty tree counts 0 without a call to the visitor, which is null here.
    EXPECT_EQ(rado_bst_walkpre(nullptr, nullptr, 0), 0);
}

}  // namespace
