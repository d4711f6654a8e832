// Socket addresses, numeric texts and name resolution of the platform layer.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netc/Include/pfm_net.h"
#include "netc/Include/terror.h"

namespace {

// Placeholder for an address that cannot be turned into text. The functions that write it still
// return 0, so a caller has to compare the text to notice.
constexpr const char kUnformattable[] = "?ipaddr?";

// A size of 0 or less means the caller gives no length, so the family decides: 28 bytes for
// AF_INET6 and 16 for everything else on Linux.
socklen_t addressLength(const struct sockaddr* address, int32_t size) {
    if (size > 0) {
        return static_cast<socklen_t>(size);
    }
    return address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Copies without a bound, so the caller's buffer must hold PFM_ADDRSTRLEN bytes, the size of the
// local buffer that pfm_sockaddr_get_content copies from. A null text means the caller does not
// want it.
void copyText(char* text, const char* value) {
    if (text != nullptr) {
        std::strcpy(text, value);
    }
}

// The resolver's answers for host (and service), or null when it fails; free with freeaddrinfo.
struct addrinfo* resolve(const char* host, const char* service, int family, int socktype,
                         int flags) {
    struct addrinfo hints;
    // getaddrinfo requires the hint fields that are not set below to be zero or null.
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    struct addrinfo* result = nullptr;
    if (getaddrinfo(host, service, &hints, &result) != 0) {
        return nullptr;
    }
    return result;
}

// A new, empty host list with its named mutex; null when out of memory.
NETCHostList* newHostList(const char* name) {
    // The zeroed block already is an empty list (null head, count 0), so only the mutex needs
    // setting up.
    auto* list = static_cast<NETCHostList*>(std::calloc(1, sizeof(NETCHostList)));
    if (list != nullptr && pfm_mutex_init(&list->lock, name) != 0) {
        std::free(list);
        return nullptr;
    }
    return list;
}

// Adds a copy of addr at the end of a circular, doubly linked list. head->prev is the tail, so no
// walk is needed and the order of the calls is kept. False means out of memory, with the list
// unchanged.
bool appendHost(NETCHostList* list, const NETCNetAddr& addr) {
    auto* node = static_cast<NETCHostNode*>(std::calloc(1, sizeof(NETCHostNode)));
    if (node == nullptr) {
        return false;
    }
    node->addr = addr;
    // The node is allocated and filled before the lock is taken, which keeps the locked part down
    // to the linking.
    pfm_mutex_lock(&list->lock, 1);
    if (list->head == nullptr) {
        // A single node is its own neighbour on both sides; the other branch relies on this to
        // find a tail.
        node->prev = node;
        node->next = node;
        list->head = node;
    } else {
        // With A and B linked, the tail is B: C gets prev B and next A, then B's next and A's prev
        // become C. The tail must be read before head->prev is overwritten.
        NETCHostNode* tail = list->head->prev;
        node->prev = tail;
        node->next = list->head;
        tail->next = node;
        list->head->prev = node;
    }
    list->count++;
    pfm_mutex_unlock(&list->lock);
    return true;
}

// The IPv6 form of an IPv4 address: the NAT64 well-known prefix or the IPv4-mapped prefix.
void mapIPv4(const uint8_t v4[4], bool nat64, uint8_t out[16]) {
    std::memset(out, 0, 16);
    if (nat64) {
        out[1] = 0x64;
        out[2] = 0xff;
        out[3] = 0x9b;
    } else {
        out[10] = 0xff;
        out[11] = 0xff;
    }
    std::memcpy(out + 12, v4, 4);
}

// The IPv6 form of an IPv4 socket address, through the resolver so that a network which
// synthesises IPv6 addresses gives its own form.
int32_t ipv6Form(const struct sockaddr_in* address, bool nat64, uint8_t out[16]) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
        return -1;
    }
    struct sockaddr_storage resolved;
    // Type 1 and port 0 only satisfy the call; nothing but the address bytes of the answer is
    // used.
    if (pfm_host_get_sockaddr(text, 1, 0, &resolved) != 0) {
        return -1;
    }
    if (resolved.ss_family == AF_INET6) {
        // The resolver's own IPv6 form is taken as it is, so nat64 has no effect here; it only
        // picks the prefix in the other branch.
        std::memcpy(out, &reinterpret_cast<sockaddr_in6*>(&resolved)->sin6_addr, 16);
    } else {
        uint8_t v4[4];
        std::memcpy(v4, &reinterpret_cast<sockaddr_in*>(&resolved)->sin_addr, 4);
        mapIPv4(v4, nat64, out);
    }
    return 0;
}

}  // namespace

