// The socket and timer task manager: its thread "netc_sktaskmgr", the descriptor registrations
// and the queue of unsent stream remainders. Tasks themselves are kept by TaskScheduler.
#include "netc/Include/rado_taskmng.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "TaskScheduler.h"
#include "WakeEvent.h"

namespace netc {
namespace {

constexpr uint32_t kDefaultPeriodMs = 500;
constexpr int kBusyWaitMs = 20;

struct Registration {
    int32_t fd;
    int32_t tag;
    SockMngCallback readCallback = nullptr;
    SockMngCallback writeCallback = nullptr;
    void* readUser = nullptr;
    void* writeUser = nullptr;
    int32_t interest = 0;
    int32_t readCount = 0;
    bool deleted = false;
};

struct PendingSend {
    int32_t fd;
    std::vector<uint8_t> data;
    size_t sent = 0;
    uint32_t lastTry = 0;
    int32_t mode = SOCKMNG_SEND_STREAM;
};

// Two locks:
// - `callbacks`, the lock every callback runs under: the NETC layer's session lock (handed in
//   with rado_SockTaskMng_SetLock), else ownCallbackLock. The thread holds it through the
//   callbacks of a pass; the operations below never take it, so callbacks (and any thread that
//   holds the session lock) may create and delete tasks and registrations.
// - `state`, a leaf lock around the manager's own tables (tasks, registrations, pending sends):
//   taken inside each operation and by the thread between callbacks, never while a callback runs
//   and never while another lock is taken. Lock order: callbacks, then state.
void lockMutex(void* mutex) {
    pfm_mutex_lock(static_cast<pfm_mutex*>(mutex), 1);
}

void unlockMutex(void* mutex) {
    pfm_mutex_unlock(static_cast<pfm_mutex*>(mutex));
}

struct TaskManager {
    pfm_mutex ownCallbackLock;
    // The callback lock as calls: lockMutex / unlockMutex on a pfm_mutex unless the layer gave
    // its own.
    TaskMngLockCall lockCallbacks = lockMutex;
    TaskMngLockCall unlockCallbacks = unlockMutex;
    void* callbackArgument = nullptr;
    std::mutex state;
    TaskScheduler scheduler;
    std::map<int32_t, Registration> registrations;
    std::map<int32_t, PendingSend> sends;
    int32_t readDispatches = 0;
    WakeEvent wake;
    std::atomic<bool> running{false};
    bool started = false;
    pthread_t thread{};

    TaskManager() {
        pfm_mutex_init(&ownCallbackLock, "netc_taskmng");
        callbackArgument = &ownCallbackLock;
    }
};

TaskManager& manager() {
    static TaskManager* instance = new TaskManager();  // lives for the whole process
    return *instance;
}

// Holds the manager's state lock for a scope.
class Locked {
  public:
    Locked() : guard_(manager().state) {}

  private:
    std::lock_guard<std::mutex> guard_;
};

// Holds the callback lock for a scope (the thread's passes).
class CallbackScope {
  public:
    explicit CallbackScope(TaskManager& m)
        : unlock_(m.unlockCallbacks), argument_(m.callbackArgument) {
        m.lockCallbacks(argument_);
    }
    ~CallbackScope() { unlock_(argument_); }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

  private:
    TaskMngLockCall unlock_;
    void* argument_;
};

// The task clock: monotonic milliseconds run `scale` times faster than real time (tests only;
// 1 by default). A change of scale keeps the clock continuous.
struct TaskClock {
    std::mutex lock;
    uint32_t scale = 1;
    uint64_t baseReal = 0;    // real ms at the last change of scale
    uint64_t baseScaled = 0;  // task ms at that moment
    bool started = false;

