// The object store: records, queries, transactions, threads and files.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "StoreTestRecords.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/store/Store.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::store;
using storetest::Item;
using storetest::Status;
using storetest::Trash;

// Drives the object store through real SQLite files, from single-field round trips to files that
// cannot be opened as they are. The fixture's virtual clock supplies the home folder in which the
// database lives, and its helpers build configurations and records and reduce query results to
// their ids, so one comparison checks both membership and order. Opening again on the same thread
// gives the same connection, so a test that must read the file from scratch first creates a second
// clock over the same home. The damaged-file fixture builds on this one: it listens for the
// moved-aside notification and prepares a bad file before the first open.
class Store : public ::testing::Test {
  protected:
    plat::testing::VirtualClock clock;
    // Built from clock.home(), so clock has to stay declared above it: members are initialised in
    // the order of declaration.
    std::string path = clock.home() + "/Documents/Corvina4Mac.realm";

    // Leaves the class list at its default. A test that wants fewer classes or another path
    // changes the returned copy.
    Configuration config(uint64_t version = 18) const {
        Configuration c;
        c.path = path;
        c.schemaVersion = version;
        return c;
    }
    // A failed open is recorded as a test failure and gives null, but does not stop the test,
    // because gtest's ASSERT macros cannot be used in a function that returns a value. Callers
    // that go on to use the pointer check it themselves where failure is likely.
    std::shared_ptr<Database> open(uint64_t version = 18) {
        auto r = Database::open(config(version));
        EXPECT_TRUE(r) << (r ? "" : r.error().describe());
        return r ? *r : nullptr;
    }
    static Item item(std::string id, int64_t index = 0, std::string user = "admin") {
        Item i;
        i.itemID = std::move(id);
        i.currentIndex = index;
        i.userName = std::move(user);
        return i;
    }
    // Takes the prefix by value and appends to that copy: numbered("k", 3) gives "k3".
    static std::string numbered(std::string prefix, int i) {
        prefix += std::to_string(i);
        return prefix;
    }
    // Keeps the order of the input, so comparing the result with a list also checks the sorting.
    static std::vector<std::string> ids(const std::vector<Item>& items) {
        std::vector<std::string> out;
        for (auto& i : items) {
            out.push_back(i.itemID);
        }
        return out;
    }
};

