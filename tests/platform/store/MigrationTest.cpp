// Opening files written with an older schema version.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "StoreTestRecords.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/store/Store.h"

namespace {

using namespace plat::store;
using storetest::PersonBadType;
using storetest::PersonV1;
using storetest::PersonV2;

// Each test works on one database file in the home of the fixture's clock. The inner contexts are
// made with freshHome off, so the file stays there from one opening to the next.
class Migrations : public ::testing::Test {
  protected:
    // Must stay declared before path, whose initial value calls clock.home().
    plat::testing::VirtualClock clock;
    std::string path = clock.home() + "/Documents/deviceInfo.realm";

    // Writes three records in the PersonV1 layout, under whatever schema version the caller names.
    // The database handle is declared after ctx, so it goes first, and both are gone when the
    // helper returns.
    void writeV1(int version) {
        plat::testing::VirtualClock ctx({.freshHome = false});
        Configuration c;
        c.path = path;
        c.schemaVersion = uint64_t(version);
        c.classes = {&PersonV1::schema()};
        auto db = Database::open(c);
        ASSERT_TRUE(db) << db.error().describe();
        (*db)->write([&] {
            for (auto [name, age, legacy] : std::vector<std::tuple<const char*, int, const char*>>{
                     {"ann", 30, "A"}, {"bob", 40, ""}, {"cy", 50, "C"}}) {
                PersonV1 p;
                p.name = name;
                p.age = age;
                p.legacy = legacy;
                p.password = std::string("pw-") + name;
                ASSERT_TRUE((*db)->add(p));
            }
        });
    }
    Configuration v2(uint64_t version, MigrationBlock step) const {
        Configuration c;
        c.path = path;
        c.schemaVersion = version;
        c.classes = {&PersonV2::schema()};
        c.migration = std::move(step);
        return c;
    }
    // Reads the column names through SQLite itself, past the store, to show what the file really
    // holds and not what a schema declares.
    std::vector<std::string> columns() const {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('Person')", -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            // The text is copied because SQLite's pointer is good only until the next step.
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        }
        // The statement has to be finalized first, as sqlite3_close refuses a connection with open
        // statements.
        sqlite3_finalize(s);
        sqlite3_close(db);
        return out;
    }
};

TEST_F(Migrations, StepSeesOldValuesAndNewFieldsTakeTheirDefaults) {
    // Written as version 2 and opened as 3, so the step is called with 2.
    writeV1(2);
    std::vector<uint64_t> calls;
    auto db = Database::open(v2(3, [&](Migration& m, uint64_t old) {
        calls.push_back(old);
        EXPECT_EQ(m.oldSchemaVersion(), old);
        if (old == 2) {
            // As the login store does for files of version 2: reset the remember settings;
            // and carry a field that goes away into a new one.
            auto st = m.enumerateObjects<PersonV2>([](const OldObject& o, PersonV2& p) {
                // The new object arrives filled: fields both layouts have carry the old values,
                // and new ones their defaults. Old fields without a successor can be read only
                // through o.
                EXPECT_TRUE(p.isRem) << "a new field has its declared default";
                EXPECT_EQ(p.nickname, "none");
                p.isRem = false;
                p.expireDate.reset();
                auto legacy = std::get<std::string>(o["legacy"]);
                // bob's legacy is empty, so he keeps the default nickname "none", while ann gets
                // "A" and cy "C".
                if (!legacy.empty()) {
                    p.nickname = legacy;
                }
            });
            EXPECT_TRUE(st);
            // The step may also read and write through the database it is given.
            EXPECT_EQ(m.database().objects<PersonV2>().count(), 3);
            PersonV2 dan;
            dan.name = "dan";
            EXPECT_TRUE(m.database().add(dan));
        }
    }));
    ASSERT_TRUE(db) << db.error().describe();
    // One call, with the version the file had.
    EXPECT_EQ(calls, std::vector<uint64_t>{2});
    auto people = (*db)->objects<PersonV2>().all();
    // The three migrated records and the one the step added, which comes last.
    ASSERT_EQ(people.size(), 4u);
    EXPECT_EQ(people[3].name, "dan");
    EXPECT_EQ(people[0].name, "ann");
    EXPECT_EQ(people[0].nickname, "A");
    EXPECT_EQ(people[1].nickname, "none");
    EXPECT_EQ(people[0].password, "pw-ann") << "untouched fields keep their values";
    EXPECT_EQ(people[2].age, 50);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(people[i].isRem) << people[i].name;
    }
    // dan was added after the enumeration that cleared isRem, so he keeps the default.
    EXPECT_TRUE(people[3].isRem) << "made by the step with the new default";
    auto cols = columns();
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "legacy"), 0) << "removed fields are dropped";
    // The carried value can also be found by a query on the new column.
    EXPECT_EQ((*db)->objects<PersonV2>().where(field("nickname") == "C").first()->name, "cy");
}

