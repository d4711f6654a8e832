// A big batch of uploads through the browser's upload entry and the real transfer list, on a
// real Qt event loop (offscreen), with the real store in a private home and an in-process
// boxsim as the box; the transfer list's window is shown. Rows:
//   1. the window thread's longest stall while N (20,000) small files are queued: a 5 ms
//      heartbeat timer on the window thread records the largest gap between its beats, from
//      the entry call until every row is queued (target: at most 50 ms);
//   2. the time from the entry call until the list shows all N rows and the store holds all N
//      records, against writing the same N records in one write transaction of the store in
//      the same run (best of three; target: at most 2 times);
//   3. the window thread's processor time per progress report of a transfer with 1,000 rows
//      in the list, against the same with that row alone: the two lists in two processes side
//      by side on one processor, their rounds alternating, the least round of each counting
//      (target: at most 1.2 times).
// The head upload's request is held by the box (a stall), so that the rows wait behind it as
// behind a large file and none leaves the list while it is measured. A folder dropped as a
// whole has its files posted 150 ms apart by the browser (20,000 files: 50 minutes), so the
// bench hands the entry the folder's 20,000 files, as the open panel does for a selection of
// them, which the browser posts without a pause. Besides the rows it prints where the time
// went: the entry call itself, the browser's "addTransmitTask" posts, the list after them.
// When the batch is not queued within the time limit, a watchdog thread prints the rows with
// what was reached (lower bounds) and ends the process: the window thread may then be inside
// one long turn of its event loop, where nothing of its own can stop it.
//
// Usage: transfer_queue_bench [files=20000] [rows for the progress row=1000] [work folder]
//                             [time limit of the batch in seconds=100]

