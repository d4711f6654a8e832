// Local interfaces (addresses, netmasks, MAC, IPv6 link-local scope) and the DNS thread.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "netc/Include/pfm_net.h"

namespace {

// An interface entry worth reading: has an address, is up and is not the loopback.
bool usable(const struct ifaddrs* ifa) {
    // The null test comes first because getifaddrs may list entries without an address, and the
    // callers read the family through this pointer once an entry has passed.
    return ifa->ifa_addr != nullptr && (ifa->ifa_flags & IFF_UP) != 0 &&
           (ifa->ifa_flags & IFF_LOOPBACK) == 0;
}

// The 6-byte hardware address of a link-layer entry, when it has one that is not all zero.
const uint8_t* hardwareAddress(const struct ifaddrs* ifa) {
    // Expects an entry that passed usable, as ifa_addr is read unchecked. The result points into
    // the getifaddrs list and is valid only until freeifaddrs.
    if (ifa->ifa_addr->sa_family != AF_PACKET) {
        return nullptr;
    }
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_halen != 6) {
        return nullptr;
    }
    static const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
    return std::memcmp(ll->sll_addr, zero, 6) == 0 ? nullptr : ll->sll_addr;
}

// Interface index found by pfm_sockaddr_get_scope_id, or -1 while none is known. Once set it is
// kept for the life of the process. Two threads may search at the same time; each then stores an
// index that it found.
std::atomic<int32_t> gScopeId{-1};

// Input of one dnsThread. Once the thread exists it owns the job and frees it; before that
// rado_Net_DnsResolve does.
struct DnsJob {
    NETCDnsCallback callback;
    uint16_t count;
    char (*names)[128];  // count names, stored right after the job in the same allocation
};

// Resolves the names one after another and calls the callback once for each, on this thread,
// whether the lookup worked or not. A slow name therefore delays those behind it.
void* dnsThread(void* argument) {
    rado_platform_set_thread_name("netc_dnsresolve");
    auto* job = static_cast<DnsJob*>(argument);
    for (uint16_t i = 0; i < job->count; ++i) {
        NETCDnsResult result;
        std::memset(&result, 0, sizeof result);
        std::memcpy(result.name, job->names[i], sizeof result.name);
        // A name that fills all its bytes carries no terminating zero, and getaddrinfo needs one.
        result.name[sizeof result.name - 1] = '\0';
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* answer = nullptr;
        result.error = getaddrinfo(result.name, nullptr, &hints, &answer);
        if (result.error == 0) {
            // Further answers are dropped once two addresses are stored.
            for (struct addrinfo* ai = answer; ai != nullptr && result.count < 2;
                 ai = ai->ai_next) {
                if (ai->ai_family == AF_INET) {
                    std::memcpy(&result.addresses[result.count++], ai->ai_addr,
                                sizeof(sockaddr_in));
                }
            }
            freeaddrinfo(answer);
        }
        job->callback(result);
    }
    // This frees the names too, as they share the job's allocation.
    std::free(job);
    return nullptr;
}

}  // namespace

