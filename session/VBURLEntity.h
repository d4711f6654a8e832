#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plat {
class AppContext;
}
class VBDeviceInfoResult;

// Route to the box (user default "m5ConnectType").
enum VBConnectType : int64_t {
    VBConnectTypeNone = 1,        // no route chosen
    VBConnectTypeLAN = 2,         // the box at its LAN address: ports 80 and 20443
    VBConnectTypeRado = 3,        // NETC tunnel, local mapped ports
    VBConnectTypeRadoLAN = 4,     // NETC tunnel in LAN mode
    VBConnectTypeM2MRelay = 5,    // M2M tunnel over the TCP relay
    VBConnectTypeM2MDirect = 6,   // M2M tunnel over direct TCP
    VBConnectTypeM2MStunTCP = 7,  // M2M tunnel over STUN over TCP
    VBConnectTypeM2MStunUDP = 8,  // M2M tunnel over STUN over UDP
};

// The connection settings: how the client reaches the box and the maker's cloud service.
// One instance per application context (sharedInstance()).
//
// The route code and the ports of the tunnel routes live in user defaults ("m5ConnectType",
// "m5HttpPort", "m5HttpsPort"); the proxy server, the REST base URL and the device information
// live in memory only. The crash-report values ("m5UncaughtException", "m5NewestReportDate"
// and the marks of the wipes already done for them) are user defaults too.
//
// Threads: every operation may be called on any thread. The route managers write the route and
// the ports from their own queues while readers (REST requests, transfers, the heartbeat) read
// them elsewhere, so every field is guarded by one lock, held only to copy a value in or out.
class VBURLEntity {
  public:
    static VBURLEntity& sharedInstance();

    // Route code: the cached code when not 0; else the number under "m5ConnectType" when not
    // 0 (then cached); else 1 (cached, not written).
    int64_t connectType();
    // Caches the code and writes it under "m5ConnectType".
    void setConnectType(int64_t type);

    // The box's own ports on the LAN: "80" and "20443" unless set (a demo or a test whose box
    // serves elsewhere on this machine sets them).
    void setLanPorts(const std::string& http, const std::string& https);

    // HTTP / HTTPS port of the route as decimal text: the LAN ports for the LAN route, the
    // text stored under "m5HttpPort" / "m5HttpsPort" (read at every call) for routes 3 to 8,
    // the empty text otherwise.
    std::string httpPort();
    std::string httpsPort();
    // Keep the text and write it under "m5HttpPort" / "m5HttpsPort".
    void setHttpPort(const std::string& port);
    void setHttpsPort(const std::string& port);

    // "https://<address>:<https port>/rest/"; also becomes url().
    std::string urlFromIpAddress(const std::string& address);
    // "http://<host of url()>:<http port>/rest/", built at each call. Before any url() was
    // built the host part reads "(null)".
    std::string httpUrl();

    // The REST base URL last built from a box address; empty before.
    std::string url();
    void setUrl(const std::string& url);

    // The "get_sys_info" reply of the logged-in box; null before the first login of the run.
    std::shared_ptr<VBDeviceInfoResult> deviceInfo();
    void setDeviceInfo(std::shared_ptr<VBDeviceInfoResult> info);

    // Host of the proxy server the cloud gateway allocated; absent when no proxy is in use.
    std::optional<std::string> proxyServer();
    void setProxyServer(std::optional<std::string> host);
    int64_t proxyPort();
    void setProxyPort(int64_t port);

    // The host name of the maker's cloud service and the shared secret of its requests
    // (32 upper-case hexadecimal digits). Settings of the deployment: the defaults below, and
    // tests point them at a simulated cloud.
    static constexpr const char* kDefaultServerAddr = "cloud.velbox.invalid";
    static constexpr const char* kDefaultSecret = "5B0E8C2F9A4D71E6C3B85A0F2D9E4C17";
    std::string serverAddr();
    void setServerAddr(const std::string& host);
    std::string secret();
    void setSecret(const std::string& secret);

    // Text of the last uncaught exception, kept under "m5UncaughtException"; the setter writes
    // the defaults file at once, so the text survives the crash that follows.
    void setUncaughtExceptionStr(const std::string& text);
    std::optional<std::string> uncaughtExceptionStr();
    void deleteUncaughtException();

    // Whether the reset that follows the stored exception (the records wiped before its upload)
    // has been done, under "m5UncaughtExceptionReset": the reset is done once per exception,
    // however many logins it takes to send it. A new text and its deletion clear the mark.
    bool uncaughtExceptionResetDone();
    void setUncaughtExceptionResetDone();

    // Date of the last crash report sent, under "m5NewestReportDate" (stored as seconds since
    // 1970 with their fraction).
    void setNewestReportDate(std::chrono::system_clock::time_point date);
    std::optional<std::chrono::system_clock::time_point> newestReportDate();
    // Date of the crash report whose transfer records were wiped before its upload, under
    // "m5WipedReportDate": a report that takes several logins to send wipes them once.
    void setWipedReportDate(std::chrono::system_clock::time_point date);
    std::optional<std::chrono::system_clock::time_point> wipedReportDate();

  private:
    friend class plat::AppContext;
    VBURLEntity() = default;

    std::string portFor(const char* key, bool https);

    std::mutex mu_;
    int64_t connectType_ = 0;
    std::string httpPort_;
    std::string httpsPort_;
    std::string lanHttpPort_ = "80";
    std::string lanHttpsPort_ = "20443";
    std::string url_;
    std::shared_ptr<VBDeviceInfoResult> deviceInfo_;
    std::optional<std::string> proxyServer_;
    int64_t proxyPort_ = 0;
    std::string serverAddr_ = kDefaultServerAddr;
    std::string secret_ = kDefaultSecret;
};