#include <sched.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRows.h"
#include "bench/BenchStats.h"
#include "browser/VBBrowserUpload.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/store/Store.h"
#include "platform/system/SystemShutdown.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/browser/RecordingBrowserView.h"
#include "tests/support/PlatformFakes.h"
#include "tools/boxsim/BoxSim.h"
#include "transfer/VBM5TransmitController.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransmitStatus.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadFileRequest.h"
#include "transfer/ui/VBM5TransmitViewController.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Adapter: the bench's only contact with the browser and the transfer list. After a change of
// the list's notifications or of how it counts its rows, only this section changes.
namespace adapter {

// The browser's upload: what the upload button's open panel and a drop on the grid or the list
// hand over (VBBrowserUpload::uploadWithURLs), for my space showing `boxFolder`.
struct Uploader {
    RecordingBrowserView view;
    std::unique_ptr<VBBrowserUpload> upload;
    explicit Uploader(const std::string& boxFolder) {
        VBBrowserUpload::Host host;
        host.shownFolder = [boxFolder] { return std::optional<std::string>(boxFolder); };
        upload = std::make_unique<VBBrowserUpload>(VBBrowserUpload::Space::MySpace, view,
                                                   std::move(host));
    }
    void queue(const std::vector<std::string>& localPaths) { upload->uploadWithURLs(localPaths); }
};

// Calls `seen` at every "addTransmitTask" post (the browser's hand-over to the list), on the
// posting thread, for as long as the token lives.
plat::ObserverToken onAddPosted(std::function<void()> seen) {
    return plat::NotificationCenter::defaultCenter().addObserver(
        vbnote::kAddTransmitTask, [seen = std::move(seen)](const plat::Notification&) { seen(); });
}

// Rows of the list's uploads in progress.
size_t rowsQueued(VBM5TransmitController& list) {
    return list.list(VBM5TransmitController::kUploading).transmitItems.size();
}

// Stored upload records (of any user and box), read through a connection of its own, so that
// a thread other than the window thread can count them while the window thread is busy.
// `readFrom`, when given, gets the time the count's read began: the count (some milliseconds
// for 20,000 records) sees the store as it was then, so that is when what it found was true.
size_t recordsStored(const std::string& dbPath,
                     std::chrono::steady_clock::time_point* readFrom = nullptr) {
    sqlite3* db = nullptr;
    size_t n = 0;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM VBTransmittingItem WHERE isUpload = 1", -1,
                               &st, nullptr) == SQLITE_OK) {
            if (readFrom) {
                *readFrom = std::chrono::steady_clock::now();
            }
            if (sqlite3_step(st) == SQLITE_ROW) {
                n = static_cast<size_t>(sqlite3_column_int64(st, 0));
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

// One progress report of the head upload as the engine posts it ("updateUploadNotification").
void postProgress(VBM5TransmitController& list, int64_t done, int64_t total) {
    const auto& items = list.list(VBM5TransmitController::kUploading).transmitItems;
    if (items.empty()) {
        return;
    }
    plat::NotificationCenter::defaultCenter().post(kUpdateUploadNotification, {},
                                                   {{"path", items.front()->path()},
                                                    {"type", int64_t(VBTransferUpdateProgress)},
                                                    {"bytesItem", int64_t(1000)},
                                                    {"bytesTransmitted", done},
                                                    {"totalBytes", total}});
}

// The reference: the same records written in one write transaction of the store, into a new
// file at `dbPath`.
double referenceInsertMs(const std::string& dbPath, const std::vector<std::string>& localPaths,
                         const std::string& boxFolder) {
    plat::store::Configuration c;
    c.path = dbPath;
    c.schemaVersion = 18;
    auto opened = plat::store::Database::open(c);
    if (!opened) {
        return 0;
    }
    auto db = *opened;
    std::vector<VBTransmittingItem> records;
    records.reserve(localPaths.size());
    int64_t index = 0;
    for (const auto& local : localPaths) {
        VBTransmittingItem r;
        r.isUpload = true;
        r.userName = VBUserEntity::sharedEntity().userName();
        r.serialNum = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
        r.docName = fs::path(local).filename().string();
        r.path = boxFolder + "/" + r.docName;
        r.originPath = r.path;
        r.localPath = local;
        r.append = "yes";
        r.enable_md5 = "no";
        r.mtime = "1772636400.000000";
        r.temp_suffix = r.mtime;
        r.currentIndex = index++;
        r.itemID = VBTransmittingItem::itemIDFor(r.userName, r.serialNum, r.path, true);
        records.push_back(std::move(r));
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto st = db->write([&] {
        for (auto& r : records) {
            db->addOrUpdate(r);
        }
    });
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return st ? ms : 0;
}

}  // namespace adapter
// ---------------------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// The box folder my space shows: the uploads go there.
constexpr const char* kBoxFolder = "/drives/disk_a/bench";

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double threadCpuMs() {
    return vbbench::threadCpuSeconds() * 1e3;
}

// Runs the Qt event loop until `done` (checked every 10 ms) or `seconds` pass; returns done().
bool runUntil(const std::function<bool()>& done, double seconds) {
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) {
            loop.quit();
        }
    });
    poll.start(10);
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// The window thread's heartbeat: the largest gap between its beats since start(). Read by the
// watchdog thread too.
struct Heartbeat {
    QTimer timer;
    std::atomic<int64_t> lastNs{0};
    std::atomic<int64_t> maxGapNs{0};
    static int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    }
    Heartbeat() {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const int64_t now = nowNs();
            maxGapNs = std::max(maxGapNs.load(), now - lastNs.load());
            lastNs = now;
        });
    }
    void start() {
        maxGapNs = 0;
        lastNs = nowNs();
        timer.start(5);
    }
    // Starts a new span of measurement now (as if it beat now); the largest gap before.
    double split() {
        const double before = maxGapMs();
        maxGapNs = 0;
        lastNs = nowNs();
        return before;
    }
    // The largest gap so far, counting the one still open.
    double maxGapMs() const {
        return double(std::max(maxGapNs.load(), nowNs() - lastNs.load())) / 1e6;
    }
};

std::vector<std::string> makeFiles(const fs::path& folder, int count, int first = 0,
                                   const char* prefix = "file") {
    fs::create_directories(folder);
    std::vector<std::string> out;
    out.reserve(size_t(count));
    char name[32];
    for (int i = first; i < first + count; ++i) {
        std::snprintf(name, sizeof name, "%s-%05d.txt", prefix, i);
        const fs::path p = folder / name;
        std::ofstream(p) << "small file " << i << '\n';
        out.push_back(p.string());
    }
    return out;
}

// One application run: a private home with its store, a box, the logged-in user and the
// transfer list's window; built inside a Qt-mode application context of its own.
struct Session {
    fs::path home;
    std::unique_ptr<plat::AppContext> context;
    std::unique_ptr<boxsim::BoxSim> box;
    std::shared_ptr<VBM5TransmitViewController> window;
    std::string dbPath;

    const std::string& databasePath() const { return dbPath; }

