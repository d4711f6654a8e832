// FileWatcher: a folder's own entries, merged bursts, a vanished folder, cancel.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/foundation/VirtualClock.h"
#include "platform/net/FileWatcher.h"

namespace fs = std::filesystem;

namespace {

using plat::FileWatcher;

// Runs a FileWatcher on a real folder and checks what it reports. Test callbacks append to
// `events`, and the checks read it after pumping `clock`. Each watcher is local to its test body,
// so it is destroyed before the fixture members its callback refers to.
class FileWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fs::path(clock.home()) / "watched";
        // `sub` exists before any watch starts, so its creation is not among the changes a test
        // should see.
        fs::create_directories(folder / "sub");
    }
    // The temporary stream closes at the end of the statement, so the file is written before this
    // returns.
    void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    // Pumps the main queue until an event with these change bits came (bounded).
    bool waitFor(unsigned bits) {
        return clock.runUntil(
            [&] {
                // Searches everything since the last clear, so tests clear `events` before waiting
                // for the next change. A single event must carry all the bits, though it may carry
                // others: added and moved in two separate events do not satisfy a wait for both.
                for (const auto& e : events) {
                    if ((e.changes & bits) == bits) {
                        return true;
                    }
                }
                return false;
            },
            10);
    }

    plat::testing::VirtualClock clock;
    fs::path folder;
    std::vector<FileWatcher::Event> events;
};

TEST_F(FileWatcherTest, ReportsEntriesAddedMovedAndRemovedButNotDeeperChanges) {
    FileWatcher w;
    ASSERT_TRUE(w.start(folder.string(), FileWatcher::kEntries,
                        [&](const FileWatcher::Event& e) { events.push_back(e); }));
    touch(folder / "a.txt");
    ASSERT_TRUE(waitFor(FileWatcher::kEntryAdded));
    EXPECT_EQ(events.back().names, std::vector<std::string>{"a.txt"});

    events.clear();
    fs::rename(folder / "a.txt", folder / "b.txt");
    ASSERT_TRUE(waitFor(FileWatcher::kEntryMoved));
    events.clear();
    fs::remove(folder / "b.txt");
    ASSERT_TRUE(waitFor(FileWatcher::kEntryRemoved));

    events.clear();
    touch(folder / "sub" / "deep.txt");  // inside a sub-folder: not the folder's own entries
    // Appending changes an existing file, where the line before created one.
    std::ofstream(folder / "sub" / "deep.txt", std::ios::app) << "more";
    // The condition never holds, so the queue is pumped for the whole 0.3 and a wrong event has
    // time to show up.
    clock.runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(events.empty());
}

TEST_F(FileWatcherTest, ABurstOfChangesIsMergedIntoOneEvent) {
    FileWatcher w;
    ASSERT_TRUE(w.start(folder.string(), FileWatcher::kEntries,
                        [&](const FileWatcher::Event& e) { events.push_back(e); }));
    for (int i = 0; i < 300; ++i) {
        touch(folder / ("f" + std::to_string(i)));
    }
    // Nothing is delivered until the main queue runs; by then all 300 are in one event.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clock.runUntilIdle();
    ASSERT_EQ(events.size(), 1u);
    // Exact equality, unlike `waitFor`: one extra change bit fails here.
    EXPECT_EQ(events[0].changes, unsigned(FileWatcher::kEntryAdded));
    // 300 names came in but the list stops at `kMaxNames`; `f0` in front shows that the earliest
    // names are kept.
    EXPECT_EQ(events[0].names.size(), FileWatcher::kMaxNames);
    EXPECT_EQ(events[0].names.front(), "f0");
}

TEST_F(FileWatcherTest, AVanishedFolderEndsTheWatch) {
    FileWatcher w;
    ASSERT_TRUE(w.start(folder.string(), FileWatcher::kEntries,
                        [&](const FileWatcher::Event& e) { events.push_back(e); }));
    fs::remove_all(folder);
    ASSERT_TRUE(waitFor(FileWatcher::kFolderGone));
    events.clear();
    fs::create_directories(folder);
    touch(folder / "new.txt");  // a new folder of the same name is not the watched one
    clock.runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(events.empty());
}

TEST_F(FileWatcherTest, RefusesMissingFoldersAndSecondStartsAndStopsOnCancel) {
    FileWatcher missing;
    auto s = missing.start((folder / "nope").string(), FileWatcher::kEntries, [](auto&) {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, ENOENT);

    FileWatcher w;
    ASSERT_TRUE(w.start(folder.string(), FileWatcher::kEntries,
                        [&](const FileWatcher::Event& e) { events.push_back(e); }));
    // The refused start must leave the running watch intact: its own callback records nothing, so
    // the event for `one` can only come through the first.
    EXPECT_FALSE(w.start(folder.string(), FileWatcher::kEntries, [](auto&) {}));
    touch(folder / "one");
    ASSERT_TRUE(waitFor(FileWatcher::kEntryAdded));
    w.cancel();
    // Clearing after the cancel means that only events delivered later can fail the last check.
    events.clear();
    touch(folder / "two");
    clock.runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(events.empty());
}

}  // namespace
