/* Portable wrappers of the NETC SDK's platform layer: locks, conditions, threads, time, memory,
 * randomness and text. Every other layer of the SDK calls these instead of the system.
 *
 * Time-outs and timed waits run on the monotonic clock; the wall clock is only read by
 * pfm_get_current_time, for time stamps.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results other layers' codes that this layer also returns. */
#define PFM_ERR_BAD_ARGUMENT (-46)
#define PFM_ERR_NO_MEMORY (-58)

/* ---- Named lock --------------------------------------------------------------------------- */

/* A plain (non-recursive) mutex with a name. A thread must not take a pfm_mutex it already holds:
 * pfm_mutex_lock finds that by the owner it records and aborts the process with the lock's name
 * (a nested take would deadlock). Where a function needs a lock its caller may already hold, the
 * function comes in two forms: one that takes the lock and a "...Locked" one that requires it
 * held. In builds with assertions the mutex is also of the error-checking kind. */
typedef struct pfm_mutex {
    pthread_mutex_t lock;
    char name[65];       /* up to 64 characters, copied at initialisation */
    uint8_t initialised; /* 1 after pfm_mutex_init; lock and unlock refuse a mutex with 0 */
    unsigned long owner; /* the holding thread (pthread_self), 0 while free; atomic access */
} pfm_mutex;

/* Makes the mutex and copies the name (cut to 64 characters). 0, or the system error. */
int32_t pfm_mutex_init(pfm_mutex* mutex, const char* name);
/* Destroys the lock and clears the name and the flag. 0; -1 for a mutex not initialised. */
int32_t pfm_mutex_destroy(pfm_mutex* mutex);
/* blocking != 0: lock and wait; 0: try once. -1 when the mutex is not initialised; the lock
 * call's error number when it fails (EBUSY under a try); else 0. Aborts, naming the lock, when
 * the calling thread holds it already (a try too). */
int32_t pfm_mutex_lock(pfm_mutex* mutex, int32_t blocking);
/* -1 when not initialised; the unlock call's error number on failure; else 0. */
int32_t pfm_mutex_unlock(pfm_mutex* mutex);
/* 1 when the calling thread holds the mutex, else 0. */
int32_t pfm_mutex_held(const pfm_mutex* mutex);
/* Aborts, naming the lock, unless the calling thread holds it (for functions that require their
 * caller to hold a lock). Does nothing in builds without assertions (NDEBUG). */
void pfm_mutex_require_held(const pfm_mutex* mutex);

/* ---- Condition with its own mutex -------------------------------------------------------- */

typedef struct NETC_Condition {
    pthread_mutex_t mutex; /* plain: a thread takes it once */
    pthread_cond_t cond;   /* bound to the monotonic clock */
} NETC_Condition;

/* 1 when the mutex cannot be made, else the condition call's result (0 on success). */
int32_t NETC_Condition_Initialize(NETC_Condition* condition);
/* 1 when the mutex cannot be destroyed, else the condition call's result. */
int32_t NETC_Condition_Deinitialize(NETC_Condition* condition);
int32_t NETC_Condition_Lock(NETC_Condition* condition);
int32_t NETC_Condition_Unlock(NETC_Condition* condition);
int32_t NETC_Condition_Trylock(NETC_Condition* condition);
/* Waits for a signal; the caller holds the mutex (once). */
int32_t NETC_Condition_Wait(NETC_Condition* condition);
/* Waits at most ms milliseconds on the monotonic clock; the caller holds the mutex (once).
 * 0 when signalled, ETIMEDOUT when the time ran out. */
int32_t NETC_Condition_TimedWait(NETC_Condition* condition, int64_t ms);
int32_t NETC_Condition_Signal(NETC_Condition* condition);
int32_t NETC_Condition_Broadcast(NETC_Condition* condition);

/* The deadline ms milliseconds after now (seconds and nanoseconds), with the nanoseconds carried
 * into the seconds. Used by NETC_Condition_TimedWait. */
struct timespec pfm_deadline_after(struct timespec now, int64_t ms);

int32_t rado_platform_rwlock_init(pthread_rwlock_t* lock);
int32_t rado_platform_rwlock_destroy(pthread_rwlock_t* lock);

/* ---- Threads ------------------------------------------------------------------------------ */

typedef pthread_t rado_thread_t;
#define RADO_INVALID_THREAD ((rado_thread_t)-1)

/* Starts a thread running start(argument) and returns its handle. With detach != 0 the thread
 * is detached at once and nobody joins it. *error: 0 on success, -1 when the thread cannot be
 * created (the handle is then RADO_INVALID_THREAD), -2 when it cannot be detached. The fifth
 * argument is ignored. */
rado_thread_t rado_platform_CreateTask(int32_t* error, void* (*start)(void*), void* argument,
                                       uint8_t detach, void* ignored);
/* Joins the thread; the join call's result. */
int32_t rado_platform_WaitForTaskExit(rado_thread_t thread);
/* Names the calling thread; names longer than 15 characters are cut to 15. */
void rado_platform_set_thread_name(const char* name);

/* ---- Memory, randomness, text, arithmetic -------------------------------------------------- */

/* Always -1: the SDK has no memory pool. */
int32_t rado_platform_CreateMemPool(void);
/* Seeds the C random generator with the current time in seconds. */
void rado_platform_srand(void);
/* The next value of the C random generator. */
int32_t rado_platform_rand(void);
/* Bounded formatted print; the result of vsnprintf. */
int32_t rado_platform_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Address to text, as inet_ntop. */
const char* rado_platform_inet_ntop(int family, const void* address, char* buffer, socklen_t size);

/* Microseconds since the epoch (wall clock). 0, or the system error when the clock fails. */
int32_t pfm_get_current_time(uint64_t* out);
/* Microseconds of the monotonic clock (for time-outs). 0, or the system error. */
int32_t pfm_get_monotonic_time(uint64_t* out);
/* Milliseconds of the monotonic clock cut to 32 bits (differences wrap correctly). */
uint32_t pfm_monotonic_ms32(void);

/* Allocates size bytes into *out. -58 when out of memory (or out is null), else 0. */
int32_t pfm_mem_alloc(size_t size, void** out);
/* Frees *pointer and sets it to null; 0. */
int32_t pfm_mem_free(void** pointer);

/* Greatest common divisor by Euclid's remainder loop; rado_gcd(a, 0) = a. */
uint32_t rado_gcd(uint32_t a, uint32_t b);

#ifdef __cplusplus
}
#endif
