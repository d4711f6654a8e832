#pragma once

#include <map>
#include <string>
#include <vector>

#include "P2PResultValue.h"

// One LAN discovery: broadcasts a request (LanSettings' target and port) and collects, for
// 2000 ms on the caller's thread, the IP of every host that answers, by SID. The SIDs given
// are kept but filter nothing.
class CLanClient {
  public:
    using Notification = void (*)(const std::string&, const std::string&);

    static constexpr int kCollectMs = 2000;

    explicit CLanClient(const std::vector<std::string>& sids);

    // Blocks for the collection time; code 0. A second call on the same object returns 3002
    // at once (an object discovers once). A socket that cannot be made gives 3002 too.
    P2PResultValue Discover(Notification notification);
    std::map<std::string, std::string> getDiscoveredHost() const { return results; }

  private:
    std::vector<std::string> sids;
    std::map<std::string, std::string> results;
    bool used = false;
};
