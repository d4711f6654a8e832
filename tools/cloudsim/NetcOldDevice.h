#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cloudsim {

// A device of an older NETC protocol on the LAN, as the SDK still meets them: it registers its
// UID at the simulated cloud's servers (0x0105), answers every LAN search (0x0601 / 0x0603, at
// the LAN search port) in one of the older forms, and answers a punch probe of the short form
// (0x0401, 24 bytes) with a short-form answer (0x0402, 24 bytes). It serves no session beyond
// that. Every message it receives is journaled.
//
// Threads: one thread serves both sockets; public operations may be called from any thread.
class NetcOldDevice {
  public:
    // How it answers a LAN search.
    enum class Answer {
        Named,      // 168 bytes: UID, the searcher's address, the device name
        Bare,       // 36 bytes: UID and the searcher's address, no name
        NoSession,  // 184 bytes, result 3: no free session (the search's random id echoed)
    };

    struct Config {
        std::string uid;
        std::string name = "older box";
        uint16_t lanPort = 0;  // host order; the LAN search port it listens on
        // The address of that port: the broadcast address of the test's network (the SDK
        // broadcasts its searches; a socket bound to a host address never hears a broadcast).
        std::string lanAddress = "127.255.255.255";
        Answer answer = Answer::Named;
        uint8_t protocolVersion = 6;        // header byte 2 of its messages
        uint32_t versionWord = 0x01000000;  // in its register
        std::vector<std::string> servers;   // the cloud's servers it registers with
        uint16_t serverPort = 0;
    };

    // One message it received.
    struct Received {
        std::string from;
        uint16_t fromPort;  // host order
        bool onLanPort;
        uint16_t type;
        uint16_t sequence;  // header offset 6
        std::vector<uint8_t> body;
    };

    explicit NetcOldDevice(Config config);
    ~NetcOldDevice();
    NetcOldDevice(const NetcOldDevice&) = delete;
    NetcOldDevice& operator=(const NetcOldDevice&) = delete;

    bool start(std::string* error);
    void stop();
    // Whether it answers LAN searches (on by default).
    void setAnswering(bool on);
    // The port of the socket it answers and probes from (host order).
    uint16_t port() const;
    std::vector<Received> journal() const;
    // The messages of that type received so far.
    std::vector<Received> received(uint16_t type) const;
    // The session id it put in the header of its probe answers.
    static constexpr uint16_t kAnswerSessionId = 0x5a5a;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace cloudsim
