// The helpers every suite waits and starts programs with: how a child ends and what its status
// says, where its output goes, and that waits end at their signal or their deadline.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using vbtest::ChildProcess;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process has ended and waits to be reaped.
bool ended(pid_t pid) {
    // The stat line reads like "41 (sh) Z 40 ...": pid, name in parentheses, then the state
    // letter, where Z is a zombie.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // A command name may itself hold spaces or parentheses, so the search runs from the end of the
    // line. For "41 (sh) Z" it stops at index 6.
    const size_t close = stat.rfind(')');
    // An unreadable file gives an empty string and so no parenthesis: a pid that is already gone
    // counts as not ended.
    return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
}

// Runs each row through the same steps: start the child, wait until it has reached the state the
// row is about, end it, then compare the status. Those waits matter because a signal sent too
// early would meet the shell in a different state and give another status.
TEST(ChildProcess, EndsAndReportsHowItEnded) {
    struct Row {
        const char* name;
        std::string path;
        std::string script;  // for sh -c
        int stopSignal;      // Options::stopSignal; 0: "quit" on the input
        int stopWith;        // -1: finish(); else stop(stopWith)
        int status;
    };
    // A signal shows as 128 plus its number, so SIGTERM gives 143 and SIGINT 130. 127 is the
    // shell's own status for a command it cannot start, and -1 stands for a forced kill.
    const std::vector<Row> rows = {
        {"a helper ends on quit", "sh", "read l; [ \"$l\" = quit ] && exit 7; exit 1", 0, -1, 7},
        {"already ended on its own", "sh", "exit 3", SIGTERM, -1, 3},
        {"a server ends on its signal", "sh", "exec sleep 30", SIGTERM, -1, 128 + SIGTERM},
        {"stopped with another signal", "sh", "exec sleep 30", SIGTERM, SIGINT, 128 + SIGINT},
        {"one that ignores the signal is killed", "sh", "trap '' TERM; exec sleep 30", SIGTERM, -1,
         -1},
        {"a program that cannot start", "/nonexistent/program", "", 0, -1, 127},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildProcess::Options options;
        options.stopSignal = row.stopSignal;
        // A short grace only where the program is meant to outlast it.
        const bool outlasts = row.status == -1;
        options.graceMs = outlasts ? 300 : 20000;
        ChildProcess child(row.path, {"-c", row.script}, options);
        ASSERT_TRUE(child.running());
        // The shell must be a zombie before it is stopped. Were it still running, SIGTERM could
        // end it first and the status would be 143 instead of 3.
        if (row.status == 3) {
            ASSERT_TRUE(vbtest::eventually([&] { return ended(child.pid()); }));
        }
        // The name changes to "sleep" only once exec has replaced the shell, and the trap runs
        // before that. An ignored signal stays ignored across exec, so from here on SIGTERM cannot
        // end that row's child.
        if (row.script.find("exec sleep") != std::string::npos) {  // past its set-up
            ASSERT_TRUE(vbtest::eventually([&] {
                return readFile("/proc/" + std::to_string(child.pid()) + "/comm") == "sleep\n";
            }));
        }
        // Taken after the set-up waits, so that the time measured below covers the stop alone.
        const auto start = std::chrono::steady_clock::now();
        const int status = row.stopWith < 0 ? child.finish() : child.stop(row.stopWith);
        EXPECT_EQ(status, row.status);
        EXPECT_FALSE(child.running());
        if (outlasts) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "killed before its grace";
        }
        EXPECT_EQ(child.finish(), -1) << "a second end finds nothing to end";
    }
}

TEST(ChildProcess, ALogFileTakesBothStreamsAndLinesAreReadOtherwise) {
    const std::string log = ::testing::TempDir() + "child-" + std::to_string(::getpid()) + ".log";
    // A file left by an earlier process with the same pid could already hold both words and
    // satisfy the wait below.
    std::remove(log.c_str());
    {
        ChildProcess::Options options;
        options.stopSignal = SIGTERM;
        options.logFile = log;
        // The sleep keeps the child alive while the file is polled, so the text has to arrive
        // during the run and not just at its end. Leaving the block ends the child before its log
        // is removed.
        ChildProcess child("sh", {"-c", "echo out; echo err >&2; exec sleep 30"}, options);
        EXPECT_TRUE(vbtest::eventually([&] {
            const std::string text = readFile(log);
            return text.find("out\n") != std::string::npos &&
                   text.find("err\n") != std::string::npos;
        }));
    }
    std::remove(log.c_str());

    ChildProcess helper("sh", {"-c", "while read l; do echo \"got $l\"; done"});
    EXPECT_EQ(helper.command("one", 10000), "got one");
    EXPECT_EQ(helper.command("two", 10000), "got two");
    // To this script "quit" is one more line to echo. The loop ends when its input closes, and its
    // status is that of the last echo, 0.
    EXPECT_EQ(helper.finish(), 0);
}

TEST(Wait, ASignalWakesTheWaiterAndADeadlineEndsTheWait) {
    vbtest::Signal signal;
    int value = 0;
    std::thread changer([&] {
        for (int i = 1; i <= 3; ++i) {
            signal.update([&] { value = i; });
        }
    });
    // The waiter may miss 1 and 2, but the value stays at 3 once set, so the condition holds
    // however the threads interleave.
    EXPECT_TRUE(signal.wait([&] { return value == 3; }, 20s));
    changer.join();

    auto start = std::chrono::steady_clock::now();
    // The changer has been joined and nothing sets 4, so only the deadline can end this wait.
    EXPECT_FALSE(signal.wait([&] { return value == 4; }, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(vbtest::eventually([] { return false; }, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    int passes = 0;
    // Four passes fail and the fifth succeeds. The count of exactly 5 shows that the condition is
    // not called again after it has held.
    EXPECT_TRUE(vbtest::eventually([&] { return ++passes == 5; }, 20s, 1ms));
    EXPECT_EQ(passes, 5);
}

}  // namespace