TEST_F(Store, EveryFieldKindRoundTripsThroughAFreshOpeningOfThePrivateFile) {
    Item full = item("照片/1+1=2.jpg", INT64_MIN);
    full.userName = "用户 \"quoted\" 'single' %_\\";
    full.isUpload = true;
    full.fileTime = 1715000000.123456;
    // The length is given because the text has a NUL inside: 4 + 1 + 3 = 8 bytes. Built from the
    // bare literal, the string would end after "with" and the test would prove nothing.
    full.note = std::string("with\0nul", 8);
    // Zero bytes at both ends show up code that treats a blob as NUL-terminated text.
    full.blob = {0, 1, 0xff, 0};
    full.status = Status::Paused;
    full.timeZone = INT64_MAX;
    full.wifi = false;
    Item empty = item("");  // empty key, absent note, empty blob
    {
        auto db = open();
        // An ASSERT that fails inside the lambda leaves only the lambda, so the call to write()
        // carries its own check as well.
        ASSERT_TRUE(db->write([&] {
            ASSERT_TRUE(db->add(full));
            ASSERT_TRUE(db->add(empty));
        }));
        // add() writes the store id into the caller's own record. The same id must come back with
        // the record after the file is opened again.
        EXPECT_NE(full.storeId(), 0);
    }
    // A new application context opens the file from scratch.
    plat::testing::VirtualClock later({.freshHome = false});
    auto r = Database::open(config());
    ASSERT_TRUE(r);
    auto db = *r;
    auto back = db->objectForPrimaryKey<Item>("照片/1+1=2.jpg");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->currentIndex, INT64_MIN);
    EXPECT_EQ(back->userName, full.userName);
    EXPECT_TRUE(back->isUpload);
    // Compared exactly and not within a tolerance: the double is to come back as the very same
    // value, which a detour through decimal text could change.
    EXPECT_EQ(back->fileTime, full.fileTime);
    EXPECT_EQ(back->note, full.note);
    EXPECT_EQ(back->blob, full.blob);
    EXPECT_EQ(back->status, Status::Paused);
    EXPECT_EQ(back->timeZone, INT64_MAX);
    EXPECT_FALSE(back->wifi);
    EXPECT_EQ(back->storeId(), full.storeId());
    // The empty string is a real key and finds the second record, whereas a key that was never
    // stored finds nothing.
    auto e = db->objectForPrimaryKey<Item>("");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->note, std::nullopt);
    EXPECT_TRUE(e->blob.empty());
    // 100 and true are the defaults in the Item struct. They were stored like other values, since
    // add() writes fields the test never set.
    EXPECT_EQ(e->timeZone, 100);
    EXPECT_TRUE(e->wifi);
    EXPECT_FALSE(db->objectForPrimaryKey<Item>("missing"));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(db->addOrUpdate(full));  // a write goes through the log
    // SQLite names the log by appending "-wal" to the database path. The log holds the same record
    // data as the main file, so it needs the same private mode.
    ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0) << "write-ahead logging";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Store, AddOrUpdateReplacesTheRecordInItsPlaceAndAddRefusesDuplicates) {
    auto db = open();
    ASSERT_TRUE(db->write([&] {
        for (auto id : {"a", "b", "c"}) {
            Item i = item(id);
            // Each record gets a note, so that an absent note further down can only come from a
            // replacement.
            i.note = std::string("note ") + id;
            ASSERT_TRUE(db->addOrUpdate(i));
        }
    }));
    Item b = item("b", 42, "someone");
    b.timeZone = 8;  // note left absent: every field is replaced
    ASSERT_TRUE(db->addOrUpdate(b));
    auto all = db->objects<Item>().all();
    EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "b", "c"})) << "store order kept";
    EXPECT_EQ(all[1].currentIndex, 42);
    EXPECT_EQ(all[1].userName, "someone");
    EXPECT_EQ(all[1].note, std::nullopt);
    // The replaced record keeps its row: addOrUpdate() gave b the store id that the stored record
    // has, and b still stands between a and c.
    EXPECT_EQ(all[1].storeId(), b.storeId());

    // Update of chosen fields only: the stored note stays.
    Item c = item("c", 7, "other");
    // Only the listed field is written. The record passed in says "other" and has no note, yet the
    // stored user "admin" and "note c" survive while the index becomes 7.
    ASSERT_TRUE(db->addOrUpdate(c, {"currentIndex"}));
    auto storedC = db->objectForPrimaryKey<Item>("c");
    EXPECT_EQ(storedC->currentIndex, 7);
    EXPECT_EQ(storedC->userName, "admin");
    EXPECT_EQ(storedC->note, "note c");
    Item d = item("d", 9, "new");  // a new record takes every field
    // No record "d" exists yet, so the field list does not apply: userName is stored as "new"
    // although only currentIndex is named.
    ASSERT_TRUE(db->addOrUpdate(d, {"currentIndex"}));
    EXPECT_EQ(db->objectForPrimaryKey<Item>("d")->userName, "new");

    Item dup = item("a", 1000);
    auto st = db->add(dup);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, kStoreDuplicateKey);
    // The index is still 0 and not 1000, so the refused add() left the stored record alone.
    EXPECT_EQ(db->objectForPrimaryKey<Item>("a")->currentIndex, 0);

    Trash t;
    // Trash declares no primary key, so there is nothing to match an existing record by and the
    // call is refused.
    EXPECT_EQ(db->addOrUpdate(t).error().code, kStoreInvalidQuery) << "no key to update by";
}

