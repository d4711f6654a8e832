// Every REST operation of the "file", "config", "login", "quota" and "task" modules against
// boxsim, through a recording relay: the exact method, target (path and query order) and body
// that reach the box, and the reply record each operation hands to its caller.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Crypto.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceResults.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBImageInfoModel.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBTaskRecords.h"
#include "tests/session/support/RestFixture.h"

namespace sessiontest {
namespace {

// A 3 x 2 PNG header: enough for the box to tell the picture's size.
std::string tinyPng() {
    // Each piece is built with an explicit length, because a zero byte in a literal would
    // otherwise end it early. The four pieces give 29 bytes and the padding 64, so the file is 93
    // bytes long.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += std::string("\0\0\0\x0dIHDR", 8);
    png += std::string("\0\0\0\x03\0\0\0\x02", 8);
    png += std::string("\x08\x02\0\0\0", 5);
    return png + std::string(64, '\0');
}

// One row of the table. call starts the operation and sends its callbacks into the Outcome;
// method, target and body are what the relay must have recorded; check then looks at what the
// callbacks delivered. The parameter record is a local of call, so it is gone by the time the
// reply is awaited.
struct Case {
    const char* name;
    std::function<void(Outcome&)> call;
    std::string method;
    std::string target;  // "{T}" stands for the encoded token, "{t}" for the raw one, "{S}" for
                         // the serial number
    std::string body;    // JSON, or empty for none
    std::function<void(const Outcome&)> check;
};

class RestCatalogueTest : public RestFixture {
  protected:
    // Turns the placeholders of an expected target or body into this run's values. Encoding only
    // the colon for {T} is enough because runCatalogue first asserts that the token has only
    // letters, digits and colons. A token ab:1 gives ab%3A1 for {T} and ab:1 for {t}.
    std::string expand(std::string s) const {
        std::string encoded;
        for (char c : token) {
            encoded += c == ':' ? std::string("%3A") : std::string(1, c);
        }
        for (auto [from, to] : {std::pair<std::string, std::string>{"{T}", encoded},
                                {"{t}", token},
                                {"{S}", serial}}) {
            // Searches from the start again after each replacement, so a placeholder may occur
            // several times. The loop ends only because no inserted value contains the placeholder
            // itself.
            for (size_t at; (at = s.find(from)) != std::string::npos;) {
                s.replace(at, from.size(), to);
            }
        }
        return s;
    }
    // Shared by both fixtures, so plain HTTP and HTTPS are held to one table.
    void runCatalogue();
};

// The same table over HTTPS (relay and box both).
class RestCatalogueHttpsTest : public RestCatalogueTest {
  protected:
    // The targets in the table carry no scheme, host or port, so the same expectations hold for
    // both runs.
    bool overHttps() const override { return true; }
};

TEST_F(RestCatalogueTest, EveryOperationSendsItsRequestAndMapsItsReply) {
    runCatalogue();
}

TEST_F(RestCatalogueHttpsTest, EveryOperationSendsItsRequestAndMapsItsReply) {
    runCatalogue();
}

// Puts the files on the box, builds the table and runs the rows in order against the same box. The
// order matters, since rows leave things behind for later ones: rename makes the file that
// get_info and add_multi_task use, and the stored thumbnail must be read before a later row
// overwrites it. A fatal assertion in this function ends the run, so later rows do not fail for
// want of an earlier one.
void RestCatalogueTest::runCatalogue() {
    // The token is what the box issued: hexadecimal digits, colons and the user id.
    for (char c : token) {
        // The cast is needed because isalnum is undefined for a negative char.
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == ':') << token;
    }
    putBoxFile("/drives/disk_a/pic.png", tinyPng());
    // The text is 12 bytes long, which is the size that the rename and get_info rows expect.
    putBoxFile("/drives/disk_a/a/x.txt", "twelve bytes");
    // Each of the two delete rows gets a file of its own, since the first to run would leave
    // nothing for the second.
    putBoxFile("/drives/disk_a/gone.txt", "1");
    putBoxFile("/drives/disk_a/gone2.txt", "2");
    putBoxFile("/drives/disk_a/list/one.txt", "1");
    // A stored thumbnail of pic.png, where the box keeps them.
    const std::string thumb = tinyPng() + "thumb";
    {
        // The file is named by the MD5 of the picture's box path, so the hashed text must match
        // the path the get_thumbnail row asks for. Its content is the picture plus five more
        // bytes; a reply with the picture itself would not pass.
        auto file = std::filesystem::path(box->config().root) / ".boxsim" / "thumbs" /
                    plat::md5Hex("/drives/disk_a/pic.png");
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary, so it is closed at the end of the statement and the file is
        // complete before the first request.
        std::ofstream(file, std::ios::binary) << thumb;
    }
    // The box's own identifier of disk_b: the get_space row expects it in the reply and the format
    // row sends it back.
    const std::string diskB = "6f1c2a30-7d1e-4a8b-9c11-5a0b00000002";