    uint64_t nowLocked(uint64_t real) {
        if (!started) {
            baseReal = real;
            baseScaled = real;
            started = true;
        }
        return baseScaled + (real - baseReal) * scale;
    }
};

TaskClock& taskClock() {
    static TaskClock clock;
    return clock;
}

uint64_t realMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t taskScale() {
    TaskClock& c = taskClock();
    std::lock_guard<std::mutex> g(c.lock);
    return c.scale;
}

uint32_t selectPeriod(TaskManager& m) {
    uint32_t taskValue = m.scheduler.periodGcd();
    if (taskValue == 0) {
        taskValue = kDefaultPeriodMs;
    }
    const uint32_t sendValue = m.sends.empty() ? kDefaultPeriodMs : SOCKMNG_RETRY_PERIOD_MS;
    return rado_gcd(taskValue, sendValue);
}

void purgeRegistrations(TaskManager& m) {
    for (auto it = m.registrations.begin(); it != m.registrations.end();) {
        it = it->second.deleted ? m.registrations.erase(it) : std::next(it);
    }
}

// A callback to make once the state lock is let go.
struct FdCall {
    SockMngCallback callback = nullptr;
    int32_t fd = -1;
    int32_t tag = 0;
    int32_t flag = 0;
    void* user = nullptr;
    void operator()() const {
        if (callback != nullptr) {
            callback(fd, tag, flag, user);
        }
    }
};

// The connect completion (state lock held): the socket's pending error becomes the write
// callback's flag, and the connect interest is removed.
FdCall connectDone(Registration& r) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = 0;
    }
    r.interest &= ~SOCKMNG_INTEREST_CONNECT;
    return FdCall{r.writeCallback, r.fd, r.tag, error, r.writeUser};
}

// The call a ready descriptor gets (state lock held); none for one removed meanwhile.
FdCall readyCall(TaskManager& m, int32_t fd, short ready) {
    auto it = m.registrations.find(fd);
    if (it == m.registrations.end() || it->second.deleted) {
        return {};
    }
    Registration& r = it->second;
    if (r.readCallback != nullptr && (ready & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        (r.interest & SOCKMNG_INTEREST_READ) != 0) {
        ++r.readCount;
        ++m.readDispatches;
        return FdCall{r.readCallback, r.fd, r.tag, 0, r.readUser};
    }
    if (r.writeCallback != nullptr && (ready & POLLOUT) != 0) {
        if ((r.interest & SOCKMNG_INTEREST_CONNECT) != 0) {
            return connectDone(r);
        }
        return FdCall{r.writeCallback, r.fd, r.tag, 0, r.writeUser};
    }
    if ((ready & (POLLERR | POLLHUP)) != 0 &&
        (r.interest & (SOCKMNG_INTEREST_WRITE | SOCKMNG_INTEREST_CONNECT)) != 0) {
        return connectDone(r);
    }
    return {};
}

// Callback lock held, state lock not: each ready descriptor's callback, the state lock taken
// only to read the registration.
void dispatchReady(TaskManager& m, const std::vector<pollfd>& fds) {
    for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        FdCall call;
        {
            std::lock_guard<std::mutex> g(m.state);
            call = readyCall(m, fds[i].fd, fds[i].revents);
        }
        call();
    }
}

// Callback lock held, state lock not: the idle notice (flag -1) to every descriptor read since
// the last one.
void idleNotice(TaskManager& m) {
    std::vector<int32_t> read;
    {
        std::lock_guard<std::mutex> g(m.state);
        for (auto& [fd, r] : m.registrations) {
            if (!r.deleted && r.readCallback != nullptr && r.readCount > 0) {
                r.readCount = 0;
                read.push_back(fd);
            }
        }
        m.readDispatches = 0;
    }
    for (int32_t fd : read) {
        FdCall call;
        {
            std::lock_guard<std::mutex> g(m.state);
            auto it = m.registrations.find(fd);
            if (it != m.registrations.end() && !it->second.deleted) {
                const Registration& r = it->second;
                call = FdCall{r.readCallback, fd, r.tag, -1, r.readUser};
            }
        }
        call();
    }
}

// Callback lock held, state lock not: the due tasks, the state lock let go while each runs.
int32_t runTasks(TaskManager& m, uint32_t now) {
    int32_t ran = 0;
    int32_t cursor = 0;
    TaskScheduler::Due due;
    std::unique_lock<std::mutex> g(m.state);
    m.scheduler.beginWalk();
    while (m.scheduler.nextDue(now, cursor, due)) {
        g.unlock();
        due.callback(due.task, due.period, due.argument, due.user, due.expired ? 1 : 0);
        g.lock();
        m.scheduler.finish(due);
        ++ran;
    }
    m.scheduler.endWalk();
    m.scheduler.purge();
    return ran;
}

