/*
 * Sends the rest of one file to a host as a raw HTTP POST, holding the body back until the answer
 * to the head contains "200 OK". Socket events arrive on the main queue: onConnected sends the
 * head, onRead judges the answer and releases the body, and a written piece triggers the next one,
 * so one piece is under way at a time. A read stays pending beside the body, since the reply may
 * come early. The outcome passes through succeed() or fail(), where decided_ lets just the first
 * one count. filePath, currentOffset and fileSize must be set before uploadWithHost().
 */
#include "transfer/VBSocketManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/json/Text.h"
#include "platform/net/AsyncSocket.h"

namespace {
// The tags matter for writes: onWritten() goes on only for a body piece, so the end of the head's
// write sends nothing. onRead() ignores its tag and goes by isUploadHead_ and inHeadRest_.
constexpr long kTagHead = 0;
constexpr long kTagBody = 1;
constexpr long kTagRead = 2;
// 65536 bytes, tested only once the text has failed to parse or is still incomplete, so a larger
// object that arrives whole is accepted.
constexpr size_t kMaxReply = 64 << 10;

plat::Error socketError(long code, const char* message) {
    return plat::Error("", code, message);
}

enum class Utf8 { Valid, Incomplete, Invalid };

// Whether the bytes are UTF-8, are UTF-8 cut inside a last sequence (more may come), or never
// can be.
Utf8 checkUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xE4 >> 4 is 0xE, so 3 bytes. A stray continuation byte
        // such as 0x80 matches no row and gives 0.
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        if (len == 0) {
            return Utf8::Invalid;
        }
        for (size_t k = 1; k < len; ++k) {
            // The bytes present are checked before the cut is noticed: E4 B8 at the end is
            // Incomplete, while E4 41 is Invalid although it is also short.
            if (i + k >= s.size()) {
                return Utf8::Incomplete;
            }
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return Utf8::Invalid;
            }
        }
        i += len;
    }
    return Utf8::Valid;
}

// Whether more bytes could still make the text one JSON object: it is UTF-8 (perhaps cut inside
// its last character) and begins with "{".
bool mayBecomeObject(const std::string& s) {
    // Empty or blank text passes, as the "{" may still come. Braces are not matched here, so text
    // that starts well is kept until it parses, grows past kMaxReply or the connection ends.
    const auto first = s.find_first_not_of(" \t\r\n");
    return (first == std::string::npos || s[first] == '{') && checkUtf8(s) != Utf8::Invalid;
}

// Whether the text is a whole JSON object (nothing but blanks after it).
bool parseObject(const std::string& text, Json::Value& out) {
    // An array, a number or a string is valid JSON but refused; `out` is left untouched on false.
    auto v = plat::json::parse(text);
    if (!v || !v->isObject()) {
        return false;
    }
    out = std::move(*v);
    return true;
}
}  // namespace

std::shared_ptr<VBSocketManager> VBSocketManager::create() {
    // Shared ownership is required: the callbacks reach the object through weak_from_this(), which
    // gives an empty pointer for an object no shared_ptr owns.
    return std::shared_ptr<VBSocketManager>(new VBSocketManager());
}

