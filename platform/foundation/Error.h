#pragma once

#include <string>

namespace plat {

// An error as the application reports it: a domain, a numeric code and a readable message.
// Plain value type; safe to copy between threads.
struct Error {
    std::string domain;
    long code = 0;
    std::string message;

    Error() = default;
    Error(std::string d, long c, std::string m = {})
        : domain(std::move(d)), code(c), message(std::move(m)) {}

    // "domain code: message", for logs and test output.
    std::string describe() const;

    bool operator==(const Error&) const = default;
};

// Domains used across the platform layer.
inline constexpr const char* kURLErrorDomain = "plat.url";
inline constexpr const char* kPOSIXErrorDomain = "plat.posix";
inline constexpr const char* kJSONErrorDomain = "plat.json";
inline constexpr const char* kStoreErrorDomain = "plat.store";

// Codes of kURLErrorDomain, with the values the application compares against.
namespace urlerror {
inline constexpr long kUnknown = -1;
inline constexpr long kCancelled = -999;
inline constexpr long kBadURL = -1000;
inline constexpr long kTimedOut = -1001;
inline constexpr long kUnsupportedURL = -1002;
inline constexpr long kCannotFindHost = -1003;
inline constexpr long kCannotConnectToHost = -1004;
inline constexpr long kNetworkConnectionLost = -1005;
inline constexpr long kNotConnectedToInternet = -1009;
inline constexpr long kBadServerResponse = -1011;
inline constexpr long kCannotDecodeContentData = -1016;
inline constexpr long kSecureConnectionFailed = -1200;
inline constexpr long kCannotCreateFile = -3000;
inline constexpr long kCannotOpenFile = -3001;
inline constexpr long kCannotWriteToFile = -3003;
}  // namespace urlerror

// An error in kPOSIXErrorDomain for errno value `err`, with strerror's text after `what`.
Error posixError(int err, const std::string& what);

}  // namespace plat
