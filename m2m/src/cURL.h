#pragma once

#include <cstdint>
#include <string>

// The kit's small HTTPS client (libcurl easy interface) and its three calls to the rendezvous
// server's REST interface. Every call blocks its caller until the transfer ends (at most 10 s
// for a POST, 3 s for a GET); calls share nothing and may run on any thread.
//
// The server is named by address (the caller resolves the host name first), so certificate
// and host-name checks are off.
class cURL {
  public:
    // A reply or request body (bounded: a reply above kMaxReplyBytes fails the transfer).
    struct string_cURL {
        std::string bytes;
    };
    static constexpr size_t kMaxReplyBytes = 1024 * 1024;

    // Port of the rendezvous server; 443 (the scheme's default) unless set. Process-wide.
    static void SetRendezvousPort(uint16_t port);
    static uint16_t GetRendezvousPort();

    // libcurl's result code of the transfer (0 success). An HTTP status of 400 or above is a
    // failure and delivers no body. 0 with nothing sent when no easy handle can be made.
    static int httpGet(const std::string& url, string_cURL* reply);      // empties reply first
    static int httpGzipGet(const std::string& url, string_cURL* reply);  // accepts gzip
    // POST of body with "Content-Type: application/json"; total time-out 10 s; no signals.
    static int httpPost(const std::string& url, const string_cURL& body, string_cURL* reply);

    // POST {"id", "role", "token": ""} to "/api/device/connection". Returns "tatip,relayip,errno"
    // (values as text; a missing address is an empty text), or an empty text when no usable
    // reply was read: transport failure, not JSON, a value that is an array or object, an
    // "errno" that is missing, empty or not a decimal integer, or "errno" 0 without "tatip".
    static std::string getRelayServerIP(const std::string& serverIp, const std::string& id,
                                        const std::string& role);
    // POST the device information to "/api/device/set/deviceinfo"; the reply's "errno" as text.
    static std::string setDeviceInfo(const std::string& serverIp, const std::string& id,
                                     const std::string& deviceType, const std::string& deviceName,
                                     const std::string& serialNum,
                                     const std::string& hardwareVersion,
                                     const std::string& softwareVersion,
                                     const std::string& kitVersion);
    // POST {"id", "token": ""} to "/api/device/get/deviceinfo"; the reply's "DuzivaVersion".
    static std::string getHostVersion(const std::string& serverIp, const std::string& id);

    // The pieces of getRelayServerIP without the transport, for callers and tests.
    static std::string RelayServerRequestBody(const std::string& id, const std::string& role);
    static std::string ParseRelayServerReply(const std::string& replyBody);
    static std::string RendezvousUrl(const std::string& serverIp, const std::string& path);
};
