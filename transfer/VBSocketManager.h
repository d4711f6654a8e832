#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/TaskHandle.h"

namespace plat {
class AsyncSocket;
}

// Errors of the raw-socket upload (empty domain, the text under "message").
inline constexpr long VBErrorSocketUpload = -233;

// Uploads the rest of one local file to the box over one plain TCP connection: a hand-built
// HTTP/1.1 POST head, the body (the file from `currentOffset`, in pieces of 204,800 bytes, one
// in flight at a time) as soon as the box's answer to the head holds a whole "200 OK" status
// line (with or without header lines and a blank line after it), then the box's JSON reply. One
// object serves one connection; make a new one for every upload.
//
// Outcome: exactly one of success (the parsed JSON object) and failure per connection, on the
// main queue, never inside uploadWithHost(); progress on the main queue after each piece.
//   - reply bytes are gathered (also those that came with the go-ahead) until they parse as
//     one JSON object; a reply that stays unparsable when the box closes, or grows beyond
//     64 KiB, is -233 "返回异常";
//   - a head answer that is neither the go-ahead nor JSON is -233 "返回异常" (once);
//   - the box closing after the whole body without any reply is -233 "断开连接";
//   - a file that cannot be read fails with its system error, an offset beyond the file is
//     refused before anything is sent, a stop gives -999 "已取消";
//   - a reply, head answer or piece that takes more than 60 s ends the connection with the
//     socket's time-out.
// An empty host does nothing and reports nothing.
class VBSocketManager : public std::enable_shared_from_this<VBSocketManager> {
  public:
    using Progress = std::function<void(int64_t completed, int64_t total)>;
    using Success = std::function<void(const Json::Value& reply)>;
    using Failure = std::function<void(const plat::Error& error)>;

    static std::shared_ptr<VBSocketManager> create();
    ~VBSocketManager();

    // Set before uploadWithHost(): the file, where to start, and its size (0: the file's own).
    std::string filePath;
    uint64_t currentOffset = 0;
    uint64_t fileSize = 0;

    void uploadWithHost(const std::string& host, uint16_t port, const std::string& path,
                        Progress progress, Success success, Failure failure);
    void socketStop();

    // The request head for `path` (the request target) on host:port.
    std::string getRequestHeaderWithIP(const std::string& host, uint16_t port,
                                       const std::string& path) const;

    static constexpr size_t kChunk = 204800;
    static constexpr double kTimeout = 60;

    VBSocketManager(const VBSocketManager&) = delete;
    VBSocketManager& operator=(const VBSocketManager&) = delete;

  private:
    VBSocketManager() = default;
    void onConnected();
    void onWritten(long tag);
    void onRead(std::string data, long tag);
    void onDisconnected(const std::optional<plat::Error>& error);
    void uploadFileData();
    void readReply();
    void skipHeadRest();
    void succeed(const Json::Value& reply);
    void fail(const plat::Error& error);
    void closeConnection();

    std::unique_ptr<plat::AsyncSocket> socket_;
    std::string host_;
    uint16_t port_ = 0;
    std::string uploadPath_;
    Progress progress_;
    Success success_;
    Failure failure_;
    int fd_ = -1;
    uint64_t resumeOffset_ = 0;
    bool isUploadHead_ = false;
    bool isFinish_ = false;
    bool decided_ = false;
    bool stopped_ = false;
    bool readPending_ = false;
    bool inHeadRest_ = false;  // after the go-ahead's status line, before the reply
    std::string headAnswer_;
    std::string reply_;
    plat::TaskHandle replyTimer_;
};

// The shared timer object of the transfer requests. Nothing ever stores a timer in it: fire()
// does nothing, isValid() answers false and invalidate() does nothing. It opens no connection.
class VBM5Timer {
  public:
    static VBM5Timer& sharedTimer();
    void fire() {}
    void invalidate() {}
    bool isValid() const { return false; }
};
