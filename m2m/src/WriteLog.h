#pragma once

#include <atomic>
#include <string>

// The kit's levelled log. A line is printed to standard output when its level lies in 0..6 and
// is not above s_nP2PLogLevel. Levels and prefixes:
//   0 "[error]"  1 "[warn]"  2 "[info1]"  3 "[info2]"  4 "[info3]"  5 "[debug1]"  6 "[debug2]"
// The prefix is followed directly by the message; puts() adds the newline. Messages longer than
// 2047 characters are cut. A connection ID's token ("<session>_ctok_<token>#<nnn>") is printed
// as "<session>_***#<nnn>". Safe to call from any thread: each line is one puts() call.

// Highest level that is printed; 0 (errors only) at start. Nothing in the kit changes it; an
// embedding program or a test may.
extern std::atomic<int> s_nP2PLogLevel;

void WriteLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void WriteLog(int level, std::string const& text);

// The text as the console may show it: every connection ID's token ("<session>_ctok_<token>")
// becomes "<session>_***". For the kit's lines printed outside WriteLog.
std::string WithoutConnectionToken(std::string const& text);
