// Backups killed with SIGKILL at seeded moments, each followed by a fresh client process (the
// real stack, its own HOME and records): after every kill each file has a whole copy on the box,
// old or new; at the end the box holds exactly the new tree with no set-aside copy and no
// partial file left, and no upload began again at 0 where the box held a partial of it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "backup/VBBackupRules.h"
#include "tests/backup/support/BackupFixture.h"
#include "tests/support/SpawnedClient.h"
#include "tests/support/Wait.h"

namespace backuptest {
namespace {

namespace fs = std::filesystem;
using Fault = boxsim::BoxSim::Fault;
using Tree = std::map<std::string, std::string>;

class BackupKillSlow : public BackupFixture {
  protected:
    void SetUp() override {
        BackupFixture::SetUp();
        childHome = home() + "/child";
        fs::create_directories(childHome);
        root = localFolder("相册");
        copy = boxCopy(root);
    }
    pid_t spawn(const std::string& mode) {
        std::vector<std::string> args = {VB_BACKUP_CHILD,
                                         mode,
                                         "127.0.0.1",
                                         std::to_string(box->httpPort()),
                                         std::to_string(box->httpsPort()),
                                         box->issueToken(),
                                         serial,
                                         backupFolder(),
                                         root};
        const pid_t pid = vbtest::spawnWithHome(std::move(args), childHome);
        EXPECT_GT(pid, 0);
        return pid;
    }
    // The child's exit code once it ended within `seconds`; -1 when it was still running (it
    // is killed then) or ended by a signal.
    int reap(pid_t pid, int seconds = 120) { return vbtest::reapWithin(pid, seconds); }
    bool allBodiesEnded() {
        for (const auto& e : box->journal()) {
            if (!e.ended) {
                return false;
            }
        }
        return true;
    }
    bool exited(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            return true;
        }
        return false;
    }
    // Starts a child with one seeded fault and kills it at the fault (or, when the fault is not
    // met soon, wherever it is then).
    void killOnce(const std::string& mode, std::mt19937& gen, int i) {
        box->clearFaults();
        const int kind = i % 6;
        const int64_t bytes = std::uniform_int_distribution<int64_t>(1, 250000)(gen);
        switch (kind) {
            case 0:
                box->addFault(Fault::stalled("get_info", -1));
                break;
            case 1:
                box->addFault(Fault::stalled("rename", -1));
                break;
            case 2:
                box->addFault(Fault::stalled(mode == "full" ? "mkdir" : "delete", -1));
                break;
            case 3:
            case 4:
                box->addFault(Fault::stallAfter("upload", bytes, -1));
                break;
            default:
                break;  // a moment of time
        }
        reaped = false;
        pid_t pid = spawn(mode);
        if (kind == 5) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 900)(gen)));
        } else {
            vbtest::eventually([&] { return box->stalledRequests() > 0 || exited(pid); },
                               std::chrono::milliseconds(1500));
        }
        if (!reaped) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ++killed;
        }
        box->clearFaults();
        ASSERT_TRUE(vbtest::eventually([&] { return allBodiesEnded(); }, std::chrono::seconds(30)));
    }
    // Every file of `fresh` that `old` has too has a whole copy on the box, the old or the new;
    // and a partial on the box is only ever a beginning of the new content.
    void expectWholeCopies(const Tree& old, const Tree& fresh, bool perFileAside) {
        const std::string aside = vbbackup::setAsidePath(copy);
        for (const auto& [rel, bytes] : fresh) {
            auto it = old.find(rel);
            if (it == old.end()) {
                continue;
            }
            const std::string here = boxFile(copy + "/" + rel);
            const std::string away =
                boxFile(perFileAside ? copy + "/" + rel + "_temp" : aside + "/" + rel);
            const bool whole =
                (boxHas(copy + "/" + rel) && (here == bytes || here == it->second)) ||
                (boxHas(perFileAside ? copy + "/" + rel + "_temp" : aside + "/" + rel) &&
                 (away == bytes || away == it->second));
            if (!whole) {
                size_t d = 0;
                while (d < away.size() && d < bytes.size() && away[d] == bytes[d]) {
                    ++d;
                }
                std::string j;
                for (const auto& e : box->journal()) {
                    if (e.path.find(rel) != std::string::npos) {
                        j += " [" + e.path.substr(e.path.size() - 12) + " off " +
                             std::to_string(e.offset) + " bytes " + std::to_string(e.bytes) + "]";
                    }
                }
                ADD_FAILURE() << "first difference at " << d << j;
            }
            ASSERT_TRUE(whole) << rel << ": here " << (boxHas(copy + "/" + rel) ? "" : "none ")
                               << here.size() << " away " << away.size() << " new " << bytes.size()
                               << " old " << it->second.size();
        }
        for (const auto& [rel, bytes] : boxTree(copy)) {
            const auto cut = rel.find(".temptd_");
            if (cut == std::string::npos) {
                continue;
            }
            const std::string of = rel.substr(0, cut);
            ASSERT_TRUE(fresh.count(of)) << rel;
            ASSERT_TRUE(bytes.size() <= fresh.at(of).size() &&
                        fresh.at(of).compare(0, bytes.size(), bytes) == 0)
                << "the partial of " << of << " is no beginning of its content";
        }
    }
    // No upload began at 0 while the box held a partial of the same content.
    void expectNoBodyBegunAgain(const Tree& content) {
        int cut = 0;
        int resumed = 0;
        std::map<std::string, int64_t> partial;  // box path -> bytes in its partial
        for (const auto& e : box->journal()) {
            if (e.action != "upload") {
                continue;
            }
            const std::string rel = vbbackup::relativePath(copy, e.path);
            ASSERT_TRUE(content.count(rel)) << e.path;
            const int64_t size = int64_t(content.at(rel).size());
            if (partial[e.path] > 0) {
                EXPECT_EQ(e.offset, partial[e.path]) << "begun again: " << e.path;
                ++resumed;
            }
            const int64_t end = e.offset + e.bytes;
            partial[e.path] = end == size ? 0 : end;  // a whole body is promoted
            cut += end == size ? 0 : 1;
        }
        std::printf("kills: %d; bodies cut: %d; bodies that went on from a partial: %d\n", killed,
                    cut, resumed);
    }
    // The box copy is the tree, file for file, with no set-aside copy and no partial left.
    void expectFinalBox(const Tree& content) {
        const Tree onBox = boxTree(copy);
        for (const auto& [rel, bytes] : content) {
            auto it = onBox.find(rel);
            EXPECT_TRUE(it != onBox.end() && it->second == bytes) << "not on the box: " << rel;
        }
        for (const auto& [rel, bytes] : onBox) {
            EXPECT_TRUE(content.count(rel)) << "left on the box: " << rel;
        }
        EXPECT_EQ(boxDirs(copy), expectedDirs(root));
        EXPECT_FALSE(boxHas(vbbackup::setAsidePath(copy)));
    }
    Tree writeTree(unsigned seed, bool withNewFile) {
        std::mt19937 gen(seed);
        const char* names[] = {"a.bin",        "b.bin", "sub/c.bin", "sub/d.bin",
                               "sub/深/e.bin", "f.bin", "g.bin",     "sub/h.bin"};
        for (const char* n : names) {
            const size_t size = std::uniform_int_distribution<size_t>(300000, 1500000)(gen);
            writeFile(root + "/" + n, randomBytes(size, gen()));
        }
        writeFile(root + "/small.txt", "small " + std::to_string(seed));
        writeFile(root + "/empty", "");
        if (withNewFile) {
            writeFile(root + "/sub/new.txt", "new " + std::to_string(seed));
        }
        return expectedTree(root);
    }

    std::string childHome;
    std::string root;
    std::string copy;
    bool reaped = false;
    int killed = 0;
};