VBSocketManager::~VBSocketManager() {
    // Dropping the manager during an upload calls neither success nor failure. The descriptor is
    // still open in that case; after closeConnection() it is -1 and is not closed twice.
    replyTimer_.cancel();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string VBSocketManager::getRequestHeaderWithIP(const std::string& host, uint16_t port,
                                                    const std::string& path) const {
    // Content-Length covers the bytes still to send, as the body is the bare file data: size 1000
    // at offset 400 gives 600. The comparison keeps the unsigned subtraction from wrapping.
    const uint64_t length = fileSize > currentOffset ? fileSize - currentOffset : 0;
    return "POST " + path + " HTTP/1.1\r\n" + "Host: " + host + ":" + std::to_string(port) +
           "\r\n" + "Content-Type: multipart/form-data; boundary=\r\n" +
           "Connection: keep-alive\r\n" + "Accept: */*\r\n" +
           "User-Agent: Corvina/1.1.0 (iPhone; iOS 10.2.1; Scale/2.00)\r\n" +
           "Accept-Language: zh-Hans-CN;q=1, en-CN;q=0.9, zh-Hant-HK;q=0.8, de-CN;q=0.7, "
           "ko-CN;q=0.6\r\n" +
           "Content-Length: " + std::to_string(length) + "\r\n" +
           "Accept-Encoding: gzip, deflate\r\n\r\n";
}

void VBSocketManager::uploadWithHost(const std::string& host, uint16_t port,
                                     const std::string& path, Progress progress, Success success,
                                     Failure failure) {
    // One object serves one upload. A call with an empty host, during an upload or after its end
    // returns without calling any of the callbacks.
    if (host.empty() || socket_ || decided_) {
        return;
    }
    progress_ = std::move(progress);
    success_ = std::move(success);
    failure_ = std::move(failure);
    uploadPath_ = path;
    host_ = host;
    port_ = port;

    // The file is opened and measured before anything goes out.
    fd_ = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    // An error found before connecting is kept here and reported on a later main queue turn, so
    // `failure` never runs inside this call.
    std::optional<plat::Error> early;
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        early = plat::posixError(errno, filePath);
    } else {
        // Zero means "not set" and takes the measured size; a size set by the caller is kept.
        if (fileSize == 0) {
            fileSize = static_cast<uint64_t>(st.st_size);
        }
        // An offset equal to the size is allowed: the head then announces 0 bytes and only the
        // reply is awaited.
        if (currentOffset > fileSize) {
            early = plat::posixError(EINVAL, "offset beyond the file: " + filePath);
        }
    }
    if (early) {
        decided_ = true;
        std::weak_ptr<VBSocketManager> weak = weak_from_this();
        plat::mainQueue().async([weak, e = *early] {
            if (auto self = weak.lock(); self && self->failure_) {
                auto f = std::move(self->failure_);
                f(e);
            }
        });
        return;
    }

    // The manager owns the socket and the socket holds these callbacks, so a strong pointer in
    // them would keep both alive for good. The lock holds the manager for the length of one event.
    std::weak_ptr<VBSocketManager> weak = weak_from_this();
    plat::AsyncSocket::Callbacks cb;
    cb.onConnected = [weak] {
        if (auto self = weak.lock()) {
            self->onConnected();
        }
    };
    cb.onWritten = [weak](long tag) {
        if (auto self = weak.lock()) {
            self->onWritten(tag);
        }
    };
    cb.onRead = [weak](std::string data, long tag) {
        if (auto self = weak.lock()) {
            self->onRead(std::move(data), tag);
        }
    };
    cb.onDisconnected = [weak](std::optional<plat::Error> error) {
        if (auto self = weak.lock()) {
            self->onDisconnected(error);
        }
    };
    isUploadHead_ = true;
    socket_ = std::make_unique<plat::AsyncSocket>(std::move(cb), plat::mainQueue());
    socket_->connect(host, port, kTimeout);
}

void VBSocketManager::onConnected() {
    // The starting point for progress, which counts only what this connection has sent.
    resumeOffset_ = currentOffset;
    isFinish_ = false;
    uploadFileData();
}

void VBSocketManager::uploadFileData() {
    if (!socket_ || decided_) {
        return;
    }
    // Until the go-ahead clears isUploadHead_, this sends the head and not file data. The read is
    // requested first, so it is already waiting when the answer comes.
    if (isUploadHead_) {
        readPending_ = true;
        socket_->readAvailable(kTimeout, kTagHead);
        socket_->write(getRequestHeaderWithIP(host_, port_, uploadPath_), kTimeout, kTagHead);
        return;
    }
    // From here a close by the server means a missing or unfinished reply, which onDisconnected()
    // tells apart by isFinish_.
    if (currentOffset >= fileSize) {
        isFinish_ = true;
        // The reply read is already pending; bound the wait for it.
        std::weak_ptr<VBSocketManager> weak = weak_from_this();
        replyTimer_ = plat::mainQueue().after(kTimeout, [weak] {
            if (auto self = weak.lock()) {
                self->fail(plat::Error(plat::kURLErrorDomain, plat::urlerror::kTimedOut,
                                       "no reply to the upload"));
            }
        });
        return;
    }
    std::string piece(static_cast<size_t>(std::min<uint64_t>(kChunk, fileSize - currentOffset)),
                      '\0');
    // The position is passed explicitly, so currentOffset alone decides what is read. A short read
    // is fine: the piece is cut to `n` and the next one starts where it ended.
    ssize_t n = ::pread(fd_, piece.data(), piece.size(), static_cast<off_t>(currentOffset));
    if (n <= 0) {
        // The file shrank or cannot be read any more.
        const int err = n < 0 ? errno : EIO;
        plat::log("捕获到fileHandle异常--- " + std::string(std::strerror(err)) + "----" + filePath);
        fail(plat::posixError(err, filePath));
        return;
    }
    piece.resize(static_cast<size_t>(n));
    // Advanced before the write completes, but the next piece is read only after onWritten(), so
    // at that point the offset equals what has been written.
    currentOffset += static_cast<uint64_t>(n);
    socket_->write(std::move(piece), kTimeout, kTagBody);
}

