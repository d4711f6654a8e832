// The folder backup's walks over a tree of many small files, each next to find(1) printing the
// same attributes ("%P %s %T@") over the same tree in the same run, warm cache:
//   - a full run's walk with a record written for every file (fresh database each time);
//   - a pass over the unchanged tree (every record finished), which must read no contents:
//     every file's access time is set far back first, so a read of any file would move it.
//
//   backup_scan_bench <folders> <files per folder> <repetitions> <work folder>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backup/VBBackupModel.h"
#include "backup/VBBackupPrepare.h"
#include "backup/VBBackupRules.h"
#include "backup/VBBackupScanner.h"
#include "bench/BenchRows.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/store/Store.h"
#include "transfer/VBBackupFIleItem.h"

namespace fs = std::filesystem;

namespace {

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time (user and system) of this process's threads, or of its waited-for children.
double cpuSeconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double best(int reps, const std::function<double()>& f) {
    double b = 1e30;
    for (int i = 0; i < reps; ++i) {
        b = std::min(b, f());
    }
    return b;
}

// find(1) over the tree, its output read through a pipe as a program reading it would.
double findOnce(const std::string& root) {
    const std::string cmd = "find '" + root + "' -printf '%P %s %T@\\n'";
    return seconds([&] {
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[1 << 16];
        while (p && std::fread(buf, 1, sizeof buf, p) > 0) {
        }
        if (p) {
            ::pclose(p);
        }
    });
}

void makeTree(const std::string& root, int folders, int files) {
    if (fs::exists(root + "/.made")) {
        return;
    }
    std::string bytes(64, 'x');
    for (int d = 0; d < folders; ++d) {
        const std::string dir = root + "/folder " + std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < files; ++f) {
            std::ofstream(dir + "/file " + std::to_string(f) + ".txt") << bytes << d << f;
        }
    }
    std::ofstream(root + "/.made") << "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: backup_scan_bench <folders> <files> <reps> <work>\n");
        return 2;
    }
    const int folders = std::atoi(argv[1]);
    const int files = std::atoi(argv[2]);
    const int reps = std::max(1, std::atoi(argv[3]));
    const std::string work = argv[4];
    const std::string root = work + "/tree";
    makeTree(root, folders, files);

    plat::testing::VirtualClock clock;
    const std::string user = "admin";
    const std::string serial = "VB5M00001";
    int dbCounter = 0;
    auto freshDatabase = [&] {
        plat::store::Configuration c;
        c.path = work + "/db" + std::to_string(++dbCounter) + ".realm";
        c.schemaVersion = 18;
        plat::store::Configuration::setDefaultConfiguration(c);
        vbbackup::defaultDatabase();  // made and opened before the clock runs, as in the program
    };

    findOnce(root);  // warm the cache
    vbbackup::scanFolder(root);

    // find and ours alternate, so a change of the machine's load meets both alike; the best of
    // each counts. Every full run writes into a fresh database.
    double findTime = 1e30, fullTime = 1e30, passTime = 1e30;
    double findCpu = 1e30, fullCpu = 1e30, passCpu = 1e30;
    auto findMeasured = [&] {
        const double c0 = cpuSeconds(RUSAGE_CHILDREN);
        findTime = std::min(findTime, findOnce(root));
        findCpu = std::min(findCpu, cpuSeconds(RUSAGE_CHILDREN) - c0);
    };
    size_t recorded = 0;
    for (int i = 0; i < reps; ++i) {
        findMeasured();
        freshDatabase();
        const double c0 = cpuSeconds(RUSAGE_SELF);
        fullTime = std::min(fullTime, seconds([&] {
                                auto r = vbbackup::prepareFullRun(user, serial, root);
                                recorded = r->queue.size();
                            }));
        fullCpu = std::min(fullCpu, cpuSeconds(RUSAGE_SELF) - c0);
    }

    // Every record finished, as after a full run; every access time far back, so that a read of
    // a file's contents would move it.
    {
        auto db = vbbackup::defaultDatabase();
        db->write([&] {
            for (auto& r : db->objects<VBBackupFIleItem>().all()) {
                r.currentOffset = r.fileSize;
                db->addOrUpdate(r);
            }
        });
    }
    const auto scan = vbbackup::scanFolder(root);
    for (const auto& f : scan.files) {
        struct timespec t[2] = {{946684800, 0}, {0, UTIME_OMIT}};
        ::utimensat(AT_FDCWD, (root + "/" + f.relativePath).c_str(), t, 0);
    }
    size_t jobs = 0;
    for (int i = 0; i < reps; ++i) {
        findMeasured();
        const double c0 = cpuSeconds(RUSAGE_SELF);
        passTime = std::min(passTime, seconds([&] {
                                jobs = vbbackup::scanForPass(user, serial, root)->jobs.size();
                            }));
        passCpu = std::min(passCpu, cpuSeconds(RUSAGE_SELF) - c0);
    }
    size_t read = 0;
    for (const auto& f : scan.files) {
        struct stat st {};
        if (::stat((root + "/" + f.relativePath).c_str(), &st) == 0 &&
            st.st_atim.tv_sec != 946684800) {
            ++read;
        }
    }
    // Where the time goes: the walk alone, one read of the folder's records.
    const double walkTime =
        best(reps, [&] { return seconds([&] { vbbackup::scanFolder(root, true); }); });
    const double readTime = best(reps, [&] {
        return seconds([&] {
            auto db = vbbackup::defaultDatabase();
            vbbackup::fileItemsOfFolder(*db, user, serial, root);
        });
    });
    std::printf(
        "tree: %d folders, %zu files; records written: %zu; the pass found %zu to send "
        "and read the contents of %zu files\n",
        folders, scan.files.size(), recorded, jobs, read);
    std::printf(
        "parts: the walk with its readability check %.1f ms, reading the folder's "
        "records %.1f ms\n",
        walkTime * 1000, readTime * 1000);
    vbbench::printHeader();
    vbbench::printRow({"full run: walk and records", fullTime * 1000, findTime * 1000, "ms",
                       vbbench::Bound::AtMost, 4});
    vbbench::printRow({"pass over the unchanged tree", passTime * 1000, findTime * 1000, "ms",
                       vbbench::Bound::AtMost, 2});
    // The same in processor time, which another build on the machine disturbs far less.
    vbbench::printRow({"full run: walk and records (cpu)", fullCpu * 1000, findCpu * 1000, "ms",
                       vbbench::Bound::AtMost, 4});
    vbbench::printRow({"pass over the unchanged tree (cpu)", passCpu * 1000, findCpu * 1000, "ms",
                       vbbench::Bound::AtMost, 2});
    return 0;
}