    const std::vector<Case> cases = {
        // --- file module ---
        {"get_picture_information",
         [](Outcome& o) {
             // The action becomes a query argument and the version a piece of the path, here
             // /rest/1.1/file. The arguments are expected in byte order of their keys, so
             // PROXY_TARGET comes first.
             auto p = with<VBImageInfoParam>("get_picture_information", "1.1");
             p.path = "/drives/disk_a/pic.png";
             VBHttpRequest::imageInfoWithParam(p, o.result<VBImageInfoModel>(), o.failure());
         },
         "GET",
         "/rest/1.1/file?PROXY_TARGET={S}&access_token={T}&action=get_picture_information"
         "&path=/drives/disk_a/pic.png",
         "",
         [](const Outcome& o) {
             // This record holds its numbers as text. length is the picture's height, and
             // aperture, which this picture lacks, is empty text.
             EXPECT_TRUE(containsAll(o.record, parse(R"({"code":0,"path":"/drives/disk_a/pic.png",
                 "width":"3","length":"2","size":"93","aperture":""})")));
         }},
        {"mkdir (browser)",
         [](Outcome& o) {
             auto p = with<VBCreateFinderParam>("mkdir", "1.0");
             p.path = "/drives/disk_a/new folder";
             VBHttpRequest::createFinderWithParam(p, o.result<VBCreateFinderResult>(), o.failure());
         },
         "GET",
         "/rest/1.0/file?PROXY_TARGET={S}&access_token={T}&action=mkdir"
         "&path=/drives/disk_a/new%20folder",
         "",
         [](const Outcome& o) {
             EXPECT_TRUE(
                 containsAll(o.record, parse(R"({"code":0,"path":"/drives/disk_a/new folder"})")));
             EXPECT_TRUE(o.record.isMember("ctime") && o.record.isMember("mtime"));
         }},
        {"delete (browser)",
         [](Outcome& o) {
             auto p = with<VBCreateFinderParam>("delete", "1.0");
             p.path = "/drives/disk_a/gone.txt";
             VBHttpRequest::deleteFileWithParam(p, o.result<VBRequestResult>(), o.failure());
         },
         "GET",
         "/rest/1.0/file?PROXY_TARGET={S}&access_token={T}&action=delete"
         "&path=/drives/disk_a/gone.txt",
         "", [](const Outcome& o) { EXPECT_TRUE(containsAll(o.record, parse(R"({"code":0})"))); }},
        {"rename",
         [](Outcome& o) {
             auto p = with<VBRenameParam>("rename", "1.0");
             // oldName and neoName travel as old_name and new_name, so the new name comes first in
             // the query.
             p.oldName = "/drives/disk_a/a/x.txt";
             // The ampersand has to arrive as %26; sent raw it would end the argument at y and
             // start another one.
             p.neoName = "/drives/disk_a/a/y&z.txt";
             VBHttpRequest::renameFileWithParam(p, o.result<VBRenameResult>(), o.failure());
         },
         "GET",
         "/rest/1.0/file?PROXY_TARGET={S}&access_token={T}&action=rename"
         "&new_name=/drives/disk_a/a/y%26z.txt&old_name=/drives/disk_a/a/x.txt",
         "",
         [](const Outcome& o) {
             EXPECT_TRUE(containsAll(o.record, parse(R"({"code":0,
                 "path":"/drives/disk_a/a/y&z.txt","size":12,"isdir":0})")));
         }},
        {"get_info",
         [](Outcome& o) {
             auto p = with<VBFileMetaParam>("get_info", "1.0");
             // The file exists under this name only after the rename row has run.
             p.path = "/drives/disk_a/a/y&z.txt";
             VBHttpRequest::fileMetaWithParam(p, o.result<VBFileMetaResult>(), o.failure());
         },
         "GET",
         "/rest/1.0/file?PROXY_TARGET={S}&access_token={T}&action=get_info"
         "&path=/drives/disk_a/a/y%26z.txt",
         "",
         [](const Outcome& o) {
             EXPECT_TRUE(containsAll(o.record, parse(R"({"code":0,"size":12,"isdir":0,
                 "double_backup_status":0,"writeable":1})")));
         }},
        {"get_backup_upload_path",
         [](Outcome& o) {
             auto p = with<VBBackupPathParam>("get_backup_upload_path", "1.1");
             p.uuid = "studio";
             p.dirName = "studio-Mac";
             VBHttpRequest::getBackupPathWithParam(p, o.result<VBBackupPathResult>(), o.failure());
         },
         "GET",
         "/rest/1.1/file?PROXY_TARGET={S}&access_token={T}&action=get_backup_upload_path"
         "&dir_name=studio-Mac&uuid=studio",
         "",
         [](const Outcome& o) {
             // The box names the folder after dir_name under Backup, and the next row creates a
             // folder inside it.
             EXPECT_TRUE(containsAll(
                 o.record, parse(R"({"code":0,"path":"/drives/disk_a/Backup/studio-Mac"})")));
         }},
        {"mkdir (backup)",
         [](Outcome& o) {
             auto p = with<VBCreateFolderParam>("mkdir", "1.0");
             // The two characters go out as six percent-escaped bytes and come back unescaped in
             // the reply's path.
             p.path = "/drives/disk_a/Backup/studio-Mac/照片";
             VBHttpRequest::createFolderWithParam(p, o.result<VBCreateFolderResult>(), o.failure());
         },
         "GET",
         "/rest/1.0/file?PROXY_TARGET={S}&access_token={T}&action=mkdir"
         "&path=/drives/disk_a/Backup/studio-Mac/%E7%85%A7%E7%89%87",
         "",
         [](const Outcome& o) {
             EXPECT_TRUE(containsAll(
                 o.record, parse(R"({"code":0,"path":"/drives/disk_a/Backup/studio-Mac/照片"})")));
         }},
        {"delete",
         [](Outcome& o) {
             auto p = with<VBDeleteFileParam>("delete", "1.0");
             p.path = "/drives/disk_a/gone2.txt";
             VBHttpRequest::deleteFileOrFolderWithParam(p, o.result<VBRequestResult>(),
                                                        o.failure());
         },
         "GET",
         "/rest/1.0/file?PROXY_TARGET={S}&access_token={T}&action=delete"
         "&path=/drives/disk_a/gone2.txt",
         "", [](const Outcome& o) { EXPECT_TRUE(containsAll(o.record, parse(R"({"code":0})"))); }},
        {"heartbeat on the file module (raw JSON)",
         [](Outcome& o) {
             auto p = with<VBRequestParam>("get_sys_info", "1.0");
             // raw() takes the parsed JSON as it came, so the check reads o.json and not o.record.
             VBHttpRequest::hearBeatWithParam(p, o.raw(), o.failure());
         },
         "GET", "/rest/1.0/file?PROXY_TARGET={S}&access_token={T}&action=get_sys_info", "",
         [](const Outcome& o) {
             EXPECT_TRUE(o.json.isObject() && o.json.isMember("code")) << text(o.json);
         }},
        {"get_list through the plain layer",
         [](Outcome& o) {
             auto p = with<VBFileListParam>("get_list", "1.0");
             p.path = "/drives/disk_a/list";
             p.append = "YES";
             VBHttpRequest::fileListWithParam(p, o.result<VBFileListResult>(), o.failure());
         },
         "GET",
         "/rest/1.0/file?PROXY_TARGET={S}&access_token={T}&action=get_list&append=YES"
         "&path=/drives/disk_a/list",
         "",
         [](const Outcome& o) {
             // The box streams a listing as objects one after another (the entries, then a
             // closing count), which is no JSON document for the plain layer: the streaming
             // client reads listings, and this operation has no caller.
             EXPECT_EQ(o.successes, 0);
             // Fatal, because the next two lines dereference the error.
             ASSERT_TRUE(o.error);
             EXPECT_EQ(o.error->domain, plat::kJSONErrorDomain);
             EXPECT_EQ(o.error->code, kVBJSONReadingErrorCode);
         }},
        {"get_thumbnail (raw bytes)",
         [](Outcome& o) {
             auto p = with<VBDownloadThumbnailParam>("get_thumbnail", "1.1");
             p.quality = 1;
             p.path = "/drives/disk_a/pic.png";
             VBHttpRequest::downloadThumbnailWithparam(p, o.data(), o.failure());
         },
         "GET",
         "/rest/1.1/file?PROXY_TARGET={S}&access_token={T}&action=get_thumbnail"
         "&path=/drives/disk_a/pic.png&quality=1",
         "", [thumb](const Outcome& o) { EXPECT_EQ(o.bytes, thumb); }},

        // Sent as a GET without a body: the box stores an empty thumbnail.
        {"upload_thumbnail as a GET",
         [](Outcome& o) {
             // This row must come after get_thumbnail: it stores an empty thumbnail for the same
             // picture, which would replace the bytes that row compares.
             auto p = with<VBFileMetaParam>("upload_thumbnail", "1.1");
             p.path = "/drives/disk_a/pic.png";
             VBHttpRequest::uploadThumbnailWithParam(p, o.result<VBRequestResult>(), o.failure());
         },
         "GET",
         "/rest/1.1/file?PROXY_TARGET={S}&access_token={T}&action=upload_thumbnail"
         "&path=/drives/disk_a/pic.png",
         "", [](const Outcome& o) { EXPECT_TRUE(containsAll(o.record, parse(R"({"code":0})"))); }},
        // --- config, login, quota ---
        {"get_sys_info",
         [](Outcome& o) {
             VBHttpRequest::deviceInfoWithParam(with<VBRequestParam>("get_sys_info", "1.0"),
                                                o.result<VBDeviceInfoResult>(), o.failure());
         },
         "GET", "/rest/1.0/config?PROXY_TARGET={S}&access_token={T}&action=get_sys_info", "",
         [this](const Outcome& o) {
             Json::Value want = parse(R"({"code":0,"product_model":"VB-RWQ-M5",
                 "version":"1.25.3","rcode":"VB5M","versionID":"1"})");
             want["serial_number"] = serial;
             EXPECT_TRUE(containsAll(o.record, want));
         }},
        {"get_cap_info",
         [](Outcome& o) {
             VBHttpRequest::deviceCapInfoWithParam(with<VBRequestParam>("get_cap_info", "1.1"),
                                                   o.result<VBDeviceCapInfoResult>(), o.failure());
         },
         "GET", "/rest/1.1/config?PROXY_TARGET={S}&access_token={T}&action=get_cap_info", "",
         [](const Outcome& o) {
             // The record's fields under their JSON keys.
             EXPECT_TRUE(containsAll(
                 o.record,
                 parse(R"({"code":0,"rado_ver":"1.2.0","wifi":1,"rconn_type":"DUZIVA"})")));
         }},
        {"get_qrcode_info",
         [](Outcome& o) {
             VBHttpRequest::deviceQrcodeInfoWithParam(
                 with<VBRequestParam>("get_qrcode_info", "1.1"),
                 o.result<VBDeviceQrcodeInfoResult>(), o.failure());
         },
         "GET", "/rest/1.1/config?PROXY_TARGET={S}&access_token={T}&action=get_qrcode_info", "",
         [this](const Outcome& o) {
             Json::Value want = parse(R"({"code":0,"v":"1","vn":"1.25.3","model":"VB-RWQ-M5",
                 "info":"VBP2PUID000000000000000001","mac":"02:00:00:56:42:01"})");
             want["sn"] = serial;
             EXPECT_TRUE(containsAll(o.record, want));
         }},
        {"get_device_status (mode 0 is sent)",
         [](Outcome& o) {
             VBHttpRequest::deviceStatusWithParam(
                 with<VBDeviceStatusParam>("get_device_status", "1.1"),
                 o.result<VBDeviceStatusResult>(), o.failure());
         },
         "GET", "/rest/1.1/login?PROXY_TARGET={S}&access_token={T}&action=get_device_status&mode=0",
         "",
         [](const Outcome& o) {
             EXPECT_TRUE(containsAll(o.record, parse(R"({"code":0,"system_status":1,
                 "network_status":1,"disk_from":"disk_a"})")));
         }},
        {"set_account",
         [](Outcome& o) {
             auto p = with<VBCreateAccountParam>("set_account", "1.1");
             // Time, zone and city go into the URL exactly as given and are absent from the body.
             // A second encoding would turn the %2B of the zone into %252B.
             p.time = "1700000000";
             p.timeZone = "GMT%2B08%3A00";  // the caller encodes zone and city
             p.timeCity = "Shanghai";
             p.userName = "admin";
             p.password = "Velbox2024x";
             VBHttpRequest::createAccountWithParam(p, o.result<VBRequestResult>(), o.failure());
         },
         "POST",
         "/rest/1.1/login?action=set_account&time=1700000000&time_zone=GMT%2B08%3A00"
         "&time_city=Shanghai&PROXY_TARGET={S}",
         R"({"PROXY_TARGET":"{S}","password":"Velbox2024x","urlVersion":"1.1","user_name":"admin"})",
         [](const Outcome& o) {
             EXPECT_TRUE(containsAll(o.record, parse(R"({"code":-1102})")));  // activated
         }},
        {"change_account",
         [](Outcome& o) {
             auto p = with<VBModifyAccountParam>("change_account", "1.1");
             p.userName = "admin";
             // The box refuses a wrong password with -1103, so the account stays as it is for the
             // rows that follow. The refusal still reaches the caller as a record.
             p.password = "wrong-password";
             p.freshUserName = "admin";
             p.freshPassword = "Velbox2025y";
             VBHttpRequest::modifyAccountWithParam(p, o.result<VBModifyAccountResult>(),
                                                   o.failure());
         },
         "POST", "/rest/1.1/login?action=change_account&PROXY_TARGET={S}",
         R"({"PROXY_TARGET":"{S}","access_token":"{t}","new_password":"Velbox2025y",
             "new_user_name":"admin","password":"wrong-password","urlVersion":"1.1",
             "user_name":"admin"})",
         [](const Outcome& o) {
             EXPECT_TRUE(containsAll(o.record, parse(R"({"code":-1103})")));
             EXPECT_TRUE(o.record.isMember("remaining_time")) << text(o.record);
         }},
        {"get_space",
         [](Outcome& o) {
             // Emptied first, so the four disks that the check finds in the entity can only come
             // from this reply.
             VBM5DeviceEntity::sharedEntity().setDiskList({});
             VBHttpRequest::allDisksInfoWithParam(with<VBRequestParam>("get_space", "1.0"),
                                                  o.result<VBAllDisksInfoResult>(), o.failure());
         },
         "GET", "/rest/1.0/quota?PROXY_TARGET={S}&access_token={T}&action=get_space", "",
         [diskB](const Outcome& o) {
             ASSERT_EQ(o.record["disk_list"].size(), 4u);
             Json::Value b = parse(R"({"disk_type":"disk_b","disk_path":"/drives/disk_b",
                 "status":"mounted","major_disk":0,"external_disk":0,"disk_format":"ext4"})");
             b["disk_uuid"] = diskB;
             EXPECT_TRUE(containsAll(o.record["disk_list"][1], b));
             // The operation also stores the disks in the shared device entity, in the order of
             // the reply.
             auto disks = VBM5DeviceEntity::sharedEntity().diskList();
             // Fatal, since disks[1] must not be read from a shorter vector.
             ASSERT_EQ(disks.size(), 4u);
             EXPECT_EQ(disks[1].disk_uuid, diskB);
         }},
        {"format",
         [diskB](Outcome& o) {
             auto p = with<VBFormatDiskParam>("format", "1.0");
             // The files this test puts on the box lie on disk_a, so formatting disk_b takes
             // nothing from the later rows.
             p.disk_type = "disk_b";
             p.disk_uuid = diskB;
             VBHttpRequest::formatDiskWithParam(p, o.result<VBRequestResult>(), o.failure());
         },
         "GET",
         "/rest/1.0/config?PROXY_TARGET={S}&access_token={T}&action=format&disk_type=disk_b"
         "&disk_uuid=" +
             diskB,
         "", [](const Outcome& o) { EXPECT_TRUE(containsAll(o.record, parse(R"({"code":0})"))); }},
        {"one disk (quota module)",
         [](Outcome& o) {
             auto p = with<VBCertainDiskInfoParam>("get_space", "1.0");
             // The path is what sets this request apart from the get_space row, which asks the
             // same action of the same module.
             p.path = "/drives/disk_a";
             VBHttpRequest::certainDiskInfoWithParam(p, o.result<VBCertainDiskInfoResult>(),
                                                     o.failure());
         },
         "GET",
         "/rest/1.0/quota?PROXY_TARGET={S}&access_token={T}&action=get_space&path=/drives/disk_a",
         "", [](const Outcome& o) { EXPECT_TRUE(containsAll(o.record, parse(R"({"code":0})"))); }},

