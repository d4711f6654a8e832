/*
 * Supports the socket tests with small receive and /proc helpers, plus definitions of the C
 * library's socket calls that can inject faults. A test arms a shared fault record through its
 * accessor; the replaced calls then compare their descriptor with the armed one, count the call
 * and either fail or enter the kernel. They go in by raw syscall, since calling the library
 * function by name would come straight back to them. The connect fault is tied to no descriptor:
 * the next connect in the process uses it up. Records are atomics because the code under test may
 * call from other threads.
 */
#include "NetcTestUtil.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <ctime>
#include <fstream>

namespace netctest {

// A failed poll, a failed recv and a datagram of zero length all give the same empty string as a
// time-out. Datagrams over 2048 bytes are cut to that length.
std::string receiveDatagram(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
        return {};
    }
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string receiveAll(int fd, size_t want) {
    std::string got;
    char buf[65536];
    vbtest::eventually(
        [&] {
            // Starts at 1 so that a pass which skips recv is not taken for a closed peer.
            ssize_t n = 1;
            while (got.size() < want && (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                got.append(buf, static_cast<size_t>(n));
            }
            // Only 0 means the peer closed. A result of -1, such as EAGAIN on an empty socket,
            // leads to another try until the time limit. The last chunk is appended whole, so the
            // result can be longer than want.
            return got.size() >= want || n == 0;
        },
        std::chrono::seconds(10));
    return got;
}

std::string threadName(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

SendFault& sendFault() {
    // Built on first use, so a replaced call that runs during static initialisation still finds a
    // constructed record.
    static SendFault fault;
    return fault;
}

ConnectFault& connectFault() {
    static ConnectFault fault;
    return fault;
}

RecvFault& recvFault() {
    static RecvFault fault;
    return fault;
}

std::atomic<int>& conditionClock() {
    // Starts at -1 because 0 is a real clock id, CLOCK_REALTIME.
    static std::atomic<int> clock{-1};
    return clock;
}

pid_t findThread(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    pid_t found = 0;
    while (dirent* e = readdir(dir)) {
        // Skips "." and "..", on which std::stol would throw.
        if (e->d_name[0] == '.') {
            continue;
        }
        const pid_t tid = static_cast<pid_t>(std::stol(e->d_name));
        // The kernel keeps 15 characters of a thread name, so a longer search name finds nothing.
        // With duplicates the first one listed wins.
        if (threadName(tid) == name) {
            found = tid;
            break;
        }
    }
    closedir(dir);
    return found;
}

SigpipeWatch::SigpipeWatch() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to the calling thread, so the object must be destroyed on the thread that
    // made it.
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

SigpipeWatch::~SigpipeWatch() {
    // Takes a pending SIGPIPE before the old mask returns; otherwise unblocking would deliver it
    // and, by default, end the process.
    raised();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool SigpipeWatch::raised() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) != 1) {
        return false;
    }
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{0, 0};
    // The zero time limit makes this take the pending signal without waiting, so a second call
    // returns false until another SIGPIPE comes.
    sigtimedwait(&pipe, nullptr, &now);
    return true;
}

LowDescriptorsTaken::LowDescriptorsTaken() {
    // With the usual FD_SETSIZE of 1024 the mark is 1032, and the soft limit must be at least
    // 1096.
    constexpr int kAbove = FD_SETSIZE + 8;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    oldSoftLimit_ = limit.rlim_cur;
    if (limit.rlim_cur < static_cast<rlim_t>(kAbove) + 64) {
        if (limit.rlim_max < static_cast<rlim_t>(kAbove) + 64) {
            return;
        }
        limit.rlim_cur = static_cast<rlim_t>(kAbove) + 64;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return;
        }
    }
    const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) {
        return;
    }
    taken_.push_back(base);
    // Each copy takes the lowest free number; stop once the numbers reach the mark.
    for (int i = 0; i < kAbove + 64; ++i) {
        // With 0 to 2 open, base is 3 and the copies run from 4 to 1032, where the loop ends with
        // ok_ set.
        const int fd = fcntl(base, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        taken_.push_back(fd);
        if (fd >= kAbove) {
            ok_ = true;
            return;
        }
    }
}

void LowDescriptorsTaken::release() {
    for (int fd : taken_) {
        close(fd);
    }
    // Emptying the list keeps the destructor from closing these numbers again after an early
    // release, when they may belong to other sockets.
    taken_.clear();
}

