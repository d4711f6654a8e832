// Log, clocks, text helpers, addresses and the interface filter of the kit's runtime.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Clock.h"
#include "InetAddress.h"
#include "NetworkUtil.h"
#include "Utils.h"
#include "WriteLog.h"
#include "tests/support/NetNamespace.h"

namespace {

// Holds the process-wide log level for one scope. Restoring it in the destructor also covers a
// test that returns early on a fatal assertion.
class LogLevel {
  public:
    // The initialiser saves the old level before the body overwrites it; the other way round, the
    // destructor would restore the new one.
    explicit LogLevel(int level) : saved_(s_nP2PLogLevel.load()) { s_nP2PLogLevel = level; }
    ~LogLevel() { s_nP2PLogLevel = saved_; }

  private:
    int saved_;
};

// The capture support allows one stdout capture at a time, so body must not start another.
std::string captureLog(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    // Pushes out text still held in the C library's buffer before the capture is read.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(M2MWriteLog, PrintsOnlyLevelsUpToTheProcessLevel) {
    {
        // At level 0 only errors print. Negative levels are dropped too, although they are
        // numerically below the limit.
        LogLevel level(0);
        EXPECT_EQ(captureLog([] {
                      WriteLog(0, "[CConnClient][AddClientPortMapping] No connection");
                      WriteLog(1, "hidden");
                      WriteLog(7, "hidden");
                      WriteLog(-1, "hidden");
                  }),
                  "[error][CConnClient][AddClientPortMapping] No connection\n");
    }
    {
        LogLevel level(6);
        const std::string out = captureLog([] {
            // Runs one step past each end of the range: -1 and 7 leave no line, while 0 to 6 each
            // print with their own label.
            for (int l = -1; l <= 7; ++l)
                WriteLog(l, "%d", l);
            WriteLog(3, std::string("text"));
        });
        EXPECT_EQ(out,
                  "[error]0\n[warn]1\n[info1]2\n[info2]3\n[info3]4\n[debug1]5\n[debug2]6\n"
                  "[info2]text\n");
    }
}

TEST(M2MWriteLog, CutsLongMessagesAt2047Characters) {
    LogLevel level(0);
    // The limit counts the message alone. The seven-character label and the newline come on top,
    // so the whole line is 2055 characters.
    const std::string longText(3000, 'x');
    const std::string out = captureLog([&] { WriteLog(0, "%s", longText.c_str()); });
    EXPECT_EQ(out, "[error]" + std::string(2047, 'x') + "\n");
}

TEST(M2MWriteLog, ConnectionTokensNeverReachTheConsole) {
    LogLevel level(3);
    const std::string out = captureLog([] {
        // The part after "_ctok_" is masked up to the '#', the space, the quote or the end of the
        // text, while the session ID and counter stay readable. Both the format and the string
        // form of WriteLog have to do this.
        WriteLog(3, "peerid=%s myid=%s", "SID_ctok_AB-CD#009_p2pclient", "S2_ctok_T0k");
        WriteLog(3, std::string("{\"id\":\"X_ctok_secret\",\"n\":1}"));
    });
    EXPECT_EQ(out,
              "[info2]peerid=SID_***#009_p2pclient myid=S2_***\n"
              "[info2]{\"id\":\"X_***\",\"n\":1}\n");
    // The lines the kit prints itself take the same form.
    EXPECT_EQ(WithoutConnectionToken("SID_ctok_AB-CD#009"), "SID_***#009");
    EXPECT_EQ(WithoutConnectionToken("no connection ID"), "no connection ID");
}

TEST(M2MClock, WrappingComparisons) {
    // 4294967291 is 2^32 - 5, so the clock went 5 ticks to the wrap and 5 beyond it: a difference
    // of 10. Plain subtraction in a wider type would give a huge negative number.
    EXPECT_EQ(TimeDiff(5, 4294967291u), 10);
    EXPECT_EQ(TimeDiff(4294967291u, 5), -10);
    EXPECT_EQ(TimeDiff(100, 100), 0);
    // The arguments are start, moment and end, and both ends count as inside. From 2^32 - 16 to 10
    // the span crosses zero, so 3 lies within it and 11 does not.
    EXPECT_TRUE(TimeIsBetween(4294967280u, 3, 10));
    EXPECT_FALSE(TimeIsBetween(10, 3, 20));
    EXPECT_TRUE(TimeIsBetween(10, 10, 20));
    EXPECT_TRUE(TimeIsBetween(10, 20, 20));
    EXPECT_FALSE(TimeIsBetween(4294967280u, 11, 10));
    EXPECT_TRUE(TimeIsBetween(4294967280u, 4294967290u, 10));
}

TEST(M2MClock, MonotonicClocksAgree) {
    const uint64_t n1 = TimeNanos();
    // The millisecond reading is taken between two nanosecond readings, so it must fall between
    // them once they are scaled down. The wrapping comparison keeps this true when the 32-bit
    // value rolls over.
    const uint32_t ms = Time();
    const uint64_t n2 = TimeNanos();
    EXPECT_LE(n1, n2);
    EXPECT_TRUE(TimeIsBetween(static_cast<uint32_t>(n1 / 1000000), ms,
                              static_cast<uint32_t>(n2 / 1000000)));
    // sys_now() is read after ms, so it may be equal or later but never earlier.
    EXPECT_GE(TimeDiff(sys_now(), ms), 0);
    EXPECT_NE(GetTickCount(), 0u);
}

TEST(M2MStringHelper, StringTokenFollowsItsSplittingRule) {
    struct Case {
        std::string text, delimiter;
        std::vector<std::string> parts;
    };
    // A delimiter at the very start of the remaining text does not split. "1..2" gives "1" and
    // leaves ".2", which begins with the delimiter and is kept whole. A trailing delimiter does
    // add an empty part, while empty text gives no parts at all.
    const std::vector<Case> cases = {
        {"a.b.c", ".", {"a", "b", "c"}},
        {"a.", ".", {"a", ""}},
        {"1..2", ".", {"1", ".2"}},
        {".5", ".", {".5"}},
        {"", ".", {}},
        {"abc", ".", {"abc"}},
        {"abc", "", {"abc"}},
        {"1.2.3.4:80", ":", {"1.2.3.4", "80"}},
        {"a<>b<>c", "<>", {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CUtils::StringHelper::StringToken(c.text, c.delimiter), c.parts)
            << "'" << c.text << "' at '" << c.delimiter << "'";
    }
}

TEST(M2MStringHelper, DecimalConversionsBehaveLikeTheCLibrary) {
    using H = CUtils::StringHelper;
    // Leading blanks are skipped and reading stops at the first character that is not a digit;
    // with no digits at all the result is 0.
    EXPECT_EQ(H::StrToINT64("  42abc"), 42);
    EXPECT_EQ(H::StrToINT64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(H::StrToINT64("-5"), -5);  // strtoull negates; the bits read back as -5
    EXPECT_EQ(H::StrToINT64("x"), 0);
    EXPECT_EQ(H::StringToInt("15"), 15);
    // 4294967297 is 2^32 + 1, so the low 32 bits hold 1.
    EXPECT_EQ(H::StringToInt("4294967297"), 1);  // truncated to 32 bits
    EXPECT_EQ(H::IntToString(-12), "-12");
    EXPECT_EQ(H::Int64ToString(1234567890123LL), "1234567890123");
}

TEST(M2MInetAddress, TextAndSocketFormsAgree) {
    InetAddress a("192.168.1.5", 10001);
    EXPECT_STREQ(a.printIPAddress(), "192.168.1.5:10001");
    EXPECT_EQ(a.getSockAddrIn()->sin_family, AF_INET);
    // The socket form keeps the port in network byte order, hence ntohs before comparing.
    EXPECT_EQ(ntohs(a.getSockAddrIn()->sin_port), 10001);
    EXPECT_EQ(a.getSockAddrIn()->sin_addr.s_addr, inet_addr("192.168.1.5"));

    InetAddress bad("not-an-address", 1);
    // Text that does not parse is not reported by the constructor; it shows only as INADDR_NONE,
    // the same bits as 255.255.255.255.
    EXPECT_EQ(bad.getSockAddrIn()->sin_addr.s_addr, INADDR_NONE);

    InetAddress back(*a.getSockAddrIn());
    EXPECT_EQ(back.ipString, "192.168.1.5");
    EXPECT_EQ(back.hostPort, 10001);
    EXPECT_STREQ(back.printIPAddress(), "192.168.1.5:10001");

    const std::string longIp(200, '1');
    InetAddress cut(longIp, 1);
    // The printed form is held to 127 characters, so with a 200-character address the port no
    // longer appears.
    EXPECT_EQ(std::string(cut.printIPAddress()).size(), 127u);
}

TEST(M2MNetworkUtil, FiltersInjectedInterfaceList) {
    NetworkUtil::SetLocalAddressSource([] {
        return std::vector<std::string>{"127.0.0.1",  "192.168.1.5", "100.70.0.1",
                                        "8.8.4.4",    "10.1.2.3",    "172.16.0.1",
                                        "172.32.0.1", "169.254.1.1", "100.128.0.1"};
    });
    using V = std::vector<std::string>;
    EXPECT_EQ(NetworkUtil::GetFilterLocalIPList(1),
              (V{"192.168.1.5", "100.70.0.1", "10.1.2.3", "172.16.0.1"}));
    EXPECT_EQ(NetworkUtil::GetFilterLocalIPList(2),
              (V{"8.8.4.4", "172.32.0.1", "169.254.1.1", "100.128.0.1"}));
    // Both masks together return all nine entries except the loopback address.
    EXPECT_EQ(NetworkUtil::GetFilterLocalIPList(3).size(), 8u);
    EXPECT_TRUE(NetworkUtil::GetFilterLocalIPList(0).empty());
    const InetAddress local = NetworkUtil::genLocalAddr();
    EXPECT_EQ(local.ipString, "192.168.1.5");
    EXPECT_GE(local.hostPort, 8192);
    // Passing null returns to the system's list; otherwise the injected addresses would remain for
    // later tests.
    NetworkUtil::SetLocalAddressSource(nullptr);
    // The system's own list never contains the loopback address.
    for (const std::string& ip : NetworkUtil::GetFilterLocalIPList(3)) {
        EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    }
}

TEST(M2MNetworkUtil, NamesAndPorts) {
    EXPECT_EQ(NetworkUtil::GetIPByHostName(""), "");
    EXPECT_EQ(NetworkUtil::GetIPByHostName("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(NetworkUtil::GetIPByHostName("localhost"), "127.0.0.1");
    // The upper bound is exclusive. If 10250 could also be drawn, a thousand tries among eleven
    // values would almost surely hit it.
    for (int i = 0; i < 1000; ++i) {
        const uint16_t p = NetworkUtil::GetRandomPort(10240, 10250);
        ASSERT_GE(p, 10240);
        ASSERT_LT(p, 10250);
    }
    EXPECT_EQ(NetworkUtil::GetRandomPort(5, 5), 5);  // an empty range cannot divide by zero
}

// The system's own interface list (getifaddrs) and name lookup, in a child process inside a
// network namespace of its own: the loopback carries the addresses of the classification
// example, and no name query can leave the machine.
TEST(M2MNetworkUtil, FiltersTheSystemListOfANamespace) {
    const int rc = vbtest::inNetworkNamespace(
        "ip link set lo up && ip addr add 192.168.1.5/24 dev lo &&"
        " ip addr add 100.70.0.1/10 dev lo && ip addr add 203.0.113.4/32 dev lo",
        [] {
            using V = std::vector<std::string>;
            // Assertion failures recorded in the child process would not reach the parent's test
            // result, so each check sets its own bit and the sum is returned. For example, 18
            // means that the mask 2 list and the name lookup both failed.
            int bad = 0;
            bad |= NetworkUtil::GetFilterLocalIPList(1) != V{"192.168.1.5", "100.70.0.1"} ? 1 : 0;
            bad |= NetworkUtil::GetFilterLocalIPList(2) != V{"203.0.113.4"} ? 2 : 0;
            bad |= NetworkUtil::GetFilterLocalIPList(3) !=
                           V{"192.168.1.5", "100.70.0.1", "203.0.113.4"}
                       ? 4
                       : 0;
            bad |= NetworkUtil::genLocalAddr().ipString != "192.168.1.5" ? 8 : 0;
            // The .invalid domain is reserved and never resolves, so an empty answer is the only
            // right one.
            bad |= !NetworkUtil::GetIPByHostName("no-such-host.invalid").empty() ? 16 : 0;
            return bad;
        });
    // Tested before the result is judged, because this value means that the checks never ran.
    if (rc == vbtest::kNoNamespace) {
        GTEST_SKIP() << "needs the right to make a network namespace (root, iproute2)";
    }
    EXPECT_EQ(rc, 0) << "bits: 1 mask 1, 2 mask 2, 4 mask 3, 8 local address, "
                        "16 unresolvable name";
}