// One try for every pending remainder whose retry period has passed. A remainder that has gone
// is dropped, and so is one whose socket failed hard: it can never be delivered.
void retrySends(TaskManager& m, uint32_t now) {
    for (auto it = m.sends.begin(); it != m.sends.end();) {
        PendingSend& p = it->second;
        if (now - p.lastTry < SOCKMNG_RETRY_PERIOD_MS) {
            ++it;
            continue;
        }
        ssize_t n =
            send(p.fd, p.data.data() + p.sent, p.data.size() - p.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        bool drop = false;
        if (n > 0) {
            p.sent += static_cast<size_t>(n);
            drop = p.sent == p.data.size();
        } else if (n < 0) {
            drop = !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS);
        }
        p.lastTry = now;
        it = drop ? m.sends.erase(it) : std::next(it);
    }
}

void buildPollSet(TaskManager& m, std::vector<pollfd>& fds) {
    fds.clear();
    fds.push_back({m.wake.fd(), POLLIN, 0});
    purgeRegistrations(m);
    for (const auto& [fd, r] : m.registrations) {
        short events = 0;
        if ((r.interest & SOCKMNG_INTEREST_READ) != 0) {
            events |= POLLIN;
        }
        if ((r.interest & (SOCKMNG_INTEREST_WRITE | SOCKMNG_INTEREST_CONNECT)) != 0) {
            events |= POLLOUT;
        }
        if (!r.deleted && events != 0) {
            fds.push_back({fd, events, 0});
        }
    }
}

}  // namespace
}  // namespace netc

using netc::Locked;
using netc::manager;

extern "C" {

int32_t rado_SockTaskMng_SetLock(pfm_mutex* lock) {
    netc::TaskManager& m = manager();
    Locked guard;
    if (m.started) {
        return -1;
    }
    m.lockCallbacks = netc::lockMutex;
    m.unlockCallbacks = netc::unlockMutex;
    m.callbackArgument = lock != nullptr ? lock : &m.ownCallbackLock;
    return 0;
}

int32_t rado_SockTaskMng_SetLockCalls(TaskMngLockCall lock, TaskMngLockCall unlock,
                                      void* argument) {
    netc::TaskManager& m = manager();
    Locked guard;
    if (m.started || lock == nullptr || unlock == nullptr) {
        return -1;
    }
    m.lockCallbacks = lock;
    m.unlockCallbacks = unlock;
    m.callbackArgument = argument;
    return 0;
}

int32_t rado_SockTaskMng_Init(void) {
    netc::TaskManager& m = manager();
    Locked guard;
    if (m.started) {
        return 0;
    }
    if (!m.wake.valid()) {
        return -2;
    }
    m.running.store(true);  // set before the thread can test it
    if (pthread_create(&m.thread, nullptr, rado_SockTaskMng_Run, nullptr) != 0) {
        m.running.store(false);
        return -2;
    }
    m.started = true;
    return 0;
}

uint32_t rado_TaskMng_Now(void) {
    netc::TaskClock& c = netc::taskClock();
    std::lock_guard<std::mutex> g(c.lock);
    return static_cast<uint32_t>(c.nowLocked(netc::realMs()));
}

void rado_TaskMng_SetTimeScale(uint32_t scale) {
    netc::TaskClock& c = netc::taskClock();
    std::lock_guard<std::mutex> g(c.lock);
    const uint64_t real = netc::realMs();
    c.baseScaled = c.nowLocked(real);
    c.baseReal = real;
    c.scale = scale == 0 ? 1 : scale;
    // The thread may be sleeping to a walk on the old clock.
    netc::manager().wake.signal();
}

void* rado_SockTaskMng_Run(void* /*unused*/) {
    rado_platform_set_thread_name("netc_sktaskmgr");
    netc::TaskManager& m = manager();
    std::vector<pollfd> fds;
    bool busy = false;
    while (m.running.load()) {
        uint32_t period;
        // A walk with nothing to do is left out (the thread sleeps on to the next one that runs a
        // task), unless a stream remainder waits for its retry or an idle notice is due.
        uint32_t untilDue = 0;
        {
            Locked guard;
            netc::buildPollSet(m, fds);
            period = netc::selectPeriod(m);
            if (m.sends.empty() && m.readDispatches == 0) {
                // A millisecond early: the clock counts whole ones, and a walk that reads the
                // next one already must still come.
                const uint32_t due = m.scheduler.msUntilDue(rado_TaskMng_Now());
                untilDue = due == netc::TaskScheduler::kNoneDue || due == 0 ? due : due - 1;
            }
        }
        const uint32_t scale = netc::taskScale();
        int wait = busy ? netc::kBusyWaitMs : static_cast<int>(period);
        if (scale > 1) {
            // A scaled clock (tests) walks at every step.
            wait = wait / static_cast<int>(scale) > 0 ? wait / static_cast<int>(scale) : 1;
        } else {
            const uint32_t w = netc::walkWaitMs(static_cast<uint32_t>(wait), period, untilDue);
            wait = w > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int>(w);
        }
        const int ready = poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno != EINTR) {
            usleep(period * 1000u);
        }
        netc::CallbackScope callbacks(m);
        int sockets = 0;
        bool idle = false;
        {
            Locked guard;
            if (ready > 0) {
                if (fds[0].revents != 0) {
                    m.wake.drain();
                }
                sockets = ready - (fds[0].revents != 0 ? 1 : 0);
            }
            idle = sockets <= 0 && m.readDispatches > 0;
        }
        if (sockets > 0) {
            netc::dispatchReady(m, fds);
        } else if (idle) {
            netc::idleNotice(m);
        }
        if (!m.running.load()) {
            break;
        }
        {
            Locked guard;
            if (!m.sends.empty()) {
                netc::retrySends(m, pfm_monotonic_ms32());
            }
        }
        const int32_t ran = netc::runTasks(m, rado_TaskMng_Now());
        busy = sockets > 0 || ran > 0;
    }
    return nullptr;
}