void VBSocketManager::onWritten(long tag) {
    if (decided_ || tag != kTagBody) {
        return;
    }
    // Resuming at 400 of 1000, a first piece of 300 bytes reports 300 and 1000: the first number
    // leaves out the earlier part, the second is the whole file.
    if (progress_) {
        progress_(static_cast<int64_t>(currentOffset - resumeOffset_),
                  static_cast<int64_t>(fileSize));
    }
    uploadFileData();
}

void VBSocketManager::readReply() {
    // Keeps a single read outstanding; onRead() clears the flag before it may ask again.
    if (socket_ && !readPending_) {
        readPending_ = true;
        socket_->readAvailable(0, kTagRead);  // bounded by the 60 s reply timer
    }
}

void VBSocketManager::onRead(std::string data, long) {
    readPending_ = false;
    if (decided_) {
        return;
    }
    if (isUploadHead_) {
        // Collected because the answer can arrive split, for example "HTTP/1.1 20" and then "0
        // OK\r\n".
        headAnswer_ += data;
        auto ok = headAnswer_.find("200 OK");
        if (ok != std::string::npos) {
            // The go-ahead is its status line: once that line is whole the body goes, whether
            // or not header lines and a blank line follow (they are skipped as they come).
            auto end = headAnswer_.find("\r\n", ok);
            if (end == std::string::npos) {
                if (headAnswer_.size() > kMaxReply) {
                    fail(socketError(VBErrorSocketUpload, "返回异常"));
                    return;
                }
                readPending_ = true;
                socket_->readAvailable(kTimeout, kTagHead);
                return;
            }
            // Whatever followed the status line belongs to the head's rest or to the reply.
            reply_ = headAnswer_.substr(end + 2);
            headAnswer_.clear();
            // Must be cleared before uploadFileData() below, which would otherwise send the head a
            // second time.
            isUploadHead_ = false;
            inHeadRest_ = true;
            skipHeadRest();
            readReply();
            Json::Value v;
            // The reply may have come in the same bytes as the go-ahead; it then settles the
            // upload and no body is sent.
            if (!inHeadRest_ && !reply_.empty() && parseObject(reply_, v)) {
                succeed(v);
                return;
            }
            uploadFileData();
            return;
        }
        // No go-ahead: an error reply is a bare JSON object; anything else is a bad answer.
        Json::Value v;
        // An error object also goes to the success callback, so the caller has to look into the
        // JSON for the outcome.
        if (parseObject(headAnswer_, v)) {
            succeed(v);
            return;
        }
        // The second test accepts an answer that is so far only a beginning of "HTTP/", such as
        // "HT".
        const bool isHttp =
            headAnswer_.rfind("HTTP/", 0) == 0 || std::string("HTTP/").rfind(headAnswer_, 0) == 0;
        // A complete status line without "200 OK", like "HTTP/1.1 500 Error\r\n", fails at once;
        // an unfinished one waits for more bytes.
        if ((!isHttp && !mayBecomeObject(headAnswer_)) ||
            (isHttp && headAnswer_.find("\r\n") != std::string::npos)) {
            fail(socketError(VBErrorSocketUpload, "返回异常"));
            return;
        }
        if (headAnswer_.size() > kMaxReply) {
            fail(socketError(VBErrorSocketUpload, "返回异常"));
            return;
        }
        readPending_ = true;
        socket_->readAvailable(kTimeout, kTagHead);
        return;
    }
    reply_ += data;
    skipHeadRest();
    if (inHeadRest_) {
        if (reply_.size() > kMaxReply) {
            fail(socketError(VBErrorSocketUpload, "返回异常"));
            return;
        }
        readReply();
        return;
    }
    Json::Value v;
    // Tried after each arrival, even while the body is still going out, so an early reply ends the
    // upload there.
    if (parseObject(reply_, v)) {
        plat::log("8 file transfer succeed: " + reply_);
        succeed(v);
        return;
    }
    if (reply_.size() > kMaxReply || !mayBecomeObject(reply_)) {
        fail(socketError(VBErrorSocketUpload, "返回异常"));
        return;
    }
    readReply();
}

