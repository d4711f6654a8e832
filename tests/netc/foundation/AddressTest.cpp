// Address values, numeric texts, name resolution, interfaces and the DNS thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "netc/Include/pfm_net.h"
#include "netc/Include/terror.h"
#include "netc/Src/NETC/NetcSendAddress.h"
#include "tests/netc/foundation/NetcTestUtil.h"

namespace {

// Checks address values as they pass between text, socket addresses and NETCNetAddr, then host
// lookup, interface listing and the DNS thread. Several tests take their expected value from
// mapped, which writes the IPv4-mapped IPv6 form: ten zero bytes, two of 0xff, then the four IPv4
// bytes from offset 12, with the port left zero. Tests that need a controlled network run their
// checks in a child process and get the outcome back as a number, because the usual assertions
// would not reach the parent. The DNS test shares its record with the callback through a global
// pointer, which has to be set before the request starts.
NETCNetAddr mapped(const char* v4) {
    NETCNetAddr a{};
    a.family = NETC_ADDR_FAMILY_IPV6;
    a.address[10] = 0xff;
    a.address[11] = 0xff;
    inet_pton(AF_INET, v4, &a.address[12]);
    return a;
}

TEST(NetcNetAddr, PrintsIPv4DottedAndIPv6Uncompressed) {
    NETCNetAddr six = mapped("192.0.2.1");
    six.port = htons(4242);
    char text[64];
    uint16_t port = 0;
    // 9 is neither family value, so the later check for 1 passes only if the call wrote the field.
    uint8_t family = 9;
    ASSERT_EQ(netc_netaddr_get_content(&six, sizeof text, text, &port, &family), 0);
    EXPECT_STREQ(text, "0000:0000:0000:0000:0000:ffff:c000:0201");
    EXPECT_EQ(port, htons(4242));  // handed out unchanged
    EXPECT_EQ(family, 1);

    // Family 0 is IPv4, whose four bytes sit at the start of the address field, not at offset 12
    // as in the mapped form. The null port and family pointers show that both outputs are
    // optional.
    NETCNetAddr four{};
    std::memcpy(four.address, &six.address[12], 4);
    ASSERT_EQ(netc_netaddr_get_content(&four, sizeof text, text, nullptr, nullptr), 0);
    EXPECT_STREQ(text, "192.0.2.1");

    // Only 0 and 1 are accepted as families; 2 gives the same -46 as a null address.
    four.family = 2;
    EXPECT_EQ(netc_netaddr_get_content(&four, sizeof text, text, &port, &family), -46);
    EXPECT_EQ(netc_netaddr_get_content(nullptr, sizeof text, text, &port, &family), -46);
    std::strcpy(text, "untouched");
    // The family goes back to a valid value, so the result below depends on the zero size alone.
    four.family = 0;
    EXPECT_EQ(netc_netaddr_get_content(&four, 0, text, &port, nullptr), 0);
    EXPECT_STREQ(text, "untouched");  // no text without a size
}

TEST(NetcNetAddr, ParsesNumericTextsOnly) {
    NETCNetAddr a;
    // The 0xAB fill exposes any byte the parser leaves unwritten, such as the reserved field or
    // the unused tail of an IPv4 address.
    std::memset(&a, 0xAB, sizeof a);
    ASSERT_EQ(netc_netaddr_put_content("192.0.2.1", 0x3412, &a), 0);
    EXPECT_EQ(a.family, 0);
    EXPECT_EQ(a.reserved, 0);
    // The port is stored as given; a byte swap would have turned 0x3412 into 0x1234.
    EXPECT_EQ(a.port, 0x3412);
    // The twelve elements not listed are zero, so the comparison also requires a cleared tail
    // after the four IPv4 bytes.
    const uint8_t v4[16] = {192, 0, 2, 1};
    EXPECT_EQ(std::memcmp(a.address, v4, 16), 0);

    ASSERT_EQ(netc_netaddr_put_content("2001:db8::1", 7, &a), 0);
    EXPECT_EQ(a.family, 1);
    EXPECT_EQ(a.address[0], 0x20);
    EXPECT_EQ(a.address[15], 0x01);

    // A failed parse must clear the whole record, including the port 7 passed in, so the record is
    // dirtied again first.
    std::memset(&a, 0xAB, sizeof a);
    EXPECT_EQ(netc_netaddr_put_content("not-an-address", 7, &a), -46);
    const NETCNetAddr zero{};
    EXPECT_EQ(std::memcmp(&a, &zero, sizeof a), 0);
}

TEST(NetcNetAddr, ConvertsMappedTextsToIPv4InPlace) {
    struct Case {
        const char* in;
        // 2 means the text was rewritten as IPv4, 1 that it is IPv6 and stays as it was, 0 that it
        // was IPv4 already.
        int32_t result;
        const char* out;
    } cases[] = {
        {"::ffff:192.0.2.1", 2, "192.0.2.1"},
        {"0:0:0:0:0:ffff:c000:201", 2, "192.0.2.1"},
        {"192.0.2.1", 0, "192.0.2.1"},
        {"2001:db8::1", 1, "2001:db8::1"},
    };
    for (const Case& c : cases) {
        // The conversion overwrites its argument, so each text is copied out of its read-only
        // literal into a buffer.
        char text[64];
        std::strcpy(text, c.in);
        EXPECT_EQ(netc_convert_to_IPv4_addr(text), c.result) << c.in;
        EXPECT_STREQ(text, c.out);
    }
}

TEST(NetcNetAddr, IPv4SocketAddressesInIPv6Form) {
    sockaddr_in in = netctest::loopback(0);
    inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
    in.sin_port = htons(10240);
    NETCNetAddr a;
    // With flag 0 the IPv4 address is placed behind the ::ffff: prefix, and the family becomes
    // IPv6.
    ASSERT_EQ(netc_sockaddr_to_ip_addr(&in, 0, &a), 0);
    EXPECT_EQ(a.family, 1);
    EXPECT_EQ(a.port, htons(10240));
    NETCNetAddr expect = mapped("192.0.2.1");
    EXPECT_EQ(std::memcmp(a.address, expect.address, 16), 0);

    // Flag 1 uses the NAT64 prefix 64:ff9b::/96 instead; the IPv4 bytes stay at offset 12.
    ASSERT_EQ(netc_sockaddr_to_ip_addr(&in, 1, &a), 0);
    const uint8_t nat64[16] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1};
    EXPECT_EQ(std::memcmp(a.address, nat64, 16), 0);

