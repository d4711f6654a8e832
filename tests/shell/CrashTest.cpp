/*
 * Lets child processes die by an uncaught exception or a segmentation fault, then reads from the
 * parent what they left on disk. An exception leaves a text record in the defaults file, and a
 * signal leaves a report file in the logs folder. Parent and child meet only through these files,
 * so both must work out the same home path. The last test checks the record's format directly,
 * without a crash.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/CrashReporter.h"
#include "shell/UncaughtExceptionHandler.h"

namespace fs = std::filesystem;

namespace {

// A home of this test under the test's own HOME; the same path in the child that a death
// test starts (it runs the test again up to the dying statement).
std::string homeFor(const std::string& name) {
    const char* h = std::getenv("HOME");
    return std::string(h ? h : "/tmp") + "/crash-" + name;
}

// Gives one more part than there are newlines, so an empty string yields a single empty line. The
// loop runs to i == size to push the last part, which has no newline after it.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '\n') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// A missing folder, or a plain file in its place, gives an empty list instead of an exception. A
// name counts when it starts with "VelBox-" and ends in ".crash".
std::vector<fs::path> reportsIn(const std::string& home) {
    std::vector<fs::path> out;
    fs::path dir = fs::path(home) / ".local/state/velbox/Logs/DiagnosticReports";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return out;
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.rfind("VelBox-", 0) == 0 && n.size() > 6 && n.substr(n.size() - 6) == ".crash") {
            out.push_back(e.path());
        }
    }
    return out;
}

void throwOnAThread(const char* what) {
    plat::AppContext::Options o;
    o.home = homeFor("throw");
    plat::AppContext context(o);
    installUncaughtExceptionHandler();
    // An exception that leaves a thread's function ends in std::terminate. Thrown directly in the
    // death-test statement, it would be caught by GoogleTest and the process would not die of it.
    std::thread([what] { throw std::runtime_error(what); }).join();
}

void segfault(const std::string& home) {
    plat::AppContext::Options o;
    o.home = home;
    plat::AppContext context(o);
    CrashReporter::install();
    // volatile keeps the compiler from reasoning about the constant address and dropping the write
    // that has to fault.
    volatile uintptr_t address = 16;  // an unmapped page, not a null pointer
    *reinterpret_cast<volatile int*>(address) = 1;
}

}  // namespace

TEST(CrashDeathTest, AnUncaughtExceptionLeavesItsFourLineRecordAndALaterOneReplacesIt) {
    // In this style the child starts the test program afresh and runs this test from its top. The
    // child of the second death below therefore passes the checks in between too, and they hold
    // because the first record is still on disk then.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string home = homeFor("throw");
    EXPECT_DEATH(throwOnAThread("disk full\nwhile saving"), "uncaught exception");
    std::string file = plat::paths::defaultsFileFor(home);
    {
        plat::UserDefaults d(file);
        auto record = d.string("m5UncaughtException");
        ASSERT_TRUE(record);
        auto lines = splitLines(*record);
        ASSERT_EQ(lines.size(), 4u) << *record;
        EXPECT_EQ(lines[0], "std::runtime_error");
        // The newline in the message is stored as a backslash and an n; a real one would make five
        // lines out of four.
        EXPECT_EQ(lines[1], "disk full\\nwhile saving");
        EXPECT_EQ(lines[2], "(null)");
        EXPECT_EQ(lines[3].front(), '(');
        EXPECT_EQ(lines[3].back(), ')');
        EXPECT_NE(lines[3].find(", "), std::string::npos);  // several frames
    }
    EXPECT_DEATH(throwOnAThread("second"), "uncaught exception");
    plat::UserDefaults again(file);
    auto lines = splitLines(again.string("m5UncaughtException").value_or(""));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "second");
}

TEST(CrashDeathTest, ASegfaultLeavesOneReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string home = homeFor("segv");
    std::error_code ec;
    // The home path is the same on each run, so reports of earlier runs would spoil the count of
    // one. The child runs this loop as well, but before it crashes, so its own report stays.
    for (const auto& p : reportsIn(home)) {
        fs::remove(p, ec);
    }
    // After the report the signal goes on to whatever handled it before (the sanitizer here).
    EXPECT_DEATH(segfault(home), "");
    auto reports = reportsIn(home);
    ASSERT_EQ(reports.size(), 1u);
    std::ifstream in(reports[0]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exception Type: SIGSEGV (11)"), std::string::npos) << text;
    EXPECT_NE(text.find("Backtrace:"), std::string::npos);
    // The report must not be readable by other users of the machine.
    EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST(CrashDeathTest, AnUnwritableReportsFolderWritesNothingAndLosesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string home = homeFor("blocked");
    fs::path logs = fs::path(home) / ".local/state/velbox/Logs";
    fs::create_directories(logs);
    // Something that is not a folder sits where the reports go.
    {
        std::ofstream f(logs / "DiagnosticReports");
        f << "keep me";
    }
    EXPECT_DEATH(segfault(home), "");
    // The crash must leave the blocking file as it was, neither replaced by a folder nor
    // overwritten with a report.
    std::ifstream in(logs / "DiagnosticReports");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep me");
}

TEST(UncaughtExceptionRecord, PartsStayOnTheirLines) {
    // Line breaks in the reason become the visible pairs \n and \r, and the frames are joined with
    // ", " inside one pair of parentheses, so the result has exactly three real newlines.
    std::string r = uncaughtExceptionRecord("E", "a\nb\r", "(null)", {"0 x", "1 y"});
    EXPECT_EQ(r, "E\na\\nb\\r\n(null)\n(0 x, 1 y)");
}
