// Bonjour discovery against boxsims published through a private avahi-daemon. Each case runs in
// a child process with its own network and mount namespaces: a veth pair with a private
// address, a private D-Bus system bus and an avahi-daemon on it. The parent process only forks.

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "connect/VBTrvpSearchBusiness.h"
#include "platform/discovery/TrvpProtocol.h"
#include "platform/foundation/VirtualClock.h"
#include "tests/netc/foundation/NetcTestUtil.h"
#include "tests/support/Wait.h"
#include "tools/boxsim/BoxSim.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAddress = "10.77.0.1";
// The && chain stops at the first command that fails. Both ends of the veth pair are brought up
// because one end has no carrier while its peer is down.
constexpr const char* kLinks =
    "ip link set lo up && ip link add vb0 type veth peer name vb1 && "
    "ip addr add 10.77.0.1/24 dev vb0 && ip link set vb1 up && ip link set vb0 up";

// Starts a program found through PATH and returns its pid at once, without waiting for it to be
// ready. A failed fork returns -1, which reap() ignores.
pid_t spawn(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execvp(args[0], args.data());
        // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers
        // inherited from the test process, which would otherwise run or be flushed twice.
        _exit(127);
    }
    return pid;
}

// Stops a child and collects its exit status so that no zombie stays. The guard matters: kill()
// with -1 would signal every process it may reach, and with 0 the caller's own process group.
void reap(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {  // at most 5 s, then forced
        // With WNOHANG, waitpid gives 0 while the child still runs and the pid once it has ended.
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// True once an Avahi client reaches the running state (bounded: 100 tries of 100 ms).
bool waitForAvahi() {
    for (int i = 0; i < 100; ++i) {
        // Each try builds a new client. With no flags set, creating one fails while the daemon is
        // absent, so a failed client cannot be kept and polled until the daemon appears.
        AvahiSimplePoll* poll = avahi_simple_poll_new();
        int err = 0;
        AvahiClient* c = avahi_client_new(avahi_simple_poll_get(poll),
                                          static_cast<AvahiClientFlags>(0), nullptr, nullptr, &err);
        bool running = c && avahi_client_get_state(c) == AVAHI_CLIENT_S_RUNNING;
        // The client is freed before the poll object because it works through that object's API.
        if (c)
            avahi_client_free(c);
        avahi_simple_poll_free(poll);
        if (running)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The private bus and daemon of one case; stopped when it goes away.
struct Daemons {
    pid_t bus = -1;
    pid_t avahi = -1;
    // True once the bus socket exists and a client saw avahi-daemon running; inNamespace() runs
    // the case only then.
    bool ready = false;

    // The order counts: the config files must exist before the daemons read them, and the bus
    // address must be in the environment before avahi-daemon is spawned, since the child inherits
    // it. This process's own Avahi clients find the private bus through the same variable.
    explicit Daemons(const fs::path& dir) {
        fs::create_directories(dir);
        const fs::path socket = dir / "system_bus";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before dbus-daemon opens it.
        std::ofstream(dir / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << socket.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        std::ofstream(dir / "avahi.conf")
            << "[server]\nhost-name=vbtest\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=vb0\n"
               "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\n"
               "publish-hinfo=no\npublish-workstation=no\n[reflector]\n[rlimits]\n";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
        // --nofork keeps the daemon as the direct child, so the stored pid is the one that reap()
        // must stop.
        bus = spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()});
        // The result is not needed here, because the socket is tested again below.
        vbtest::eventually([&] { return fs::exists(socket); }, std::chrono::seconds(5));
        avahi = spawn({"avahi-daemon", "-f", (dir / "avahi.conf").string(), "--no-drop-root",
                       "--no-chroot", "--no-rlimits", "--no-proc-title"});
        // Without a socket the && skips waitForAvahi(), which saves its ten seconds of tries.
        ready = fs::exists(socket) && waitForAvahi();
    }
    // Stops in reverse order of the start: avahi-daemon is a client of the bus and goes first.
    ~Daemons() {
        reap(avahi);
        reap(bus);
    }
};

// Runs `body` in a child with its own network and mount namespaces (avahi-daemon's files under
// /run stay private to it); skips without root or without the daemons' programs.
void inNamespace(const std::function<void(const fs::path& dir)>& body) {
    // GTEST_SKIP returns from this helper. Each test has its whole content in `body`, so nothing
    // of the case runs after a skip.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for namespaces";
    if (std::system("command -v avahi-daemon >/dev/null && command -v dbus-daemon >/dev/null") !=
        0) {
        GTEST_SKIP() << "avahi-daemon or dbus-daemon missing (scripts/setup installs them)";
    }
    // The pid keeps parallel runs apart. The path is fixed before the child starts, so the parent
    // can remove the directory after the child has ended.
    const fs::path dir = fs::temp_directory_path() / ("vb-bonjour-" + std::to_string(::getpid()));
    int rc = netctest::inNetworkNamespace(kLinks, [&] {
        // A new mount namespace may still share mount events with the host. Marking the whole tree
        // private keeps the tmpfs mounted below from spreading back there.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return netctest::kNoNamespace;
        }
        fs::create_directories("/run/avahi-daemon");
        // The empty tmpfs hides the host's /run/avahi-daemon, so a daemon already running there
        // does not clash with the private one.
        if (::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "size=1m") != 0) {
            return netctest::kNoNamespace;
        }
        {
            // The inner scope ends both daemons before the result is returned and the child
            // finishes.
            Daemons d(dir);
            EXPECT_TRUE(d.ready) << "the private avahi-daemon did not come up";
            if (d.ready)
                body(dir);
        }
        // Failures recorded in the child do not show in the parent's test result, so the exit code
        // carries them: 0 for passed, 1 for failed.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    std::error_code ec;
    // With the error_code overload a failed removal does not throw and cannot turn a passed case
    // into a failed one.
    fs::remove_all(dir, ec);
    if (rc == netctest::kNoNamespace)
        GTEST_SKIP() << "no namespace";
    EXPECT_EQ(rc, 0) << "the case failed inside its namespace (see its output above)";
}

// Starts a box whose files lie in a folder named after its serial. The caller picks the way it is
// found: Bonjour with `bonjour` true and port 0, or the inquiry with `bonjour` false and the
// searcher's port.
std::unique_ptr<boxsim::BoxSim> startBox(const fs::path& root, const std::string& serial,
                                         bool bonjour, int inquiryPort, std::string txt = {}) {
    boxsim::BoxSim::Config c;
    c.root = root / serial;
    c.host = kAddress;
    c.httpsPort = -1;
    c.serial = serial;
    c.model = "VB-RWQ-M5-B";
    c.version = "2.0.1";
    // A box not yet activated has to be reported with isActive 1, which the test checks at its
    // end.
    c.activated = false;
    c.bonjour = bonjour;
    c.bonjourTxt = std::move(txt);
    c.inquiryPort = inquiryPort;
    c.inquiryListen = "10.77.0.255";
    auto box = std::make_unique<boxsim::BoxSim>(c);
    std::string why;
    // An EXPECT lets the function go on, so callers get a non-null box even when the start failed.
    EXPECT_TRUE(box->start(&why)) << why;
    return box;
}

// Runs one 4-second search and returns every report by serial number (the last of each).
std::map<std::string, plat::Dict> search(
    plat::testing::VirtualClock& clock,
    const std::function<bool(const std::map<std::string, plat::Dict>&)>& enough) {
    auto& b = VBTrvpSearchBusiness::sharedInstance();
    std::map<std::string, plat::Dict> seen;
    bool ended = false;
    // Both callbacks hold references to locals of this function, so it must not return before the
    // task has ended.
    b.searchTRVPDeviceWithTime(
        4, [&](const plat::Dict& d) { seen[d.string("szSerialNO")] = d; }, [&] { ended = true; });
    // The second argument limits the wait in real seconds; the search's own 4 seconds pass only
    // through advance(). On a timeout the code goes on, so the task is still brought to its end.
    EXPECT_TRUE(clock.runUntil([&] { return enough(seen); }, 30));
    clock.runUntil([] { return false; }, 1.0);  // late reports of other services
    clock.advance(4);
    // State 0 means that no search is running, which leaves the shared instance free for the next
    // call.
    EXPECT_TRUE(clock.runUntil([&] { return ended && b.currentState() == 0; }, 10));
    return seen;
}

TEST(BonjourTest, AvahiReportsTheSameFiveValuesAsTheInquiryAndDropsBadTxt) {
    inNamespace([](const fs::path& dir) {
        plat::discovery::Settings s;
        s.port = 47311;
        s.broadcastTargets = {"10.77.0.255"};
        s.bindAddress = kAddress;
        s.repeatInterval = std::chrono::milliseconds(200);
        plat::discovery::setSettings(s);
        plat::testing::VirtualClock clock;

        // Bonjour only: one good box, one whose TXT is no JSON, one without a serial.
        auto good = startBox(dir, "VB5MBONJOUR01", true, 0);
        auto bad = startBox(dir, "VB5MBONJOUR02", true, 0, "\x01not json\x02");
        auto noSerial = startBox(dir, "VB5MBONJOUR03", true, 0, R"({"DeviceDescription":"x"})");
        // All three must be published before the search. Otherwise a missing report could just
        // mean that the box was not there yet, and not that its TXT was dropped.
        for (auto* b : {good.get(), bad.get(), noSerial.get()}) {
            ASSERT_TRUE(clock.runUntil([&] { return b->bonjourPublished(); }, 20));
        }
        // Only the good serial can be waited for. The bad ones get their chance in the extra
        // second inside search().
        auto viaBonjour =
            search(clock, [](const auto& seen) { return seen.count("VB5MBONJOUR01") > 0; });
        EXPECT_EQ(viaBonjour.size(), 1u);
        EXPECT_EQ(VBTrvpSearchBusiness::sharedInstance().pendingServiceCount(), 0u);
        // The second box uses the same serial and therefore the same root folder, so the first one
        // has to stop before it starts.
        good->stop();
        bad.reset();
        noSerial.reset();

        // The same box heard through the inquiry only.
        auto inquired = startBox(dir, "VB5MBONJOUR01", false, s.port);
        auto viaInquiry =
            search(clock, [](const auto& seen) { return seen.count("VB5MBONJOUR01") > 0; });
        // These stop the case before at(), which would throw for a missing serial.
        ASSERT_EQ(viaBonjour.count("VB5MBONJOUR01"), 1u);
        ASSERT_EQ(viaInquiry.count("VB5MBONJOUR01"), 1u);
        const plat::Dict& a = viaBonjour.at("VB5MBONJOUR01");
        const plat::Dict& b = viaInquiry.at("VB5MBONJOUR01");
        // Four of the five values are texts; isActive is a number and is compared on its own
        // below.
        for (const char* key :
             {"ipAddress", "szSerialNO", "szDevDesc", "szDeviceSoftwareVersion"}) {
            EXPECT_EQ(a.string(key), b.string(key)) << key;
        }
        EXPECT_EQ(a.integer("isActive"), b.integer("isActive"));
        // Equal values could both be wrong, so the reports are also held against what startBox()
        // configured.
        EXPECT_EQ(a.string("ipAddress"), kAddress);
        EXPECT_EQ(a.integer("isActive"), 1) << "the box waits for its first password";
        EXPECT_EQ(a.string("szDevDesc"), "VB-RWQ-M5-B");
        EXPECT_EQ(a.string("szDeviceSoftwareVersion"), "2.0.1");
    });
}

}  // namespace
