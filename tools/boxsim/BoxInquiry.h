#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/discovery/TrvpProtocol.h"

namespace boxsim {

// The box's side of the LAN inquiry: a UDP socket bound to the inquiry port on the listen
// address (a broadcast address such as 127.255.255.255, so several boxes on one host all hear
// one inquiry) answers every inquiry from a socket bound to the box's own address, with the
// record `record()` gives at that moment. Runs one thread until stopped.
class BoxInquiry {
  public:
    BoxInquiry(std::string listenAddress, std::string ownAddress, int port,
               std::function<plat::discovery::DeviceRecord()> record);
    ~BoxInquiry();

    bool start(std::string* error);
    void stop();
    uint64_t inquiries() const { return inquiries_.load(); }

  private:
    void run();

    std::string listen_;
    std::string own_;
    int port_;
    std::function<plat::discovery::DeviceRecord()> record_;
    int recvSock_ = -1;
    int sendSock_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::atomic<uint64_t> inquiries_{0};
};

}  // namespace boxsim
