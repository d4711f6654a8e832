#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/NetNamespace.h"
#include "tests/support/Wait.h"

namespace netctest {

// Checks in a network namespace of their own (tests/support/NetNamespace.h).
using vbtest::inNetworkNamespace;
using vbtest::kNoNamespace;

// Entries of a /proc/self folder (threads in task/, descriptors in fd/).
inline int countEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

inline int threadCount() {
    return countEntries("/proc/self/task");
}

// Open descriptors, not counting the one opendir holds while counting.
inline int fdCount() {
    return countEntries("/proc/self/fd") - 1;
}

// A socket of the given type bound to 127.0.0.1 on an ephemeral port; -1 on failure.
inline int loopbackSocket(int type, uint16_t* port_host) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    *port_host = ntohs(a.sin_port);
    return fd;
}

inline sockaddr_in loopback(uint16_t port_host) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_host);
    return a;
}

// Receives one datagram with a time limit; its bytes, or an empty string on time-out.
std::string receiveDatagram(int fd, int timeout_ms);

// Reads a non-blocking way from a stream socket until want bytes came, the peer closed, or ten
// seconds passed; what was read.
std::string receiveAll(int fd, size_t want);

// The name of a thread of this process ("" when it cannot be read).
std::string threadName(pid_t tid);

// Fault injection for send(2), which this test program replaces: on the armed descriptor the
// next send takes only shortBytes bytes, and with failAfter every later one fails with EPIPE.
// Other descriptors (and a disarmed fault) go straight to the kernel.
// sendto, sendmsg and sendmmsg are replaced too: they count as calls, and with
// refuseSegmented a segmented send (UDP_SEGMENT) fails with EIO, as on a path without the offload.
struct SendFault {
    std::atomic<int> fd{-1};
    std::atomic<long> shortBytes{0};
    std::atomic<bool> failAfter{false};
    std::atomic<bool> refuseSegmented{false};
    std::atomic<int> calls{0};
    std::atomic<int> segmented{0};  // segmented sends the kernel was given
    std::atomic<int> refusals{0};   // segmented sends refused

    void arm(int target, long bytes, bool fail, bool refuseSegments = false) {
        calls = 0;
        segmented = 0;
        refusals = 0;
        shortBytes = bytes;
        failAfter = fail;
        refuseSegmented = refuseSegments;
        fd = target;
    }
    void disarm() { fd = -1; }
};
SendFault& sendFault();

// Fault injection for recv(2), which this test program replaces as well: once armed, the next
// `failures` calls on the descriptor fail with `error` without taking any bytes (as a read can
// after poll() reported the socket readable). Every call on the armed descriptor is counted.
struct RecvFault {
    std::atomic<int> fd{-1};
    std::atomic<int> failures{0};
    std::atomic<int> error{0};
    std::atomic<int> calls{0};

    void arm(int target, int count, int e) {
        calls = 0;
        error = e;
        failures = count;
        fd = target;
    }
    void disarm() { fd = -1; }
};
RecvFault& recvFault();

// The clock last handed to pthread_condattr_setclock in this process (replaced by this test
// program to record it; -1 until then).
std::atomic<int>& conditionClock();

// The id of this process's thread with the given name, 0 when there is none.
pid_t findThread(const std::string& name);

// Blocks SIGPIPE on the calling thread while it lives, so that a send that would raise it leaves
// it pending instead of ending the process; raised() tells whether one came (and takes it).
class SigpipeWatch {
  public:
    SigpipeWatch();
    ~SigpipeWatch();
    SigpipeWatch(const SigpipeWatch&) = delete;
    SigpipeWatch& operator=(const SigpipeWatch&) = delete;
    bool raised();

  private:
    sigset_t old_;
};

// Occupies every free descriptor below FD_SETSIZE + 8 while it lives, so that the next socket
// made gets a number that select() could not watch. ok() is false when the descriptor limit
// cannot be raised that far.
class LowDescriptorsTaken {
  public:
    LowDescriptorsTaken();
    ~LowDescriptorsTaken();
    LowDescriptorsTaken(const LowDescriptorsTaken&) = delete;
    LowDescriptorsTaken& operator=(const LowDescriptorsTaken&) = delete;
    bool ok() const { return ok_; }
    // Gives the descriptors back (the limit stays raised until destruction).
    void release();

  private:
    bool ok_ = false;
    unsigned long oldSoftLimit_ = 0;
    std::vector<int> taken_;
};

// Fault injection for connect(2), which this test program replaces too: once armed, the next
// connect completes before it returns (as a non-blocking connect on some systems can), then the
// fault disarms itself.
struct ConnectFault {
    std::atomic<bool> immediate{false};
};
ConnectFault& connectFault();

}  // namespace netctest
