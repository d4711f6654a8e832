/* The socket and timer task manager of the NETC SDK: one thread, "netc_sktaskmgr", runs every
 * periodic task of the NETC layer, callbacks on raw descriptors and the retries of unsent
 * stream remainders.
 *
 * Locks: every task callback and descriptor callback runs on "netc_sktaskmgr" with the callback
 * lock held: the NETC layer's session lock, handed in with rado_SockTaskMng_SetLock (or as calls,
 * rado_SockTaskMng_SetLockCalls) before rado_SockTaskMng_Init (without one, a lock of the
 * manager's own). A callback therefore must not
 * take that lock again, and must not wait for anything another thread can only deliver under it.
 * The operations below never take the callback lock: they take only the manager's own leaf lock
 * around its tables, so they may be called from callbacks (a task may delete itself) and by any
 * thread, holding the session lock or not. A task deleted by a thread that holds the callback
 * lock runs no more; deleted without it, its callback may be running at that moment.
 *
 * Time: task times are milliseconds of the task clock (the monotonic clock unless a test scaled
 * it, rado_TaskMng_SetTimeScale) cut to 32 bits; a task's time-out is
 * measured from its first run. Creating a task wakes the thread, so a new task runs promptly.
 */
#pragma once

#include <stdint.h>

#include "pfm_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TaskMngTask TaskMngTask;

/* (task, period, argument, user data, expired): expired is 1 on the single call made when the
 * time-out has run out, after which the task is deleted; 0 otherwise. */
typedef void (*TaskMngCallback)(TaskMngTask* task, uint32_t period, uint16_t argument, void* user,
                                int32_t expired);

struct TaskMngTask {
    int32_t id;        /* the smallest positive id not in use at creation */
    uint32_t firstRun; /* ms, monotonic; meaningful once the task has run */
    uint32_t lastRun;  /* ms, monotonic */
    uint32_t timeout;  /* ms, 0 none */
    uint32_t period;   /* ms */
    uint16_t argument;
    TaskMngCallback callback; /* null once deleted */
    void* user;
};

/* Descriptor callback: (descriptor, tag, flag, user data). flag 0 from poll, 1 from an explicit
 * rado_SockMng_ActFdSend, -1 for the idle notice, the socket error for a connect completion. */
typedef void (*SockMngCallback)(int32_t fd, int32_t tag, int32_t flag, void* user);

#define SOCKMNG_INTEREST_READ 1
#define SOCKMNG_INTEREST_WRITE 2
#define SOCKMNG_INTEREST_CONNECT 4
#define SOCKMNG_INTEREST_ALL 16

#define SOCKMNG_SEND_DATAGRAM 0 /* datagram send on a connected socket */
#define SOCKMNG_SEND_STREAM 1
#define SOCKMNG_SEND_MAX 1446
#define SOCKMNG_RETRY_PERIOD_MS 20

/* Sets the lock the manager shares with the NETC layer (null: its own). Only while stopped;
 * -1 otherwise. */
int32_t rado_SockTaskMng_SetLock(pfm_mutex* lock);
/* The same with the taking and the letting go of the callback lock as calls (lock(argument),
 * unlock(argument)), so that the layer can do more around its callbacks (run what they deferred
 * after the lock is let go). Only while stopped; -1 otherwise, or when a call is null. */
typedef void (*TaskMngLockCall)(void* argument);
int32_t rado_SockTaskMng_SetLockCalls(TaskMngLockCall lock, TaskMngLockCall unlock, void* argument);
/* Starts the joinable thread "netc_sktaskmgr". 0 (also when it already runs); -2 when the thread
 * cannot be started. */
int32_t rado_SockTaskMng_Init(void);
/* The thread body. */
void* rado_SockTaskMng_Run(void* unused);
/* Stops and joins the thread, then removes every registration, task and pending send. Must not
 * be called from the manager's own thread (-1). 0 otherwise. */
int32_t rado_SockTaskMng_DeInit(void);

/* A task with the next free id, first run at the next pass; null when out of memory or when the
 * callback is null. */
TaskMngTask* rado_TaskMng_Create(uint32_t period, uint32_t timeout, uint16_t argument,
                                 TaskMngCallback callback, void* user);
/* Clears the task's callback: 1 when it was live, 0 when it was already deleted or is not a task
 * of the manager. The memory may be freed before this returns; do not touch the task again. */
int32_t rado_TaskMng_Delete(TaskMngTask* task);
int32_t rado_TaskMng_Delete_Now(TaskMngTask* task);
/* Frees deleted tasks unless a walk is running; the number freed. */
int32_t rado_TaskMng_Purge(void);
/* Makes the task due at the next pass; 1 (0 for an unknown task). */
int32_t rado_TaskMng_ResetTimeCounter(TaskMngTask* task);
/* The smallest id from 1 upwards that no task has. */
int32_t Task_GetNextID(void);
/* The task clock (ms, 32 bits): the monotonic clock, or a faster one under a time scale. Every
 * task time and the NETC layer's own timing read it. */
uint32_t rado_TaskMng_Now(void);
/* Tests only: the task clock runs `scale` times faster than real time (1, the default: real
 * time; 0 counts as 1). Task periods and time-outs then pass that much sooner. */
void rado_TaskMng_SetTimeScale(uint32_t scale);
/* The thread's wait between passes without activity, in ms (the gcd rule of the periods). */
uint32_t rado_TaskMng_GetSelectPeriod(void);

/* Registers callbacks on a descriptor: interest 1 sets the read callback, 2 or 4 the write
 * callback, any other value both; an existing registration gets the interest added and the
 * callbacks replaced. 0. */
int32_t rado_SockMng_AddToCBFunc(int32_t fd, int32_t tag, int32_t interest,
                                 SockMngCallback callback, void* user);
/* Clears interest bits (16: all) and the matching callbacks. When none is left the registration
 * and the descriptor's pending send are removed: 0. -1 when not registered or interest remains. */
int32_t rado_SockMng_Remove(int32_t fd, int32_t interest);
/* Frees removed registrations unless a walk is running. */
int32_t rado_SockMng_Purge(void);
/* Calls the read callback at once with flag 0 on the calling thread (the callback lock not
 * taken). -1 when there is none. */
int32_t rado_SockMng_ActFdRecv(int32_t fd);
/* Calls the connect completion (interest 4) or the write callback with flag 1 on the calling
 * thread (the callback lock not taken). */
int32_t rado_SockMng_ActFdSend(int32_t fd);
/* Sends at most 1,446 bytes once. Everything sent: the length. A partial send queues the rest,
 * retried by the thread every 20 ms until it has gone or the socket fails hard, and returns -1.
 * -1 too for more than 1,446 bytes, a remainder still pending, a bad mode or data, or a failed
 * send. */
int32_t rado_SockMng_TcpSend(int32_t fd, int32_t mode, const void* data, int32_t length);
void InnerFd_SendT(void);
int32_t InnerFd_CB(void);

#ifdef __cplusplus
}
#endif
