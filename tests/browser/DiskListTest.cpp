/*
 * Checks how the box's disk reply turns into what the browsers show: which disks appear and in
 * what order, where the share space has its root, and how a disk is captioned. The fixture sends a
 * real request through the recorder, which lets boxsim answer or returns a scripted body. The
 * parsed reply goes through mySpaceDisksFromReply, whose full list then feeds the share root
 * lookup. A script must be set before the request it is meant for and stays in force until another
 * replaces it. The caption cases need no box and use disks built by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/VBDiskInfoOperation.h"
#include "browser/VBDiskListOperation.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestParam.h"
#include "tests/session/support/RestFixture.h"

using namespace sessiontest;

namespace {

class DiskListTest : public RestFixture {
  protected:
    // Asks the box (through the recorder) for its disks, as the browsers do.
    VBAllDisksInfoResult getSpace() {
        Outcome o;
        std::shared_ptr<VBAllDisksInfoResult> reply;
        // Outcome's own success callback is wrapped, so that Outcome still counts the success
        // while the typed reply is kept for the caller.
        auto keep = o.result<VBAllDisksInfoResult>();
        VBHttpRequest::allDisksInfoWithParam(
            with<VBRequestParam>("get_space", "1.0"),
            [&](std::shared_ptr<VBAllDisksInfoResult> r) {
                reply = r;
                keep(r);
            },
            o.failure());
        // EXPECT instead of ASSERT, because gtest's ASSERT macros need a function returning void.
        // A missing reply therefore falls through to the empty result below. The wait must also
        // come before the return, since the callbacks write to locals.
        EXPECT_TRUE(wait(o));
        EXPECT_EQ(o.successes, 1);
        return reply ? *reply : VBAllDisksInfoResult{};
    }
    // The box answers "get_space" with this disk list from now on.
    void scriptDisks(const std::string& diskList) {
        // The body is built once and held by the lambda, which outlives this call. It ignores the
        // request it is given, so any request reaching the script gets this reply. diskList must
        // be a complete JSON array, as it is pasted in unchecked.
        recorder->setScript([body = R"({"code":0,"disk_list":)" + diskList + "}"](
                                const BoxRecorder::Seen&) -> std::optional<BoxRecorder::Canned> {
            return BoxRecorder::Canned{200, "application/json", body};
        });
    }
};

std::vector<std::string> typesOf(const VBDiskRowList& disks) {
    std::vector<std::string> types;
    for (const auto& d : disks) {
        types.push_back(d->diskType);
    }
    return types;
}

// The path follows from the type: disk_a with status 7 gives the path /drives/disk_a. extra is
// pasted in before the closing brace, so it has to start with its own comma.
std::string disk(const char* type, const char* status, const char* extra = "") {
    return std::string(R"({"disk_type":")") + type + R"(","status":")" + status +
           R"(","disk_path":"/drives/)" + type + "\"" + extra + "}";
}

}  // namespace

TEST_F(DiskListTest, MySpaceShowsTheBaysFirstAndOnlyUsableDisks) {
    // boxsim's own table: every disk mounted; the share disk is kept but not shown.
    auto own = VBDiskListOperation::mySpaceDisksFromReply(getSpace());
    EXPECT_FALSE(own.all.empty());
    EXPECT_FALSE(own.showDeviceInfo);
    for (const auto& d : own.shown) {
        EXPECT_NE(d->diskType, "share");
        EXPECT_EQ(VBDiskInfoOperation::diskStateWithStatusString(d->status), 800);
    }

    // Seven disks go in and three are shown. The share disk drops out by its type, sd and the
    // second USB disk by their status, and the last disk_a because "Mounted" with a capital does
    // not match. The remaining udisk_a, disk_b and disk_a are then put in bay order, whatever
    // order the reply had.
    scriptDisks("[" + disk("udisk_a", "mounted") + "," + disk("disk_b", "mounted") + "," +
                disk("share", "mounted") + "," + disk("disk_a", "7") + "," +
                disk("sd", "umounted") + "," + disk("udisk_b", "error") + "," +
                disk("disk_a", "Mounted") + "]");
    auto mine = VBDiskListOperation::mySpaceDisksFromReply(getSpace());
    EXPECT_EQ(typesOf(mine.shown), (std::vector<std::string>{"disk_a", "disk_b", "udisk_a"}));
    // The full list keeps the hidden disks too, in the order of the reply, so the share disk is
    // still at index 2.
    EXPECT_EQ(mine.all.size(), 7u);
    EXPECT_EQ(mine.all[2]->diskType, "share");
    EXPECT_FALSE(mine.showDeviceInfo);  // "7" in bay A is shown without the offer

    // "7" in bay B: shown, and the window is offered once however many such rows there are.
    scriptDisks("[" + disk("disk_b", "7") + "," + disk("disk_b", "7") + "]");
    auto seven = VBDiskListOperation::mySpaceDisksFromReply(getSpace());
    EXPECT_EQ(seven.shown.size(), 2u);
    EXPECT_TRUE(seven.showDeviceInfo);

    // An error reply without a list, and an empty list: an empty root, no share space.
    for (const char* body : {R"({"code":-1004})", R"({"code":0,"disk_list":[]})"}) {
        recorder->setScript([body](const BoxRecorder::Seen&) -> std::optional<BoxRecorder::Canned> {
            return BoxRecorder::Canned{200, "application/json", body};
        });
        // An error code inside a 200 answer still counts as a success in getSpace, so both bodies
        // arrive here as a result with no disks.
        auto none = VBDiskListOperation::mySpaceDisksFromReply(getSpace());
        EXPECT_TRUE(none.all.empty()) << body;
        EXPECT_TRUE(none.shown.empty()) << body;
        EXPECT_FALSE(VBDiskListOperation::shareRootPathFromDisks(none.all)) << body;
    }
}

// The last entry is also a share disk but has no path, so it is passed over and share2 wins over
// share1. The states umounted and error play no part.
TEST_F(DiskListTest, ShareSpaceTakesTheLastShareDiskWhateverItsState) {
    scriptDisks(R"([{"disk_type":"share","status":"umounted","disk_path":"/drives/share1"},
                    {"disk_type":"disk_a","status":"mounted","disk_path":"/drives/disk_a"},
                    {"disk_type":"share","status":"error","disk_path":"/drives/share2"},
                    {"disk_type":"share","status":"mounted"}])");
    // The lookup needs the full list, since the shown list has no share disks.
    auto disks = VBDiskListOperation::mySpaceDisksFromReply(getSpace()).all;
    EXPECT_EQ(VBDiskListOperation::shareRootPathFromDisks(disks), "/drives/share2");

    scriptDisks("[" + disk("disk_a", "mounted") + "]");
    EXPECT_FALSE(VBDiskListOperation::shareRootPathFromDisks(
        VBDiskListOperation::mySpaceDisksFromReply(getSpace()).all));
}

// A nickname goes first, with the text NULL counting as none. Without one, a bay disk that has a
// name gets a numbered generic caption, while a USB disk shows the name itself. With neither, only
// the bay or port is left. Types without a caption, such as share and disk_c, give nullopt.
TEST(DiskCaptionTest, CaptionsNameTheBayOrPortAndTheUsersName) {
    struct Case {
        const char* type;
        const char* nickname;
        const char* name;
        std::optional<std::string> caption;
    };
    const Case cases[] = {
        {"disk_a", "Photos", "WD", "Photos(盘位1)"},
        {"disk_a", "NULL", "WD", "硬盘1(盘位1)"},
        {"disk_a", "", "", "盘位1"},
        {"disk_b", "", "", "盘位2"},
        {"disk_b", "", "Seagate", "硬盘2(盘位2)"},
        {"disk_b", "照片", "Seagate", "照片(盘位2)"},
        {"udisk_a", "", "Stick", "Stick(USB)"},
        {"udisk_a", "NULL", "", "USB"},
        {"udisk_b", "", "Kingston", "Kingston(USB-C)"},
        {"udisk_b", "Mine", "Kingston", "Mine(USB-C)"},
        {"sd", "", "", "SD"},
        {"sd", "Cam", "", "Cam(SD)"},
        {"share", "Team", "S", std::nullopt},
        {"disk_c", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        VBDiskInfoBean d;
        d.diskType = c.type;
        d.disk_nickname = c.nickname;
        d.diskName = c.name;
        EXPECT_EQ(VBDiskListOperation::diskNameWithDiskInfo(d), c.caption)
            << c.type << " / " << c.nickname << " / " << c.name;
    }
}
