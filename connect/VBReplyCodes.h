#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The texts the client shows for the box's reply codes: one table for the login replies (the
// login window, the automatic login and the activation's first login) and the first-password
// replies of the activation ("set_account"). Plain data; any thread.
class VBReplyCodes {
  public:
    enum class Operation { Login, SetAccount };

    // The alert text for a reply code that has one; none for 0 and for codes the table does not
    // know (the caller then shows fallbackText()). A login's -1103 (wrong password) reads the
    // reply's remaining tries: with none left it reads as -1104 (locked).
    static std::optional<std::string> text(Operation op, int64_t code, int64_t remainingTries = 0);
    // The text of a failure the table does not name.
    static std::string fallbackText(Operation op);
};