TEST_F(Migrations, TheStepRunsOnlyForAnOlderVersion) {
    int calls = 0;
    auto step = [&](Migration&, uint64_t) { ++calls; };
    {
        // A new file is made at the current version without a step.
        plat::testing::VirtualClock ctx({.freshHome = false});
        // The step is passed but must not run, as there is no older file to bring forward. The
        // returned handle is dropped at the end of the statement.
        ASSERT_TRUE(Database::open(v2(3, step)));
    }
    {
        plat::testing::VirtualClock ctx({.freshHome = false});
        ASSERT_TRUE(Database::open(v2(3, step)));  // same version again
    }
    EXPECT_EQ(calls, 0);
    plat::testing::VirtualClock ctx({.freshHome = false});
    ASSERT_TRUE(Database::open(v2(4, step)));
    // Only going from 3 to 4 calls the step, and it does so once.
    EXPECT_EQ(calls, 1);
}

TEST_F(Migrations, AFailedMigrationLeavesTheFileAsItWas) {
    writeV1(1);
    {
        Configuration bad;
        bad.path = path;
        bad.schemaVersion = 2;
        bad.classes = {&PersonBadType::schema()};  // "age" changes from integer to text
        auto r = Database::open(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, kStoreMigrationFailed);
        // The message names the class and the field that do not fit.
        EXPECT_NE(r.error().message.find("Person.age"), std::string::npos);
    }
    plat::testing::VirtualClock ctx({.freshHome = false});
    Configuration c;
    c.path = path;
    // Opening with the old version and the old classes again shows that neither the version number
    // nor the layout was moved on by the failed attempt.
    c.schemaVersion = 1;
    c.classes = {&PersonV1::schema()};
    auto db = Database::open(c);
    ASSERT_TRUE(db);
    EXPECT_FALSE((*db)->recovery());
    EXPECT_EQ((*db)->objects<PersonV1>().count(), 3);
    EXPECT_EQ((*db)->objectForPrimaryKey<PersonV1>("ann")->legacy, "A");
}

TEST_F(Migrations, AStepThatThrowsOrFailsKeepsNothingOfTheMigration) {
    writeV1(1);
    struct Case {
        const char* what;
        MigrationBlock step;
    } cases[] = {
        {"throws on a value it did not expect",
         [](Migration& m, uint64_t) {
             m.enumerateObjects<PersonV2>([](const OldObject& o, PersonV2& p) {
                 // Set before the throw, so there is a change in progress that must not be kept.
                 p.nickname = "changed";
                 // "expireDate" did not exist in version 1: absent, not text.
                 p.nickname += std::get<std::string>(o["expireDate"]);
             });
         }},
        {"ignores a failed enumeration",
         [](Migration& m, uint64_t) {
             // Every record takes one name: the second clashes with the first.
             (void)m.enumerateObjects<PersonV2>(
                 [](const OldObject&, PersonV2& p) { p.name = "same"; });
             // The step goes on after the clash, adds a record and returns normally. The migration
             // must still fail, and this record must be gone with the rest.
             PersonV2 extra;
             extra.name = "extra";
             m.database().add(extra);
         }},
    };
    // Both cases use the same file, so the second one also relies on the first having left it
    // intact.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            plat::testing::VirtualClock ctx({.freshHome = false});
            auto r = Database::open(v2(2, c.step));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, kStoreMigrationFailed);
        }
        // The file is still version 1 with its records and fields as they were.
        auto cols = columns();
        // The column that PersonV2 lacks is still there, so the change of layout was undone too.
        EXPECT_EQ(std::count(cols.begin(), cols.end(), "legacy"), 1);
        plat::testing::VirtualClock ctx({.freshHome = false});
        Configuration c1;
        c1.path = path;
        c1.schemaVersion = 1;
        c1.classes = {&PersonV1::schema()};
        auto db = Database::open(c1);
        ASSERT_TRUE(db);
        EXPECT_FALSE((*db)->recovery());
        EXPECT_EQ((*db)->objects<PersonV1>().count(), 3);
        EXPECT_EQ((*db)->objectForPrimaryKey<PersonV1>("ann")->legacy, "A");
    }
    // A sound step still finds version 1 to migrate from.
    plat::testing::VirtualClock ctx({.freshHome = false});
    std::vector<uint64_t> from;
    ASSERT_TRUE(Database::open(v2(2, [&](Migration&, uint64_t old) { from.push_back(old); })));
    // The step is told 1, so the failed attempts did not raise the stored version.
    EXPECT_EQ(from, std::vector<uint64_t>{1});
}

TEST_F(Migrations, ClassesAddedLaterGetTheirTableOnFirstUse) {
    writeV1(1);
    plat::testing::VirtualClock ctx({.freshHome = false});
    Configuration c;
    c.path = path;
    c.schemaVersion = 1;  // no list: any class
    auto db = Database::open(c);
    ASSERT_TRUE(db);
    storetest::Trash t;
    t.path = "/x";
    // The version stays at 1 and no migration is given, so the table for the new class has to be
    // made by this first add. The last check shows that the older table is untouched by it.
    ASSERT_TRUE((*db)->add(t));
    EXPECT_EQ((*db)->objects<storetest::Trash>().count(), 1);
    EXPECT_EQ((*db)->objects<PersonV1>().count(), 3);
}

}  // namespace
