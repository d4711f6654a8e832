// Argument dictionaries of the parameter records (rename tables, ignore lists, the live token
// and serial number) and the URL and query rules of a request, without a box.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/foundation/VirtualClock.h"
#include "platform/json/Text.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBFileParams.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestAgent.h"
#include "session/VBTaskRecords.h"
#include "session/VBUserEntity.h"

namespace {

// The set drops member order, so records are compared by which keys they send. jsoncpp gives no
// names for a null value, so a record without arguments compares as the empty set.
std::set<std::string> keysOf(const Json::Value& v) {
    auto names = v.getMemberNames();
    return {names.begin(), names.end()};
}

TEST(RequestParams, EachRecordSendsItsKeys) {
    plat::testing::VirtualClock clock;
    VBCreateAccountParam create;
    create.action = "set_account";
    create.urlVersion = "1.1";
    create.time = "1700000000";
    create.timeZone = "GMT";
    create.timeCity = "Berlin";
    create.userName = "admin";
    create.password = "pw";
    VBModifyAccountParam modify;
    modify.action = "change_account";
    modify.urlVersion = "1.1";
    modify.userName = modify.freshUserName = "admin";
    modify.password = "a";
    modify.freshPassword = "b";
    VBUserLoginParam login;
    login.action = "login";
    login.urlVersion = "1.1";
    login.userName = "admin";
    login.password = "pw";
    VBM3UserLoginParam m3;
    m3.action = "login";
    m3.urlVersion = "1.1";
    m3.time = plat::json::Number(1700000000);
    m3.timeZone = "GMT";
    m3.timeCity = "Berlin";
    m3.userName = "admin";
    m3.password = "pw";
    VBBackupPathParam backup;
    backup.action = "get_backup_upload_path";
    backup.urlVersion = "1.1";
    backup.uuid = "studio";
    backup.dirName = "studio-Mac";
    VBFileUploadParam upload;
    upload.action = "upload";
    upload.urlVersion = "1.0";
    upload.path = "/drives/disk_a/f";
    upload.offset = 4096;
    VBRequestParam plain;
    plain.action = "get_sys_info";
    plain.urlVersion = "1.0";

    // The account records send urlVersion but no action, the others the reverse. set_account
    // leaves out its time, zone and city although they are set above, while the m3 record sends
    // them. fileSize is listed although upload never sets it, so an unset size is sent too.
    struct Case {
        const char* name;
        const VBRequestParam* record;
        std::set<std::string> keys;  // with a token and a current box
    } cases[] = {
        {"set_account", &create, {"user_name", "password", "urlVersion", "PROXY_TARGET"}},
        {"change_account",
         &modify,
         {"access_token", "user_name", "password", "new_user_name", "new_password", "urlVersion",
          "PROXY_TARGET"}},
        {"login", &login, {"access_token", "user_name", "password", "urlVersion", "PROXY_TARGET"}},
        {"login with time",
         &m3,
         {"access_token", "time", "time_zone", "time_city", "user_name", "password", "urlVersion",
          "PROXY_TARGET"}},
        {"backup folder", &backup, {"access_token", "action", "uuid", "dir_name"}},
        {"upload", &upload, {"access_token", "action", "path", "offset", "fileSize"}},
        {"plain", &plain, {"access_token", "action"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Before a login and without a box: neither token nor serial number.
        std::set<std::string> without = c.keys;
        // Erasing a key that a row lacks does nothing, so one rule serves all rows: plain shrinks
        // to action alone, set_account to user_name, password and urlVersion.
        without.erase("access_token");
        without.erase("PROXY_TARGET");
        // Token and serial number are process-wide, and the previous row leaves tok2 and SN2
        // behind, so both are emptied before each row's first reading.
        VBUserEntity::sharedEntity().setAccessToken("");
        VBDeviceRLMManager::defaultManager().setCurrentSn("");
        EXPECT_EQ(keysOf(c.record->argumentDictionary()), without);

        VBUserEntity::sharedEntity().setAccessToken("tok1");
        VBDeviceRLMManager::defaultManager().setCurrentSn("SN1");
        Json::Value args = c.record->argumentDictionary();
        EXPECT_EQ(keysOf(args), c.keys);
        // set_account sends no token, and operator[] on a non-const jsoncpp object would add a
        // null member that reads as empty text.
        if (args.isMember("access_token")) {
            EXPECT_EQ(args["access_token"].asString(), "tok1");
        }
        // Read when serialised: a later login's token and box are what the next one carries.
        VBUserEntity::sharedEntity().setAccessToken("tok2");
        VBDeviceRLMManager::defaultManager().setCurrentSn("SN2");
        args = c.record->argumentDictionary();
        if (args.isMember("access_token")) {
            EXPECT_EQ(args["access_token"].asString(), "tok2");
        }
        if (args.isMember("PROXY_TARGET")) {
            EXPECT_EQ(args["PROXY_TARGET"].asString(), "SN2");
        }
    }
    // jsoncpp refuses asInt64 on text, so both values must be JSON numbers in the dictionary.
    EXPECT_EQ(upload.argumentDictionary()["offset"].asInt64(), 4096);
    EXPECT_EQ(m3.argumentDictionary()["time"].asInt64(), 1700000000);
}

TEST(RequestParams, TheSerialNumberGoesIntoAPostPathOrAGetQuery) {
    plat::testing::VirtualClock clock;
    auto& m = VBDeviceRLMManager::defaultManager();
    auto post = VBHttpRequest::request();
    post->method = VBHttpRequest::kMethodPost;
    // This path already has a query, so the serial number is joined with "&"; the bare path below
    // gets "?" instead.
    post->path = "1.1/login?action=change_account";
    auto bare = VBHttpRequest::request();
    bare->method = VBHttpRequest::kMethodPost;
    bare->path = "1.0/file";
    auto get = VBHttpRequest::request();
    get->path = "1.0/file";
    get->arguments = *plat::json::parse(R"({"action":"get_info","path":"/a"})");
    auto task = VBHttpRequest::request();
    task->path = "1.1/task?access_token=t&action=get_multi_task_list";

    m.setCurrentSn("SN1");
    EXPECT_EQ(post->requestUrl(), "1.1/login?action=change_account&PROXY_TARGET=SN1");
    EXPECT_EQ(bare->requestUrl(), "1.0/file?PROXY_TARGET=SN1");
    // A GET keeps its URL and carries the serial number in its arguments; adding it in both places
    // would send it twice.
    EXPECT_EQ(get->requestUrl(), "1.0/file");
    EXPECT_EQ(get->requestArgument()["PROXY_TARGET"].asString(), "SN1");
    EXPECT_TRUE(task->requestArgument().isNull());  // a GET without arguments stays without

    // The same request objects are read again, so the first reading must not have stored SN1 in
    // their path or arguments.
    m.setCurrentSn("");
    EXPECT_EQ(post->requestUrl(), "1.1/login?action=change_account");
    EXPECT_FALSE(get->requestArgument().isMember("PROXY_TARGET"));
    EXPECT_EQ(task->requestUrl(), "1.1/task?access_token=t&action=get_multi_task_list");
}

TEST(RequestParams, QueryTextIsSortedAndEncoded) {
    auto q = [](const char* json) { return VBRequestAgent::queryString(*plat::json::parse(json)); };
    // Keys sort by byte value, so upper-case PROXY_TARGET comes before access_token. A space
    // becomes %20 and a plus %2B, while a slash stays as it is.
    EXPECT_EQ(q(R"({"path":"/a b/c&d=e+f","PROXY_TARGET":"SN","action":"x","access_token":"1:2"})"),
              "PROXY_TARGET=SN&access_token=1%3A2&action=x&path=/a%20b/c%26d%3De%2Bf");
    // A null value leaves its key alone without an equals sign, true becomes 1, and a size beyond
    // 32 bits keeps all its digits.
    EXPECT_EQ(q(R"({"mode":0,"on":true,"size":2000398934016,"k":null})"),
              "k&mode=0&on=1&size=2000398934016");
    // A list repeats its key with [] for each element, and an object puts its member names in the
    // brackets, sorted as well. The brackets are encoded, the question mark is not.
    EXPECT_EQ(q(R"({"list":["a","b"],"m":{"z":1,"y":"?"}})"),
              "list%5B%5D=a&list%5B%5D=b&m%5By%5D=?&m%5Bz%5D=1");
    // Each of the two characters is three bytes in UTF-8, hence six escapes.
    EXPECT_EQ(q(R"({"name":"照片~.-_"})"), "name=%E7%85%A7%E7%89%87~.-_");
    EXPECT_EQ(q("{}"), "");
}

}  // namespace
