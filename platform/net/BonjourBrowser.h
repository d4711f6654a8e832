#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/DispatchQueue.h"

namespace plat {

// Browses and resolves DNS-SD services ("Bonjour") through the Avahi daemon on the system
// D-Bus (or the bus named by DBUS_SYSTEM_BUS_ADDRESS). When no daemon answers, the browser
// reports nothing: searches start, find nothing and stop when asked.
//
// Threads: Avahi runs on a thread of the browser's own; every callback below is posted to the
// browser's queue (the main queue unless given), never called inside the call that started the
// operation. The methods may be called from any thread. After stop() (or destruction) no
// callback of the stopped search runs any more.
class BonjourBrowser {
  public:
    // One service instance as the browse reports it.
    struct Service {
        std::string name;
        std::string type;
        std::string domain;
        int32_t interfaceIndex = -1;
        int32_t protocol = -1;  // Avahi's protocol of the record (IPv4 / IPv6)
        // Identity of the instance within this browser (the same service found twice on two
        // interfaces gives two instances).
        std::string key() const;
    };
    // A resolved service.
    struct Resolved {
        Service service;
        std::string hostName;
        uint16_t port = 0;
        std::vector<std::string> ipv4Addresses;  // dotted text
        std::vector<std::string> addresses;      // every address, IPv6 included
        // The TXT record's entries: key -> raw value bytes (the first entry of a key wins; an
        // entry without "=" has an empty value).
        std::map<std::string, std::string> txt;
    };

    struct Delegate {
        std::function<void(const Service&, bool moreComing)> didFindService{};
        std::function<void(const Service&, bool moreComing)> didRemoveService{};
        std::function<void(const Resolved&)> didResolveAddress{};
        std::function<void(const Service&)> didNotResolve{};
        std::function<void()> didStopSearch{};
    };

    explicit BonjourBrowser(Delegate delegate, DispatchQueue queue = mainQueue());
    ~BonjourBrowser();
    BonjourBrowser(const BonjourBrowser&) = delete;
    BonjourBrowser& operator=(const BonjourBrowser&) = delete;

    // Starts browsing for `type` ("_http._tcp") in `domain` ("local."); replaces a running
    // search (its pending resolves are dropped).
    void searchForServices(const std::string& type, const std::string& domain);
    // Stops the search and every resolve; didStopSearch follows when a search was running.
    void stop();
    // Resolves a found service; didResolveAddress or didNotResolve follows once (didNotResolve
    // when nothing arrives within `timeoutSeconds` or no daemon runs).
    void resolve(const Service& service, double timeoutSeconds);
    // Stops one resolve; nothing more is reported for it.
    void stopResolve(const Service& service);

    // True while a daemon connection is up (for tests and diagnostics).
    bool daemonAvailable() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace plat
