// 20,000 files dropped into a watched backup folder at once, with a lost-events notice from the
// kernel on top: every file reaches the box, in few passes, never two uploads of one file at
// once, with a bounded number of descriptors.

#include <dirent.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "backup/VBBackupAppDelegate.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/FileWatcher.h"
#include "tests/backup/support/BackupFixture.h"

namespace backuptest {
namespace {

namespace fs = std::filesystem;

// Counts the entries of /proc/self/fd, so it needs Linux. The figure includes ".", ".." and the
// descriptor opendir itself holds, the same surplus in each call, so differences between two calls
// are exact.
int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) {
            ++n;
        }
        ::closedir(d);
    }
    return n;
}

class BackupBurstSlow : public BackupFixture {};

TEST_F(BackupBurstSlow, TwentyThousandFilesAndALostEventsNotice) {
    auto& d = plat::UserDefaults::standard();
    d.setString("backupStartTime", "0");
    d.setString("backupEndTime", "24");
    auto app = std::make_unique<VBBackupAppDelegate>();
    const std::string root = localFolder("burst");
    writeFile(root + "/first.txt", "first");
    addFolder(root, VBBackupStatusDone, true);
    app->autoBackup();
    // The pass that sends first.txt must be over before the burst, so that the baseline below is
    // taken at rest.
    ASSERT_TRUE(advanceUntil([&] { return app->incrementalBackup().stats().passesEnded == 1; }));
    app->registerFileObserverWithPath(root);
    ASSERT_TRUE(app->isWatching(root));
    // Taken after watching began, so the watcher's own descriptors do not count as growth.
    const int baseline = openDescriptors();

    constexpr int kFiles = 20000;
    // Each text ends with its own number, so no two files are equal and a mix-up shows. File 27
    // holds 16 + 27 = 43 times "b" and then "27", 45 bytes.
    for (int i = 0; i < kFiles; ++i) {
        writeFile(root + "/f" + std::to_string(i) + ".txt",
                  std::string(size_t(16 + i % 200), char('a' + i % 26)) + std::to_string(i));
    }
    // The kernel's queue overflowed: any change may hide there.
    app->folderChanged(root, plat::FileWatcher::kOverflow);

    const auto& stats = app->incrementalBackup().stats();
    int mostDescriptors = baseline;
    const std::string copy = boxCopy(root);
    // Counts whole files only, as names with ".temptd_" are partials. "first.txt" starts with "f"
    // too, hence the goal of 20,001. A folder that cannot be opened yet counts as 0.
    auto onBox = [&] {
        int n = 0;
        if (DIR* dir = ::opendir(box->localPath(copy).c_str())) {
            while (dirent* e = ::readdir(dir)) {
                n += e->d_name[0] == 'f' &&
                     std::string(e->d_name).find(".temptd_") == std::string::npos;
            }
            ::closedir(dir);
        }
        return n;
    };
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    for (int step = 0; step < 20000 && !done; ++step) {
        clock->runUntil([] { return false; }, 0.05);
        clock->advance(1);
        mostDescriptors = std::max(mostDescriptors, openDescriptors());
        // Idle alone is not enough, as a further pass may still follow. Asking it first also
        // spares a scan of the big folder while a pass runs.
        done = !app->incrementalBackup().isRunning() && onBox() == kFiles + 1;
        // A limit in real time, beside the one on steps. Leaving here keeps `done` false, and the
        // checks below then decide.
        if (std::chrono::steady_clock::now() - start > std::chrono::minutes(20)) {
            break;
        }
    }
    // Events still waiting start passes that find nothing to send.
    advanceUntil([&] { return false; }, 1, 10);
    const bool ended = advanceUntil([&] { return !app->incrementalBackup().isRunning(); });
    std::printf("burst: %s after %.0f s, %d files on the box\n",
                done ? "all sent" : "NOT all sent",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                onBox());
    // Printed before the checks, so a failing run still shows its figures.
    std::printf(
        "burst: %lld passes started, %lld ended; %lld uploads (%lld failed), at most %lld "
        "at once; descriptors %d before, at most %d during\n",
        (long long)stats.passesStarted, (long long)stats.passesEnded,
        (long long)stats.uploadsStarted, (long long)stats.uploadsFailed,
        (long long)stats.mostUploadsAtOnce, baseline, mostDescriptors);
    ASSERT_TRUE(ended);
    EXPECT_EQ(onBox(), kFiles + 1);
    const auto want = expectedTree(root);
    const auto got = boxTree(copy);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [rel, bytes] : want) {
        auto it = got.find(rel);
        // Stops at the first bad file instead of reporting up to 20,001 of them.
        ASSERT_TRUE(it != got.end() && it->second == bytes) << rel;
    }
    EXPECT_LE(stats.passesStarted, 6);  // the first, and few for the whole burst
    EXPECT_EQ(stats.sameFileTwiceAtOnce, 0);
    EXPECT_LE(stats.mostUploadsAtOnce, VBIncrementalBackup::kMaxUploads);
    EXPECT_EQ(stats.uploadsStarted, kFiles + 1);  // each file once
    EXPECT_LE(mostDescriptors - baseline, 64);
    // No two bodies of one file overlapped on the box.
    std::map<std::string, std::pair<uint64_t, uint64_t>> last;
    for (const auto& e : box->journal()) {
        if (e.action != "upload") {
            continue;
        }
        auto it = last.find(e.path);
        if (it != last.end()) {
            // Strictly less: after a body that ended at 9, the next one of that path may begin at
            // 10 but not at 9.
            EXPECT_TRUE(it->second.second < e.begun) << e.path;
        }
        last[e.path] = {e.begun, e.ended};
    }
}

}  // namespace
}  // namespace backuptest
