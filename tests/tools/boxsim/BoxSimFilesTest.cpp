// The file, quota and task modules of boxsim, apart from the byte transfers.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "tests/support/Wait.h"
#include "tests/tools/boxsim/BoxClient.h"

namespace fs = std::filesystem;

namespace boxtest {
namespace {

// Pages of three rows let a handful of files fill several pages. The task rate of 1 << 30 is
// 1073741824 bytes per second, so copying the 300001 bytes of the task test is not held up by it.
class BoxSimFiles : public BoxSimFixture {
  protected:
    void adjust(boxsim::BoxSim::Config& c) override {
        c.listPageSize = 3;
        c.taskBytesPerSecond = 1 << 30;
    }
    // The action is written into the parameters last, so it replaces one the caller may have put
    // there.
    BoxClient::Reply file(const std::string& action, Params p, const std::string& v = "1.0") {
        p["action"] = action;
        return client->get("file", std::move(p), v);
    }
};

// A folder is found with a trailing slash too. The missing paths differ in kind (no such file, no
// such folder, no such disk, outside the drives, not absolute), yet all get the same code and no
// "size", so a client cannot tell the reasons apart.
TEST_F(BoxSimFiles, InfoAnswersMissingPathsWithMinus2009) {
    writeFile(local("/drives/disk_a/docs/a.txt"), "hello");
    auto f = file("get_info", {{"path", "/drives/disk_a/docs/a.txt"}});
    EXPECT_EQ(f.code(), 0);
    EXPECT_EQ(f.json["size"].asInt(), 5);
    EXPECT_EQ(f.json["isdir"].asInt(), 0);
    EXPECT_EQ(f.json["path"].asString(), "/drives/disk_a/docs/a.txt");
    auto d = file("get_info", {{"path", "/drives/disk_a/docs/"}});
    EXPECT_EQ(d.json["isdir"].asInt(), 1);

    for (const char* missing : {"/drives/disk_a/docs/b.txt", "/drives/disk_a/none/a.txt",
                                "/drives/nodisk/a.txt", "/etc/passwd", "relative/a.txt"}) {
        auto r = file("get_info", {{"path", missing}});
        EXPECT_EQ(r.code(), -2009) << missing;
        EXPECT_FALSE(r.json.isMember("size")) << missing;
    }
}

TEST_F(BoxSimFiles, RenameRefusesATakenNameWithMinus2041) {
    writeFile(local("/drives/disk_a/a.txt"), "A");
    writeFile(local("/drives/disk_a/b.txt"), "B");
    auto clash = file("rename",
                      {{"old_name", "/drives/disk_a/a.txt"}, {"new_name", "/drives/disk_a/b.txt"}});
    EXPECT_EQ(clash.code(), -2041);
    // A refused rename carries no "path", whereas a successful one reports the new path. Both
    // files keep their contents, so a clash neither overwrites nor moves anything.
    EXPECT_FALSE(clash.json.isMember("path"));
    EXPECT_EQ(readFile(local("/drives/disk_a/a.txt")), "A");
    EXPECT_EQ(readFile(local("/drives/disk_a/b.txt")), "B");

    auto ok = file("rename", {{"old_name", "/drives/disk_a/a.txt"},
                              {"new_name", "/drives/disk_a/a.txt_temp"}});
    EXPECT_EQ(ok.code(), 0);
    EXPECT_EQ(ok.json["path"].asString(), "/drives/disk_a/a.txt_temp");
    EXPECT_EQ(readFile(local("/drives/disk_a/a.txt_temp")), "A");
    // The rename above took a.txt away, so its old name is now a missing source and gives -2009,
    // not the -2041 of a taken target.
    EXPECT_EQ(
        file("rename", {{"old_name", "/drives/disk_a/a.txt"}, {"new_name", "/drives/disk_a/c.txt"}})
            .code(),
        -2009);
    // A folder cannot go into itself, and a disk cannot be renamed.
    fs::create_directories(local("/drives/disk_a/f/g"));
    EXPECT_NE(
        file("rename", {{"old_name", "/drives/disk_a/f"}, {"new_name", "/drives/disk_a/f/g/f"}})
            .code(),
        0);
    EXPECT_NE(
        file("rename", {{"old_name", "/drives/disk_a"}, {"new_name", "/drives/disk_x"}}).code(), 0);
    EXPECT_TRUE(fs::is_directory(local("/drives/disk_a/f/g")));
}

// Asking for a folder that exists is no error: the box makes a numbered one beside it and reports
// the path it really used. Callers must go on with the returned path, not the one they asked for.
TEST_F(BoxSimFiles, MkdirNumbersATakenNameAndDeleteRemovesTrees) {
    auto first = file("mkdir", {{"path", "/drives/disk_a/新建文件夹"}});
    auto second = file("mkdir", {{"path", "/drives/disk_a/新建文件夹"}});
    EXPECT_EQ(first.json["path"].asString(), "/drives/disk_a/新建文件夹");
    EXPECT_EQ(second.json["path"].asString(), "/drives/disk_a/新建文件夹(1)");
    EXPECT_TRUE(fs::is_directory(local("/drives/disk_a/新建文件夹(1)")));
    // Nested levels are made as needed (the backup's chains of folders).
    EXPECT_EQ(file("mkdir", {{"path", "/drives/disk_b/x/y/z"}}).code(), 0);
    EXPECT_TRUE(fs::is_directory(local("/drives/disk_b/x/y/z")));

    writeFile(local("/drives/disk_b/x/y/z/f.txt"), "f");
    EXPECT_EQ(file("delete", {{"path", "/drives/disk_b/x"}}).code(), 0);
    EXPECT_FALSE(fs::exists(local("/drives/disk_b/x")));
    // Deleting the same tree again reports a missing path, so delete is not silently repeatable.
    // The disk's own folder is refused and stays.
    EXPECT_EQ(file("delete", {{"path", "/drives/disk_b/x"}}).code(), -2009);
    EXPECT_NE(file("delete", {{"path", "/drives/disk_b"}}).code(), 0);
    EXPECT_TRUE(fs::is_directory(local("/drives/disk_b")));
}

TEST_F(BoxSimFiles, PathsNeverLeaveTheRoot) {
    // This folder would lie next to the root, in the same parent, and the escape path aims at its
    // name through "..". It is cleared first, so that a leftover of an earlier run cannot fail the
    // check that nothing was made there.
    const fs::path outside = root.parent_path() / (root.filename().string() + "-outside");
    fs::remove_all(outside);
    const std::string escape = "/drives/disk_a/../../" + outside.filename().string();
    // Besides climbing with "..", the list has a lone "." segment, a path without its leading
    // slash, and the box's own state folder. Each one is tried as a new folder, as an upload
    // target and as a rename target, since every one of these could create something.
    for (const std::string& bad :
         {escape, escape + "/x", std::string("/drives/../x"), std::string("/drives/disk_a/./x"),
          std::string("drives/disk_a/x"), std::string("/drives/.boxsim/thumbs")}) {
        EXPECT_NE(file("mkdir", {{"path", bad}}).code(), 0) << bad;
        EXPECT_NE(
            client
                ->post("file", {{"action", "upload"}, {"path", bad}, {"temp_suffix", "t"}}, "bytes")
                .code(),
            0)
            << bad;
        EXPECT_NE(file("rename", {{"old_name", "/drives/disk_a"}, {"new_name", bad}}).code(), 0);
    }
    EXPECT_FALSE(fs::exists(outside));
    // A disk cannot be renamed whatever the target, so the renames in the loop could fail for that
    // reason alone. An ordinary folder shows that the target itself is refused, and that the
    // source stays in place.
    EXPECT_EQ(file("mkdir", {{"path", "/drives/disk_a/sub"}}).code(), 0);
    EXPECT_NE(file("rename", {{"old_name", "/drives/disk_a/sub"}, {"new_name", escape}}).code(), 0);
    EXPECT_TRUE(fs::is_directory(local("/drives/disk_a/sub")));
}

TEST_F(BoxSimFiles, ListingStreamsPagesThenACountAndHidesPartials) {
    // File number i holds i bytes, so f0.txt is empty and f3.txt must be listed with size 3.
    for (int i = 0; i < 7; ++i) {
        writeFile(local("/drives/share/f" + std::to_string(i) + ".txt"), std::string(i, 'x'));
    }
    // A name with this ".temptd_" ending stands for an unfinished upload and must appear neither
    // in the rows nor in the count.
    writeFile(local("/drives/share/big.bin.temptd_abc"), "partial");
    fs::create_directories(local("/drives/share/folder"));

    auto r = file("get_list", {{"path", "/drives/share"}, {"append", "YES"}});
    ASSERT_TRUE(r.transportOk);
    auto objects = BoxClient::splitObjects(r.body);
    // 8 rows in pages of 3, then the closing count.
    ASSERT_EQ(objects.size(), 4u);
    std::set<std::string> names;
    // The last object is the closing count and has no rows, so the loop stops before it. Eight
    // rows at three a page give objects of 3, 3 and 2, plus the count, which makes four.
    for (size_t i = 0; i + 1 < objects.size(); ++i) {
        EXPECT_EQ(objects[i]["code"].asInt(), 0);
        for (const auto& e : objects[i]["list"]) {
            names.insert(e["name"].asString());
            if (e["name"] == "f3.txt") {
                EXPECT_EQ(e["size"].asInt(), 3);
                EXPECT_EQ(e["isdir"].asInt(), 0);
            }
            if (e["name"] == "folder") {
                EXPECT_EQ(e["isdir"].asInt(), 1);
            }
        }
    }
    EXPECT_EQ(objects.back()["count"].asInt(), 8);
    // Eight distinct names in the set, with the count also at eight, mean that no row was repeated
    // from one page to the next.
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(names.count("big.bin.temptd_abc"), 0u);

    // A missing folder gives a single error object, with no pages and no closing count after it.
    auto missing = BoxClient::splitObjects(file("get_list", {{"path", "/drives/share/no"}}).body);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["code"].asInt(), -2009);
}

// The keyword matches part of a name in either case: "HOLIDAY" finds both Holiday.JPG and
// holiday-notes.txt. Giving a path limits the search to that folder and what lies below it.
TEST_F(BoxSimFiles, SearchFindsNamesWithoutCaseInTheWholeSpaceOrOneFolder) {
    writeFile(local("/drives/disk_a/Photos/Holiday.JPG"), "j");
    writeFile(local("/drives/disk_b/old/holiday-notes.txt"), "t");
    writeFile(local("/drives/disk_b/old/other.txt"), "o");
    // Hits may be spread over several objects, so they are gathered across all of them. The set
    // makes the comparison independent of the order in which the box finds them.
    auto paths = [&](Params p) {
        std::set<std::string> out;
        p["action"] = "search";
        for (const auto& o : BoxClient::splitObjects(client->get("file", p, "1.1").body)) {
            for (const auto& e : o["search_list"]) {
                out.insert(e["path"].asString());
            }
        }
        return out;
    };
    EXPECT_EQ(paths({{"keywd", "HOLIDAY"}}),
              (std::set<std::string>{"/drives/disk_a/Photos/Holiday.JPG",
                                     "/drives/disk_b/old/holiday-notes.txt"}));
    EXPECT_EQ(paths({{"keywd", "holiday"}, {"path", "/drives/disk_b"}}),
              (std::set<std::string>{"/drives/disk_b/old/holiday-notes.txt"}));
}

TEST_F(BoxSimFiles, SpaceListsTheDisksWithTheirFolders) {
    writeFile(local("/drives/disk_a/x.bin"), std::string(1000, 'x'));
    auto r = client->get("quota", {{"action", "get_space"}});
    std::map<std::string, Json::Value> byType;
    for (const auto& d : r.json["disk_list"]) {
        byType[d["disk_type"].asString()] = d;
    }
    // Rows are keyed by disk type, so two disks of one type would fall together here; the default
    // table has four different types.
    ASSERT_EQ(byType.size(), 4u);
    for (const char* t : {"disk_a", "disk_b", "udisk_a", "share"}) {
        ASSERT_TRUE(byType.count(t)) << t;
        EXPECT_EQ(byType[t]["status"].asString(), "mounted");
        EXPECT_TRUE(fs::is_directory(local(byType[t]["disk_path"].asString())));
    }
    // The used space follows the files really on the disk: the only one written there has 1000
    // bytes.
    EXPECT_EQ(byType["disk_a"]["used"].asInt64(), 1000);
}

TEST_F(BoxSimFiles, DeviceTasksCopyAndMoveUntilNothingRuns) {
    writeFile(local("/drives/disk_a/src/a.bin"), randomBytes(300000, 1));
    writeFile(local("/drives/disk_a/src/sub/b.txt"), "b");
    // This file makes the copy's target folder exist already, which is what forces the copy to
    // choose another name.
    writeFile(local("/drives/disk_b/dst/src/keep.txt"), "already there");
    writeFile(local("/drives/disk_a/m.txt"), "move me");

    Json::Value body;
    body["access_token"] = client->token;
    body["action"] = "add_multi_task";
    Json::Value copy;
    copy["atid"] = "1";
    copy["action"] = "copy";
    copy["from"] = "/drives/disk_a/src";
    // The target is the full new path, not the folder to copy into. With mode 0 and the name
    // taken, the tree lands in /drives/disk_b/dst/src(1).
    copy["to"] = "/drives/disk_b/dst/src";
    copy["mode"] = 0;  // keep both
    copy["type"] = 1;
    Json::Value move;
    move["atid"] = "2";
    move["action"] = "move";
    move["from"] = "/drives/disk_a/m.txt";
    move["to"] = "/drives/disk_b/dst/m.txt";
    body["task_list"].append(copy);
    body["task_list"].append(move);
    // The token is given both in the query and in the body, because postJson() adds none by
    // itself.
    auto added = client->postJson(
        "task", {{"action", "add_multi_task"}, {"access_token", client->token}}, body);
    ASSERT_EQ(added.code(), 0);
    ASSERT_EQ(added.json["task_status"].size(), 2u);

    // An empty "run_list" alone is no end: a task waiting for its turn is in no list, so there
    // are polls (before the first starts, between the two) at which nothing runs. The batch has
    // ended once both tasks are in "done_list".
    Json::Value list;
    const bool ended = vbtest::eventually(
        [&] {
            // The reply is kept outside the lambda so that the checks below look at the very poll
            // that ended the wait, and a timeout can report how far the batch got.
            list =
                client
                    ->get("task", {{"action", "get_multi_task_list"}, {"done_count", "10"}}, "1.1")
                    .json;
            return list["done_list"]["list_cm"].size() == 2u;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    ASSERT_TRUE(ended) << "done_list: " << list["done_list"]["list_cm"].size() << " tasks";
    EXPECT_TRUE(list["run_list"]["list_cm"].empty());
    // The finished tasks are expected in the order they were queued, so index 0 below is the copy
    // and index 1 the move.
    EXPECT_EQ(list["done_list"]["list_cm"][0]["atid"].asString(), "1");
    EXPECT_EQ(list["done_list"]["list_cm"][1]["atid"].asString(), "2");
    for (const auto& t : list["done_list"]["list_cm"]) {
        EXPECT_EQ(t["complete_size"].asInt64(), t["total_size"].asInt64());
    }
    // A folder's total is the sum of the files in it: 300000 bytes of a.bin and 1 byte of b.txt.
    EXPECT_EQ(list["done_list"]["list_cm"][0]["total_size"].asInt64(), 300001);
    // The copy met a taken name and kept both.
    EXPECT_EQ(readFile(local("/drives/disk_b/dst/src/keep.txt")), "already there");
    EXPECT_EQ(readFile(local("/drives/disk_b/dst/src(1)/a.bin")), randomBytes(300000, 1));
    EXPECT_EQ(readFile(local("/drives/disk_b/dst/src(1)/sub/b.txt")), "b");
    EXPECT_EQ(readFile(local("/drives/disk_b/dst/m.txt")), "move me");
    // The move took its source away, while the copy left its own in place.
    EXPECT_FALSE(fs::exists(local("/drives/disk_a/m.txt")));
    EXPECT_TRUE(fs::exists(local("/drives/disk_a/src/a.bin")));

    // Entries of the wrong shape are refused one by one, and the request is still answered.
    Json::Value bad;
    bad["access_token"] = client->token;
    // The first bad entry is not an object at all. The second is the valid copy from above with a
    // number as its id and a text as its mode, so only the types of these fields can be the reason
    // for refusing it.
    bad["task_list"].append(7);
    Json::Value odd = copy;
    odd["atid"] = 3;
    odd["mode"] = "keep";
    bad["task_list"].append(odd);
    auto refused = client->postJson(
        "task", {{"action", "add_multi_task"}, {"access_token", client->token}}, bad);
    EXPECT_EQ(refused.status, 200);
    // The request as a whole succeeds with code 0, so a client has to look at each entry's own
    // status to notice a refusal.
    ASSERT_EQ(refused.code(), 0);
    ASSERT_EQ(refused.json["task_status"].size(), 2u);
    for (const auto& s : refused.json["task_status"]) {
        EXPECT_EQ(s["task_status"].asInt(), 3);  // failed
    }
    // A body without a "task_list" fails as a whole, unlike a list whose entries are bad.
    EXPECT_EQ(
        client
            ->postJson("task", {{"action", "add_multi_task"}, {"access_token", client->token}},
                       Json::Value(Json::objectValue))
            .code(),
        -1);
}

TEST_F(BoxSimFiles, ThumbnailsAndPictureInformation) {
    // A 2x3 BMP.
    std::string bmp = "BM";
    // Two letters and 16 zero bytes bring the text to offset 18, where a BMP header keeps its
    // width, followed by the height at offset 22, each as four little-endian bytes. The explicit
    // length of 8 is needed, because a plain literal would end at its first zero byte.
    bmp += std::string(16, '\0');
    bmp += std::string("\x02\0\0\0\x03\0\0\0", 8);
    bmp += std::string(40, '\0');
    writeFile(local("/drives/disk_a/p.bmp"), bmp);
    auto info = file("get_picture_information", {{"path", "/drives/disk_a/p.bmp"}}, "1.1");
    EXPECT_EQ(info.code(), 0);
    // The sizes come back as JSON strings, and the height is called "length".
    EXPECT_EQ(info.json["width"].asString(), "2");
    EXPECT_EQ(info.json["length"].asString(), "3");
    EXPECT_EQ(file("get_picture_information", {{"path", "/drives/disk_a/q.bmp"}}, "1.1").code(),
              -2009);

    // With no thumbnail stored, the two actions answer differently: get_thumbnail gives a 404,
    // while moviethumb_download gives a 200 with a 42-byte body. For the latter the status alone
    // does not tell whether there is a picture.
    auto none = file("get_thumbnail", {{"path", "/drives/disk_a/p.bmp"}, {"quality", "3"}}, "1.1");
    EXPECT_EQ(none.status, 404);
    auto noFilm = file("moviethumb_download", {{"path", "/drives/disk_a/v.mp4"}}, "1.1");
    EXPECT_EQ(noFilm.status, 200);
    EXPECT_EQ(noFilm.body.size(), 42u);  // the size the client throws away

    // Only the eight signature bytes are those of a real PNG; the rest is random, so the
    // comparisons below show that the upload is kept and served byte for byte.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + randomBytes(100, 3);
    // The film itself was never written, so a thumbnail can be stored for a path that has no file.
    // Both download actions then return the same upload, even without a quality.
    auto up = client->post(
        "file",
        {{"action", "upload_thumbnail"}, {"path", "/drives/disk_a/v.mp4"}, {"quality", "3"}}, png,
        "1.1");
    EXPECT_EQ(up.code(), 0);
    auto got = file("moviethumb_download", {{"path", "/drives/disk_a/v.mp4"}}, "1.1");
    EXPECT_EQ(got.body, png);
    EXPECT_EQ(file("get_thumbnail", {{"path", "/drives/disk_a/v.mp4"}}, "1.1").body, png);
}

// The reply names a folder that already exists, so a backup can upload into it at once. The path
// is built from dir_name, and the uuid does not show in it. A dir_name that climbs out with ".."
// is refused.
TEST_F(BoxSimFiles, BackupPathIsMadeOnTheFirstDisk) {
    auto r = file("get_backup_upload_path", {{"uuid", "host"}, {"dir_name", "host-Mac"}}, "1.1");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.json["path"].asString(), "/drives/disk_a/Backup/host-Mac");
    EXPECT_TRUE(fs::is_directory(local("/drives/disk_a/Backup/host-Mac")));
    EXPECT_NE(file("get_backup_upload_path", {{"uuid", "h"}, {"dir_name", "../x"}}, "1.1").code(),
              0);
}

}  // namespace
}  // namespace boxtest
