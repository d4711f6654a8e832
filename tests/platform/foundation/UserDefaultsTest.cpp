// User defaults: typed values, persistence, atomic writes, damaged files.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <json/reader.h>

#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/VirtualClock.h"
#include "tests/support/Wait.h"

// Runs a key-value store against one JSON file under the virtual clock's home folder. Most tests
// write through one store inside an inner scope, let it be destroyed, then open a second one on
// the same path, so the values they check have come back from disk. The damage tests put a bad
// file or a locked folder in place before the store opens. The crash test starts this same test
// program again as a child process, hands it the file's path in an environment variable and learns
// from a ".ready" marker file that the first write is complete.
extern char** environ;

namespace {

namespace fs = std::filesystem;

class Defaults : public ::testing::Test {
  protected:
    // Must stay declared before `file`, whose initializer calls clock.home(): members are
    // initialized in declaration order.
    plat::testing::VirtualClock clock;
    std::string file = plat::paths::join(clock.home(), "prefs/defaults.json");

    // A failed read gives an empty string, the same as an empty file, so a test can poll a file
    // that does not exist yet.
    static std::string slurp(const std::string& p) {
        auto r = plat::files::readFile(p);
        return r ? *r : std::string();
    }
    // The dot that ends the prefix keeps the live "defaults.json" out of the list, while any
    // sibling such as "defaults.json.corrupt-..." is taken. The folder must exist, since the
    // directory iterator throws otherwise.
    std::vector<std::string> movedAside() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(fs::path(file).parent_path())) {
            std::string n = e.path().filename().string();
            if (n.find("defaults.json.") == 0) {
                out.push_back(e.path().string());
            }
        }
        return out;
    }
};

