/*
 * Checks that secrets are blanked out of log text at two levels. A table of lines goes straight
 * through maskSecrets() and is compared with the exact expected output, so masking too much fails
 * as well as masking too little. Further lines then go through the logging calls, and LogCapture
 * shows whether the mask was applied on the way out.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Log.h"
#include "platform/foundation/LogMask.h"

namespace {

struct MaskCase {
    const char* line;
    const char* masked;
};

// The lines the client writes when it prints a URL, a reply or a form: no token or password
// survives, and every other byte stays.
TEST(LogMask, SecretsAreMaskedWhereverALinePrintsThem) {
    // Where a value ends depends on the form: at '&' in a query, at the closing quote in JSON (an
    // escaped quote does not end it), at the comma after a bare word. A keyword alone is not
    // enough: "token rejected" stays as it is.
    const MaskCase cases[] = {
        {"GET https://127.0.0.1:8/rest/1.0/config?access_token=ab12&action=get_sys_info&"
         "PROXY_TARGET=VB5M00001",
         "GET https://127.0.0.1:8/rest/1.0/config?access_token=***&action=get_sys_info&"
         "PROXY_TARGET=VB5M00001"},
        {R"(loginResult------{"access_token code":"tok-1","code":0,"time_zone":"UTC+8.00"})",
         R"(loginResult------{"access_token code":"***","code":0,"time_zone":"UTC+8.00"})"},
        {R"({ "password" : 12345, "user_name" : "admin" })",
         R"({ "password" : ***, "user_name" : "admin" })"},
        {R"({"head":{"accessToken":"a\"b","msgId":"m"}})",
         R"({"head":{"accessToken":"***","msgId":"m"}})"},
        {"user_name=admin&password=p%40ss&remember=1", "user_name=admin&password=***&remember=1"},
        {"boxsim: user admin, password velbox2024, serial VB5M00001",
         "boxsim: user admin, password ***, serial VB5M00001"},
        {"Token: eyJhbGciOi.payload.sig", "Token: ***"},
        {"netc login secret=9F2A user=x", "netc login secret=*** user=x"},
        // Tunnel connection IDs: the token and its marker go, session and counter stay.
        {"m2m tunnel type 2 from 127.0.0.1:5 (abcdefghij0123456789_ctok_Zq9+/x#007)",
         "m2m tunnel type 2 from 127.0.0.1:5 (abcdefghij0123456789_***#007)"},
        {R"({"server":"S1_ctok_t0k","peer":"S2_ctok_"})", R"({"server":"S1_***","peer":"S2_***"})"},
        // Nothing secret, or no value: unchanged.
        {"登录失败: 网络请求 code=-1103 remaining_time=2",
         "登录失败: 网络请求 code=-1103 remaining_time=2"},
        {"access_token=&action=login", "access_token=&action=login"},
        {"passwordTextField enabled", "passwordTextField enabled"},
        {"heartbeat token rejected", "heartbeat token rejected"},
        {"", ""},
    };
    for (const MaskCase& c : cases) {
        EXPECT_EQ(plat::maskSecrets(c.line), c.masked) << c.line;
    }
}

TEST(LogMask, TheConsoleNeverSeesTheSecretThatALineCarries) {
    plat::testing::LogCapture capture;
    // The secret arrives as an argument, not in the format string, so masking has to act on the
    // formatted text.
    plat::logf("loginResult------%s", R"({"access_token code":"s3cr3t-token","code":0})");
    plat::log("https://box/rest/1.1/login?action=login&password=hunter2");
    EXPECT_FALSE(capture.contains("s3cr3t-token"));
    EXPECT_FALSE(capture.contains("hunter2"));
    // Also shows that the line was captured at all; the two negative checks would pass on an empty
    // capture.
    EXPECT_TRUE(capture.contains("action=login&password=***"));
}

}  // namespace
