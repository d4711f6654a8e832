#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "InetAddress.h"

class CUDPClient;

// Where LAN discovery listens and where a discovery request goes. Process-wide, thread-safe;
// read when a host starts or a discovery begins. Defaults: port 5004, 255.255.255.255.
namespace LanSettings {
void SetPort(uint16_t port);
uint16_t GetPort();
void SetBroadcastTarget(const std::string& ip);
std::string GetBroadcastTarget();
}  // namespace LanSettings

// The message logic of LAN discovery on one UDP socket (not owned), on the socket's loop
// thread. Answering side (XListen): every discovery request ("CmdID" "1") is answered to its
// sender with this host's SID ("CmdID" "2"). Discovering side (XDiscover): one request is
// broadcast; every answer sets results[SID] = the answering IP.
//
// Datagrams that are not a valid container, whose content is not a JSON object, or whose
// "CmdID" / "Sid" are not texts are ignored (logged at level 4).
class CBonjour {
  public:
    using Notification = void (*)(const std::string&, const std::string&);

    explicit CBonjour(CUDPClient* socket);
    CBonjour(CUDPClient* socket, std::map<std::string, std::string>* results);
    ~CBonjour();
    CBonjour(const CBonjour&) = delete;
    CBonjour& operator=(const CBonjour&) = delete;

    void setNotification(Notification fn) { notification = fn; }

    void XListen(const std::string& sid);
    // Returns the send result (0: handed to the socket).
    int XDiscover(const std::vector<std::string>& sids);

    void OnReceiveData(const char* data, unsigned long length, const InetAddress& source);
    void OnDiscoverCB(const char* data, unsigned long length, const InetAddress& source);
    void OnPreRecv(const CUDPClient* socket, const InetAddress& own, const InetAddress& source);
    int SendBJmsg(const InetAddress& to, const char* data, size_t length);

    // The message texts (keys sorted, no final newline).
    static std::string DiscoveryRequest();
    static std::string DiscoveryAnswer(const std::string& sid);

  private:
    // Which side the socket's datagrams are read for: XListen answers, XDiscover collects.
    enum class Mode { Answering, Discovering };

    void bindSocket();

    Mode mode = Mode::Answering;
    CUDPClient* socket = nullptr;
    std::string sid;
    std::map<std::string, std::string>* results = nullptr;
    Notification notification = nullptr;
    InetAddress lastSource;
};