extern "C" {

// Type 0 asks for a stream address and 1 for a datagram one. port_net is in network order. Only
// the resolver's first answer is used, and out is written only on success.
int32_t pfm_host_get_sockaddr(const char* host, int32_t type, uint16_t port_net,
                              struct sockaddr_storage* out) {
    if ((type != 0 && type != 1) || out == nullptr) {
        return PFM_ERR_BAD_ARGUMENT;
    }
    // getaddrinfo takes the port as decimal text in host order. The largest, 65535, needs six
    // bytes with its terminating zero.
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(ntohs(port_net)));
    // No host: the any-address, passive, IPv6 (a dual-stack socket takes IPv4 as well).
    struct addrinfo* result =
        resolve(host, service, host == nullptr ? AF_INET6 : AF_UNSPEC,
                type == 0 ? SOCK_STREAM : SOCK_DGRAM, host == nullptr ? AI_PASSIVE : 0);
    if (result == nullptr) {
        return TERROR_UNRESOLVED;
    }
    // Clearing first leaves no old bytes behind an address that is shorter than the storage.
    std::memset(out, 0, sizeof *out);
    size_t length = result->ai_addrlen;
    if (length > sizeof *out) {
        length = sizeof *out;
    }
    std::memcpy(out, result->ai_addr, length);
    if (out->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(out)->sin6_port = port_net;
    }
    freeaddrinfo(result);
    return 0;
}

