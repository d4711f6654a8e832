// boxsim's settable disk table and its shuffled listing order.

#include <gtest/gtest.h>

#include <vector>

#include "tests/tools/boxsim/BoxClient.h"

namespace fs = std::filesystem;

namespace boxtest {
namespace {

// Pages of four rows make even small listings span several objects. The seed stays 0 here, and the
// tests of this class expect listings in name order.
class BoxSimDiskTable : public BoxSimFixture {
  protected:
    void adjust(boxsim::BoxSim::Config& c) override {
        c.listPageSize = 4;
        c.listOrderSeed = seed;
    }
    // Joins the names of all pages in the order they arrive, without sorting, because the order is
    // what the tests look at. An object without a "list" adds nothing.
    std::vector<std::string> listed(const std::string& path) {
        std::vector<std::string> names;
        auto r = client->get("file", {{"action", "get_list"}, {"path", path}});
        for (const auto& o : BoxClient::splitObjects(r.body)) {
            for (const auto& e : o["list"]) {
                names.push_back(e["name"].asString());
            }
        }
        return names;
    }
    uint64_t seed = 0;
};

class BoxSimShuffled : public BoxSimDiskTable {
  protected:
    // The seed has to be set in the constructor: SetUp() runs later and hands it to the box
    // through adjust().
    BoxSimShuffled() { seed = 7; }
};

// Each setDisks() call replaces the whole table rather than adding to it. The rows are compared in
// table order, with status and nickname passed through as given, even the text "NULL" and the
// status "801", while the folder listing comes in name order and includes the unmounted disk.
TEST_F(BoxSimDiskTable, TheReportedDisksAreTheTableSet) {
    auto disk = [](std::string type, std::string folder, std::string status, std::string nick) {
        boxsim::BoxDisk d;
        d.type = std::move(type);
        d.folder = std::move(folder);
        // The name is derived from the folder, so the two disks of type "share" can be told apart
        // in the reported rows.
        d.name = "NAME-" + d.folder;
        d.status = std::move(status);
        d.nickname = std::move(nick);
        return d;
    };
    // Two share disks, a second USB disk, an SD card, one disk of the fixed table gone.
    box->setDisks({disk("disk_a", "disk_a", "mounted", "照片盘"),
                   disk("sd", "sdcard", "801", "NULL"), disk("udisk_b", "usb2", "unmounted", ""),
                   disk("share", "share", "mounted", ""), disk("share", "share2", "mounted", "")});
    writeFile(local("/drives/sdcard/a.txt"), "sd");
    auto r = client->get("quota", {{"action", "get_space"}});
    std::vector<std::string> rows;
    for (const auto& d : r.json["disk_list"]) {
        rows.push_back(d["disk_type"].asString() + " " + d["disk_path"].asString() + " " +
                       d["status"].asString() + " " + d["disk_nickname"].asString() + " " +
                       d["disk_name"].asString());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "disk_a /drives/disk_a mounted 照片盘 NAME-disk_a",
                        "sd /drives/sdcard 801 NULL NAME-sdcard",
                        "udisk_b /drives/usb2 unmounted  NAME-usb2",
                        "share /drives/share mounted  NAME-share",
                        "share /drives/share2 mounted  NAME-share2",
                    }));
    // "/drives" lists the table's folders, and the new disks are browsable.
    EXPECT_EQ(listed("/drives"),
              (std::vector<std::string>{"disk_a", "sdcard", "share", "share2", "usb2"}));
    EXPECT_EQ(listed("/drives/sdcard"), std::vector<std::string>{"a.txt"});
    // No share disk at all.
    box->setDisks({disk("disk_a", "disk_a", "mounted", "")});
    r = client->get("quota", {{"action", "get_space"}});
    ASSERT_EQ(r.json["disk_list"].size(), 1u);
    EXPECT_EQ(listed("/drives"), std::vector<std::string>{"disk_a"});
    // Folder names that would leave the root or reach the box's state are no disks.
    box->setDisks({disk("sd", ".boxsim", "mounted", ""), disk("sd", "..", "mounted", "")});
    // A refused folder name answers just like a path that does not exist.
    EXPECT_EQ(client->get("file", {{"action", "get_info"}, {"path", "/drives/.boxsim"}}).code(),
              -2009);
}

TEST_F(BoxSimShuffled, ListingsComeInAnOrderFixedByTheSeed) {
    std::vector<std::string> byName;
    for (int i = 0; i < 30; ++i) {
        // Counting from 100 gives names of equal length, f100 to f129, so the order of creation is
        // also the sorted order that byName stands for.
        std::string name = "f" + std::to_string(100 + i);
        writeFile(local("/drives/disk_a/many/" + name), "x");
        byName.push_back(name);
    }
    auto first = listed("/drives/disk_a/many");
    ASSERT_EQ(first.size(), 30u);
    EXPECT_NE(first, byName);
    // A second request must give the same order, so the shuffle depends on the seed and not on the
    // request.
    EXPECT_EQ(listed("/drives/disk_a/many"), first);
    // Sorting shows that the shuffle neither loses nor repeats a name across pages: 30 names at
    // four a page take seven full pages and one of two.
    auto sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, byName);
}

}  // namespace
}  // namespace boxtest