    bool start(const fs::path& h) {
        home = h;
        fs::create_directories(home / "Documents");
        setenv("HOME", home.c_str(), 1);
        plat::AppContext::Options o;
        o.mode = plat::AppContext::Mode::Qt;
        o.home = home.string();
        context = std::make_unique<plat::AppContext>(o);
        plat::SystemShutdown::install(std::make_shared<plat::FakeSystemShutdown>());
        // As the program sets it at its start.
        plat::store::Configuration c = plat::store::Configuration::defaultConfiguration();
        c.path = plat::paths::join(plat::paths::documents(), "Corvina4Mac.realm");
        c.schemaVersion = 18;
        plat::store::Configuration::setDefaultConfiguration(c);
        dbPath = c.path;

        boxsim::BoxSim::Config cfg;
        cfg.root = home / "box";
        box = std::make_unique<boxsim::BoxSim>(cfg);
        std::string why;
        if (!box->start(&why)) {
            std::fprintf(stderr, "boxsim: %s\n", why.c_str());
            return false;
        }
        // The head upload waits at the box as behind a large file; no other starts meanwhile.
        boxsim::BoxSim::Fault hold;
        hold.action = "upload";
        hold.stall = true;
        box->addFault(hold);
        VBUploadFileRequest::setTimeoutSeconds(3600);

        const std::string serial = box->config().serial;
        auto& user = VBUserEntity::sharedEntity();
        user.setUserName("admin");
        user.setAccessToken(box->issueToken());
        fs::create_directories(home / "Downloads");
        user.setDownloadPath((home / "Downloads").string());
        VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
        auto& devices = VBDeviceRLMManager::defaultManager();
        devices.setCurrentSn(serial);
        devices.addDeviceInfo(VBDeviceRLMObj(serial, "127.0.0.1"));
        devices.waitForWrites();
        auto& url = VBURLEntity::sharedInstance();
        url.setConnectType(VBConnectTypeM2MRelay);
        url.setHttpPort(std::to_string(box->httpPort()));
        url.setHttpsPort(std::to_string(box->httpsPort()));
        VBRequestAgent::sharedAgent().setBaseUrl(box->httpBaseUrl());

        window = VBM5BaseViewController::create<VBM5TransmitViewController>();
        window->view()->resize(900, 700);
        window->view()->show();
        runUntil([] { return false; }, 0.2);
        return true;
    }

    VBM5TransmitController& list() { return *window->controller(); }

    ~Session() {
        if (box) {
            box->stop();  // ends the held upload
        }
        if (window) {
            window->view()->hide();
            window.reset();
            runUntil([] { return false; }, 0.1);
        }
        context.reset();
        box.reset();
    }
};

// What the rows print; filled in as the phases end.
struct Report {
    int files = 0;
    int listRows = 0;
    size_t manyShown = 0;
    double tickOne = 0;
    double tickMany = 0;
    // The same with the list's window hidden: the rows' and the list's own part, no painting.
    double tickOneHidden = 0;
    double tickManyHidden = 0;
    double reference = 0;  // ms of one store transaction of all records
    // The batch.
    bool finished = false;
    size_t rows = 0;
    size_t records = 0;
    double entryMs = 0;   // the entry call itself
    double rowsMs = 0;    // until the list showed every row
    double queuedMs = 0;  // until every row and record
    double maxStallMs = 0;
    // Where the time went: the browser's "addTransmitTask" posts, and the list after the last.
    std::atomic<size_t> posts{0};
    std::atomic<double> postsMs{0};       // until the last post
    std::atomic<double> postsStallMs{0};  // the longest stall until then
    double afterStallMs = 0;              // the longest stall after it
    double windowCpuMs = 0;               // the window thread's processor time for the batch
    // Of it, until the last post (when the window thread made it), so the rest is the rows'.
    std::atomic<double> postsCpuMs{0};
};