extern "C" {

namespace {
// Interfaces given by a setting instead of the system's (count -1: the system's).
std::mutex gInterfaceLock;
// Guarded by gInterfaceLock, like the two arrays. 0 is a setting as well: it reports no interfaces
// and keeps the system from being asked.
int32_t gInterfaceCount = -1;
uint32_t gInterfaceAddresses[4];
uint32_t gInterfaceNetmasks[4];
}  // namespace

// A negative count drops the setting. The arguments are checked before anything is stored, so a
// refused call leaves the earlier setting in force.
int32_t rado_Net_SetInterfaces(const uint32_t* addresses, const uint32_t* netmasks, int32_t count) {
    std::lock_guard<std::mutex> g(gInterfaceLock);
    if (count < 0) {
        gInterfaceCount = -1;
        return 0;
    }
    if (count > 4 || (count > 0 && (addresses == nullptr || netmasks == nullptr))) {
        return -1;
    }
    for (int32_t i = 0; i < count; ++i) {
        gInterfaceAddresses[i] = addresses[i];
        gInterfaceNetmasks[i] = netmasks[i];
    }
    gInterfaceCount = count;
    return 0;
}

// Returns the number of addresses, or -1 on failure. A setting takes precedence over the system's
// interfaces. The MAC fields are written only when a hardware address is found, so otherwise they
// keep the caller's bytes.
int32_t rado_Net_GetInterfaceInfo(NETCInterfaceInfo* info) {
    if (info == nullptr) {
        return -1;
    }
    info->count = 0;
    info->last = 0;
    {
        std::lock_guard<std::mutex> g(gInterfaceLock);
        if (gInterfaceCount >= 0) {
            for (int32_t i = 0; i < gInterfaceCount; ++i) {
                info->addresses[i] = gInterfaceAddresses[i];
                info->netmasks[i] = gInterfaceNetmasks[i];
            }
            info->count = static_cast<uint8_t>(gInterfaceCount);
            return info->count;
        }
    }
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    bool haveMac = false;
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (!usable(ifa)) {
            continue;
        }
        // The system lists link-layer and IPv4 addresses as separate entries, so one walk collects
        // both. The first hardware address wins and need not belong to the interface of the first
        // IPv4 address.
        const uint8_t* mac = haveMac ? nullptr : hardwareAddress(ifa);
        if (mac != nullptr) {
            std::snprintf(info->macText, sizeof info->macText, "%02x:%02x:%02x:%02x:%02x:%02x",
                          mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
            std::memcpy(info->mac, mac, 6);
            haveMac = true;
        }
        // With four addresses stored the walk still goes on, because the hardware address may come
        // later.
        if (ifa->ifa_addr->sa_family == AF_INET && info->count < 4) {
            info->addresses[info->count] =
                reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
            info->netmasks[info->count] =
                ifa->ifa_netmask != nullptr
                    ? reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr
                    : 0;
            info->count++;
        }
    }
    freeifaddrs(list);
    return info->count;
}

// Returns the index of the first usable interface with an IPv6 link-local address, or -1. A miss
// is not cached, so a later call searches again.
int32_t pfm_sockaddr_get_scope_id(void) {
    int32_t cached = gScopeId.load();
    if (cached != -1) {
        return cached;
    }
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (!usable(ifa) || ifa->ifa_addr->sa_family != AF_INET6) {
            continue;
        }
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
            // When the address carries no scope, the index is looked up by interface name. 0 means
            // neither gave one, and the walk moves on.
            uint32_t index =
                in6->sin6_scope_id != 0 ? in6->sin6_scope_id : if_nametoindex(ifa->ifa_name);
            if (index != 0) {
                cached = static_cast<int32_t>(index);
                gScopeId.store(cached);
                break;
            }
        }
    }
    freeifaddrs(list);
    return cached;
}

// Returns 0 when no thread was started. The names are copied before that, so the thread never
// reads the request. The thread is detached and must not be joined.
rado_thread_t rado_Net_DnsResolve(const NETCDnsRequest* request, NETCDnsCallback callback) {
    if (request == nullptr || callback == nullptr || (request->count > 0 && !request->names)) {
        return 0;
    }
    const size_t count = request->count;
    // One block holds the job and its names: three names take sizeof(DnsJob) + 384 bytes.
    auto* job = static_cast<DnsJob*>(std::calloc(1, sizeof(DnsJob) + count * 128));
    if (job == nullptr) {
        return 0;
    }
    job->names = reinterpret_cast<char(*)[128]>(job + 1);
    job->callback = callback;
    job->count = request->count;
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(job->names[i], request->names[i], 128);
    }
    int32_t error = 0;
    rado_thread_t thread = rado_platform_CreateTask(&error, dnsThread, job, 1, nullptr);
    // Only -1 means that no thread exists. After -2 (not detached) the thread runs and owns the
    // job, so freeing it here would free it twice.
    if (error == -1) {
        std::free(job);
        return 0;
    }
    return thread;
}

int32_t rado_Net_IsNetworkReachable(void) {
    return 1;
}

}  // extern "C"