    char text[64];
    ASSERT_EQ(netc_sockaddr_to_ip_string(&in, sizeof text, text), 0);
    // This text keeps the IPv4 part dotted and carries no port, unlike netc_netaddr_get_content,
    // which prints the same address as eight hex groups.
    EXPECT_STREQ(text, "::ffff:192.0.2.1");
    EXPECT_EQ(netc_sockaddr_to_ip_addr(nullptr, 0, &a), -1);
    EXPECT_EQ(netc_sockaddr_to_ip_string(&in, sizeof text, nullptr), -1);
}

// The text a session's send names its peer with is addressText's, however the addresses of a
// thread's sends alternate (the thread's last one is kept).
TEST(NetcNetAddr, SendTextIsTheAddressTextOfEachDestination) {
    auto address = [](bool ipv6, const char* text, uint16_t port) {
        NETCNetAddr a{};
        a.family = ipv6 ? NETC_ADDR_FAMILY_IPV6 : NETC_ADDR_FAMILY_IPV4;
        // inet_pton writes 4 bytes for IPv4 and 16 for IPv6, so the zeroed record is what gives an
        // IPv4 address a defined tail.
        inet_pton(ipv6 ? AF_INET6 : AF_INET, text, a.address);
        a.port = port;
        return a;
    };
    auto v4 = [&](const char* text, uint16_t port) { return address(false, text, port); };
    auto v6 = [&](const char* text, uint16_t port) { return address(true, text, port); };
    NETCNetAddr mappedWithPort = mapped("10.0.0.1");
    mappedWithPort.port = htons(4000);
    // The same bytes in the other family, the zero address with and without a port (no text
    // without one), the same address with another port.
    const NETCNetAddr sequence[] = {
        v4("10.0.0.1", htons(4000)), v4("10.0.0.1", htons(4000)), v6("a00:1::", htons(4000)),
        v4("10.0.0.1", htons(4001)), v4("0.0.0.0", htons(1)),     v4("0.0.0.0", 0),
        v4("0.0.0.0", htons(1)),     mappedWithPort,              v6("fe80::1", htons(4000)),
        v4("192.168.100.200", htons(4000)), v4("10.0.0.1", htons(4000)),
    };
    for (size_t i = 0; i < std::size(sequence); ++i) {
        SCOPED_TRACE(i);
        char want[PFM_ADDRSTRLEN] = {};
        char got[PFM_ADDRSTRLEN] = {};
        // The last byte stays zero, so the buffer is still a terminated string if nothing is
        // written, and the question marks then fail the comparison.
        std::memset(got, '?', sizeof got - 1);
        const bool named = netc::addressText(sequence[i], want);
        EXPECT_EQ(netc::sendAddressText(sequence[i], got), named);
        if (named) {
            EXPECT_STREQ(got, want);
        }
    }
}

