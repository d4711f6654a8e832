// The object store against the sqlite3 command-line tool on the same schema and statements:
// 10,000 add-or-update records in one write transaction (new records, then the same keys
// again), and 10,000 point reads by primary key. Both sides use write-ahead logging with
// synchronous=FULL. The tool's times have its start-up (measured with the pragmas alone)
// taken off. Prints the median of the repetitions and the ratio ours / tool; for reference also
// the same statements through SQLite's own prepared-statement calls (the floor under the store).
//
// Usage: store_bench [records=10000] [repetitions=5] [work-dir=/tmp/vb-store-bench]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/BenchRows.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/Crypto.h"
#include "platform/store/Store.h"

// Times the same upserts and key reads three ways, on values that depend only on a record's index
// and pass. main first renders the store's own SQL into script files, then in each repetition
// starts from deleted databases and runs the store, the direct SQLite calls and the tool in turn.
// The store must run first, because the tables of the other two files are read back from the file
// it creates. Within each side the order is new keys, same keys, reads, since each phase works on
// the rows the one before left behind.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A record shaped like a queued transfer.
struct BenchItem : plat::store::Object {
    std::string itemID;
    int64_t currentIndex = 0;
    std::string serialNum;
    std::string userName;
    int64_t status = 0;
    bool isUpload = false;
    std::string docName;
    int64_t bytesTransmitted = 0;
    int64_t bytesTotal = 0;
    double fileTime = 0;
    std::string path;
    std::string localPath;

    // Built once on first use and never destroyed before exit, so main can keep its address in the
    // store's configuration. Values are collected by walking its fields and are matched to ?1, ?2
    // and so on purely by position.
    static const plat::store::Schema& schema() {
        using namespace plat::store;
        static const Schema s = SchemaBuilder<BenchItem>("BenchItem")
                                    .field("itemID", &BenchItem::itemID, kPrimaryKey)
                                    .field("currentIndex", &BenchItem::currentIndex)
                                    .field("serialNum", &BenchItem::serialNum)
                                    .field("userName", &BenchItem::userName)
                                    .field("status", &BenchItem::status)
                                    .field("isUpload", &BenchItem::isUpload)
                                    .field("docName", &BenchItem::docName)
                                    .field("bytesTransmitted", &BenchItem::bytesTransmitted)
                                    .field("bytesTotal", &BenchItem::bytesTotal)
                                    .field("fileTime", &BenchItem::fileTime)
                                    .field("path", &BenchItem::path)
                                    .field("localPath", &BenchItem::localPath)
                                    .build();
        return s;
    }
};

// Builds record i for pass 1 or 2. Only status and bytesTransmitted depend on the pass, so the
// second pass updates the rows of the first: i = 3 gives bytesTransmitted 3000 and then 6000, with
// bytesTotal 12305 both times.
BenchItem makeItem(int i, int pass) {
    BenchItem it;
    it.path = "%2Fdisk_a%2Fphotos%2F2024%2FIMG_" + std::to_string(i) + ".JPG";
    it.userName = "admin";
    it.serialNum = "VB-RWQ-M5-000123";
    // The key hashes user, serial number and path, none of which changes with the pass. Mixing the
    // pass in would turn the "same keys" phase into a second round of inserts.
    it.itemID = plat::md5Hex(it.userName + "_" + it.serialNum + "_" + it.path);
    it.currentIndex = i;
    it.status = pass;
    it.isUpload = (i % 2) == 0;
    it.docName = "IMG_" + std::to_string(i) + ".JPG";
    // Widened before multiplying: in plain int the next product, i * 4096, would overflow from i =
    // 524288 on.
    it.bytesTransmitted = int64_t(i) * 1000 * pass;
    it.bytesTotal = int64_t(i) * 4096 + 17;
    it.fileTime = 1715000000.5 + i;
    it.localPath = "/home/user/Pictures/2024/IMG_" + std::to_string(i) + ".JPG";
    return it;
}

// A value as an SQL literal, for the command-line tool's script only.
std::string literal(const plat::store::Value& v) {
    // The variant's position selects the type: 1 integer, 2 double, 3 text, all else NULL. bindAll
    // uses the same numbering, so a change to the order of Value's alternatives has to reach both.
    switch (v.index()) {
        case 1:
            return std::to_string(std::get<int64_t>(v));
        case 2: {
            char buf[64];
            // 17 significant digits are enough to read back exactly the same double, so the tool
            // stores the same number as the bound version.
            std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v));
            return buf;
        }
        case 3: {
            std::string out = "'";
            for (char c : std::get<std::string>(v)) {
                // A quote inside an SQL string is written twice: it's becomes 'it''s'.
                out += c == '\'' ? std::string("''") : std::string(1, c);
            }
            return out + "'";
        }
        default:
            return "NULL";
    }
}

