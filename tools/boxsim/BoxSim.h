#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/boxsim/BoxJournal.h"
#include "tools/boxsim/BoxPaths.h"

namespace boxsim {

class BoxServer;
class BoxInquiry;
class BoxBonjour;

// A simulated box on loopback. It serves the box's REST API ("/rest/<version>/<module>") over
// plain HTTP and over HTTPS (a self-signed certificate made at start), with a root folder as its
// disks, plus the raw-socket upload on the HTTP port. Tests and benchmarks start one in-process
// on ephemeral ports; the program `boxsim` wraps one.
//
// Threads: the HTTP servers run on their own threads (one listener per port and a pool of
// connection workers); the device-side copy and move tasks run on one worker thread. Every public
// operation may be called from any thread; none blocks on a request in flight except stop().
class BoxSim {
  public:
    struct Config {
        std::filesystem::path root;      // the box's disks live in sub-folders of it (see BoxPaths)
        std::string host = "127.0.0.1";  // address both ports listen on (loopback only)
        int httpPort = 0;                // 0: an ephemeral port
        int httpsPort = 0;               // 0: an ephemeral port; -1: no HTTPS
        std::string user = "admin";      // the account the box starts with
        std::string password = "velbox2024";
        bool activated = true;             // false: no account until "set_account" makes one
        std::string serial = "VB5M00001";  // 9 characters, as the login form requires
        std::string model = "VB-RWQ-M5";
        std::string version = "1.25.3";  // firmware version text
        std::string mac = "02:00:00:56:42:01";
        std::string uid = "VBP2PUID000000000000000001";  // the peer-to-peer identity ("info")
        std::string routeKind = "DUZIVA";       // "rconn_type": "DUZIVA" (M2M kit) or "RADO" (NETC)
        int64_t taskBytesPerSecond = 64 << 20;  // speed of device-side copies and moves
        int listPageSize = 200;                 // entries per object of a streamed listing
        int connectionThreads = 32;             // per port: connections served at once (an idle
                                                // kept-alive connection holds one for 2 s)
        bool quiet = true;                      // false: one console line per request
        bool gbkNames = false;  // streamed listings and searches written in GBK, not UTF-8
        // Not 0: listings come in an order shuffled by this seed (the same for the same seed
        // and folder); 0: by name.
        uint64_t listOrderSeed = 0;
        // "get_device_status" answers this "system_status" when not negative (4: the box
        // must be activated with the companion app); else 0 before activation, 1 after.
        int systemStatus = -1;
        std::string timeZone = "UTC+8.00";  // the login reply's "time_zone"
        int wifi = 1;                       // "get_cap_info"'s "wifi"
        // LAN discovery: the UDP port the box answers inquiries on (0: none), bound on
        // `inquiryListen` (the broadcast address of the box's network); the answer carries
        // serial, host, version, model and the activation state.
        int inquiryPort = 0;
        std::string inquiryListen = "127.255.255.255";
        // Publish "_http._tcp" with its "TXT" entry through Avahi (when a daemon runs); the
        // entry's value is `bonjourTxt` when set, else the box's JSON description.
        bool bonjour = false;
        std::string bonjourTxt{};
    };

    // The time fields ("time", "time_zone", "time_city") of the last request of an action
    // ("login", "set_account") as the query carried them (percent-decoded); empty before one.
    struct TimeFields {
        std::string time;
        std::string timeZone;
        std::string timeCity;
        bool present = false;
    };

    // A fault switch. The first fault whose `action` matches a request (empty: any action) is
    // applied to it and its `count` goes down by one; at 0 it is gone (-1: until cleared).
    // A fault that answers in place of the box (status, code, garbage) skips the action itself.
    struct Fault {
        enum class Body { Normal, Garbage, Truncated };
        std::string action{};
        int count = -1;
        std::chrono::milliseconds delay{0};  // wait this long before answering
        bool stall = false;                  // answer nothing until releaseStalls() or stop()
        // For body bytes: a download's or a stream's reply body, an upload's request body, or
        // a JSON reply. Stall (until releaseStalls()) or cut the connection after N bytes. For
        // an upload, N equal to the body's length acts after the last byte, before the file
        // is promoted and answered (a cut then leaves the whole body in the partial file).
        int64_t stallAfterBytes = -1;
        int64_t cutAfterBytes = -1;
        int httpStatus = 0;              // answer with this HTTP status (and a JSON error body)
        Body body = Body::Normal;        // Garbage: a body that is no JSON, action not done;
                                         // Truncated: the action is done, the JSON cut short
        std::optional<int> replyCode{};  // answer {"code": N} without doing the action
        // Bodies (upload and download) move at most this fast; 0: no limit.
        int64_t bodyBytesPerSecond = 0;
        // The raw-socket upload only: how the box answers. Split: the reply after the body in
        // two writes (SplitInUtf8: cut inside a multi-byte UTF-8 sequence when it has one);
        // None: no reply after the body, the connection is closed; OddHead: the head is
        // answered with a line that is neither the go-ahead nor JSON; BareStatus: the go-ahead
        // is the status line alone, with no blank line after it.
        enum class Raw { Normal, Split, SplitInUtf8, None, OddHead, BareStatus };
        Raw raw = Raw::Normal;
        // The action is done and its JSON reply worded as another box may word it: `noCode`
        // leaves "code" (and "msg") out of a reply whose code is 0, which clients read as
        // success; `missingCode` answers "no such path" (-2009) with this code instead (-2005).
        bool noCode = false;
        std::optional<int> missingCode{};
        // A download's body is the whole file, whatever its "offset" asks for (a box that
        // ignores the parameter).
        bool ignoreOffset = false;
        // Answers in place of the box (the request body drained, the action not done) with a
        // reply head of over 100 KB, more than an HTTP client takes in.
        bool hugeHead = false;
        // Set by the box when a request takes the fault: a release from then on ends the
        // request's stall even when the request reaches its stall only after the release.
        uint64_t takenAtRelease = 0;