TEST(PfmAddress, ResolvesNumericHostsAndTheAnyAddress) {
    sockaddr_storage s;
    // A null host with 1 as the second argument gives the IPv6 any address. The port is taken in
    // network order and stored unchanged.
    ASSERT_EQ(pfm_host_get_sockaddr(nullptr, 1, htons(5000), &s), 0);
    ASSERT_EQ(s.ss_family, AF_INET6);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr));
    EXPECT_EQ(in6->sin6_port, htons(5000));

    // With 0 as the second argument the form of the text decides the family: dotted gives AF_INET,
    // colons give AF_INET6.
    ASSERT_EQ(pfm_host_get_sockaddr("127.0.0.1", 0, htons(80), &s), 0);
    ASSERT_EQ(s.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&s)->sin_port, htons(80));

    ASSERT_EQ(pfm_host_get_sockaddr("::1", 0, htons(81), &s), 0);
    ASSERT_EQ(s.ss_family, AF_INET6);
    // in6 still points into s, so this reads the result of the ::1 call just above.
    EXPECT_EQ(in6->sin6_port, htons(81));

    // 2 is refused even with a valid host, and so is a null output.
    EXPECT_EQ(pfm_host_get_sockaddr("127.0.0.1", 2, 0, &s), -46);
    EXPECT_EQ(pfm_host_get_sockaddr("127.0.0.1", 0, 0, nullptr), -46);
}

TEST(PfmAddress, FormatsAddressesAndNames) {
    sockaddr_in in = netctest::loopback(8080);
    char text[PFM_NAMESTRLEN];
    uint16_t port = 0;
    ASSERT_EQ(pfm_sockaddr_get_content(reinterpret_cast<sockaddr*>(&in), sizeof in, text, &port),
              0);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(port, 8080);  // host byte order
    ASSERT_EQ(pfm_sockaddr_get_name(reinterpret_cast<sockaddr*>(&in), sizeof in, text), 0);
    EXPECT_STREQ(text, "127.0.0.1:8080");

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(80);
    ASSERT_EQ(pfm_sockaddr_get_name(reinterpret_cast<sockaddr*>(&in6), sizeof in6, text), 0);
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_STREQ(text, "[::1]:80");

    sockaddr odd{};
    odd.sa_family = 99;  // no family the formatter knows
    // An unknown family still returns 0, so a caller can tell it only by the placeholder text; a
    // null address is what returns -46.
    ASSERT_EQ(pfm_sockaddr_get_content(&odd, sizeof odd, text, &port), 0);
    EXPECT_STREQ(text, "?ipaddr?");
    ASSERT_EQ(pfm_sockaddr_get_name(&odd, sizeof odd, text), 0);
    EXPECT_STREQ(text, "?ipaddr?:?port?");
    EXPECT_EQ(pfm_sockaddr_get_content(nullptr, 0, text, &port), -46);
    EXPECT_EQ(pfm_sockaddr_get_name(nullptr, 0, text), -46);

    sockaddr_in parsed{};
    // Numbers are not range-checked: 300 is 256 + 44, so 44 is stored. Fewer than four numbers are
    // refused.
    ASSERT_EQ(pfm_ipaddr_str2bin("10.1.2.300", &parsed), 0);
    const uint8_t expect[4] = {10, 1, 2, 44};  // the low byte of each number
    EXPECT_EQ(parsed.sin_family, AF_INET);
    EXPECT_EQ(std::memcmp(&parsed.sin_addr, expect, 4), 0);
    EXPECT_EQ(pfm_ipaddr_str2bin("1.2.3", &parsed), -46);
}

