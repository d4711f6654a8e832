#include "tools/boxsim/BoxRawUpload.h"

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "tools/boxsim/BoxHttp.h"
#include "tools/boxsim/BoxJson.h"
#include "tools/boxsim/BoxUpload.h"

namespace boxsim {
namespace {

constexpr int kIdleMs = 30000;       // the longest silence of the client while sending
constexpr int kCloseWaitMs = 10000;  // how long to wait for the client to close at the end

std::string param(const httplib::Request& req, const char* key) {
    return req.has_param(key) ? req.get_param_value(key) : std::string();
}

}  // namespace

BoxRawUpload::BoxRawUpload(BoxServer& box, const httplib::Request& req, const BoxSim::Fault* f)
    : box_(box), req_(req), fault_(f) {}

bool BoxRawUpload::isRawHead(const httplib::Request& req) {
    std::string type = req.get_header_value("Content-Type");
    for (auto& c : type) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (type.rfind("multipart/form-data", 0) != 0) {
        return false;
    }
    auto b = type.find("boundary=");
    return b != std::string::npos && type.find_first_not_of(" \t", b + 9) == std::string::npos;
}

bool BoxRawUpload::sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, kIdleMs) <= 0) {
            return false;
        }
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void BoxRawUpload::close() {
    // The client closes once it has read the reply; wait for that (bounded), then end our side.
    char sink[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kCloseWaitMs) <= 0 || ::recv(fd_, sink, sizeof sink, 0) <= 0) {
            break;
        }
    }
    ::shutdown(fd_, SHUT_RDWR);
}

void BoxRawUpload::serve() {
    fd_ = BoxServer::socketOf(req_);
    if (fd_ < 0) {
        return;
    }
    auto replyAndClose = [&](const Json::Value& v) {
        sendAll(boxjson::write(v));
        close();
    };
    if (fault_) {
        if ((fault_->delay.count() > 0 && !box_.faults().sleepFor(fault_->delay)) ||
            (fault_->stall && !box_.faults().stall(fault_->takenAtRelease))) {
            BoxServer::abortSocket(fd_);
            return;
        }
        if (fault_->httpStatus) {
            sendAll("HTTP/1.1 " + std::to_string(fault_->httpStatus) +
                    " Injected\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            close();
            return;
        }
        if (fault_->replyCode) {
            replyAndClose(boxjson::reply(*fault_->replyCode, "injected reply code"));
            return;
        }
    }
    if (!box_.accounts().tokenValid(param(req_, "access_token"))) {
        replyAndClose(boxjson::reply(kTokenInvalid, "access token invalid"));
        return;
    }
    const std::string lengthText = req_.get_header_value("Content-Length");
    int64_t length = -1;
    std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (length < 0) {
        replyAndClose(boxjson::reply(kFailed, "no Content-Length"));
        return;
    }
    BoxUpload::Params p;
    if (!BoxServer::uploadParams(req_, p)) {
        replyAndClose(boxjson::reply(kFailed, "bad offset"));
        return;
    }
    Json::Value error;
    auto upload = BoxUpload::open(box_.paths(), p, &error);
    if (!upload) {
        replyAndClose(error);
        return;
    }
    const auto raw = fault_ ? fault_->raw : BoxSim::Fault::Raw::Normal;
    if (raw == BoxSim::Fault::Raw::OddHead) {
        // Neither the go-ahead nor JSON; then wait for the client to give up.
        sendAll("HTTP/1.1 503 Busy\r\n\r\n");
        close();
        return;
    }
    // A bare status line is the go-ahead of some boxes: no blank line follows it.
    if (!sendAll(raw == BoxSim::Fault::Raw::BareStatus ? "HTTP/1.1 200 OK\r\n"
                                                       : "HTTP/1.1 200 OK\r\n\r\n")) {
        BoxServer::abortSocket(fd_);
        return;
    }
    auto record = box_.journal().begin("upload", p.path, upload->startOffset());

    BoxServer::BodyMarks marks(fault_);
    // No larger than the body: small files come by the thousand.
    std::vector<char> buf(static_cast<size_t>(std::clamp<int64_t>(length, 1, 256 << 10)));
    int64_t received = 0;
    bool broken = false;
    while (received < length && !broken) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, kIdleMs) <= 0) {
            break;
        }
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(length - received, int64_t(buf.size())));
        ssize_t n = ::recv(fd_, buf.data(), want, 0);
        if (n <= 0) {
            break;
        }
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
            bool cut = false;
            size_t take = box_.pass(marks, received, static_cast<size_t>(n) - off, cut);
            if (cut || !upload->write(buf.data() + off, take)) {
                broken = true;
                break;
            }
            box_.countUploaded(take);
            record.addBytes(static_cast<int64_t>(take));
            received += static_cast<int64_t>(take);
            off += take;
        }
    }
    if (received == length && !broken) {
        bool cut = false;
        box_.pass(marks, received, 0, cut);  // a stall or cut mark at the body's very end
        broken = cut;
    }
    if (received < length || broken) {
        upload.reset();  // the partial keeps what arrived
        BoxServer::abortSocket(fd_);
        return;
    }
    Json::Value reply = upload->finish();
    upload.reset();
    if (reply.isMember("code")) {
        record.setCode(reply["code"].asInt());
    }
    record.end();
    if (raw == BoxSim::Fault::Raw::None) {
        ::shutdown(fd_, SHUT_RDWR);
        return;
    }
    std::string text = boxjson::write(reply);
    if (raw == BoxSim::Fault::Raw::Split || raw == BoxSim::Fault::Raw::SplitInUtf8) {
        size_t cut = text.size() / 2;
        if (raw == BoxSim::Fault::Raw::SplitInUtf8) {
            for (size_t i = 0; i < text.size(); ++i) {
                if (static_cast<unsigned char>(text[i]) >= 0xC0) {
                    cut = i + 1;  // after the lead byte of a multi-byte sequence
                    break;
                }
            }
        }
        if (!sendAll(std::string_view(text).substr(0, cut))) {
            BoxServer::abortSocket(fd_);
            return;
        }
        // Long enough apart that the client reads the halves separately.
        if (!box_.faults().sleepFor(std::chrono::milliseconds(100))) {
            BoxServer::abortSocket(fd_);
            return;
        }
        sendAll(std::string_view(text).substr(cut));
        close();
        return;
    }
    if (fault_ && fault_->body == BoxSim::Fault::Body::Garbage) {
        text = "\xff\xfe garbage";
    } else if (fault_ && fault_->body == BoxSim::Fault::Body::Truncated) {
        text.resize(text.size() / 2);
    }
    sendAll(text);
    close();
}

}  // namespace boxsim