TEST_F(Store, SortedQueriesBreakTiesByStoreOrder) {
    auto db = open();
    // Indexes out of insertion order, with ties (as after a restart of the list's counters).
    ASSERT_TRUE(db->write([&] {
        for (auto [id, idx] : std::vector<std::pair<const char*, int>>{
                 {"p", 2}, {"q", 0}, {"r", 2}, {"s", 1}, {"t", 0}}) {
            // Only "s", the one record with index 1, gets user "b". The two-key sort below depends
            // on that.
            Item i = item(id, idx, idx == 1 ? "b" : "a");
            ASSERT_TRUE(db->addOrUpdate(i));
        }
    }));
    EXPECT_EQ(ids(db->objects<Item>().all()), (std::vector<std::string>{"p", "q", "r", "s", "t"}));
    // Index 0 gives q and t, 1 gives s, 2 gives p and r. Within a tie the record inserted first
    // comes first.
    EXPECT_EQ(ids(db->objects<Item>().sorted("currentIndex").all()),
              (std::vector<std::string>{"q", "t", "s", "p", "r"}));
    // Descending order turns the keys round but not the ties: p still comes before r, and q before
    // t.
    EXPECT_EQ(ids(db->objects<Item>().sorted("currentIndex", false).all()),
              (std::vector<std::string>{"p", "r", "s", "q", "t"}));
    // A second sorted() adds a lesser key and does not replace the first. User "b" puts s in
    // front, then the four records of user "a" follow by falling itemID.
    EXPECT_EQ(ids(db->objects<Item>().sorted("userName", false).sorted("itemID", false).all()),
              (std::vector<std::string>{"s", "t", "r", "q", "p"}));
    EXPECT_EQ(db->objects<Item>().sorted("currentIndex").first()->itemID, "q");
    EXPECT_EQ(db->objects<Item>().count(), 5);
    plat::testing::LogCapture log;
    // Sorting by an unknown field gives an empty result and a log line, not the records in some
    // other order.
    EXPECT_TRUE(db->objects<Item>().sorted("nope").all().empty());
    EXPECT_TRUE(log.contains("no field \"nope\""));
}