TEST(PfmAddress, HostLookupFillsTheSecondListInResolverOrder) {
    NETCHostList* l4 = nullptr;
    NETCHostList* l6 = nullptr;
    ASSERT_EQ(netc_lookup_host("127.0.0.1", &l4, &l6), 0);
    ASSERT_NE(l4, nullptr);
    ASSERT_NE(l6, nullptr);
    // The IPv4 result goes into the second list in mapped form; the first list is created but
    // stays empty.
    EXPECT_EQ(l4->count, 0);
    EXPECT_STREQ(l4->lock.name, "sample_ipv4_list");
    EXPECT_STREQ(l6->lock.name, "sample_ipv6_list");
    ASSERT_EQ(l6->count, 1);
    NETCNetAddr expect = mapped("127.0.0.1");
    EXPECT_EQ(l6->head->addr.family, 1);
    EXPECT_EQ(std::memcmp(l6->head->addr.address, expect.address, 16), 0);
    // With one entry both links point back to it, so a walk must stop by count or on reaching the
    // head, not on null.
    EXPECT_EQ(l6->head->next, l6->head);  // circular
    EXPECT_EQ(l6->head->prev, l6->head);
    // Both lists belong to the caller, and the empty one has to be freed too.
    EXPECT_EQ(netc_free_host_list(l4), 0);
    EXPECT_EQ(netc_free_host_list(l6), 0);
    EXPECT_EQ(netc_free_host_list(nullptr), -1);

    ASSERT_EQ(netc_lookup_host("::1", nullptr, &l6), 0);  // a list not asked for is not made
    ASSERT_EQ(l6->count, 1);
    EXPECT_EQ(l6->head->addr.address[15], 1);
    netc_free_host_list(l6);

    sockaddr_in out{};
    ASSERT_EQ(pfm_lookup_hostname("127.0.0.1", &out), 0);
    EXPECT_EQ(out.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(pfm_lookup_hostname("::1", &out), -2);  // no IPv4 result
}

// Names that cannot resolve, checked in a child process inside a network namespace of its own,
// so that no query leaves the machine.
TEST(PfmAddress, UnresolvableNamesFailWithTheirCodes) {
    const int rc = netctest::inNetworkNamespace("", [] {
        sockaddr_storage s;
        sockaddr_in in{};
        NETCHostList* l6 = nullptr;
        // A writable array is needed because netc_convert_to_IPv4_addr works in place.
        char text[64] = "no-such-host.invalid";
        // The checks stop at the first that fails, so a result of 1 says that one failed but not
        // which.
        bool ok =
            pfm_host_get_sockaddr("no-such-host.invalid", 0, htons(1), &s) == TERROR_UNRESOLVED &&
            pfm_lookup_hostname("no-such-host.invalid", &in) == -2 &&
            netc_lookup_host("no-such-host.invalid", nullptr, &l6) == -2 &&
            netc_convert_to_IPv4_addr(text) == -2;
        return ok ? 0 : 1;
    });
    // A negative value means the child run itself failed. Lacking the right to make a namespace
    // has its own code and skips the test.
    ASSERT_GE(rc, 0);
    if (rc == netctest::kNoNamespace) {
        GTEST_SKIP() << "needs the right to make a network namespace";
    }
    EXPECT_EQ(rc, 0);
}

TEST(PfmInterfaces, ListsAtMostFourNonLoopbackAddressesAndNoZeroMac) {
    NETCInterfaceInfo info;
    // The 0xEE fill separates fields the listing wrote as zero, such as last, from those it left
    // alone.
    std::memset(&info, 0xEE, sizeof info);
    const int32_t n = rado_Net_GetInterfaceInfo(&info);
    ASSERT_GE(n, 0);
    EXPECT_LE(n, 4);
    EXPECT_EQ(info.count, n);
    EXPECT_EQ(info.last, 0);
    for (int i = 0; i < n; ++i) {
        // Addresses are in network order, so after ntohl the top byte is the first number of the
        // dotted form.
        EXPECT_NE(ntohl(info.addresses[i]) >> 24, 127u) << "loopback listed";
    }
    const uint8_t zero[6] = {};
    EXPECT_NE(std::memcmp(info.mac, zero, 6), 0);  // either a real MAC or left untouched (0xEE)
    EXPECT_EQ(info.unwritten1[0], 0xEE);           // fields the listing does not write
    // The value depends on the machine, so the test asks only that two calls agree.
    EXPECT_EQ(pfm_sockaddr_get_scope_id(), pfm_sockaddr_get_scope_id());
}

// Interfaces of a network namespace made in a child process: the loopback is up (with its
// all-zero 6-byte hardware address) and a veth pair carries five IPv4 addresses.
TEST(PfmInterfaces, SkipsTheLoopbackAndItsZeroMacAndKeepsFourAddresses) {
    const int rc = netctest::inNetworkNamespace(
        "ip link set lo up && ip link add v0 type veth peer name v1 &&"
        " ip link set v1 address 02:aa:bb:cc:dd:ee &&"
        " ip link set v0 address 02:11:22:33:44:55 &&"
        " ip link set v1 up && ip link set v0 up &&"
        " ip addr add 10.1.1.1/16 dev v1 && ip addr add 10.9.8.7/24 dev v0 &&"
        " ip addr add 10.9.8.8/24 dev v0 && ip addr add 10.9.8.9/24 dev v0 &&"
        " ip addr add 10.9.8.10/24 dev v0",
        [] {
            NETCInterfaceInfo info;
            // Zeros here, not 0xEE: an address, netmask or MAC left unwritten then trips its own
            // bit below.
            std::memset(&info, 0, sizeof info);
            const int32_t n = rado_Net_GetInterfaceInfo(&info);
            // Failures are collected as bits so that one number reports them all. If only three
            // addresses were listed, the empty fourth slot would also fail the 10.x and netmask
            // checks, giving 1 + 2 + 4 = 7.
            int bad = 0;
            // Five addresses were configured, so a count of 4 shows the cap at work.
            bad |= (n != 4 || info.count != 4) ? 1 : 0;
            for (int i = 0; i < 4; ++i) {
                const uint32_t a = ntohl(info.addresses[i]);
                bad |= (a >> 24) != 10 ? 2 : 0;  // no 127.0.0.1
                bad |= info.netmasks[i] == 0 ? 4 : 0;
            }
            const std::string mac = info.macText;
            // Either end of the veth pair may supply the MAC, as the order of the interfaces is
            // not fixed.
            bad |= (mac != "02:aa:bb:cc:dd:ee" && mac != "02:11:22:33:44:55") ? 8 : 0;
            const uint8_t zero[6] = {};
            bad |= std::memcmp(info.mac, zero, 6) == 0 ? 16 : 0;
            return bad;
        });
    ASSERT_GE(rc, 0);
    if (rc == netctest::kNoNamespace) {
        GTEST_SKIP() << "needs a network namespace with veth links (root, iproute2)";
    }
    EXPECT_EQ(rc, 0) << "bits: 1 count, 2 loopback, 4 netmask, 8/16 MAC";
}

// Filled on the resolver thread and read by the test, both under lock. The two vectors grow
// together, so the same index gives a result and the thread that delivered it.
struct DnsSeen {
    std::mutex lock;
    std::vector<NETCDnsResult> results;
    std::vector<std::string> threads;
};
// The callback captures nothing and receives only the result, so it finds the test's record
// through this pointer, which must stay valid while callbacks can still run.
DnsSeen* gDnsSeen = nullptr;

TEST(PfmDns, ResolvesEachNameInOrderOnItsOwnThread) {
    DnsSeen seen;
    gDnsSeen = &seen;
    // A thread started and joined first: a sanitizer starts its own helper thread with the
    // process's first new thread, and that one must be in the baseline.
    std::thread([] {}).join();
    const int before = netctest::threadCount();
    // The higher address comes first, so results sorted by address would fail the order checks
    // below.
    char names[2][128] = {"127.0.0.2", "127.0.0.1"};
    NETCDnsRequest request{2, names};
    rado_thread_t t = rado_Net_DnsResolve(&request, [](NETCDnsResult r) {
        std::lock_guard<std::mutex> guard(gDnsSeen->lock);
        gDnsSeen->results.push_back(r);
        gDnsSeen->threads.push_back(netctest::threadName(static_cast<pid_t>(syscall(SYS_gettid))));
    });
    EXPECT_NE(t, 0u);
    std::memset(names, 0, sizeof names);  // the request was copied
    // The lock is taken afresh for each poll and released in between, which lets the callback add
    // its results.
    ASSERT_TRUE(vbtest::eventually([&] {
        std::lock_guard<std::mutex> guard(seen.lock);
        return seen.results.size() == 2;
    }));
    // The count returning to the baseline shows that the resolver thread ends by itself; nothing
    // here joins it.
    EXPECT_TRUE(vbtest::eventually([&] { return netctest::threadCount() == before; }));
    // Taken only after both waits: held earlier, it would block the callback and the results would
    // never arrive.
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_STREQ(seen.results[0].name, "127.0.0.2");
    EXPECT_STREQ(seen.results[1].name, "127.0.0.1");
    for (const NETCDnsResult& r : seen.results) {
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(r.addresses[0].sin_family, AF_INET);
    }
    // Ties the second result's address to its name, not just to its position.
    EXPECT_EQ(seen.results[1].addresses[0].sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(seen.threads[0], "netc_dnsresolve");
    // Checked at compile time, so a change to the record's size stops the build.
    static_assert(sizeof(NETCDnsResult) == 204, "the DNS result record is 204 bytes");
    gDnsSeen = nullptr;
}

}  // namespace