LowDescriptorsTaken::~LowDescriptorsTaken() {
    release();
    rlimit limit{};
    // A zero oldSoftLimit_ means the constructor could not read the limit, so there is nothing to
    // restore.
    if (oldSoftLimit_ != 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur != oldSoftLimit_) {
        limit.rlim_cur = oldSoftLimit_;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace netctest

// Replaces the C library's recv for this test program (see RecvFault).
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    netctest::RecvFault& f = netctest::recvFault();
    // The check for fd >= 0 keeps a call on descriptor -1 from matching the disarmed value -1.
    if (fd >= 0 && fd == f.fd.load()) {
        f.calls++;
        int left = f.failures.load();
        // Claims one failure atomically, so that two threads cannot use the same one and the count
        // never drops below zero. With failures at 2, two calls fail and the third reaches the
        // kernel. After a successful claim left still holds the old, positive count.
        while (left > 0 && !f.failures.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
            errno = f.error.load();
            return -1;
        }
    }
    return syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
}

// Records the clock a condition is bound to, then lets the C library bind it.
extern "C" int pthread_condattr_setclock(pthread_condattr_t* attr, clockid_t clock) {
    using Real = int (*)(pthread_condattr_t*, clockid_t);
    // No single system call does this job, so the library's own function is looked up as the next
    // definition after this one.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_condattr_setclock"));
    netctest::conditionClock().store(static_cast<int>(clock));
    return real != nullptr ? real(attr, clock) : EINVAL;
}

// Replaces the C library's connect for this test program (see ConnectFault).
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
    if (!netctest::connectFault().immediate.exchange(false)) {
        return static_cast<int>(syscall(SYS_connect, fd, address, length));
    }
    const int flags = fcntl(fd, F_GETFL);
    // In blocking mode the kernel returns only once the connection is made or has failed, so the
    // caller does not see EINPROGRESS.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int rc = static_cast<int>(syscall(SYS_connect, fd, address, length));
    // Saved because the fcntl that restores the flags may overwrite the errno the caller needs.
    const int error = errno;
    fcntl(fd, F_SETFL, flags);
    errno = error;
    return rc;
}

// Replaces the C library's send for this test program (see SendFault).
extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    netctest::SendFault& f = netctest::sendFault();
    if (fd >= 0 && fd == f.fd.load()) {
        f.calls++;
        // The exchange makes the short send happen once. Armed with 10 bytes and failAfter, a send
        // of 100 returns 10 and the next gives EPIPE. A limit not below len is used up without
        // shortening, and failAfter then applies at once.
        const long shortBytes = f.shortBytes.exchange(0);
        if (shortBytes > 0 && static_cast<size_t>(shortBytes) < len) {
            return syscall(SYS_sendto, fd, buf, static_cast<size_t>(shortBytes), flags, nullptr, 0);
        }
        if (f.failAfter.load()) {
            errno = EPIPE;
            return -1;
        }
    }
    return syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
}

// Replaces the C library's datagram sends for this test program (see SendFault).
extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags,
                          const struct sockaddr* to, socklen_t toLength) {
    netctest::SendFault& f = netctest::sendFault();
    if (fd >= 0 && fd == f.fd.load()) {
        // Only counts: shortBytes and failAfter do not affect datagram sends.
        f.calls++;
    }
    return syscall(SYS_sendto, fd, buf, len, flags, to, toLength);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    netctest::SendFault& f = netctest::sendFault();
    if (fd >= 0 && fd == f.fd.load()) {
        f.calls++;
        bool segmentedSend = false;
        for (cmsghdr* cm = CMSG_FIRSTHDR(msg); cm != nullptr;
             cm = CMSG_NXTHDR(const_cast<msghdr*>(msg), cm)) {
            // Looks for the segment size in the control data of this message; one set as a socket
            // option is not noticed here.
            segmentedSend |= cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_SEGMENT;
        }
        if (segmentedSend && f.refuseSegmented.load()) {
            f.refusals++;
            errno = EIO;
            return -1;
        }
        if (segmentedSend) {
            // Counted before the kernel answers, so a send that the kernel itself rejects is
            // included.
            f.segmented++;
        }
    }
    return syscall(SYS_sendmsg, fd, msg, flags);
}

extern "C" int sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    netctest::SendFault& f = netctest::sendFault();
    if (fd >= 0 && fd == f.fd.load()) {
        // One batch adds one call, however many messages it carries.
        f.calls++;
    }
    return static_cast<int>(syscall(SYS_sendmmsg, fd, messages, count, flags));
}