TEST_F(BackupKillSlow, AFullRunOverAnOlderCopyKilledThirtyTimes) {
    // The older copy on the box.
    Tree old = writeTree(1, false);
    for (const auto& [rel, bytes] : old) {
        writeFile(box->localPath(copy + "/" + rel).string(), bytes);
    }
    writeFile(box->localPath(copy + "/only-old.txt").string(), "kept aside until done");
    const Tree fresh = writeTree(2, true);
    std::mt19937 gen(20240601);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        killOnce("full", gen, i);
        expectWholeCopies(old, fresh, false);
        if (HasFatalFailure()) {
            return;
        }
    }
    pid_t pid = spawn("full");
    ASSERT_EQ(reap(pid), 0);
    expectFinalBox(fresh);
    expectNoBodyBegunAgain(fresh);
}

TEST_F(BackupKillSlow, TheSetAsideSequenceKilledThirtyTimes) {
    const Tree old = writeTree(3, false);
    ASSERT_EQ(reap(spawn("full")), 0);
    expectFinalBox(old);
    const Tree fresh = writeTree(4, true);
    // A later modification time, so that even an equal text never hides the change.
    for (const auto& [rel, bytes] : fresh) {
        setMtime(root + "/" + rel, 1900000000);
    }
    box->clearJournal();
    std::mt19937 gen(20240602);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        killOnce("pass", gen, i);
        expectWholeCopies(old, fresh, true);
        if (HasFatalFailure()) {
            return;
        }
    }
    int code = -1;
    for (int pass = 0; pass < 3 && code != 0; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        code = reap(spawn("pass"), 120);
        std::printf("pass %d: exit %d after %.1f s\n", pass, code,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    ASSERT_EQ(code, 0);
    expectFinalBox(fresh);
    expectNoBodyBegunAgain(fresh);
}

}  // namespace
}  // namespace backuptest
