#include "platform/foundation/Error.h"

#include <cstring>

namespace plat {

std::string Error::describe() const {
    std::string s = domain.empty() ? std::string("(no domain)") : domain;
    s += ' ';
    s += std::to_string(code);
    if (!message.empty()) {
        s += ": ";
        s += message;
    }
    return s;
}

Error posixError(int err, const std::string& what) {
    char buf[256];
    // GNU strerror_r returns the message pointer (which may or may not be buf).
    const char* text = strerror_r(err, buf, sizeof buf);
    std::string msg = what.empty() ? std::string(text) : what + ": " + text;
    return Error(kPOSIXErrorDomain, err, std::move(msg));
}

}  // namespace plat
