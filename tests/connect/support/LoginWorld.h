#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connect/VBLoginChain.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "tools/boxsim/BoxSim.h"
#include "tools/cloudsim/ProxyRole.h"

namespace logintest {

// A world for the login chain: a virtual clock with a private home, one boxsim (on its LAN
// address at the HTTPS port 20443, or on 127.0.0.1 with ephemeral ports behind the route
// fakes), the cloud's proxy role, and fakes for the LAN search, the proxy lookup and the two
// tunnel routes. The host side records what the user would see.
class LoginWorld {
  public:
    struct Options {
        bool lan = false;  // the box answers on its LAN address (port 20443)
        std::string model = "VB-RWQ-M5";
        bool activated = true;
        std::string timeZone = "UTC+8.00";
        std::string routeKind = "DUZIVA";
        int systemStatus = -1;
        // The application's LAN search (the inquiry through the loopback broadcast, which
        // the box answers) instead of the fake one below.
        bool realSearch = false;
    };
    LoginWorld() : LoginWorld(Options{}) {}
    explicit LoginWorld(Options o);
    ~LoginWorld();

    // --- the fakes' settings ---
    std::vector<plat::Dict> lanReports;  // what the 4-second search hears
    bool reportTheBox = false;           // the search also hears the box itself
    enum class Proxy { Fails, NotAllocated, Allocated, NoData, NoHost };
    Proxy proxy = Proxy::Fails;
    bool m2mOk = false;
    bool netcOk = false;

    // --- what happened ---
    int m2mStarts = 0, netcStarts = 0, netcStops = 0, proxyLookups = 0;
    int sheets = 0, closes = 0, fronts = 0;
    std::vector<std::string> alerts;  // "message/informative/button"
    std::vector<std::string> mainWindows;
    std::vector<bool> cancelButton;
    int offline = 0, resumed = 0, clearTemp = 0;

    VBLoginServices services();
    VBLoginHost host();
    // The box's found-box dictionary as the LAN search reports it.
    plat::Dict boxReport() const;
    // Remembers the box (with a route letter) and, for the automatic login, the login.
    void rememberBox(const std::string& letter, const std::string& address = "");
    void rememberLogin(const std::string& user, const std::string& password, bool rem,
                       bool autoLogin);
    // Runs real-time I/O until `done` (bounded), after moving virtual time by `seconds`.
    bool settle(double seconds, const std::function<bool()>& done, double realSeconds = 20);
    // The attempt has ended visibly: a main window, an alert, a closed sheet or "offline".
    bool ended() const;

    std::unique_ptr<plat::testing::VirtualClock> clock;
    std::unique_ptr<boxsim::BoxSim> box;
    std::unique_ptr<cloudsim::ProxyRole> proxyRole;
    std::string serial;
    std::string address;  // where the box listens (its LAN address or 127.0.0.1)
    std::string password = "velbox2024";

    // This process's inquiry port (the real search's and its boxes').
    static int inquiryPort();

  private:
    bool realSearch_ = false;
    std::vector<plat::ObserverToken> tokens_;
};

// A unique loopback address per test process for the boxes that must sit on port 20443;
// n is 1 to 3.
std::string lanAddress(int n = 1);
}  // namespace logintest
