#pragma once

#include <string_view>

#include "tools/boxsim/BoxSim.h"

namespace httplib {
struct Request;
}

namespace boxsim {

class BoxServer;

// The raw-socket upload on the HTTP port. The client sends a hand-made POST head (an empty
// multipart boundary, a Content-Length) and waits; the box answers "HTTP/1.1 200 OK" alone, the
// client then streams the body, and the box appends it to the partial file, promotes it when
// the last byte has arrived and answers with the bare JSON upload reply (no HTTP head). Errors
// before the go-ahead are answered with a bare JSON reply too. Runs on the connection's thread,
// talking straight to its socket; the connection is closed at the end.
class BoxRawUpload {
  public:
    BoxRawUpload(BoxServer& box, const httplib::Request& req, const BoxSim::Fault* fault);

    // Whether a request head is the raw upload's: multipart form data with no boundary.
    static bool isRawHead(const httplib::Request& req);
    void serve();

  private:
    bool sendAll(std::string_view bytes);
    void close();

    BoxServer& box_;
    const httplib::Request& req_;
    const BoxSim::Fault* fault_;
    int fd_ = -1;
};

}  // namespace boxsim
