// User folders below the home folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/foundation/Paths.h"
#include "platform/foundation/VirtualClock.h"

namespace {

namespace fs = std::filesystem;

TEST(Paths, FoldersLieBelowTheContextsHome) {
    plat::testing::VirtualClock clock;
    const std::string h = clock.home();
    EXPECT_EQ(plat::paths::home(), h);
    EXPECT_EQ(plat::paths::documents(), h + "/Documents");
    EXPECT_EQ(plat::paths::downloads(), h + "/Downloads");
    EXPECT_EQ(plat::paths::libraryLogs(), h + "/.local/state/velbox/Logs");
    EXPECT_EQ(plat::paths::appConfigDir(), h + "/.config/velbox");
    EXPECT_EQ(plat::paths::appDataDir(), h + "/.local/share/velbox");
    EXPECT_EQ(plat::paths::temporaryDirectory(), h + "/.cache/velbox/tmp");
    EXPECT_FALSE(fs::exists(plat::paths::documents())) << "looking a folder up creates nothing";
}

TEST(Paths, UserDirsAreHonouredOnlyBelowHome) {
    plat::testing::VirtualClock clock;
    const std::string h = clock.home();
    fs::create_directories(h + "/.config");
    // A trailing slash is dropped. A path outside home, one that climbs out with "..", home itself
    // and a relative path all fall back to the default folder.
    struct Case {
        const char* line;
        const char* expected;  // relative to home
    } cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", "/Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/文档/\"", "/文档"},
        {"XDG_DOCUMENTS_DIR=\"/etc\"", "/Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/../../etc\"", "/Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"", "/Documents"},
        {"XDG_DOCUMENTS_DIR=relative/path", "/Documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case overwrites the file, and the expected folder changes with it in the same
        // process, so a value remembered from the first lookup would fail. The download line
        // spells home out and contains a space; it must be honoured even beside a rejected
        // documents line.
        std::ofstream(h + "/.config/user-dirs.dirs")
            << "# written by xdg-user-dirs-update\n"
            << c.line << "\nXDG_DOWNLOAD_DIR=\"" << h << "/Ladda ner\"\n";
        EXPECT_EQ(plat::paths::documents(), h + c.expected);
        EXPECT_EQ(plat::paths::downloads(), h + "/Ladda ner");
    }
}

TEST(Paths, WithoutOverrideTheProcessHomeAndItsXdgVariablesServe) {
    // Without a fresh home from the clock, lookups go by the process environment, which this test
    // changes and must put back.
    plat::testing::VirtualClock clock({.freshHome = false});
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    // Copied into a string because the setenv calls below may invalidate the pointer getenv
    // returned.
    std::string saved = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    // The folders are expected below the resolved home, so symbolic links in HOME are followed
    // before comparing.
    std::string h = fs::weakly_canonical(home).string();

    ::setenv("XDG_CONFIG_HOME", (h + "/cfg").c_str(), 1);
    EXPECT_EQ(plat::paths::appConfigDir(), h + "/cfg/velbox");
    ::setenv("XDG_CONFIG_HOME", "/etc/xdg", 1);  // outside home: ignored
    EXPECT_EQ(plat::paths::appConfigDir(), h + "/.config/velbox");
    if (saved.empty()) {
        ::unsetenv("XDG_CONFIG_HOME");
    } else {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    }
}

TEST(Paths, JoinAndMakeDirectories) {
    // Exactly one slash ends up between the parts, however many they bring, and an empty part adds
    // none.
    EXPECT_EQ(plat::paths::join("/a/", "/b"), "/a/b");
    EXPECT_EQ(plat::paths::join("/", "b"), "/b");
    EXPECT_EQ(plat::paths::join("", "b"), "b");
    EXPECT_EQ(plat::paths::join("/a", ""), "/a");
    plat::testing::VirtualClock clock;
    std::string deep = clock.home() + "/x/y/z";
    EXPECT_TRUE(plat::paths::makeDirectories(deep, 0700));
    EXPECT_TRUE(fs::is_directory(deep));
    // A regular file sits where a parent directory is needed, so creation cannot succeed. The
    // failure comes back as false.
    std::ofstream(clock.home() + "/file") << "x";
    EXPECT_FALSE(plat::paths::makeDirectories(clock.home() + "/file/sub"));
}

}  // namespace
