// Locks and conditions of the platform layer: named plain mutexes that refuse to be taken twice
// by one thread, conditions (with a plain mutex) whose timed wait runs on the monotonic clock,
// read-write locks.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "netc/Include/pfm_platform.h"

namespace {

// Error-checking where assertions are on (tests, sanitizer builds): an unlock by a thread that
// does not hold the mutex fails there instead of corrupting it.
int initPlain(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        return rc;
    }
#ifdef NDEBUG
    // A normal mutex makes no ownership checks of its own; pfm_mutex_lock catches a second take
    // through the owner field instead.
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
#else
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
#endif
    if (rc == 0) {
        rc = pthread_mutex_init(m, &attr);
    }
    // The attributes are only read while the mutex is made, so they can go whether or not that
    // worked.
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// Thread id in the form kept in pfm_mutex::owner, where 0 stands for no holder.
unsigned long self() {
    return static_cast<unsigned long>(pthread_self());
}

// Other threads may write the field meanwhile, so the read is atomic. Relaxed order is enough,
// because the value is only compared with the caller's own id and guards no other data.
unsigned long ownerOf(const pfm_mutex* m) {
    return __atomic_load_n(&m->owner, __ATOMIC_RELAXED);
}

// Ends the process, since a broken locking rule is a programming error that no return code could
// repair.
[[noreturn]] void fail(const pfm_mutex* m, const char* what) {
    std::fprintf(stderr, "pfm_mutex \"%s\": %s\n", m->name, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" {

// initialised is set last, and the other functions refuse a mutex where it is not 1. A long name
// is cut; the memset keeps its terminating zero.
int32_t pfm_mutex_init(pfm_mutex* mutex, const char* name) {
    if (mutex == nullptr) {
        return PFM_ERR_BAD_ARGUMENT;
    }
    int rc = initPlain(&mutex->lock);
    if (rc != 0) {
        mutex->initialised = 0;
        return rc;
    }
    std::memset(mutex->name, 0, sizeof mutex->name);
    if (name != nullptr) {
        std::strncpy(mutex->name, name, sizeof mutex->name - 1);
    }
    __atomic_store_n(&mutex->owner, 0UL, __ATOMIC_RELAXED);
    mutex->initialised = 1;
    return 0;
}

// A second call returns -1. The owner is not checked, so the caller must see to it that no thread
// holds or awaits the mutex.
int32_t pfm_mutex_destroy(pfm_mutex* mutex) {
    if (mutex == nullptr || mutex->initialised != 1) {
        return -1;
    }
    mutex->initialised = 0;
    pthread_mutex_destroy(&mutex->lock);
    std::memset(mutex->name, 0, sizeof mutex->name);
    return 0;
}

// With blocking 0 a mutex held by another thread gives EBUSY at once. A second take by the holder
// aborts in either mode, and the check comes first because a normal mutex would wait for itself
// forever.
int32_t pfm_mutex_lock(pfm_mutex* mutex, int32_t blocking) {
    if (mutex == nullptr || mutex->initialised != 1) {
        return -1;
    }
    // Only this thread writes its own id there, so seeing it means this thread holds the lock.
    if (ownerOf(mutex) == self()) {
        fail(mutex, "taken again by the thread that holds it");
    }
    const int rc =
        blocking != 0 ? pthread_mutex_lock(&mutex->lock) : pthread_mutex_trylock(&mutex->lock);
    if (rc == 0) {
        __atomic_store_n(&mutex->owner, self(), __ATOMIC_RELAXED);
    }
    return rc;
}

// The owner is cleared while the lock is still held. After the release another thread may have
// stored its own id, which a late zero would wipe out.
int32_t pfm_mutex_unlock(pfm_mutex* mutex) {
    if (mutex == nullptr || mutex->initialised != 1) {
        return -1;
    }
    const unsigned long owner = ownerOf(mutex);
    if (owner == self()) {
        __atomic_store_n(&mutex->owner, 0UL, __ATOMIC_RELAXED);
    }
    const int rc = pthread_mutex_unlock(&mutex->lock);
    // The unlock failed, so this thread still counts as the holder and its id goes back.
    if (rc != 0 && owner == self()) {
        __atomic_store_n(&mutex->owner, owner, __ATOMIC_RELAXED);
    }
    return rc;
}

int32_t pfm_mutex_held(const pfm_mutex* mutex) {
    return mutex != nullptr && mutex->initialised == 1 && ownerOf(mutex) == self() ? 1 : 0;
}

// Aborts when the caller does not hold the mutex, which includes one that is not initialised. A
// null mutex passes, and builds with NDEBUG check nothing.
void pfm_mutex_require_held(const pfm_mutex* mutex) {
#ifndef NDEBUG
    if (mutex != nullptr && pfm_mutex_held(mutex) == 0) {
        fail(mutex, "required held by the calling thread, which does not hold it");
    }
#else
    (void)mutex;
#endif
}

int32_t NETC_Condition_Initialize(NETC_Condition* condition) {
    if (pthread_mutex_init(&condition->mutex, nullptr) != 0) {
        return 1;
    }
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        // NETC_Condition_TimedWait computes its deadline on this clock, so the two must agree; the
        // default would be the wall clock.
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) {
            rc = pthread_cond_init(&condition->cond, &attr);
        }
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        // Undoes the first step, so a failed call leaves nothing to deinitialise.
        pthread_mutex_destroy(&condition->mutex);
    }
    return rc;
}

int32_t NETC_Condition_Deinitialize(NETC_Condition* condition) {
    if (pthread_mutex_destroy(&condition->mutex) != 0) {
        return 1;
    }
    return pthread_cond_destroy(&condition->cond);
}

int32_t NETC_Condition_Lock(NETC_Condition* condition) {
    return pthread_mutex_lock(&condition->mutex);
}

int32_t NETC_Condition_Unlock(NETC_Condition* condition) {
    return pthread_mutex_unlock(&condition->mutex);
}

int32_t NETC_Condition_Trylock(NETC_Condition* condition) {
    return pthread_mutex_trylock(&condition->mutex);
}

// The caller must hold the condition's mutex. Wakeups may come without a signal, so the awaited
// state has to be tested in a loop.
int32_t NETC_Condition_Wait(NETC_Condition* condition) {
    return pthread_cond_wait(&condition->cond, &condition->mutex);
}

// Adds ms to now; a negative ms counts as 0. From 10 s 900000000 ns, 1250 ms gives 11 s 1150000000
// ns, carried to 12 s 150000000 ns. One carry is enough, as both nanosecond parts are below a
// second.
struct timespec pfm_deadline_after(struct timespec now, int64_t ms) {
    if (ms < 0) {
        ms = 0;
    }
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000);
    deadline.tv_nsec = now.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    return deadline;
}

// Needs the mutex held and returns ETIMEDOUT when the time is up. The deadline is absolute and
// fixed before the loop, so a retry does not lengthen the wait.
int32_t NETC_Condition_TimedWait(NETC_Condition* condition, int64_t ms) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec deadline = pfm_deadline_after(now, ms);
    int rc;
    do {
        rc = pthread_cond_timedwait(&condition->cond, &condition->mutex, &deadline);
    } while (rc == EINTR);
    return rc;
}

// A signal with no waiter is lost, so the state it announces should be changed under the mutex.
int32_t NETC_Condition_Signal(NETC_Condition* condition) {
    return pthread_cond_signal(&condition->cond);
}

int32_t NETC_Condition_Broadcast(NETC_Condition* condition) {
    return pthread_cond_broadcast(&condition->cond);
}

int32_t rado_platform_rwlock_init(pthread_rwlock_t* lock) {
    return pthread_rwlock_init(lock, nullptr);
}

int32_t rado_platform_rwlock_destroy(pthread_rwlock_t* lock) {
    return pthread_rwlock_destroy(lock);
}

}  // extern "C"
