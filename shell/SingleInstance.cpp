/*
 * Decides by a file lock which process of a user is the client, and carries requests from later
 * starts to it over a local socket. start() takes the lock first; the winner replaces the socket
 * file and listens, while a loser connects, sends one line and reports Secondary. The winner's
 * event loop watches listenFd() and calls takeRequests() to collect those lines. The lock alone
 * decides the role: the socket is just the messenger.
 */
#include "shell/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must fit in sun_path with its terminating zero; a longer one is refused, since a
    // cut path would name another file.
    if (path.size() + 1 > sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

SingleInstance::SingleInstance(std::string folder)
    : folder_(folder.empty() ? plat::paths::appConfigDir() : std::move(folder)) {
    socketPath_ = plat::paths::join(folder_, "velbox.sock");
}

SingleInstance::~SingleInstance() {
    // Only a listening primary removes the socket file, and it does so before letting go of the
    // lock. In the other order a new primary could already have made its own socket, which would
    // then be deleted.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

SingleInstance::Role SingleInstance::start(Request ask) {
    if (!plat::paths::makeDirectories(folder_, 0700)) {
        plat::logf("single-client check skipped: %s cannot be made", folder_.c_str());
        return Role::Unchecked;
    }
    const std::string lockPath = plat::paths::join(folder_, "velbox.lock");
    // The descriptor stays open for the life of the object, because closing it releases the lock.
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        plat::logf("single-client check skipped: %s: %s", lockPath.c_str(), std::strerror(errno));
        return Role::Unchecked;
    }
    sockaddr_un addr;
    const bool addressOk = fillAddress(socketPath_, addr);
    // LOCK_NB makes a taken lock fail at once instead of waiting for the other client to end.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        if (errno != EWOULDBLOCK) {
            return Role::Unchecked;
        }
        // Another client runs: ask it to come to the front (or to quit).
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && addressOk &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const char* msg = ask == Request::Quit ? "quit\n" : "reopen\n";
            // MSG_NOSIGNAL keeps a client that has just gone away from ending this process with
            // SIGPIPE. The result is not used: the role is Secondary whether or not the line
            // arrived.
            [[maybe_unused]] ssize_t n = ::send(fd, msg, std::strlen(msg), MSG_NOSIGNAL);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return Role::Secondary;
    }
    // The lock is ours: a socket file left by a client that crashed is stale.
    if (addressOk) {
        ::unlink(socketPath_.c_str());
        // Non-blocking, so that the accept loop in takeRequests() ends when nobody is waiting.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd, 8) == 0) {
            ::chmod(socketPath_.c_str(), 0600);
            listenFd_ = fd;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    // Holding the lock is enough to be primary. Without a socket listenFd_ stays -1, and later
    // starts still give way but cannot be heard.
    return Role::Primary;
}

int SingleInstance::takeRequests(int* quits) {
    int requests = 0;
    // At most 64 connections are handled per call, so a flood of starts cannot hold the caller
    // here; the rest stay queued for the next call.
    for (int i = 0; i < 64 && listenFd_ >= 0; ++i) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            break;
        }
        // A later start writes one short line and closes; wait for it briefly.
        char buf[16];
        // A silent connection costs at most 200 ms and is then closed uncounted.
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // Only the first bytes are compared, so the line end sent after the word does not
            // matter.
            if (n >= 6 && std::memcmp(buf, "reopen", 6) == 0) {
                ++requests;
            } else if (n >= 4 && std::memcmp(buf, "quit", 4) == 0 && quits) {
                ++*quits;
            }
        }
        ::close(c);
    }
    return requests;
}