TEST_F(Defaults, TypedValuesSurviveAReopenInAPrivateFile) {
    {
        plat::UserDefaults d(file);
        EXPECT_FALSE(d.loadError());
        d.setString("m5DeviceSNKey", "SN-1 \"引号\"");
        d.setInteger("m5ConnectType", 5);
        // 2^62 does not fit in 32 bits; a store that narrowed it to an int would give back 0.
        d.setInteger("big", int64_t(1) << 62);
        // The quarter is exact in binary, so the test can compare with EXPECT_EQ after the reopen.
        // Text with too few digits would lose it.
        d.setDouble("m5PasswordExpireDate", 1715000000.25);
        d.setBool("m5IsAutoLoginKey", true);
        // Holds a zero byte and bytes that are not valid UTF-8, which would not survive being
        // stored as plain text.
        d.setData("realmKey", {0, 1, 2, 254, 255});
        Json::Value list(Json::arrayValue);
        list.append("/Users/a");
        d.setObject("backupFolders", list);
        d.setString("gone", "x");
        d.removeObject("gone");
        EXPECT_TRUE(d.synchronize());
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries; what remains must be read and
    // write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    plat::UserDefaults d(file);
    EXPECT_EQ(d.string("m5DeviceSNKey"), "SN-1 \"引号\"");
    EXPECT_EQ(d.integer("m5ConnectType"), 5);
    EXPECT_EQ(d.integer("big"), int64_t(1) << 62);
    EXPECT_EQ(d.doubleValue("m5PasswordExpireDate"), 1715000000.25);
    EXPECT_TRUE(d.boolean("m5IsAutoLoginKey"));
    EXPECT_EQ(d.data("realmKey"), (std::vector<uint8_t>{0, 1, 2, 254, 255}));
    EXPECT_EQ(d.object("backupFolders")[0].asString(), "/Users/a");
    EXPECT_FALSE(d.contains("gone"));
}

// Each stored value is read through all three getters. The type it was stored as matters: the text
// "42" reads as the integer 42 but as false, while the number 7 reads as true. 2.5 is cut to 2,
// and a boolean has no text form.
TEST_F(Defaults, ReadsConvertLikeThePlatformDefaults) {
    plat::UserDefaults d(file);
    d.setString("numText", "42");
    d.setString("yes", "YES");
    d.setString("word", "hello");
    d.setInteger("n", 7);
    d.setBool("flag", true);
    d.setDouble("half", 2.5);
    struct Case {
        const char* key;
        int64_t integer;
        bool boolean;
        // An empty optional means that no string comes back at all, which differs from an empty
        // string.
        std::optional<std::string> text;
    } cases[] = {
        {"numText", 42, false, "42"}, {"yes", 0, true, "YES"}, {"word", 0, false, "hello"},
        {"n", 7, true, "7"},          {"flag", 1, true, {}},   {"half", 2, true, "2.5"},
        {"absent", 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(d.integer(c.key), c.integer);
        EXPECT_EQ(d.boolean(c.key), c.boolean);
        EXPECT_EQ(d.string(c.key), c.text);
    }
    // Text is not handed out as its raw bytes; asking for data under a text key gives nothing.
    EXPECT_EQ(d.data("word"), std::nullopt);
}

TEST_F(Defaults, ChangesAreWrittenWithoutSynchronize) {
    {
        plat::UserDefaults d(file);
        d.setString("k", "v");
        // Written on a background queue soon; wait for the file to show it.
        bool seen =
            clock.runUntil([&] { return slurp(file).find("\"k\"") != std::string::npos; }, 20);
        // Checked while `d` is still alive, so the write cannot be the work of its destructor.
        EXPECT_TRUE(seen);
    }
    plat::UserDefaults d(file);
    EXPECT_EQ(d.string("k"), "v");
}

// The underscore keeps keys of different threads apart: thread 1 with 12 gives "t1_12", thread 11
// with 2 gives "t11_2". Two full-length ints still fit in the 32 bytes.
std::string keyOf(int thread, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "t%d_%d", thread, i);
    return buf;
}

// Four threads set 100 keys each, and each one synchronizes at 0, 25, 50 and 75, so saves overlap
// with changes made by the others. An older snapshot written last would drop keys. Keys 76 to 99
// follow a thread's own last synchronize, yet they too must be on disk once the store is
// destroyed.
TEST_F(Defaults, ConcurrentWritersLoseNothing) {
    {
        plat::UserDefaults d(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&d, t] {
                for (int i = 0; i < 100; ++i) {
                    d.setInteger(keyOf(t, i), i);
                    if (i % 25 == 0) {
                        d.synchronize();
                    }
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
    }
    plat::UserDefaults d(file);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(d.integer(keyOf(t, i)), i);
        }
    }
}

TEST_F(Defaults, DamagedFilesAreMovedAsideNeverLost) {
    // `tag` is expected twice: in the load error's message and in the name given to the file that
    // was moved aside.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        const char* tag;
    } cases[] = {
        {"truncated JSON",
         [](const std::string& p) { std::ofstream(p) << "{\"m5ConnectType\": 5,"; }, "corrupt"},
        {"not a dictionary", [](const std::string& p) { std::ofstream(p) << "[1,2]"; }, "corrupt"},
        {"binary garbage",
         [](const std::string& p) {
             // The length is given because the literal starts with a zero byte; without it the
             // string would end there and the file would be empty.
             std::ofstream(p, std::ios::binary) << std::string("\0\xff\xfe", 3);
         },
         "corrupt"},
        {"a folder in its place", [](const std::string& p) { fs::create_directories(p + "/x"); },
         "unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case in an empty folder, so that the single moved file counted below belongs
        // to this case.
        fs::remove_all(fs::path(file).parent_path());
        fs::create_directories(fs::path(file).parent_path());
        c.damage(file);
        // Stays empty for the folder case, which skips the byte comparison further down.
        std::string before = fs::is_regular_file(file) ? slurp(file) : std::string();

        plat::testing::LogCapture log;
        {
            plat::UserDefaults d(file);
            ASSERT_TRUE(d.loadError());
            EXPECT_NE(d.loadError()->message.find(c.tag), std::string::npos);
            EXPECT_TRUE(log.contains("moved to"));
            EXPECT_FALSE(d.contains("m5ConnectType"));
            // After the damage has been moved away the store is empty but usable, and this value
            // goes into a new file at the original path.
            d.setInteger("fresh", 1);
            EXPECT_TRUE(d.synchronize());
        }
        auto aside = movedAside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(aside[0].find(std::string("defaults.json.") + c.tag + "-"), std::string::npos);
        if (!before.empty()) {
            EXPECT_EQ(slurp(aside[0]), before) << "the damaged file is kept byte for byte";
        }
        plat::UserDefaults again(file);
        EXPECT_FALSE(again.loadError());
        EXPECT_EQ(again.integer("fresh"), 1);
    }
}

TEST_F(Defaults, AFileThatCannotBeMovedAsideIsNeverOverwritten) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root ignores folder permissions";
    }
    fs::create_directories(fs::path(file).parent_path());
    // The temporary stream closes at the end of this statement, before the folder is locked. Mode
    // 0500 then lets files be read but lets no entry be created, renamed or removed, so the move
    // must fail.
    std::ofstream(file) << "{broken";
    ::chmod(fs::path(file).parent_path().c_str(), 0500);
    {
        plat::UserDefaults d(file);
        EXPECT_FALSE(d.isWritable());
        d.setInteger("x", 1);
        EXPECT_FALSE(d.synchronize());
    }
    ::chmod(fs::path(file).parent_path().c_str(), 0700);
    // Read after the store is gone, so that a write made during its destruction would show as
    // well.
    EXPECT_EQ(slurp(file), "{broken");
}

