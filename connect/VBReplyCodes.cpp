/*
 * Turns a box's reply code into the alert text by searching a small constant table by operation
 * and code, filling in the remaining tries where the text has a place for them.
 */
#include "connect/VBReplyCodes.h"

#include <cstdio>

namespace {

struct Row {
    VBReplyCodes::Operation op;
    int64_t code;
    const char* text;  // "%ld": the remaining tries
};

using Op = VBReplyCodes::Operation;

constexpr const char* kLocked = "用户已被锁定，请30分钟后重试";

constexpr Row kTable[] = {
    {Op::Login, -1104, kLocked},
    {Op::Login, -1103, "密码错误，还有%ld次机会"},
    {Op::Login, -1100, "设备未激活"},
    {Op::Login, -1111, "不存在此用户"},
    {Op::SetAccount, -1105, "密码等级为风险密码，请重新设置"},
    {Op::SetAccount, -1106, "密码等级为弱密码，请重新设置"},
    {Op::SetAccount, -1102, "设备已激活"},
};

}  // namespace

std::optional<std::string> VBReplyCodes::text(Operation op, int64_t code, int64_t remainingTries) {
    // Checked before the table, so a wrong password with 0 tries left shows the lock text, not a
    // count of 0.
    if (op == Op::Login && code == -1103 && remainingTries <= 0) {
        return std::string(kLocked);
    }
    for (const Row& r : kTable) {
        if (r.op != op || r.code != code) {
            continue;
        }
        const std::string format = r.text;
        if (format.find("%ld") == std::string::npos) {
            return format;
        }
        char buf[128];
        // With 3 tries left, -1103 gives "密码错误，还有3次机会"; the cast to long matches "%ld".
        std::snprintf(buf, sizeof buf, r.text, long(remainingTries));
        return std::string(buf);
    }
    return std::nullopt;
}

std::string VBReplyCodes::fallbackText(Operation op) {
    return op == Op::Login ? "登录失败，请重试" : "设置密码失败，请重试";
}