TEST_F(Store, PredicatesMatchValuesLiterally) {
    auto db = open();
    const std::string tricky = "O'Brien \"100%\" a_b \\ 照片";
    struct Row {
        const char* id;
        std::string user;
        int64_t index;
        bool upload;
        std::optional<std::string> note;
    };
    // The rows are near misses of each other. If % and _ acted as wildcards, searching for "100%"
    // would also find rows 2 and 4, and "a_b" would also find the "aXb" of row 4.
    std::vector<Row> rows = {
        {"1", tricky, 1, true, "x"},
        {"2", "O'Brien \"100\" a_b \\ 照片", 2, false, std::nullopt},
        {"3", "100%", 3, true, "100% sure"},
        {"4", "O'Brien \"1000\" aXb", 4, false, "x"},
        {"5", "x\" OR 1=1 --", 5, true, std::nullopt},
    };
    ASSERT_TRUE(db->write([&] {
        for (auto& r : rows) {
            Item i = item(r.id, r.index, r.user);
            i.isUpload = r.upload;
            i.note = r.note;
            ASSERT_TRUE(db->add(i));
        }
    }));
    // The expected ids can be traced by hand. In "or/not", index < 2 gives row 1 and the negated
    // upload flag gives 2 and 4. In "not equal includes absent", row 3 has another note and rows 2
    // and 5 have none; a bare SQL comparison with NULL would have dropped those two.
    struct Case {
        const char* what;
        Predicate p;
        std::vector<std::string> expected;
    } cases[] = {
        {"equal, quotes and %", field("userName") == tricky, {"1"}},
        {"equal, a bare %", field("userName") == "100%", {"3"}},
        {"no injection", field("userName") == "x\" OR 1=1 --", {"5"}},
        {"no injection 2", field("userName") == "' OR ''='", {}},
        {"contains % literally", field("userName").contains("100%"), {"1", "3"}},
        {"contains _ literally", field("userName").contains("a_b"), {"1", "2"}},
        {"beginsWith", field("userName").beginsWith("O'Brien \"100"), {"1", "2", "4"}},
        {"beginsWith non-ASCII", field("userName").beginsWith("O'Brien \"100%\" a_b \\ 照"), {"1"}},
        {"case-sensitive", field("userName").contains("o'brien"), {}},
        {"and", field("isUpload") == true && field("currentIndex") >= 3, {"3", "5"}},
        {"or/not", field("currentIndex") < 2 || !(field("isUpload") == true), {"1", "2", "4"}},
        {"absent", field("note") == std::nullopt, {"2", "5"}},
        {"present", field("note") != std::nullopt, {"1", "3", "4"}},
        {"not equal includes absent", field("note") != "x", {"2", "3", "5"}},
        {"enum", field("status") == Status::New, {"1", "2", "3", "4", "5"}},
        {"range", field("currentIndex") > 1 && field("currentIndex") <= 3, {"2", "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ids(db->objects<Item>().where(c.p).all()), c.expected);
        // Counting is a separate call from fetching, so the same predicate has to give the same
        // answer both ways.
        EXPECT_EQ(db->objects<Item>().where(c.p).count(), int64_t(c.expected.size()));
    }
    // Mistakes give nothing and are logged, never an unfiltered result.
    plat::testing::LogCapture log;
    EXPECT_TRUE(db->objects<Item>().where(field("nosuch") == 1).all().empty());
    // Text is not converted to suit an integer field: "1" matches nothing here, although row 1 has
    // index 1.
    EXPECT_TRUE(db->objects<Item>().where(field("currentIndex") == "1").all().empty());
    EXPECT_TRUE(log.contains("cannot be compared"));
    // Removal is where a dropped predicate would hurt most, as it would empty the class. The call
    // has to fail, and the count of 5 afterwards shows that no row went.
    EXPECT_FALSE(db->objects<Item>().where(field("nosuch") == 1).remove());
    EXPECT_EQ(db->objects<Item>().count(), 5);
}

TEST_F(Store, RealsInIntegerFieldsOfAForeignFileAreReadWithinRange) {
    // Another writer of the file put reals into an integer column; SQLite keeps them as reals.
    struct Case {
        const char* id;
        double stored;
        // Values out of range are clamped: 1e30 reads as INT64_MAX, and so does
        // 9223372036854775808.0, which is 2^63 and one past the largest int64. Converting such a
        // double with a plain cast is undefined behaviour in C++. Fractions are cut toward zero,
        // so -2.75 reads as -2 and not -3.
        int64_t read;
    } cases[] = {
        {"big", 1e30, INT64_MAX},
        {"small", -1e30, INT64_MIN},
        {"edge", 9223372036854775808.0, INT64_MAX},
        {"fraction", 2.75, 2},
        {"negative fraction", -2.75, -2},
    };
    auto db = open();
    ASSERT_TRUE(db->write([&] {
        for (const auto& c : cases) {
            Item it = item(c.id);
            ASSERT_TRUE(db->add(it));
        }
    }));
    // Goes to SQLite directly because currentIndex is an int64_t in Item and could not carry a
    // real through the store. The store's own connection stays open meanwhile.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(raw, "UPDATE Item SET currentIndex=?1 WHERE itemID=?2", -1, &s, nullptr),
        SQLITE_OK);
    for (const auto& c : cases) {
        sqlite3_bind_double(s, 1, c.stored);
        // SQLITE_STATIC tells SQLite not to copy the text. That holds here because the id is a
        // string literal and outlives the statement.
        sqlite3_bind_text(s, 2, c.id, -1, SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        // A statement that has been stepped must be reset before it takes new bindings for the
        // next turn.
        sqlite3_reset(s);
    }
    // Finalized before the close, since sqlite3_close() refuses with SQLITE_BUSY while a statement
    // is still alive.
    sqlite3_finalize(s);
    sqlite3_close(raw);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // db was opened before the raw update, so this read also shows that the store picks up
        // what another connection committed.
        auto back = db->objectForPrimaryKey<Item>(c.id);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->currentIndex, c.read);
    }
}