// The statement the store prepares, with ?N replaced by literals.
std::string fill(const std::string& sql, const std::vector<plat::store::Value>& values) {
    // Copies the SQL through and swaps each ?N for the literal of values[N-1]. With the values 7
    // and a'b, "VALUES(?1,?2)" becomes "VALUES(7,'a''b')". A question mark inside a quoted string
    // of the statement would be taken for a parameter too.
    std::string out;
    for (size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '?') {
            // Runs j past all the digits, so ?12 is read as twelve and not as ?1 followed by a 2.
            size_t j = i + 1;
            while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) {
                ++j;
            }
            // Parameters have to be numbered: a bare ? leaves nothing to convert and stoi throws.
            int n = std::stoi(sql.substr(i + 1, j - i - 1));
            out += literal(values[size_t(n - 1)]);
            // The loop's own ++i then lands on j, the first character after the number.
            i = j - 1;
        } else {
            out += sql[i];
        }
    }
    return out;
}

// Starts every script, because synchronous belongs to the connection and each run of the tool
// opens a new one. The write-ahead mode, in contrast, is remembered in the database file.
const char* kPragmas = "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n";

// Runs the tool on db with the script as its standard input and returns the wall time in seconds
// from before the spawn until the child has ended. That includes process start-up, which main
// subtracts later. Any failure ends the whole benchmark with code 2.
double runTool(const std::string& db, const std::string& script) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // argv needs writable characters, hence a string of its own rather than a literal.
    std::string prog = "sqlite3";
    char* argv[] = {prog.data(), const_cast<char*>(db.c_str()), nullptr};
    auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot run sqlite3\n");
        std::exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto t1 = Clock::now();
    posix_spawn_file_actions_destroy(&fa);
    // A child killed by a signal has no exit code, so WIFEXITED is tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "sqlite3 failed on %s\n", script.c_str());
        std::exit(2);
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

// The same statements through prepared statements of the SQLite library itself.
struct Raw {
    // Seconds taken by each of the three phases.
    double upsertNew, upsertAgain, read;
};

// Binds values[0] to ?1 and so on. Text is passed as SQLITE_STATIC, so SQLite keeps only the
// pointer: the row must stay alive and unchanged until the statement has been stepped. runRaw
// meets this by binding from vectors that main holds throughout.
void bindAll(sqlite3_stmt* st, const std::vector<plat::store::Value>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        const auto& v = values[i];
        int n = int(i + 1);
        switch (v.index()) {
            case 1:
                sqlite3_bind_int64(st, n, std::get<int64_t>(v));
                break;
            case 2:
                sqlite3_bind_double(st, n, std::get<double>(v));
                break;
            case 3: {
                const auto& t = std::get<std::string>(v);
                sqlite3_bind_text(st, n, t.data(), int(t.size()), SQLITE_STATIC);
                break;
            }
            default:
                // Bound explicitly because sqlite3_reset keeps earlier bindings; skipping it would
                // let the previous row's value through.
                sqlite3_bind_null(st, n);
                break;
        }
    }
}

// Declared ahead because runRaw uses it before its definition.
double seconds(Clock::time_point a, Clock::time_point b);