// Writes the numeric address and the host-order port, each only when its pointer is given. An
// address that cannot be formatted is not an error: text gets the placeholder, the port is still
// read and the result is 0.
int32_t pfm_sockaddr_get_content(const struct sockaddr* address, int32_t size, char* text,
                                 uint16_t* port_host) {
    if (address == nullptr) {
        return PFM_ERR_BAD_ARGUMENT;
    }
    // A text that does not fit PFM_ADDRSTRLEN (a long scope name) counts as unformattable.
    char host[PFM_ADDRSTRLEN];
    // NI_NUMERICHOST asks for the digits, so no reverse name lookup is made.
    if (getnameinfo(address, addressLength(address, size), host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
        copyText(text, kUnformattable);
    } else {
        copyText(text, host);
    }
    if (port_host != nullptr) {
        if (address->sa_family == AF_INET6) {
            *port_host = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
        } else {
            *port_host = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
        }
    }
    return 0;
}

int32_t pfm_sockaddr_get_name(const struct sockaddr* address, int32_t size, char* text) {
    if (address == nullptr || text == nullptr) {
        return PFM_ERR_BAD_ARGUMENT;
    }
    char host[PFM_ADDRSTRLEN];
    char service[8];
    if (getnameinfo(address, addressLength(address, size), host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        std::strcpy(text, "?ipaddr?:?port?");
        return 0;
    }
    const char* format = address->sa_family == AF_INET6  ? "[%s]:%s"
                         : address->sa_family == AF_INET ? "%s:%s"
                                                         : "(%s):%s";
    std::snprintf(text, PFM_NAMESTRLEN, format, host, service);
    return 0;
}

int32_t pfm_ipaddr_str2bin(const char* text, struct sockaddr_in* out) {
    if (text == nullptr || out == nullptr) {
        return PFM_ERR_BAD_ARGUMENT;
    }
    int a = 0;
    int b = 0;
    int c = 0;
    int d = 0;
    if (std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) {
        return PFM_ERR_BAD_ARGUMENT;
    }
    out->sin_family = AF_INET;
    // Storing the bytes one by one in text order gives network order whatever the byte order of
    // the machine.
    auto* bytes = reinterpret_cast<uint8_t*>(&out->sin_addr);
    bytes[0] = static_cast<uint8_t>(a);
    bytes[1] = static_cast<uint8_t>(b);
    bytes[2] = static_cast<uint8_t>(c);
    bytes[3] = static_cast<uint8_t>(d);
    return 0;
}

// Takes the first IPv4 answer and passes over the others, so a host with only IPv6 addresses gives
// -2 just as a failed lookup does. The port in out is not touched, and on failure nothing in out
// is.
int32_t pfm_lookup_hostname(const char* host, struct sockaddr_in* out) {
    if (host == nullptr || out == nullptr) {
        return -2;
    }
    struct addrinfo* result = resolve(host, nullptr, AF_UNSPEC, SOCK_STREAM, 0);
    if (result == nullptr) {
        return -2;
    }
    int32_t rc = -2;
    for (struct addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            out->sin_family = AF_INET;
            out->sin_addr = in->sin_addr;
            rc = 0;
            break;
        }
    }
    freeaddrinfo(result);
    return rc;
}

// On success the caller owns each list it asked for and frees it with netc_free_host_list; on
// failure neither out pointer is written. A null out4 or out6 drops the answers of that family. A
// null host gives -2.
int32_t netc_lookup_host(const char* host, NETCHostList** out4, NETCHostList** out6) {
    NETCHostList* list4 = newHostList("sample_ipv4_list");
    NETCHostList* list6 = newHostList("sample_ipv6_list");
    if (list4 == nullptr || list6 == nullptr) {
        // netc_free_host_list accepts null, so whichever list was made is freed and the other call
        // does nothing.
        netc_free_host_list(list4);
        netc_free_host_list(list6);
        return PFM_ERR_NO_MEMORY;
    }
    struct addrinfo* result =
        host == nullptr ? nullptr : resolve(host, nullptr, AF_UNSPEC, SOCK_STREAM, 0);
    if (result == nullptr) {
        netc_free_host_list(list4);
        netc_free_host_list(list6);
        return -2;
    }
    for (struct addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        const bool v4 = ai->ai_family == AF_INET;
        if ((v4 && out4 == nullptr) || (ai->ai_family == AF_INET6 && out6 == nullptr) ||
            (!v4 && ai->ai_family != AF_INET6)) {
            continue;
        }
        const void* bytes =
            v4 ? static_cast<const void*>(
                     &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
               : static_cast<const void*>(
                     &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        const size_t width = v4 ? 4 : 16;
        bool seen = false;
        // Looks for the same address among the earlier answers of the same family, so repeats are
        // added once. Answers A, B, A give A, B, because the third matches the first.
        for (struct addrinfo* earlier = result; earlier != ai && !seen;
             earlier = earlier->ai_next) {
            if (earlier->ai_family != ai->ai_family) {
                continue;
            }
            const void* other =
                v4 ? static_cast<const void*>(
                         &reinterpret_cast<const sockaddr_in*>(earlier->ai_addr)->sin_addr)
                   : static_cast<const void*>(
                         &reinterpret_cast<const sockaddr_in6*>(earlier->ai_addr)->sin6_addr);
            seen = std::memcmp(bytes, other, width) == 0;
        }
        if (seen) {
            continue;
        }
        NETCNetAddr addr;
        // The port stays 0, since the lookup names no service.
        std::memset(&addr, 0, sizeof addr);
        addr.family = NETC_ADDR_FAMILY_IPV6;
        if (v4) {
            mapIPv4(static_cast<const uint8_t*>(bytes), false, addr.address);
        } else {
            std::memcpy(addr.address, bytes, 16);
        }
        // Every caller reads both lists; all entries go to the second, in the resolver's order.
        if (!appendHost(list6, addr)) {
            freeaddrinfo(result);
            netc_free_host_list(list4);
            netc_free_host_list(list6);
            return PFM_ERR_NO_MEMORY;
        }
    }
    freeaddrinfo(result);
    // Ownership passes to the caller here; a list that was not asked for is freed instead.
    if (out4 != nullptr) {
        *out4 = list4;
    } else {
        netc_free_host_list(list4);
    }
    if (out6 != nullptr) {
        *out6 = list6;
    } else {
        netc_free_host_list(list6);
    }
    return 0;
}

// No other thread may still use the list: the lock waits for a current holder, but the memory that
// contains the lock is gone at the end.
int32_t netc_free_host_list(NETCHostList* list) {
    if (list == nullptr) {
        return -1;
    }
    pfm_mutex_lock(&list->lock, 1);
    NETCHostNode* node = list->head;
    // The list is circular, so following next never reaches null and the count has to end the
    // walk. next is read before its node is freed.
    for (int32_t i = 0; node != nullptr && i < list->count; ++i) {
        NETCHostNode* next = node->next;
        std::free(node);
        node = next;
    }
    list->head = nullptr;
    list->count = 0;
    // The mutex must be unlocked before it is destroyed, and destroyed before the block that
    // contains it is freed.
    pfm_mutex_unlock(&list->lock);
    pfm_mutex_destroy(&list->lock);
    std::free(list);
    return 0;
}

// Writes each part whose pointer is given. The port is handed over exactly as stored, with no byte
// swap.
int32_t netc_netaddr_get_content(const NETCNetAddr* address, int32_t size, char* text,
                                 uint16_t* port, uint8_t* family) {
    if (address == nullptr ||
        (address->family != NETC_ADDR_FAMILY_IPV4 && address->family != NETC_ADDR_FAMILY_IPV6)) {
        return PFM_ERR_BAD_ARGUMENT;
    }
    if (text != nullptr && size > 0) {
        const uint8_t* a = address->address;
        if (address->family == NETC_ADDR_FAMILY_IPV4) {
            std::snprintf(text, static_cast<size_t>(size), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        } else {
            // All eight groups are written in full, so ::1 becomes
            // 0000:0000:0000:0000:0000:0000:0000:0001. That needs 40 bytes with the terminating
            // zero; a smaller size cuts the text but still terminates it.
            std::snprintf(text, static_cast<size_t>(size),
                          "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                          a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                          a[12], a[13], a[14], a[15]);
        }
    }
    if (port != nullptr) {
        *port = address->port;
    }
    if (family != nullptr) {
        *family = address->family;
    }
    return 0;
}

// out is cleared before text is checked, so a failure leaves zeros rather than an old address. The
// port is stored as given, with no byte swap.
int32_t netc_netaddr_put_content(const char* text, uint16_t port, NETCNetAddr* out) {
    if (out == nullptr) {
        return PFM_ERR_BAD_ARGUMENT;
    }
    std::memset(out, 0, sizeof *out);
    if (text == nullptr) {
        return PFM_ERR_BAD_ARGUMENT;
    }
    // AI_NUMERICHOST accepts address texts only, so a host name fails here instead of starting a
    // DNS query.
    struct addrinfo* result = resolve(text, nullptr, AF_UNSPEC, SOCK_DGRAM, AI_NUMERICHOST);
    if (result == nullptr) {
        return PFM_ERR_BAD_ARGUMENT;
    }
    int32_t rc = 0;
    if (result->ai_family == AF_INET) {
        out->family = NETC_ADDR_FAMILY_IPV4;
        std::memcpy(out->address, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, 4);
    } else if (result->ai_family == AF_INET6) {
        out->family = NETC_ADDR_FAMILY_IPV6;
        std::memcpy(out->address, &reinterpret_cast<sockaddr_in6*>(result->ai_addr)->sin6_addr, 16);
    } else {
        rc = PFM_ERR_BAD_ARGUMENT;
    }
    freeaddrinfo(result);
    if (rc == 0) {
        out->port = port;
    }
    return rc;
}

int32_t netc_sockaddr_to_ip_string(const struct sockaddr_in* address, int32_t size, char* text) {
    if (address == nullptr || text == nullptr || size <= 0) {
        return -1;
    }
    uint8_t v6[16];
    if (ipv6Form(address, false, v6) != 0 ||
        inet_ntop(AF_INET6, v6, text, static_cast<socklen_t>(size)) == nullptr) {
        std::snprintf(text, static_cast<size_t>(size), "%s", kUnformattable);
    }
    return 0;
}

// The port stays in network order. ipv6Form writes its output only on success, so after a failed
// conversion out is all zero.
int32_t netc_sockaddr_to_ip_addr(const struct sockaddr_in* address, int32_t nat64,
                                 NETCNetAddr* out) {
    if (address == nullptr || out == nullptr) {
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    if (ipv6Form(address, nat64 != 0, out->address) != 0) {
        return -1;
    }
    out->family = NETC_ADDR_FAMILY_IPV6;
    out->port = address->sin_port;
    return 0;
}

int32_t netc_convert_to_IPv4_addr(char* text) {
    if (text == nullptr) {
        return -2;
    }
    struct addrinfo* result = resolve(text, nullptr, AF_UNSPEC, SOCK_DGRAM, 0);
    if (result == nullptr) {
        return -2;
    }
    int32_t rc = 0;
    if (result->ai_family == AF_INET6) {
        const auto* in6 = &reinterpret_cast<sockaddr_in6*>(result->ai_addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(in6)) {
            // The dotted form is never longer than the IPv6 text it replaces.
            inet_ntop(AF_INET, &in6->s6_addr[12], text, INET_ADDRSTRLEN);
            rc = 2;
        } else {
            rc = 1;
        }
    }
    freeaddrinfo(result);
    return rc;
}

}  // extern "C"