TEST_F(Store, DeletionByRecordKeyQueryAndAll) {
    auto db = open();
    ASSERT_TRUE(db->write([&] {
        for (int i = 0; i < 6; ++i) {
            Item it = item(numbered("k", i), i);
            // k0, k2 and k4 are uploads; the removal by query further down relies on this split.
            it.isUpload = i % 2 == 0;
            ASSERT_TRUE(db->add(it));
        }
        for (int i = 0; i < 3; ++i) {
            Trash t;
            t.type = 3;
            t.path = "/same";  // equal records are distinct rows
            ASSERT_TRUE(db->add(t));
        }
    }));
    auto stored = db->objectForPrimaryKey<Item>("k0");
    ASSERT_TRUE(db->exists(*stored));
    ASSERT_TRUE(db->remove(*stored));
    EXPECT_FALSE(db->exists(*stored)) << "a holder sees the record is gone";
    // Removing the same record again reports not found and does not pass as a success.
    EXPECT_EQ(db->remove(*stored).error().code, kStoreNotFound);
    ASSERT_TRUE(db->remove(item("k1")));  // by primary key, never read
    EXPECT_EQ(db->remove(item("k1")).error().code, kStoreNotFound);

    auto trash = db->objects<Trash>().all();
    ASSERT_EQ(trash.size(), 3u);
    // The three rows have the same content, so only the store id that came with the read tells
    // which one is meant. The count falls from 3 to 2, not to 0.
    ASSERT_TRUE(db->remove(trash[1]));
    EXPECT_EQ(db->objects<Trash>().count(), 2);
    // A new Trash has neither a primary key nor a store id, so it points at no row even though its
    // class still has some.
    EXPECT_EQ(db->remove(Trash{}).error().code, kStoreNotFound);

    // k0 and k1 are gone already; the query takes k2 and k4, which leaves k3 and k5.
    ASSERT_TRUE(db->objects<Item>().where(field("isUpload") == true).remove());
    EXPECT_EQ(ids(db->objects<Item>().all()), (std::vector<std::string>{"k3", "k5"}));
    ASSERT_TRUE(db->removeAll<Trash>());
    EXPECT_EQ(db->objects<Trash>().count(), 0);
    ASSERT_TRUE(db->deleteAll());
    EXPECT_EQ(db->objects<Item>().count(), 0);
    // Store order goes on after deletions: later records come later.
    Item late = item("late");
    ASSERT_TRUE(db->add(late));
    Item later = item("a-later");
    ASSERT_TRUE(db->add(later));
    // By key, "a-later" would come first. It comes second because the order without sorting is
    // that of insertion.
    EXPECT_EQ(ids(db->objects<Item>().all()), (std::vector<std::string>{"late", "a-later"}));
}