Raw runRaw(const std::string& path, const std::string& schemaSql,
           const std::vector<std::vector<plat::store::Value>>& first,
           const std::vector<std::vector<plat::store::Value>>& second,
           const std::vector<std::string>& keys) {
    const auto& schema = BenchItem::schema();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Has to come before the statements are prepared, since preparing fails while the table does
    // not exist.
    sqlite3_exec(db, schemaSql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* up = nullptr;
    sqlite3_prepare_v2(db, schema.sql().upsert.c_str(), -1, &up, nullptr);
    sqlite3_stmt* rd = nullptr;
    sqlite3_prepare_v2(db, schema.sql().selectByKey.c_str(), -1, &rd, nullptr);
    auto pass = [&](const std::vector<std::vector<plat::store::Value>>& rows) {
        // Takes the write lock at once, as the tool's scripts do, and puts all rows under one
        // commit, so the cost of syncing is shared by the whole pass.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const auto& r : rows) {
            bindAll(up, r);
            while (sqlite3_step(up) == SQLITE_ROW) {
            }
            // A stepped statement must be reset before the next row can be bound to it.
            sqlite3_reset(up);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    };
    Raw out{};
    auto t0 = Clock::now();
    pass(first);
    auto t1 = Clock::now();
    pass(second);
    auto t2 = Clock::now();
    // No surrounding transaction here, just as in read.sql: each select opens and ends its own
    // read.
    for (const auto& k : keys) {
        sqlite3_bind_text(rd, 1, k.data(), int(k.size()), SQLITE_STATIC);
        while (sqlite3_step(rd) == SQLITE_ROW) {
            // Fetches every column as text so that the row is really decoded, numbers included,
            // which is close to what the tool does when it prints.
            for (int c = 0; c < sqlite3_column_count(rd); ++c) {
                (void)sqlite3_column_text(rd, c);
            }
        }
        sqlite3_reset(rd);
    }
    auto t3 = Clock::now();
    // Statements go first: sqlite3_close refuses to close a connection that still has any.
    sqlite3_finalize(up);
    sqlite3_finalize(rd);
    sqlite3_close(db);
    out.upsertNew = seconds(t0, t1);
    out.upsertAgain = seconds(t1, t2);
    out.read = seconds(t2, t3);
    return out;
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 yields 3. The input must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The -wal and -shm companions go too, so no old log is left beside a new database of the same
// name. A file that does not exist is no error.
void removeDb(const std::string& p) {
    for (const char* ext : {"", "-wal", "-shm"}) {
        fs::remove(p + ext);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string dir = argc > 3 ? argv[3] : "/tmp/vb-store-bench";
    fs::create_directories(dir);
    plat::AppContext ctx({plat::AppContext::Mode::Virtual, dir});
    const auto& schema = BenchItem::schema();

    // The records' values (also fed to the raw prepared statements), and the tool's scripts
    // made from the store's own statements.
    std::vector<std::vector<plat::store::Value>> rawFirst, rawSecond;
    // One key per record, taken from pass 1, since pass 2 yields the same one.
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
        for (int pass : {1, 2}) {
            BenchItem it = makeItem(i, pass);
            std::vector<plat::store::Value> values;
            for (auto& f : schema.fields()) {
                values.push_back(f.get(it));
            }
            if (pass == 1) {
                keys.push_back(it.itemID);
            }
            (pass == 1 ? rawFirst : rawSecond).push_back(std::move(values));
        }
    }
    {
        // The streams are closed at the end of this block, which flushes the scripts to disk
        // before the tool opens them.
        std::ofstream newer(dir + "/upsert_new.sql"), again(dir + "/upsert_again.sql"),
            reads(dir + "/read.sql"), base(dir + "/baseline.sql");
        newer << kPragmas << "BEGIN IMMEDIATE;\n";
        again << kPragmas << "BEGIN IMMEDIATE;\n";
        reads << kPragmas;
        base << kPragmas;
        for (int i = 0; i < count; ++i) {
            newer << fill(schema.sql().upsert, rawFirst[size_t(i)]) << ";\n";
            again << fill(schema.sql().upsert, rawSecond[size_t(i)]) << ";\n";
            reads << fill(schema.sql().selectByKey, {plat::store::Value(keys[size_t(i)])}) << ";\n";
        }
        // Without it the tool would roll everything back on reaching the end of its input.
        newer << "COMMIT;\n";
        again << "COMMIT;\n";
    }

    std::vector<double> oursNew, oursAgain, oursRead, toolNew, toolAgain, toolRead, toolBase;
    std::vector<double> rawNew, rawAgain, rawRead;
    for (int r = 0; r < reps; ++r) {
        // Ours.
        const std::string ours = dir + "/ours.realm";
        // Deleted in every repetition; otherwise the "new keys" phase would meet existing rows
        // from the second round on.
        removeDb(ours);
        plat::store::Configuration c;
        c.path = ours;
        c.schemaVersion = 1;
        c.classes = {&schema};
        {
            plat::AppContext fresh({plat::AppContext::Mode::Virtual, dir});
            auto opened = plat::store::Database::open(c);
            if (!opened) {
                std::fprintf(stderr, "%s\n", opened.error().describe().c_str());
                return 2;
            }
            auto db = *opened;
            // Built before the clock starts, so hashing and string building do not count towards
            // the store's time.
            std::vector<BenchItem> first, second;
            for (int i = 0; i < count; ++i) {
                first.push_back(makeItem(i, 1));
                second.push_back(makeItem(i, 2));
            }
            auto t0 = Clock::now();
            db->write([&] {
                for (auto& it : first) {
                    db->addOrUpdate(it);
                }
            });
            auto t1 = Clock::now();
            db->write([&] {
                for (auto& it : second) {
                    db->addOrUpdate(it);
                }
            });
            auto t2 = Clock::now();
            // Counting the hits also checks the phase: a single missing record, 9999 of 10000,
            // stops the benchmark instead of giving a flattering time.
            int64_t found = 0;
            for (auto& k : keys) {
                auto it = db->objectForPrimaryKey<BenchItem>(k);
                found += it ? 1 : 0;
            }
            auto t3 = Clock::now();
            if (found != count) {
                std::fprintf(stderr, "read back %lld of %d\n", (long long)found, count);
                return 2;
            }
            oursNew.push_back(seconds(t0, t1));
            oursAgain.push_back(seconds(t1, t2));
            oursRead.push_back(seconds(t2, t3));
        }

        // The tool, on a file with the same schema (copied from ours, then emptied).
        const std::string tool = dir + "/tool.db";
        removeDb(tool);
        {
            sqlite3* src = nullptr;
            sqlite3_open(ours.c_str(), &src);
            std::ofstream schemaSql(dir + "/schema.sql");
            schemaSql << kPragmas;
            sqlite3_stmt* s = nullptr;
            // Automatic indexes have no SQL text and SQLite's own tables cannot be created by
            // hand, so both are left out. Descending type order puts "table" before "index", so an
            // index never precedes its table.
            sqlite3_prepare_v2(src,
                               "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT "
                               "LIKE 'sqlite%' ORDER BY type DESC",
                               -1, &s, nullptr);
            while (sqlite3_step(s) == SQLITE_ROW) {
                schemaSql << reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) << ";\n";
            }
            sqlite3_finalize(s);
            sqlite3_close(src);
        }
        // Runs only after the block above has closed schema.sql, so the file is complete.
        runTool(tool, dir + "/schema.sql");
        {
            const std::string rawPath = dir + "/raw.db";
            removeDb(rawPath);
            std::ifstream in(dir + "/schema.sql");
            std::string schemaSql((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
            Raw raw = runRaw(rawPath, schemaSql, rawFirst, rawSecond, keys);
            rawNew.push_back(raw.upsertNew);
            rawAgain.push_back(raw.upsertAgain);
            rawRead.push_back(raw.read);
        }
        toolBase.push_back(runTool(tool, dir + "/baseline.sql"));
        toolNew.push_back(runTool(tool, dir + "/upsert_new.sql"));
        toolAgain.push_back(runTool(tool, dir + "/upsert_again.sql"));
        toolRead.push_back(runTool(tool, dir + "/read.sql"));
    }

    // One start-up figure serves all rows: a median of 80 ms with a base of 12 ms is reported as
    // 68 ms.
    const double base = median(toolBase);
    struct Row {
        const char* name;
        double ours, tool, raw;
    } rows[] = {
        {"add-or-update, new keys", median(oursNew), median(toolNew) - base, median(rawNew)},
        {"add-or-update, same keys", median(oursAgain), median(toolAgain) - base, median(rawAgain)},
        {"read by primary key", median(oursRead), median(toolRead) - base, median(rawRead)},
    };
    std::printf("%d records, median of %d runs; sqlite3 start-up %.1f ms taken off its times\n",
                count, reps, base * 1e3);
    std::printf("raw API (prepared statements without the store):\n");
    for (auto& r : rows) {
        // Shows what the store adds to plain SQLite: 60 ms against 50 ms prints 1.20.
        std::printf("  %-26s %10.1f ms (store/raw %.2f)\n", r.name, r.raw * 1e3, r.ours / r.raw);
    }
    vbbench::printHeader();
    for (auto& r : rows) {
        // Seconds become milliseconds here; the bound handed over is an upper one of 1.25.
        vbbench::printRow({r.name, r.ours * 1e3, r.tool * 1e3, "ms", vbbench::Bound::AtMost, 1.25});
    }
    return 0;
}
