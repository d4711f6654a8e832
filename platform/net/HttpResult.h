#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"

namespace plat {

// Reply headers in arrival order; names compared without case by get().
struct HttpHeaders {
    std::vector<std::pair<std::string, std::string>> items;
    // The value of the first header of this name; empty when none.
    std::string get(std::string_view name) const;
};

// What became of one request: everything that is known, whatever the outcome. A transport
// failure (cannot connect, time-out, connection lost, TLS, a local file error, cancel) sets
// `error`; otherwise a whole HTTP reply arrived and `status` says what the server made of it.
// ok() holds only for a whole reply with a 2xx status.
struct HttpResult {
    std::optional<Error> error;  // URL error domain codes (see NetErrors.h); -999 for a cancel
    long status = 0;             // 0 when no reply head arrived
    HttpHeaders headers;
    std::string body;           // collected body (not for streamed bodies or 2xx downloads)
    int64_t bytesSent = 0;      // request body bytes handed to the connection
    int64_t bytesReceived = 0;  // reply body bytes received
    int64_t bytesWritten = 0;   // bytes written into the download file, from its offset

    bool ok() const { return !error && status >= 200 && status < 300; }
};

}  // namespace plat
