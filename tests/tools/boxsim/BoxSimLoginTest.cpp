// The login module and the token checks of boxsim.

#include <gtest/gtest.h>

#include "tests/tools/boxsim/BoxClient.h"

namespace boxtest {
namespace {

// Checks how the box answers logins, tokens, password changes and the first setup of its account.
// Both fixtures build on BoxSimFixture, which supplies the running box and a client. BoxSimLogin
// tests start with a token in hand, while BoxSimActivation switches the config to a box that is
// not yet activated. The tests read the numeric reply code, then look at the disk, the status or a
// fresh login to see what the call really did.
class BoxSimLogin : public BoxSimFixture {};

TEST_F(BoxSimLogin, WrongPasswordsCountDownThenLockTheUser) {
    // Five wrong tries report 4, 3, 2, 1 and 0 tries left. The fifth still gets -1103; -1104 comes
    // only with the login after it.
    for (int left = 4; left >= 0; --left) {
        auto r = client->login("admin", "wrong-pass1");
        EXPECT_EQ(r.code(), -1103);
        EXPECT_EQ(r.json["remaining_time"].asInt(), left);
    }
    // Locked now, even with the right password.
    EXPECT_EQ(client->login("admin", box->config().password).code(), -1104);
    EXPECT_EQ(client->login("nobody", "whatever1").code(), -1111);
}

TEST_F(BoxSimLogin, LoginTokenIsAcceptedAndRevokedTokensAreNot) {
    ASSERT_FALSE(client->token.empty());
    EXPECT_EQ(client->get("config", {{"action", "get_sys_info"}}).code(), 0);

    struct Call {
        const char* module;
        const char* action;
        bool post;
    };
    const Call calls[] = {
        {"config", "get_sys_info", false},
        {"config", "get_cap_info", false},
        {"quota", "get_space", false},
        {"file", "get_info", false},
        {"file", "get_list", false},
        {"file", "mkdir", false},
        {"file", "download", false},
        {"file", "upload", true},
        {"task", "get_multi_task_list", false},
    };
    for (const char* token : {"0123:1:1000", ""}) {
        for (const auto& c : calls) {
            Params p{{"action", c.action},
                     {"path", "/drives/disk_a/t"},
                     {"temp_suffix", "s"},
                     {"access_token", token}};
            auto r = c.post ? client->post(c.module, p, "data") : client->get(c.module, p);
            EXPECT_EQ(r.code(), -1004) << c.action << " with token '" << token << "'";
        }
    }
    // mkdir would have made t and upload would have begun t.temptd_s, so a refused token must stop
    // both before they touch the disk.
    EXPECT_FALSE(std::filesystem::exists(local("/drives/disk_a/t")));
    EXPECT_FALSE(std::filesystem::exists(local("/drives/disk_a/t.temptd_s")));

    // The same token worked at the top of the test, so the -1004 that follows comes from the
    // revocation alone.
    box->revokeTokens();
    EXPECT_EQ(client->get("config", {{"action", "get_sys_info"}}).code(), -1004);
    // The open calls need no token.
    EXPECT_EQ(client->get("login", {{"action", "get_device_status"}, {"mode", "0"}}, "1.1").code(),
              0);
}

TEST_F(BoxSimLogin, ChangeAccountChecksTheOldPasswordAndTheNewOne) {
    auto change = [&](const std::string& old, const std::string& fresh) {
        Json::Value b;
        b["access_token"] = client->token;
        b["user_name"] = "admin";
        b["password"] = old;
        b["new_user_name"] = "admin";
        b["new_password"] = fresh;
        return client->postJson("login", {{"action", "change_account"}}, b).code();
    };
    // The three refused changes must leave the old password in force, since the last change still
    // has to present it.
    EXPECT_EQ(change("not-it-1", "Fresh-pass-9"), -1103);
    EXPECT_EQ(change(box->config().password, "short1"), -1106);
    EXPECT_EQ(change(box->config().password, "12345678"), -1105);
    EXPECT_EQ(change(box->config().password, "Fresh-pass-9"), 0);
    // config() still holds the starting password, which is the wrong one after the change.
    EXPECT_EQ(client->login("admin", box->config().password).code(), -1103);
    EXPECT_EQ(client->login("admin", "Fresh-pass-9").code(), 0);
}

class BoxSimActivation : public BoxSimFixture {
    void adjust(boxsim::BoxSim::Config& c) override { c.activated = false; }
};

TEST_F(BoxSimActivation, FirstPasswordActivatesTheBoxOnce) {
    auto status = [&] {
        return client->get("login", {{"action", "get_device_status"}, {"mode", "0"}}, "1.1")
            .json["system_status"]
            .asInt();
    };
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(client->login("admin", "anything1").code(), -1100);

    auto setAccount = [&](const std::string& password) {
        Json::Value b;
        b["user_name"] = "admin";
        b["password"] = password;
        b["urlVersion"] = "1.1";
        return client
            ->postJson("login",
                       {{"action", "set_account"},
                        {"time", "1700000000.000000"},
                        {"time_zone", "UTC+8.00"},
                        {"time_city", "Shanghai"}},
                       b)
            .code();
    };
    EXPECT_EQ(setAccount("abc"), -1106);
    EXPECT_EQ(setAccount("abcdefghij"), -1106);  // one kind of character only
    // Eight equal digits are also one kind of character, yet the answer is -1105 and not -1106, so
    // this check wins.
    EXPECT_EQ(setAccount("88888888"), -1105);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(setAccount("First-pass-1"), 0);
    // The password is acceptable, but the account is already set: -1102, and the first password
    // still logs in below.
    EXPECT_EQ(setAccount("Other-pass-2"), -1102);
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(client->login("admin", "First-pass-1").code(), 0);
    EXPECT_EQ(client->get("config", {{"action", "get_sys_info"}}).json["serial_number"].asString(),
              box->config().serial);
}

}  // namespace
}  // namespace boxtest
