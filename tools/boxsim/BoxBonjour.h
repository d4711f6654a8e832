#pragma once

#include <memory>
#include <string>

namespace boxsim {

// Publishes the box as "_http._tcp" through the Avahi daemon (when one runs): instance name,
// port, and a TXT record whose entry "TXT" holds the box's JSON description. Without a daemon
// it publishes nothing. Runs Avahi on a thread of its own until destroyed.
class BoxBonjour {
  public:
    BoxBonjour(std::string name, int port, std::string txtValue);
    ~BoxBonjour();
    // False (with a reason) when no daemon answers or the entry cannot be made.
    bool start(std::string* error);
    // True once the daemon confirmed the service.
    bool established() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace boxsim
