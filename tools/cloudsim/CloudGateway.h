#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/boxsim/BoxSim.h"

namespace cloudsim {

class GatewayServer;

// The maker's cloud service on loopback: the JSON gateway "/gateway/api" and the log service
// "/log/upload", over HTTPS with a self-signed certificate (boxsim's), on one port.
//
// Gateway: every POST must be a JSON object {"head": {...}, "body": {...}}. The head is checked
// field by field (sourceType 4, a model without ",", "<version>_Build_<build>", a 36-character
// platform UUID, the message type, a 32-digit message id, secretVersion 1) and its access token
// is recomputed with the secret; a message that fails gets {"code": 403, "msg": why}. A valid
// message goes to the handler of its type (setTypeHandler); without one, type 113 (usage
// statistics) is kept and answered {"code": 200, "msg": "ok"}, other types {"code": 404}.
// Every message, accepted or not, is kept in the journal (messages()).
//
// Log service: the multipart body is read part by part in order; the form fields must come in
// ascending byte order of their names, before the file parts; "msgType" must be 101 and the
// token valid (else HTTP 403). Zip archives among the files are unpacked (LogUpload::unzipped).
//
// Faults (boxsim's fault switches): `action` is the message type in decimal ("113", "111") for
// the gateway or "log" for the log service (empty: both). Status, reply code, garbage body,
// delay and stall apply.
//
// Threads: the server runs on its own threads; every public operation may be called from any
// thread. Handlers run on the server's threads.
class Gateway {
  public:
    static constexpr const char* kDefaultSecret = "5B0E8C2F9A4D71E6C3B85A0F2D9E4C17";

    struct Config {
        std::string host = "127.0.0.1";
        int port = 0;  // 0: an ephemeral port
        std::string secret = kDefaultSecret;
        bool quiet = true;
    };

    // One message that reached the gateway.
    struct Message {
        Json::Value message;  // the whole request body as parsed (null when no JSON)
        int64_t msgType = 0;  // from the head (0 when absent)
        bool accepted = false;
        std::string why;  // why it was refused
    };

    struct Part {
        std::string name;
        std::string fileName;
        std::string contentType;
        std::string data;
    };
    // One request to the log service.
    struct LogUpload {
        std::vector<Part> parts;                    // in the order they arrived
        std::map<std::string, std::string> fields;  // parts without a file name
        std::vector<Part> files;                    // parts with a file name
        // Files of every zip archive among the parts: (name in the archive, bytes), in order.
        std::vector<std::pair<std::string, std::string>> unzipped;
        bool zipError = false;  // a zip part could not be read
        bool accepted = false;
        std::string why;
    };

    // What a type handler answers: an HTTP status and a body (JSON written compactly).
    struct Reply {
        int status = 200;
        Json::Value body;
    };
    using TypeHandler = std::function<Reply(const Json::Value& message)>;
    using Fault = boxsim::BoxSim::Fault;

    Gateway();
    explicit Gateway(Config config);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    bool start(std::string* error = nullptr);
    void stop();

    int port() const;
    // "127.0.0.1:<port>": the client's cloud-host setting (VBURLEntity::serverAddr).
    std::string hostPort() const;
    const std::string& secret() const;

    // Replaces the handler of a message type (called for valid messages only).
    void setTypeHandler(int64_t msgType, TypeHandler handler);

    std::vector<Message> messages(int64_t msgType = 0) const;  // 0: every type
    std::vector<LogUpload> logUploads() const;
    void clearJournal();

    void addFault(Fault fault);
    void clearFaults();
    void releaseStalls();
    int stalledRequests() const;

    // Checks one head as the gateway does; empty when valid, else why not. `expectedType` 0
    // accepts any type. The token is recomputed with `secret`.
    static std::string checkHead(const Json::Value& head, int64_t expectedType,
                                 const std::string& secret);
    static std::string md5Hex(const std::string& bytes);

  private:
    std::unique_ptr<GatewayServer> server_;
};

}  // namespace cloudsim