TEST_F(Store, WriteTransactionsCommitCancelAndRollBack) {
    auto db = open();
    ASSERT_TRUE(db->write([&] {
        Item a = item("a");
        db->add(a);
        Item b = item("b");
        db->add(b);
    }));
    EXPECT_EQ(db->objects<Item>().count(), 2);

    // Cancelling inside the block is not an error: write() still reports success, but the record
    // added before the cancel is not kept.
    ASSERT_TRUE(db->write([&] {
        Item c = item("c");
        db->add(c);
        db->cancelWrite();
    }));
    EXPECT_FALSE(db->objectForPrimaryKey<Item>("c"));

    // An exception from the block reaches the caller of write() with its type intact. The
    // transaction is rolled back on the way, as the two checks that follow show.
    EXPECT_THROW(db->write([&] {
        Item d = item("d");
        db->add(d);
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_FALSE(db->objectForPrimaryKey<Item>("d"));
    EXPECT_FALSE(db->isInWriteTransaction());

    ASSERT_TRUE(db->beginWrite());
    // write() does not nest. It refuses and leaves the outer transaction open, which is why that
    // one is still cancelled explicitly afterwards.
    auto nested = db->write([] {});
    EXPECT_EQ(nested.error().code, kStoreTransactionMisuse);
    db->cancelWrite();
    EXPECT_EQ(db->commitWrite().error().code, kStoreTransactionMisuse);
}

TEST_F(Store, EachThreadHasItsOwnConnectionAndSeesOnlyCommittedWrites) {
    auto db = open();
    auto again = open();
    EXPECT_EQ(db, again) << "the same thread gets its connection back";
    Item first = item("first");
    ASSERT_TRUE(db->add(first));
    // "first" is already committed, while "a" stays pending until commitWrite(). A reader
    // elsewhere must therefore count 1 and not 2.
    ASSERT_TRUE(db->beginWrite());
    Item a = item("a");
    ASSERT_TRUE(db->add(a));

    plat::testing::LogCapture log;
    std::shared_ptr<Database> other;
    // Starts at -1, so a thread body that gave up early cannot be mistaken for one that counted
    // zero records.
    int64_t seenDuring = -1;
    // Joined at once, so the body runs while this thread still holds its write transaction, and
    // the locals it fills can be read afterwards without a lock.
    std::thread([&] {
        auto r = Database::open(config());
        ASSERT_TRUE(r);
        other = *r;
        // Reading while another thread holds a write transaction neither waits nor fails.
        seenDuring = other->objects<Item>().count();
        // The variable outlives the thread, so the connection is let go here, on the thread that
        // opened it.
        other.reset();
    }).join();
    EXPECT_EQ(seenDuring, 1);
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(db->commitWrite());

    // A writer on a background queue, as the device store does it.
    plat::DispatchQueue q("com.corvina.gcd.deviceInfoDispathQueue");
    std::atomic<bool> done{false};
    q.async([&] {
        auto r = Database::open(config());
        ASSERT_TRUE(r);
        auto bg = *r;
        bg->write([&] {
            for (int i = 0; i < 50; ++i) {
                Item it = item(numbered("bg", i));
                bg->addOrUpdate(it);
            }
        });
        // Set only after write() has returned, so whoever sees the flag can count on the
        // transaction being over.
        done = true;
    });
    ASSERT_TRUE(clock.runUntil([&] { return done.load(); }, 20));
    // "first" and "a" plus the 50 records from the queue. The connection on this thread was open
    // all along and still sees them.
    EXPECT_EQ(db->objects<Item>().count(), 52);
}

TEST_F(Store, ListedClassesOnlyAndPerContextDefaultConfiguration) {
    Configuration c = config(3);
    c.path = clock.home() + "/Documents/deviceInfo.realm";
    // With only Trash listed, the store refuses an Item even though the class itself is valid.
    c.classes = {&Trash::schema()};
    auto r = Database::open(c);
    ASSERT_TRUE(r);
    Item i = item("x");
    auto st = (*r)->add(i);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, kStoreInvalidQuery);

    auto def = Database::openDefault();
    ASSERT_TRUE(def);
    EXPECT_EQ((*def)->configuration().path, plat::paths::documents() + "/default.realm");
    // Replaces the default for this context only. A later openDefault() follows it, while the
    // nested context below still starts with default.realm in its own home.
    Configuration::setDefaultConfiguration(config(18));
    def = Database::openDefault();
    ASSERT_TRUE(def);
    EXPECT_EQ((*def)->configuration().path, path);
    {
        plat::testing::VirtualClock fresh;
        EXPECT_EQ(Configuration::defaultConfiguration().path,
                  fresh.home() + "/Documents/default.realm");
    }
}

// --- damaged files ----------------------------------------------------------------------------

class DamagedStore : public Store {
  protected:
    std::vector<plat::Notification> posted;
    // Registered while the fixture is being built, before a test body opens anything, so the
    // notification from the very first open is caught.
    plat::ObserverToken token = plat::NotificationCenter::defaultCenter().addObserver(
        kStoreFileMovedAsideNotification,
        [this](const plat::Notification& n) { posted.push_back(n); });

    // Writes through a context of its own over the same home, so that the test's later open starts
    // from the file and does not get this connection back. db is declared after writer and is
    // therefore destroyed before it.
    void makeGoodFile(uint64_t version, int records) {
        plat::testing::VirtualClock writer({.freshHome = false});
        auto db = *Database::open(config(version));
        db->write([&] {
            for (int i = 0; i < records; ++i) {
                Item it = item(numbered("rec", i), i);
                // The long note gives the file bulk: 400 records carry at least 80,000 bytes of
                // notes, so cutting the file in half loses real data.
                it.note = std::string(200, 'n');
                db->add(it);
            }
        });
    }
    std::vector<std::string> aside(const std::string& tag) const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
            std::string n = e.path().filename().string();
            // A find() result of 0 means the name starts with this text. The tags in use are
            // "corrupt" and "newer", and the returned entries are full paths.
            if (n.find("Corvina4Mac.realm." + tag + "-") == 0) {
                out.push_back(e.path().string());
            }
        }
        return out;
    }
    void expectFreshAndUsable(std::shared_ptr<Database> db) {
        EXPECT_EQ(db->objects<Item>().count(), 0);
        Item it = item("new");
        EXPECT_TRUE(db->add(it));
    }
};