void print(const Report& r, double limitSeconds) {
    if (r.finished) {
        std::printf(
            "%d files in one call of the upload entry: the list showed %zu rows and the store "
            "held %zu records\n",
            r.files, r.rows, r.records);
        std::printf(
            "the entry call itself: %.1f ms on the window thread; all rows shown after "
            "%.1f ms; all rows and records after %.1f ms\n",
            r.entryMs, r.rowsMs, r.queuedMs);
    } else {
        std::printf(
            "%d files in one call of the upload entry: NOT all queued within %.0f s; the store "
            "held %zu records then (the stall and the time below are lower bounds)\n",
            r.files, limitSeconds, r.records);
        if (r.entryMs > 0) {
            std::printf("the entry call itself: %.1f ms on the window thread\n", r.entryMs);
        }
    }
    if (r.posts == size_t(r.files)) {
        std::printf(
            "the browser's %zu posts ended after %.1f ms (longest stall until then %.1f "
            "ms); the longest stall after them %.1f ms%s\n",
            r.posts.load(), r.postsMs.load(), r.postsStallMs.load(), r.afterStallMs,
            r.finished ? "" : " (so far)");
        if (r.finished && r.reference > 0) {
            // The list adds each row a fixed time after its post, by design: however fast the
            // posts, the batch is all queued no sooner than that after the last one.
            constexpr double kAddDelayMs =
                std::chrono::duration<double, std::milli>(VBM5TransmitController::kAddDelay).count();
            std::printf(
                "of the %.1f ms until all were queued, %.0f ms is the list's wait after the last "
                "post; the rest, %.1f ms, is %.2f times the store transaction\n",
                r.queuedMs, kAddDelayMs, r.queuedMs - kAddDelayMs,
                (r.queuedMs - kAddDelayMs) / r.reference);
        }
    } else {
        std::printf("the browser had made %zu of %d posts\n", r.posts.load(), r.files);
    }
    if (r.windowCpuMs > 0) {
        std::printf("the window thread's processor time for the batch: %.1f ms (%.1f us a file)\n",
                    r.windowCpuMs, r.windowCpuMs * 1000.0 / std::max(1, r.files));
        if (r.postsCpuMs > 0) {
            std::printf("  of it until the last post %.1f ms, after it %.1f ms (%.2f us a row)\n",
                        r.postsCpuMs.load(), r.windowCpuMs - r.postsCpuMs.load(),
                        (r.windowCpuMs - r.postsCpuMs.load()) * 1000.0 / std::max(1, r.files));
        }
    }
    std::printf(
        "progress reports: %zu rows in the list for the second case; with the list's "
        "window hidden (no painting) %.2f us against %.2f us, ratio %.3f\n",
        r.manyShown, r.tickManyHidden, r.tickOneHidden,
        r.tickOneHidden > 0 ? r.tickManyHidden / r.tickOneHidden : 0);
    vbbench::printHeader();
    vbbench::printRow({"longest window stall while queueing", r.maxStallMs, 50, "ms",
                       vbbench::Bound::AtMost, 1.0});
    vbbench::printRow({r.finished ? "all queued vs one store transaction"
                                  : "all queued vs one store transaction (>=)",
                       r.queuedMs, r.reference, "ms", vbbench::Bound::AtMost, 2.0});
    vbbench::printRow({"cpu per progress tick, " + std::to_string(r.listRows) + " rows vs 1",
                       r.tickMany, r.tickOne, "us", vbbench::Bound::AtMost, 1.2});
    std::fflush(stdout);
}

