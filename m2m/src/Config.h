#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

// The kit's process-wide settings: the path mask (which traversal paths a tunnel may use: bits
// 1 direct TCP, 2 STUN over TCP, 4 STUN over UDP, 8 TCP relay; 15 at start) and the two sections
// of the configuration files, Config::Host ("host.json") and Config::Client ("client.json").
//
// Every value is guarded (or atomic), so any thread may read or write them. Values written by a
// parse or by SetP2PConnectionTypeConfig apply to sessions started afterwards.
class Config {
  public:
    static constexpr const char* kHostFileName = "host.json";
    static constexpr const char* kClientFileName = "client.json";

    static int GetP2PConnectionTypeConfig();
    // False (nothing changed) when mask, taken as unsigned, is above 15. Otherwise stores it,
    // marks it as set by the application (from then on the files' masks are ignored) and
    // returns true.
    static bool SetP2PConnectionTypeConfig(int mask);

    // Reads the role's configuration file at filePath (the caller joins the configuration path
    // and kClientFileName / kHostFileName), repairs it and applies it:
    //  - a missing file, one that is not JSON, or one above 1 MiB is replaced by the default
    //    file (CreateDefaultConfigureFile) and the default is applied;
    //  - when the section's parse refuses the document, the default file is written and applied.
    // Returns true.
    static bool ParseConfigureFile(const std::string& filePath, bool client);

    // Deletes filePath, writes the role's default document there (styled JSON) and returns its
    // text. Host: {"P2PProxy": {"G": "0", "P": "0", "P2PConnectionTypeConfig": "15", "a": "0"}};
    // client: {"ConnClient": NewConnClientToken(), "P2PProxy": {"P2PConnectionTypeConfig":
    // "15", "b": "0"}}.
    static std::string CreateDefaultConfigureFile(const std::string& filePath, bool client);

    class Host {
      public:
        // False (nothing changed) unless document["P2PProxy"] holds "G", "P", "a" and
        // "P2PConnectionTypeConfig" (present, not null, not an empty array or object, and
        // convertible to text). Otherwise stores G, P and a (decimal; a pair G/P or a secret a
        // out of the key exchange's range is stored as 0, "pick at random"), takes the mask
        // unless the application set it, and returns true.
        static bool parseJSONObject(const Json::Value& document);
        static void GetFixedKey(long long& G, long long& P, long long& a);
    };

    class Client {
      public:
        // Stores document["ConnClient"] as the client token first (empty when absent or not
        // text), then as Host for "b" and "P2PConnectionTypeConfig".
        static bool parseJSONObject(const Json::Value& document);
        static std::string GetConnClientToken();
        static long long GetInt64b();
        // A new client token: 36 characters, '-' at positions 8, 13, 18 and 23, every other
        // character an upper-case letter A-Z from the system's secure random source.
        static std::string NewConnClientToken();
    };

    // Back to the values at process start (mask 15 and not set by the application, zeros, empty
    // token). For tests.
    static void ResetForTesting();
};