// Drops the header lines and the blank line that may follow the go-ahead's status line from
// the front of the reply bytes. The head's rest ends at a blank line, or at the first byte that
// cannot begin a header line (a "{" or anything on a line without a colon: the reply).
void VBSocketManager::skipHeadRest() {
    // Each pass drops one header line. "Server: x\r\n\r\n{}" loses 11 bytes, then the 2 of the
    // blank line, and "{}" remains as the reply.
    while (inHeadRest_ && !reply_.empty()) {
        if (reply_[0] == '{') {
            inHeadRest_ = false;
            return;
        }
        const auto eol = reply_.find("\r\n");
        if (eol == 0) {
            reply_.erase(0, 2);
            inHeadRest_ = false;
            return;
        }
        if (eol == std::string::npos) {
            if (reply_ == "\r") {
                return;  // the blank line's end is still to come
            }
            if (reply_.find(':') == std::string::npos && reply_.size() > 64) {
                inHeadRest_ = false;  // no header line can be this
            }
            return;
        }
        // Without any colon find() gives npos, the largest value, so this covers both no colon and
        // one that belongs to a later line.
        if (reply_.find(':') > eol) {
            inHeadRest_ = false;  // a line without a colon: no header
            return;
        }
        reply_.erase(0, eol + 2);
    }
}

void VBSocketManager::onDisconnected(const std::optional<plat::Error>& error) {
    // The disconnect made by closeConnection() ends here, as the outcome is already set.
    if (decided_) {
        return;
    }
    // Tested before the error, so a requested stop is reported as cancelled whatever the socket
    // gives as its reason.
    if (stopped_) {
        fail(socketError(plat::urlerror::kCancelled, "已取消"));
        return;
    }
    const bool closedByBox = error && error->domain == plat::kAsyncSocketErrorDomain &&
                             error->code == plat::socketerror::kClosed;
    if (isFinish_ && closedByBox) {
        if (reply_.empty()) {
            plat::log("未收到返回数据服务器主动断开连接");
            fail(socketError(VBErrorSocketUpload, "断开连接"));
        } else {
            plat::log("未解析完返回数据服务器主动断开连接");
            fail(socketError(VBErrorSocketUpload, "返回异常"));
        }
        return;
    }
    if (isUploadHead_ && closedByBox && !headAnswer_.empty()) {
        fail(socketError(VBErrorSocketUpload, "返回异常"));
        return;
    }
    fail(error ? *error : socketError(VBErrorSocketUpload, "断开连接"));
}

void VBSocketManager::succeed(const Json::Value& reply) {
    if (decided_) {
        return;
    }
    // Set before closing, so that a disconnect event caused by the close cannot report a second
    // outcome. The callback runs last, with the file closed and the timer cancelled.
    decided_ = true;
    closeConnection();
    if (success_) {
        auto s = std::move(success_);
        failure_ = nullptr;
        s(reply);
    }
}

void VBSocketManager::fail(const plat::Error& error) {
    if (decided_) {
        return;
    }
    decided_ = true;
    closeConnection();
    if (failure_) {
        auto f = std::move(failure_);
        // The callback that will not run is dropped now, freeing what it captured without waiting
        // for the manager to go.
        success_ = nullptr;
        f(error);
    }
}

void VBSocketManager::closeConnection() {
    replyTimer_.cancel();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (socket_) {
        // The socket is disconnected but the object is kept: this can run inside one of its own
        // callbacks, as when onRead() reaches succeed().
        socket_->disconnect();
    }
    isUploadHead_ = false;
}

void VBSocketManager::socketStop() {
    if (decided_ || !socket_) {
        return;
    }
    // Set before disconnecting, since onDisconnected() reads it to choose the cancelled error. The
    // upload is not decided here, so the failure callback comes from that event.
    stopped_ = true;
    isFinish_ = false;
    // The end of the connection reports -999 (onDisconnected).
    socket_->disconnect();
}

VBM5Timer& VBM5Timer::sharedTimer() {
    // The timer belongs to the current context, not to the process, so another context has its
    // own.
    return plat::AppContext::current().singleton<VBM5Timer>();
}
