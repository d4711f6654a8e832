// The LAN inquiry library: one UDP socket and one receive thread per process.

#include "platform/discovery/Trvp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/discovery/TrvpProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds all that one running search owns. The socket, wake descriptor and settings are filled in
// before the thread starts and stay unchanged until it has ended, so the thread reads them without
// gMu; what changes meanwhile is atomic.
struct Search {
    int sock = -1;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<TrvpDeviceCallback> callback{nullptr};
    std::atomic<intptr_t> user{0};
    plat::discovery::Settings settings;
};

std::mutex gMu;  // guards gSearch (start, stop, inquiry)
Search* gSearch = nullptr;

// Runs on the receive thread and on callers of TRVP_SendInquiry. A target that is not IPv4 text is
// skipped and send errors are ignored, so one bad target does not keep the inquiry from the
// others.
void sendInquiry(const Search& s) {
    const std::string inquiry = plat::discovery::encodeInquiry();
    for (const auto& target : s.settings.broadcastTargets) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(s.settings.port);
        if (inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) {
            continue;
        }
        (void)::sendto(s.sock, inquiry.data(), inquiry.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}

void run(Search* s) {
    pthread_setname_np(pthread_self(), "trvp_recv");
    auto next = Clock::now();
    unsigned char buf[2048];
    while (!s->stopping.load()) {
        auto now = Clock::now();
        if (now >= next) {
            sendInquiry(*s);
            // Counted from now, not from the old due time, so a late wake-up causes no burst of
            // catch-up inquiries. The 10 ms floor keeps a zero or negative interval from flooding
            // the network.
            next = now + std::max(s->settings.repeatInterval, std::chrono::milliseconds(10));
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        pollfd fds[2] = {{s->sock, POLLIN, 0}, {s->wake, POLLIN, 0}};
        // The cast above cuts fractions, so 0.4 ms left becomes 0 and would make poll spin; 1
        // makes it sleep. An interval of 150 s is waited out in slices of 60, 60 and about 30 s,
        // as next stays put.
        int n = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 1, 60000)));
        // The wake descriptor is never read, so it stays readable once written; the loop condition
        // then sees stopping and ends the thread.
        if (n <= 0 || (fds[1].revents & POLLIN)) {
            continue;
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        ssize_t got = ::recv(s->sock, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) {
            continue;
        }
        std::string_view d(reinterpret_cast<const char*>(buf), static_cast<size_t>(got));
        if (!plat::discovery::isAnswer(d)) {
            continue;  // an inquiry of another client, a short answer or noise
        }
        // The record handed on always holds TRVP_RECORD_SIZE bytes; a shorter answer is padded
        // with zeros, a longer one cut.
        unsigned char record[TRVP_RECORD_SIZE] = {};
        std::memcpy(record, buf, std::min<size_t>(static_cast<size_t>(got), sizeof record));
        if (auto cb = s->callback.load()) {
            cb(record, TRVP_RECORD_SIZE, s->user.load());
        }
    }
}

}  // namespace

extern "C" int32_t TRVP_Start_V30(TrvpDeviceCallback callback, intptr_t user, int32_t /*flags*/) {
    std::lock_guard lock(gMu);
    if (gSearch) {
        gSearch->callback.store(callback);
        gSearch->user.store(user);
        return 1;
    }
    auto* s = new Search;
    s->settings = plat::discovery::settings();
    s->callback.store(callback);
    s->user.store(user);
    s->sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int yes = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one. The broadcast option must be set, or sends
    // to a broadcast address are refused.
    bool ok = s->sock >= 0 && s->wake >= 0 &&
              ::setsockopt(s->sock, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) == 0 &&
              inet_pton(AF_INET, s->settings.bindAddress.c_str(), &local.sin_addr) == 1 &&
              ::bind(s->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (!ok) {
        if (s->sock >= 0)
            ::close(s->sock);
        if (s->wake >= 0)
            ::close(s->wake);
        delete s;
        return -1;
    }
    // Started last, because run reads the socket and settings at once and without the lock.
    s->thread = std::thread(run, s);
    gSearch = s;
    plat::discovery::noteSearchStarted();
    return 0;
}

extern "C" int32_t TRVP_SendInquiry(void) {
    std::lock_guard lock(gMu);
    if (!gSearch) {
        return -1;
    }
    sendInquiry(*gSearch);
    return 0;
}

extern "C" int32_t TRVP_Stop(void) {
    Search* s = nullptr;
    {
        // Only the detaching is done under gMu. Joining with it held would deadlock with a
        // callback that is waiting for gMu in TRVP_SendInquiry.
        std::lock_guard lock(gMu);
        s = gSearch;
        gSearch = nullptr;
    }
    if (!s) {
        return -1;
    }
    s->stopping.store(true);
    uint64_t one = 1;
    (void)!::write(s->wake, &one, sizeof one);
    // The descriptors are closed only after the join, so the thread cannot touch a closed or
    // reused number.
    s->thread.join();
    ::close(s->sock);
    ::close(s->wake);
    delete s;
    return 0;
}
