/*
 * Gives a test two network namespaces and a child program that is told to link them, with an
 * address on each side. start() makes the namespaces first, because the program's arguments name
 * them, and destroy() goes the other way round. While the program runs, set() and stats() each
 * exchange one line with it. The remaining methods place addresses, commands or sockets inside a
 * namespace.
 */
#include "tests/support/LinkEmulator.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vbtest {

namespace {

// The parentheses make the redirection cover the whole command list; without them it would apply
// to the last command only. True means that the list as a whole exited with 0.
bool shell(const std::string& commands) {
    return std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
}

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

}  // namespace

// Only picks the names; start() makes the namespaces. The pid separates processes and the counter
// the objects within one: the first object of pid 812 gets "vbl812n0a" and "vbl812n0b".
LinkEmulator::LinkEmulator() {
    static std::atomic<int> counter{0};
    const std::string tag = "vbl" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    nsA_ = tag + "a";
    nsB_ = tag + "b";
}

LinkEmulator::~LinkEmulator() {
    destroy();
}

// May be called repeatedly, since a failed start() calls it and the destructor does so again; what
// is already gone is skipped.
void LinkEmulator::destroy() {
    if (program_) {
        program_->finish();
        program_.reset();
    }
    if (made_) {
        // Joined by ";" and not "&&", so the second namespace is deleted even when deleting the
        // first one fails.
        shell("ip netns del " + nsA_ + "; ip netns del " + nsB_);
        made_ = false;
    }
}

bool LinkEmulator::start(const Settings& s, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        destroy();
        return false;
    };
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0)
        return fail("needs root and /dev/net/tun");
    // Set before the commands run, because the chain can fail halfway. If only the first namespace
    // was made, destroy() still removes it.
    made_ = true;
    if (!shell("ip netns add " + nsA_ + " && ip netns add " + nsB_ + " && ip -n " + nsA_ +
               " link set lo up && ip -n " + nsB_ + " link set lo up"))
        return fail("could not make the network namespaces (iproute2)");
    std::vector<std::string> args = {
        "--a",          nsA_ + ":wan0:" + kAddrA + "/24",
        "--b",          nsB_ + ":wan0:" + kAddrB + "/24",
        "--mtu",        std::to_string(s.mtu),
        "--delay-ms",   num(s.delayMs),
        "--rate-mbit",  num(s.rateMbit),
        "--queue-bdp",  num(s.queueBdp),
        "--loss",       num(s.loss),
        "--burst",      num(s.burstEnter) + ":" + num(s.burstLeave) + ":" + num(s.burstLoss),
        "--reorder",    num(s.reorder),
        "--reorder-ms", num(s.reorderMs),
        "--seed",       std::to_string(s.seed)};
    program_ = std::make_unique<ChildProcess>(VB_LINK_EMULATOR_PATH, args);
    // A timeout or an early end of the program gives "", which fails here as well.
    if (program_->readLine(10000) != "ready")
        return fail("the link emulator did not start");
    return true;
}

bool LinkEmulator::set(const std::string& key, const std::string& value) {
    return program_ && program_->command("set " + key + " " + value, 5000) == "ok";
}

bool LinkEmulator::set(const std::string& key, double value) {
    return set(key, num(value));
}

bool LinkEmulator::stats(Stats* out) {
    if (!program_)
        return false;
    std::istringstream in(program_->command("stats", 5000));
    std::string word;
    in >> word;
    Direction& a = out->aToB;
    Direction& b = out->bToA;
    // A different first word leaves `out` untouched. An answer that breaks off among the twelve
    // numbers also returns false, but by then the earlier fields are overwritten.
    return word == "stats" &&
           static_cast<bool>(in >> a.forwarded >> a.lost >> a.queueDropped >> a.bytes >>
                             a.worstLateUs >> a.refused >> b.forwarded >> b.lost >>
                             b.queueDropped >> b.bytes >> b.worstLateUs >> b.refused);
}

bool LinkEmulator::addAddressB(const std::string& address) {
    return made_ && runIn(nsB_, "ip addr add " + address + "/32 dev lo");
}

bool LinkEmulator::runIn(const std::string& ns, const std::string& command) {
    // Only the first simple command runs inside the namespace: with "a; b" the shell would run b
    // outside it.
    return shell("ip netns exec " + ns + " " + command);
}

// A socket stays in the namespace where it was created, so the thread enters the target just for
// the socket() call and then returns. The result is -1 when a step fails; otherwise the caller
// owns the descriptor.
int LinkEmulator::socketIn(const std::string& ns, int domain, int type, int protocol) {
    // Opened before the switch, as this descriptor is the way back. It names the calling thread's
    // namespace, since setns() moves that thread alone.
    const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
        fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        if (::setns(self, CLONE_NEWNET) != 0) {
            // A thread left in another namespace would mislead every later call: stop here.
            std::fprintf(stderr, "LinkEmulator: cannot return to the test's namespace\n");
            std::abort();
        }
    }
    if (self >= 0)
        ::close(self);
    if (target >= 0)
        ::close(target);
    return fd;
}

// Builds the arguments for `ip`, without the program name itself: {"ping", "-c1"} becomes
// {"netns", "exec", ns, "ping", "-c1"}.
std::vector<std::string> LinkEmulator::commandIn(const std::string& ns,
                                                 const std::vector<std::string>& argv) {
    std::vector<std::string> all = {"netns", "exec", ns};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

}  // namespace vbtest