TEST_F(Defaults, StandardDefaultsLiveInTheContextsConfigFolder) {
    auto& d = plat::UserDefaults::standard();
    EXPECT_EQ(d.filePath(), clock.home() + "/.config/velbox/defaults.json");
    EXPECT_EQ(&d, &plat::UserDefaults::standard());
}

// --- crash mid-write ----------------------------------------------------------------------

// The child half of CrashMidWriteNeverLeavesAHalfWrittenFile: rewrites the file in a tight
// loop until it is killed. Each snapshot holds a counter and a payload derived from it.
TEST(DefaultsCrashChild, Writer) {
    const char* path = std::getenv("VB_DEFAULTS_CRASH_FILE");
    if (!path) {
        GTEST_SKIP() << "runs only as the child of the crash test";
    }
    plat::UserDefaults d(path);
    for (int i = 1; i < 1000000; ++i) {
        // One value per snapshot, so every complete file is self-consistent.
        Json::Value snap(Json::objectValue);
        snap["counter"] = i;
        // Length and letter both follow from the counter: 3001 gives 4001 characters, all 'l'
        // (3001 % 26 is 11). A file mixed from two snapshots would therefore not match its own
        // counter.
        snap["payload"] = std::string(size_t(4000 + i % 3000), char('a' + i % 26));
        d.setObject("snapshot", snap);
        d.synchronize();
        // The marker comes after the first synchronize has returned, so the parent does not kill
        // the child before a first write was tried.
        if (i == 1) {
            std::ofstream(std::string(path) + ".ready") << "1";
        }
    }
}

TEST_F(Defaults, CrashMidWriteNeverLeavesAHalfWrittenFile) {
    fs::create_directories(fs::path(file).parent_path());
    std::string self = fs::read_symlink("/proc/self/exe").string();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // A marker left by the previous round would end the wait below at once, before the new
        // child has written.
        fs::remove(file + ".ready");
        std::string env = "VB_DEFAULTS_CRASH_FILE=" + file;
        std::vector<std::string> envs{env};
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("VB_DEFAULTS_CRASH_FILE=", 0) != 0) {
                envs.push_back(*e);
            }
        }
        std::vector<char*> envp;
        // These pointers lead into the strings of `envs`, which must neither grow nor go away
        // until posix_spawn has returned.
        for (auto& s : envs) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=DefaultsCrashChild.Writer";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        // Wait (bounded) until the child writes, then kill it at some point of its loop.
        vbtest::eventually([&] { return fs::exists(file + ".ready"); }, std::chrono::seconds(10));
        // The delay grows from 15 to 64 ms over the eight rounds, so the kill lands at different
        // points of the write loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + 7 * round));
        ::kill(pid, SIGKILL);
        // The child is reaped before the file is opened, so nothing is still writing to it.
        int status = 0;
        ::waitpid(pid, &status, 0);

        plat::testing::LogCapture log;
        plat::UserDefaults d(file);
        EXPECT_FALSE(d.loadError()) << d.loadError()->message;
        Json::Value snap = d.object("snapshot");
        int counter = snap["counter"].asInt();
        ASSERT_GE(counter, 1) << "the child had written at least once";
        std::string payload = snap["payload"].asString();
        EXPECT_EQ(payload.size(), size_t(4000 + counter % 3000));
        EXPECT_EQ(payload[0], char('a' + counter % 26));
    }
    // A writer killed between writing its temporary file and renaming it leaves that file
    // behind; it is cleaned away and never read.
    for (auto& e : fs::directory_iterator(fs::path(file).parent_path())) {
        std::string n = e.path().filename().string();
        EXPECT_FALSE(n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) << n;
    }
}

}  // namespace
