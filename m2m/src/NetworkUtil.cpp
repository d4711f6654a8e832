/*
 * Gathers small helpers for local IPv4 addresses, random ports, name lookup and socket or signal
 * settings. Address listing reads either the system's interfaces or a replaceable source, then
 * sorts each address into private or other and applies the caller's mask. genLocalAddr builds on
 * that list and on the random port helper. The shared state is the address source, which has its
 * own lock, and the once flag for SIGPIPE.
 */
#include "NetworkUtil.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <signal.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "SecureRandom.h"
#include "Utils.h"
#include "WriteLog.h"

namespace {

std::mutex g_sourceLock;
std::function<std::vector<std::string>()> g_source;  // guarded by g_sourceLock

std::vector<std::string> systemAddresses() {
    std::vector<std::string> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return result;
    }
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // getifaddrs may list an interface without an address, so the null test must come before
        // the family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            result.emplace_back(text);
        }
    }
    freeifaddrs(list);
    return result;
}

bool isPrivate(int a, int b) {
    return a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) ||
           (a == 100 && b >= 64 && b <= 127);
}

}  // namespace

void NetworkUtil::SetLocalAddressSource(std::function<std::vector<std::string>()> source) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    g_source = std::move(source);
}

std::vector<std::string> NetworkUtil::GetFilterLocalIPList(int mask) {
    std::vector<std::string> addresses;
    {
        std::unique_lock<std::mutex> lock(g_sourceLock);
        // The source is copied under the lock and called after it is released. A source that takes
        // long, or that calls SetLocalAddressSource itself, therefore cannot block on this mutex.
        auto source = g_source;
        lock.unlock();
        addresses = source ? source() : systemAddresses();
    }
    std::vector<std::string> result;
    for (const std::string& ip : addresses) {
        WriteLog(4, "GetFilterLocalIPList IP:%s", ip.c_str());
        const auto parts = CUtils::StringHelper::StringToken(ip, ".");
        if (parts.size() < 2) {
            continue;
        }
        const int a = CUtils::StringHelper::StringToInt(parts[0]);
        const int b = CUtils::StringHelper::StringToInt(parts[1]);
        if (a == 127) {
            continue;
        }
        const bool wanted =
            isPrivate(a, b) ? (mask & kPrivateAddresses) != 0 : (mask & kOtherAddresses) != 0;
        if (wanted) {
            result.push_back(ip);
        }
    }
    return result;
}

uint16_t NetworkUtil::GetRandomPort(uint16_t low, uint16_t high) {
    if (high <= low) {
        return low;
    }
    // With low 8192 and high 65535 the span is 57343, so the highest port that can come out is
    // 65534. The early return keeps the span above zero.
    return static_cast<uint16_t>(low + SecureRandomBelow(static_cast<uint16_t>(high - low)));
}

std::string NetworkUtil::GetIPByHostName(std::string const& name) {
    if (name.empty()) {
        return {};
    }
    // The cast matters: isdigit is undefined for a negative char, which a non-ASCII name can
    // contain.
    if (std::isdigit(static_cast<unsigned char>(name[0]))) {
        return name;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    std::string ip;
    for (addrinfo* it = found; it != nullptr && ip.empty(); it = it->ai_next) {
        if (it->ai_family != AF_INET || it->ai_addr == nullptr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            ip = text;
        }
    }
    freeaddrinfo(found);
    return ip;
}

InetAddress NetworkUtil::genLocalAddr() {
    const auto list = GetFilterLocalIPList(kPrivateAddresses);
    // Without a private address the result carries an empty IP text, but still a random port.
    const std::string ip = list.empty() ? std::string() : list.front();
    return InetAddress(ip, GetRandomPort(8192, 65535));
}

void NetworkUtil::PreferBbr(int fd) {
    // The length passed is 3, the name without its terminating zero.
    static const char kBbr[] = "bbr";
    if (fd >= 0) {
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kBbr, sizeof kBbr - 1);
    }
}

void NetworkUtil::IgnoreSigPipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        // The current action is read first, so a handler the embedding program has installed for
        // SIGPIPE is left in place.
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
}