        // The usual faults, hitting `count` requests of `action` (empty: any action).
        static Fault delayed(std::string action, std::chrono::milliseconds d, int count = 1);
        static Fault stalled(std::string action, int count = 1);
        static Fault stallAfter(std::string action, int64_t bytes, int count = 1);
        static Fault cutAfter(std::string action, int64_t bytes, int count = 1);
        static Fault status(std::string action, int httpStatus, int count = 1);
        static Fault code(std::string action, int replyCode, int count = 1);
        static Fault garbage(std::string action, int count = 1);
        static Fault truncated(std::string action, int count = 1);
        static Fault rateLimited(std::string action, int64_t bytesPerSecond, int count = 1);
        static Fault rawReply(Raw how, int count = 1);
        static Fault withoutCode(std::string action, int count = 1);
        static Fault missingAs(std::string action, int code, int count = 1);
        static Fault offsetIgnored(int count = 1);  // downloads
        static Fault headTooLarge(std::string action, int count = 1);
    };

    explicit BoxSim(Config config);
    ~BoxSim();  // stops
    BoxSim(const BoxSim&) = delete;
    BoxSim& operator=(const BoxSim&) = delete;

    // Creates the disk folders under the root, makes the certificate and starts listening.
    // False (with a reason in *error) when a port cannot be bound or the root is unusable.
    bool start(std::string* error = nullptr);
    // Stops listening, ends stalls and closes every connection; returns when all threads ended.
    void stop();

    int httpPort() const;
    int httpsPort() const;
    std::string httpBaseUrl() const;   // "http://127.0.0.1:<port>/rest/"
    std::string httpsBaseUrl() const;  // "https://127.0.0.1:<port>/rest/"
    const Config& config() const;
    // The HTTPS certificate in PEM form (made at start), for clients that pin it.
    std::string certificatePem() const;

    // The local file that holds a box path ("/drives/disk_a/x"), or an empty path when the box
    // path is not one of the box's.
    std::filesystem::path localPath(std::string_view boxPath) const;

    // A valid access token, as a login of the configured user would give; revokeTokens() makes
    // every token given so far invalid (the box answers -1004).
    std::string issueToken();
    void revokeTokens();

    void addFault(Fault fault);
    void clearFaults();           // also releases stalls
    void releaseStalls();         // ends the stalls of every request that has taken its fault
    int stalledRequests() const;  // requests held in a stall right now

    // Ways of the box that last until changed (not consumed by requests like the faults):
    //  - info at once: "get_info" of a partial file answers with what the disk holds now, also
    //    while an upload body is still being written into it (by default it waits, at most 5 s,
    //    until no upload writes that partial);
    //  - task start delay: a queued device-side task starts only this long after it was queued
    //    or after the task before it ended; meanwhile no task runs and none is listed as running.
    void setInfoAtOnce(bool atOnce);
    // The next `count` TLS handshakes on the HTTPS port fail: the box answers the client's
    // hello with a handshake-failure alert (a middlebox or a box whose TLS breaks down).
    void failTlsHandshakes(int count);
    void setTaskStartDelay(std::chrono::milliseconds delay);

    TimeFields lastTimeFields(std::string_view action) const;

    // Requests seen so far whose "action" was the given one (the raw upload counts as "upload").
    uint64_t requestCount(std::string_view action) const;
    // The query arguments (decoded) of the last request of this action; empty when none came.
    std::map<std::string, std::string> lastQuery(std::string_view action) const;
    // Bytes of upload bodies written into partial files so far, over both ports and the raw path.
    uint64_t uploadedBytes() const;
    // The transfer journal: every upload and download body so far (see BoxJournal).
    std::vector<BoxJournal::Entry> journal() const;
    void clearJournal();

    // The disks "get_space" reports and "/drives" lists: BoxPaths::disks() until set. A disk
    // may be any type ("udisk_b", "sd"), status and nickname, and there may be no share disk
    // or several; a folder new to the process becomes a disk folder of every box in it.
    void setDisks(std::vector<BoxDisk> disks);
    std::vector<BoxDisk> disks() const;

    // Inquiries answered so far; whether the Bonjour service is published.
    uint64_t inquiriesAnswered() const;
    bool bonjourPublished() const;

  private:
    std::unique_ptr<BoxServer> server_;
    std::unique_ptr<BoxInquiry> inquiry_;
    std::unique_ptr<BoxBonjour> bonjour_;
};

}  // namespace boxsim