// Ends the process with the rows known so far when the batch is not queued in time: the window
// thread may be inside one long turn of its event loop, where no timer of its own can run.
class Watchdog {
  public:
    Watchdog(double seconds, std::function<void()> expired)
        : thread_([this, seconds, expired = std::move(expired)] {
              std::unique_lock lock(mu_);
              if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                                [this] { return done_; })) {
                  expired();
                  std::_Exit(0);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Queues `files` in one call of the entry, on a list that holds `before` rows already.
void queueAll(Session& s, adapter::Uploader& up, const std::vector<std::string>& files,
              size_t before, Report& r, double limitSeconds) {
    Heartbeat beat;
    std::atomic<int64_t> t0Ns{0};
    const size_t posts = files.size();
    const size_t expected = before + files.size();
    const std::string db = s.databasePath();
    Watchdog dog(limitSeconds, [&] {
        r.finished = false;
        const double open = beat.maxGapMs();
        if (r.posts == posts) {
            r.afterStallMs = open;
        }
        r.maxStallMs = std::max(r.postsStallMs.load(), open);
        r.queuedMs = double(Heartbeat::nowNs() - t0Ns.load()) / 1e6;
        r.records = adapter::recordsStored(db);
        print(r, limitSeconds);
    });
    Clock::time_point t0;
    bool rowsSeen = false;
    double cpu0 = 0;
    const auto windowThread = std::this_thread::get_id();
    auto token = adapter::onAddPosted([&] {
        if (++r.posts == posts) {
            r.postsMs = msSince(t0);
            r.postsStallMs = beat.split();
            if (std::this_thread::get_id() == windowThread) {
                r.postsCpuMs = threadCpuMs() - cpu0;
            }
        }
    });
    QTimer::singleShot(0, [&] {
        cpu0 = threadCpuMs();
        beat.start();
        t0 = Clock::now();
        t0Ns = Heartbeat::nowNs();
        up.queue(files);
        r.entryMs = msSince(t0);
    });
    // The batch is queued when the rows and the records are all in. The time taken is the one
    // at which that was seen, not after the bench's own count of the records (a scan of 20,000
    // of them on this thread) or the poll's return: the count confirms what held when its read
    // began. The window thread's processor time and its longest stall are read at the same
    // point, for the same reason.
    Clock::time_point queuedAt;
    double cpuAt = 0;
    double stallAt = 0;
    r.finished = runUntil(
        [&] {
            if (queuedAt != Clock::time_point()) {
                return true;
            }
            if (t0 == Clock::time_point()) {
                return false;
            }
            if (!rowsSeen) {
                if (adapter::rowsQueued(s.list()) < expected) {
                    return false;
                }
                rowsSeen = true;
                r.rowsMs = msSince(t0);
            }
            Clock::time_point readFrom;
            const double cpu = threadCpuMs();
            const double stall = beat.maxGapMs();
            if (adapter::recordsStored(db, &readFrom) < expected) {
                return false;
            }
            queuedAt = readFrom;
            cpuAt = cpu;
            stallAt = stall;
            return true;
        },
        limitSeconds + 60);
    r.queuedMs =
        r.finished ? std::chrono::duration<double, std::milli>(queuedAt - t0).count() : msSince(t0);
    r.windowCpuMs = (r.finished ? cpuAt : threadCpuMs()) - cpu0;
    r.afterStallMs = r.finished ? stallAt : beat.maxGapMs();
    r.maxStallMs = std::max(r.postsStallMs.load(), r.afterStallMs);
    r.rows = adapter::rowsQueued(s.list());
    r.records = adapter::recordsStored(db);
}

// Processor time of the window thread per progress report, in one round of `ticks` reports,
// each followed by the event loop's pending work (the row's repaint).
double cpuPerTickUs(Session& s, int ticks) {
    static int64_t done = 0;
    const double c0 = threadCpuMs();
    for (int i = 0; i < ticks; ++i) {
        done += 1000;
        adapter::postProgress(s.list(), done % 1000000, 1000000);
        QCoreApplication::processEvents();
    }
    return (threadCpuMs() - c0) * 1000.0 / ticks;
}

// A list of `rows` rows (the head one held at the box) in a process of its own, which runs a
// round of progress reports when told: "s" with the list's window shown, "h" hidden; it answers
// with the processor time per report. The two lists run side by side, so that the rounds of
// the two can alternate and meet the same load of the machine.
class TickProcess {
  public:
    // `cpu`: the processor the list runs on (all its threads), the same for both lists: on a
    // virtual machine a process can run half again as slow for its whole life on one
    // processor as on another, which alternating rounds on different ones would not even out.
    bool start(int argc, char** argv, const fs::path& home, int rows, int cpu) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ < 0) {
            return false;
        }
        if (pid_ == 0) {
            if (cpu >= 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                sched_setaffinity(0, sizeof one, &one);
            }
            close(toChild[1]);
            close(fromChild[0]);
            FILE* in = fdopen(toChild[0], "r");
            FILE* out = fdopen(fromChild[1], "w");
            const int rc = serve(argc, argv, home, rows, in, out);
            std::fflush(out);
            std::_Exit(rc);
        }
        close(toChild[0]);
        close(fromChild[1]);
        to_ = fdopen(toChild[1], "w");
        from_ = fdopen(fromChild[0], "r");
        return true;
    }
    // The first answer: the rows the list shows (0 when it failed).
    size_t ready() { return size_t(ask(nullptr)); }
    double round(bool shown) { return ask(shown ? "s" : "h"); }
    ~TickProcess() {
        if (to_) {
            std::fputs("q\n", to_);
            std::fclose(to_);
        }
        if (from_) {
            std::fclose(from_);
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    double ask(const char* command) {
        if (command) {
            std::fprintf(to_, "%s\n", command);
            std::fflush(to_);
        }
        char line[64];
        return std::fgets(line, sizeof line, from_) ? std::atof(line) : 0;
    }

    static int serve(int argc, char** argv, const fs::path& home, int rows, FILE* in, FILE* out) {
        QApplication app(argc, argv);
        Session s;
        if (!s.start(home)) {
            std::fprintf(out, "0\n");
            return 1;
        }
        adapter::Uploader up(kBoxFolder);
        up.queue(makeFiles(home / "local/held", 1, 0, "held"));
        if (!runUntil([&] { return adapter::rowsQueued(s.list()) == 1; }, 30)) {
            std::fprintf(stderr, "the first upload never showed in the list\n");
            std::fprintf(out, "0\n");
            return 1;
        }
        if (rows > 1) {
            up.queue(makeFiles(home / "local/rows", rows - 1));
        }
        // Every row shown and every record written, then a second for what follows them.
        runUntil(
            [&] {
                return adapter::rowsQueued(s.list()) >= size_t(rows) &&
                       adapter::recordsStored(s.databasePath()) >= size_t(rows);
            },
            90);
        runUntil([] { return false; }, 1.0);
        std::fprintf(out, "%zu\n", adapter::rowsQueued(s.list()));
        std::fflush(out);
        char line[16];
        while (std::fgets(line, sizeof line, in) && line[0] != 'q') {
            const bool shown = line[0] == 's';
            if (!shown) {
                s.window->view()->hide();
            }
            const double us = cpuPerTickUs(s, 500);
            if (!shown) {
                s.window->view()->show();
                runUntil([] { return false; }, 0.05);
            }
            std::fprintf(out, "%.4f\n", us);
            std::fflush(out);
        }
        return 0;
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// Row 3: rounds of the list with one row and of the list with `listRows` rows, alternating;
// the least round of each counts, since what else the machine runs only ever adds to a round.
bool measureTicks(int argc, char** argv, const fs::path& work, Report& r) {
    TickProcess one, many;
    const int cpu = sched_getcpu();  // one this process may run on
    if (!one.start(argc, argv, work / "ticks-one", 1, cpu) ||
        !many.start(argc, argv, work / "ticks-many", r.listRows, cpu)) {
        return false;
    }
    const size_t oneShown = one.ready();
    r.manyShown = many.ready();
    if (oneShown != 1 || r.manyShown == 0) {
        return false;
    }
    r.tickOne = r.tickMany = r.tickOneHidden = r.tickManyHidden = 1e30;
    for (int i = 0; i < 15; ++i) {
        r.tickOne = std::min(r.tickOne, one.round(true));
        r.tickMany = std::min(r.tickMany, many.round(true));
    }
    for (int i = 0; i < 15; ++i) {
        r.tickOneHidden = std::min(r.tickOneHidden, one.round(false));
        r.tickManyHidden = std::min(r.tickManyHidden, many.round(false));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Report r;
    r.files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    r.listRows = argc > 2 ? std::max(2, std::atoi(argv[2])) : 1000;
    const fs::path work =
        argc > 3 ? fs::path(argv[3])
                 : fs::temp_directory_path() / ("transfer-queue-bench-" + std::to_string(getpid()));
    // The batch's time limit (seconds), so that a slow list still ends the run.
    const double limit = argc > 4 ? std::max(1.0, std::atof(argv[4])) : 100;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    // Row 3, in two processes started before this one makes its application.
    if (!measureTicks(argc, argv, work, r)) {
        std::fprintf(stderr, "the lists for the progress reports could not be made\n");
        return 1;
    }

    // Rows 1 and 2: the big batch, after the reference (best of three, each into a fresh file).
    QApplication app(argc, argv);
    {
        Session s;
        if (!s.start(work / "queue")) {
            return 1;
        }
        adapter::Uploader up(kBoxFolder);
        const auto all = makeFiles(work / "queue/local/folder", r.files);
        // Each its own file: the store keeps a file's connection for the thread, so a file
        // removed and opened again by the same path would be the first one still, and the runs
        // after the first would rewrite its 20,000 records instead of adding them.
        std::vector<double> refs;
        for (int i = 0; i < 3; ++i) {
            const auto file = work / ("reference-" + std::to_string(i) + ".realm");
            refs.push_back(adapter::referenceInsertMs(file.string(), all, kBoxFolder));
        }
        r.reference = *std::min_element(refs.begin(), refs.end());
        queueAll(s, up, all, 0, r, limit);
    }
    print(r, limit);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