int32_t rado_SockTaskMng_DeInit(void) {
    netc::TaskManager& m = manager();
    {
        Locked guard;
        if (!m.started) {
            return 0;
        }
        if (pthread_equal(pthread_self(), m.thread)) {
            return -1;
        }
        m.running.store(false);
    }
    m.wake.signal();
    pthread_join(m.thread, nullptr);
    Locked guard;
    m.started = false;
    m.scheduler.clear();
    m.registrations.clear();
    m.sends.clear();
    m.readDispatches = 0;
    return 0;
}

TaskMngTask* rado_TaskMng_Create(uint32_t period, uint32_t timeout, uint16_t argument,
                                 TaskMngCallback callback, void* user) {
    netc::TaskManager& m = manager();
    TaskMngTask* task;
    {
        Locked guard;
        m.scheduler.purge();
        task = m.scheduler.create(period, timeout, argument, callback, user);
    }
    if (task != nullptr && m.running.load()) {
        m.wake.signal();
    }
    return task;
}

int32_t rado_TaskMng_Delete(TaskMngTask* task) {
    Locked guard;
    return manager().scheduler.remove(task);
}

int32_t rado_TaskMng_Delete_Now(TaskMngTask* task) {
    return rado_TaskMng_Delete(task);
}

int32_t rado_TaskMng_Purge(void) {
    Locked guard;
    return manager().scheduler.purge();
}

int32_t rado_TaskMng_ResetTimeCounter(TaskMngTask* task) {
    netc::TaskManager& m = manager();
    int32_t result;
    {
        Locked guard;
        result = m.scheduler.resetTimeCounter(task);
    }
    if (result != 0 && m.running.load()) {
        m.wake.signal();  // due now: the thread may be sleeping past the next step
    }
    return result;
}

int32_t Task_GetNextID(void) {
    Locked guard;
    return manager().scheduler.nextId();
}

uint32_t rado_TaskMng_GetSelectPeriod(void) {
    Locked guard;
    return netc::selectPeriod(manager());
}