TEST_F(DamagedStore, AFileThatIsNotADatabaseIsMovedAsideAndRecreated) {
    // An ofstream does not create folders, and nothing has opened the store yet, so the folder is
    // made here first.
    fs::create_directories(fs::path(path).parent_path());
    std::string garbage = "this is not a database\n" + std::string(5000, '\x7f');
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the store looks at it.
    std::ofstream(path, std::ios::binary) << garbage;
    plat::testing::LogCapture log;
    // Whoever is told may open the database at once (as the shell does to carry on).
    bool reopened = false;
    // Opens the database from inside the notification, while the outer open() is still running.
    // That nested call must succeed and find the new file already in place.
    auto observer = plat::NotificationCenter::defaultCenter().addObserver(
        kStoreFileMovedAsideNotification,
        [&](const plat::Notification&) { reopened = bool(Database::open(config())); });
    auto db = open();
    EXPECT_TRUE(reopened);
    ASSERT_TRUE(db);
    auto rec = db->recovery();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->reason.code, kStoreCorrupt);
    EXPECT_EQ(rec->path, path);
    ASSERT_EQ(aside("corrupt"), std::vector<std::string>{rec->movedTo});
    EXPECT_EQ(*plat::files::readFile(rec->movedTo), garbage) << "kept byte for byte";
    EXPECT_TRUE(log.contains("moved to"));
    // The path was opened twice, by the observer and by open(), but the bad file was moved only
    // once and so was announced only once.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].userInfo.string("movedTo"), rec->movedTo);
    expectFreshAndUsable(db);
}

TEST_F(DamagedStore, ADamagedDatabaseIsMovedAsideWithItsLog) {
    makeGoodFile(18, 400);
    auto size = fs::file_size(path);
    // The half that is left still begins with a valid SQLite header, so unlike the garbage above
    // this file cannot be told by its first bytes.
    fs::resize_file(path, size / 2);  // pages lost
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->recovery());
    EXPECT_EQ(aside("corrupt").size(), 1u);
    // The moved file has exactly the size it was cut to: it was put aside as found, without
    // repair.
    EXPECT_EQ(fs::file_size(db->recovery()->movedTo), size / 2);
    expectFreshAndUsable(db);
}

TEST_F(DamagedStore, AFileFromALaterSchemaVersionIsKeptAsideNotDestroyed) {
    makeGoodFile(19, 3);
    auto db = open(18);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->recovery());
    // The reason and the file tag differ from the corrupt case, so a file from a later version can
    // be told from a broken one.
    EXPECT_EQ(db->recovery()->reason.code, kStoreNewerSchema);
    auto moved = aside("newer");
    ASSERT_EQ(moved.size(), 1u);
    expectFreshAndUsable(db);
    // The later version's data is intact in the file moved aside.
    plat::testing::VirtualClock reader({.freshHome = false});
    // Asks for version 19, the one the file was written with; 18 was what led to its being moved.
    Configuration c = config(19);
    c.path = moved[0];
    auto back = Database::open(c);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->objects<Item>().count(), 3);
}

TEST_F(DamagedStore, AGoodFileIsNeverMovedAside) {
    makeGoodFile(18, 5);
    auto db = open();
    // The counterpart of the tests above: a sound file is opened with its five records, no
    // recovery is reported, no copy lies beside it and no notification went out.
    EXPECT_FALSE(db->recovery());
    EXPECT_EQ(db->objects<Item>().count(), 5);
    EXPECT_TRUE(aside("corrupt").empty());
    EXPECT_TRUE(posted.empty());
}

}  // namespace
