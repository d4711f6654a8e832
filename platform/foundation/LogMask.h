#pragma once

#include <string>
#include <string_view>

namespace plat {

// Hides secrets in a console line: the value of every key that names a token or a password
// becomes "***", wherever the line carries it:
//   - in a URL query or a form ("access_token=abc&action=x" -> "access_token=***&action=x"),
//   - as a JSON member ("\"access_token code\": \"abc\"" -> "\"access_token code\": \"***\""),
//   - after "key: ", or as the word after a bare "password" ("password velbox2024," ->
//     "password ***,").
// Keys are matched without regard to case: any key containing "token", "password", "passwd"
// or "secret" (the bare-word form only for those words themselves). A tunnel connection ID's
// token ("<session>_ctok_<token>#<nnn>") goes with its marker: "<session>_***#<nnn>".
// Everything else is kept byte for byte. plat::log applies it to every line.
std::string maskSecrets(std::string_view line);

}  // namespace plat