        // --- task module ---
        {"add_multi_task",
         [](Outcome& o) {
             auto p = with<VBAddTaskParam>("add_multi_task", "1.1");
             // Copies the file that the rename row produced. The ampersand needs no escaping here
             // because the list goes into the JSON body.
             p.taskList = parse(R"([{"atid":"a1","action":"copy",
                 "from":"/drives/disk_a/a/y&z.txt","to":"/drives/disk_a/list"}])");
             // The token stands in this path as it is, with a raw colon, so the target uses {t}.
             // The body repeats token and action but has no PROXY_TARGET.
             VBHttpRequest::addMultipleTasksWithParam(p, o.result<VBAddTaskListResult>(),
                                                      o.failure());
         },
         "POST", "/rest/1.1/task?access_token={t}&action=add_multi_task&PROXY_TARGET={S}",
         R"({"access_token":"{t}","action":"add_multi_task","task_list":[{"atid":"a1",
             "action":"copy","from":"/drives/disk_a/a/y&z.txt","to":"/drives/disk_a/list"}]})",
         [](const Outcome& o) {
             ASSERT_TRUE(containsAll(o.record, parse(R"({"code":0})")));
             ASSERT_EQ(o.record["task_status"].size(), 1u);
             EXPECT_EQ(o.record["task_status"][0]["atid"].asString(), "a1");
             // The box picks the number, so only its sign is checked.
             EXPECT_GT(o.record["task_status"][0]["task_id"].asInt64(), 0);
         }},
        {"get_multi_task_list (no arguments, raw JSON)",
         [](Outcome& o) {
             auto p = with<VBGetTaskListAndProgressParam>("get_multi_task_list", "1.1");
             // done_count is written into the path's query. This request has no argument
             // dictionary, so the serial number is appended to the path instead.
             p.done_count = 10;
             VBHttpRequest::getTaskListAndProgressWithParam(p, o.raw(), o.failure());
         },
         "GET",
         "/rest/1.1/task?access_token={t}&action=get_multi_task_list&done_count=10"
         "&PROXY_TARGET={S}",
         "",
         [](const Outcome& o) {
             EXPECT_TRUE(containsAll(o.json, parse(R"({"code":0})")));
             EXPECT_TRUE(o.json.isMember("run_list") || o.json.isMember("done_list"))
                 << text(o.json);
         }},
        {"get_task_process (path query plus the record's arguments)",
         [](Outcome& o) {
             auto p = with<VBTaskProcessParam>("get_task_process", "1.1");
             // The query comes twice, once written into the path with the raw token and once from
             // the record's arguments with the encoded one. done_count=0 is only in the second
             // part, from a field not set here.
             p.taskId = plat::json::Number(7);
             VBHttpRequest::getTaskProgressWithParam(p, o.result<VBTaskProcessResult>(),
                                                     o.failure());
         },
         "GET",
         "/rest/1.1/task?access_token={t}&action=get_task_process&task_id=7"
         "&PROXY_TARGET={S}&access_token={T}&action=get_task_process&done_count=0&task_id=7",
         "",
         // The box has no such action (nothing in the client asks it): its refusal still
         // arrives as a record with the box's code and message.
         [](const Outcome& o) {
             // A refusal by the box counts as success of the request; the caller has to look at
             // the code.
             EXPECT_EQ(o.successes, 1);
             EXPECT_NE(o.record["code"].asInt(), 0);
             EXPECT_TRUE(o.record.isMember("msg"));
         }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this row's request may be left for the count below.
        recorder->clear();
        Outcome o;
        c.call(o);
        ASSERT_TRUE(wait(o)) << "no callback";
        // Runs whatever is still due after the first callback, so that a second callback would be
        // counted and fail the next line.
        clock->runUntilIdle();
        EXPECT_EQ(o.successes + o.failures, 1);
        const auto seen = recorder->seen();
        // Exactly one request: a retry or a follow-up call would fail here, and seen[0] is read
        // next.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        // Compared as text, so the order and the encoding of the arguments count.
        EXPECT_EQ(seen[0].target, expand(c.target));
        if (c.body.empty()) {
            EXPECT_EQ(seen[0].body, "");
        } else {
            EXPECT_EQ(seen[0].contentType, "application/json");
            // Both sides are parsed and written out again, so spaces, line breaks and member order
            // play no part.
            EXPECT_EQ(text(parse(seen[0].body)), text(parse(expand(c.body))));
        }
        if (o.error && !c.check) {
            ADD_FAILURE() << o.error->describe();
        }
        c.check(o);
    }
}

}  // namespace
}  // namespace sessiontest