int32_t rado_SockMng_AddToCBFunc(int32_t fd, int32_t tag, int32_t interest,
                                 SockMngCallback callback, void* user) {
    netc::TaskManager& m = manager();
    {
        Locked guard;
        m.scheduler.purge();
        netc::purgeRegistrations(m);
        auto [it, inserted] = m.registrations.try_emplace(fd);
        netc::Registration& r = it->second;
        if (inserted || r.deleted) {
            r = netc::Registration{};
            r.fd = fd;
        }
        r.tag = tag;
        r.interest |= interest;
        if (interest == SOCKMNG_INTEREST_READ) {
            r.readCallback = callback;
            r.readUser = user;
        } else if (interest == SOCKMNG_INTEREST_WRITE || interest == SOCKMNG_INTEREST_CONNECT) {
            r.writeCallback = callback;
            r.writeUser = user;
        } else {
            r.readCallback = callback;
            r.readUser = user;
            r.writeCallback = callback;
            r.writeUser = user;
        }
    }
    m.wake.signal();
    return 0;
}

int32_t rado_SockMng_Remove(int32_t fd, int32_t interest) {
    netc::TaskManager& m = manager();
    Locked guard;
    auto it = m.registrations.find(fd);
    if (it == m.registrations.end() || it->second.deleted) {
        return -1;
    }
    netc::Registration& r = it->second;
    if (interest == SOCKMNG_INTEREST_ALL) {
        r.interest = 0;
    } else {
        r.interest &= ~interest;
    }
    if ((interest & SOCKMNG_INTEREST_READ) != 0 || interest == SOCKMNG_INTEREST_ALL) {
        r.readCallback = nullptr;
        r.readUser = nullptr;
    }
    if ((interest & (SOCKMNG_INTEREST_WRITE | SOCKMNG_INTEREST_CONNECT | 8)) != 0 ||
        interest == SOCKMNG_INTEREST_ALL) {
        r.writeCallback = nullptr;
        r.writeUser = nullptr;
    }
    if (r.interest != 0) {
        return -1;
    }
    r.deleted = true;
    m.sends.erase(fd);
    netc::purgeRegistrations(m);
    return 0;
}

int32_t rado_SockMng_Purge(void) {
    Locked guard;
    netc::purgeRegistrations(manager());
    return 0;
}

int32_t rado_SockMng_ActFdRecv(int32_t fd) {
    netc::TaskManager& m = manager();
    SockMngCallback callback = nullptr;
    void* user = nullptr;
    int32_t tag = 0;
    {
        Locked guard;
        auto it = m.registrations.find(fd);
        if (it != m.registrations.end() && !it->second.deleted) {
            callback = it->second.readCallback;
            user = it->second.readUser;
            tag = it->second.tag;
        }
    }
    if (callback == nullptr) {
        return -1;
    }
    callback(fd, tag, 0, user);
    return 0;
}

int32_t rado_SockMng_ActFdSend(int32_t fd) {
    netc::TaskManager& m = manager();
    netc::FdCall call;
    {
        Locked guard;
        auto it = m.registrations.find(fd);
        if (it != m.registrations.end() && !it->second.deleted) {
            netc::Registration& r = it->second;
            if ((r.interest & SOCKMNG_INTEREST_CONNECT) != 0) {
                call = netc::connectDone(r);
            } else {
                call = netc::FdCall{r.writeCallback, fd, r.tag, 1, r.writeUser};
                if (call.callback == nullptr) {
                    return -1;
                }
            }
        }
    }
    if (call.fd < 0) {
        return -1;
    }
    call();
    return 0;
}

int32_t rado_SockMng_TcpSend(int32_t fd, int32_t mode, const void* data, int32_t length) {
    if ((mode != SOCKMNG_SEND_DATAGRAM && mode != SOCKMNG_SEND_STREAM) || data == nullptr ||
        length <= 0 || length > SOCKMNG_SEND_MAX) {
        return -1;
    }
    netc::TaskManager& m = manager();
    Locked guard;
    if (m.sends.count(fd) != 0) {
        return -1;
    }
    ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        return -1;
    }
    if (n == length) {
        return length;
    }
    try {
        netc::PendingSend& p = m.sends[fd];
        p.fd = fd;
        p.mode = mode;
        p.data.assign(static_cast<const uint8_t*>(data),
                      static_cast<const uint8_t*>(data) + length);
        p.sent = static_cast<size_t>(n);
        p.lastTry = pfm_monotonic_ms32();
    } catch (...) {
        m.sends.erase(fd);
    }
    m.wake.signal();
    return -1;
}

void InnerFd_SendT(void) {}

int32_t InnerFd_CB(void) {
    return 0;
}

}  // extern "C"
