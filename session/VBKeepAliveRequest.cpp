/*
 * Runs long GET requests and turns each reply into a series of JSON objects handed to callbacks on
 * the main queue. The public calls build a URL and pass it to baseConnectWithUrlString(), which
 * files a model under a new task id and starts the transfer. Bytes then go through received() into
 * the model's splitter, whose sink decodes and parses an object and queues its delivery. The
 * callbacks carry the id and look the model up again at every step, so taking the entry out of the
 * table is what silences a call. Errors from all stages meet in fail().
 */
#include "session/VBKeepAliveRequest.h"

#include <iconv.h>

#include <cerrno>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"
#include "platform/json/Number.h"
#include "platform/json/Text.h"
#include "session/VBFileParams.h"
#include "session/VBJsonStreamSplitter.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"

namespace {

constexpr int64_t kMaxTaskId = 9999999;

// An absent parameter becomes an empty string, so its key still appears in the query with nothing
// after the equals sign.
std::string text(const std::optional<std::string>& v) {
    return v.value_or("");
}

// The lead byte tells how many continuation bytes must follow, and each of those must have the
// form 10xxxxxx. A stray continuation byte, 0xC0, 0xC1 or anything above 0xF4 in the lead position
// makes the text invalid; empty input is valid.
bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int need = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
        } else {
            return false;
        }
        // The last byte of the character sits at i + need and must lie inside the text. With a
        // three-byte lead at i = 0 and a size of 2, 0 + 2 >= 2 rejects it before the loop below
        // could read past the end.
        if (i + size_t(need) >= s.size()) {
            return false;
        }
        for (int k = 1; k <= need; ++k) {
            if ((static_cast<unsigned char>(s[i + size_t(k)]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += size_t(need) + 1;
    }
    return true;
}

// Strict conversion: an invalid sequence or a character cut off at the end gives nullopt rather
// than partial text, which lets decode() move on to its last resort.
std::optional<std::string> gbkToUtf8(std::string_view s) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string out(s.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(s.data());
    size_t inLeft = s.size();
    char* o = out.data();
    size_t outLeft = out.size();
    bool ok = true;
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == size_t(-1)) {
            // iconv has already advanced the input and output pointers when the room runs out, so
            // the loop resumes where it stopped. The resize may move the string's storage, hence
            // the output pointer is rebuilt from the count of bytes used.
            if (errno == E2BIG) {
                const size_t used = size_t(o - out.data());
                out.resize(out.size() * 2);
                o = out.data() + used;
                outLeft = out.size() - used;
                continue;
            }
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    if (!ok) {
        return std::nullopt;
    }
    out.resize(size_t(o - out.data()));
    return out;
}

// Cannot fail, since every byte value is a Latin-1 character. A byte from 0x80 up becomes two:
// 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The object's text as UTF-8: as it is when it is UTF-8 (cut at a NUL), else from GBK, else
// byte for byte.
std::string decode(std::string_view bytes) {
    // UTF-8 has to be tried first: many UTF-8 byte sequences are also legal GBK and would convert
    // without an error into the wrong characters.
    if (validUtf8(bytes)) {
        const size_t nul = bytes.find('\0');
        return std::string(nul == std::string_view::npos ? bytes : bytes.substr(0, nul));
    }
    if (auto g = gbkToUtf8(bytes)) {
        return *g;
    }
    return latin1ToUtf8(bytes);
}

// An absolute http(s) URL with a host.
bool absoluteUrl(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        const std::string s = scheme;
        if (url.compare(0, s.size(), s) == 0 && url.size() > s.size() && url[s.size()] != '/') {
            return true;
        }
    }
    return false;
}

}  // namespace

VBKeepAliveRequest& VBKeepAliveRequest::sharedInstance() {
    return plat::AppContext::current().singleton<VBKeepAliveRequest>();
}

VBKeepAliveRequest::VBKeepAliveRequest()
    : queue_("keepAliveQueue"), session_(std::make_unique<plat::HttpSession>(queue_)) {}

VBKeepAliveRequest::~VBKeepAliveRequest() {
    // The session's callbacks run on the queue: end it there, so none runs meanwhile.
    queue_.sync([this] { session_.reset(); });
}

int64_t VBKeepAliveRequest::nextTaskId() {
    std::lock_guard lock(mu_);
    // Ids run up to kMaxTaskId and then restart: 9999998 gives 9999999, and 9999999 gives 0.
    counter_ = counter_ > kMaxTaskId - 1 ? 0 : counter_ + 1;
    return counter_;
}

void VBKeepAliveRequest::setTaskCounter(int64_t value) {
    std::lock_guard lock(mu_);
    counter_ = value;
}

void VBKeepAliveRequest::setIdleTimeout(double seconds) {
    std::lock_guard lock(mu_);
    idleTimeout_ = seconds;
}

size_t VBKeepAliveRequest::connectionCount() {
    std::lock_guard lock(mu_);
    return connectTaskDic_.size();
}

int64_t VBKeepAliveRequest::fileListWithParam(const VBFileListParam& p, SuccessBlock success,
                                              FailureBlock failure) {
    const std::string url = VBRequestAgent::sharedAgent().baseUrl() + text(p.urlVersion) +
                            "/file?access_token=" + text(p.access_token()) +
                            "&action=" + text(p.action) + "&path=" + text(p.path) +
                            "&append=" + text(p.append) + "&PROXY_TARGET=" + text(p.PROXY_TARGET());
    return baseConnectWithUrlString(url, text(p.action), std::move(success), std::move(failure));
}

int64_t VBKeepAliveRequest::searchFileListWithParam(const VBSearchFileParam& p,
                                                    SuccessBlock success, FailureBlock failure) {
    // The searches go where the folder listing goes: the REST layer's base URL, which is the
    // proxy's after a proxy login (VBURLEntity::url() then still names an earlier route), with
    // the box's serial number for the proxy.
    const std::string url = VBRequestAgent::sharedAgent().baseUrl() + text(p.urlVersion) +
                            "/file?access_token=" + text(p.access_token()) +
                            "&action=" + text(p.action) + "&keywd=" + text(p.keywd) +
                            "&PROXY_TARGET=" + text(p.PROXY_TARGET());
    return baseConnectWithUrlString(url, text(p.action), std::move(success), std::move(failure));
}

int64_t VBKeepAliveRequest::searchPartFileListWithParam(const VBSearchPartFileParam& p,
                                                        SuccessBlock success,
                                                        FailureBlock failure) {
    const std::string url = VBRequestAgent::sharedAgent().baseUrl() + text(p.urlVersion) +
                            "/file?access_token=" + text(p.access_token()) +
                            "&action=" + text(p.action) + "&path=" + text(p.path) +
                            "&keywd=" + text(p.keywd) + "&PROXY_TARGET=" + text(p.PROXY_TARGET());
    return baseConnectWithUrlString(url, text(p.action), std::move(success), std::move(failure));
}

int64_t VBKeepAliveRequest::baseConnectWithUrlString(const std::string& url,
                                                     const std::string& action,
                                                     SuccessBlock success, FailureBlock failure) {
    const int64_t id = nextTaskId();
    auto model = std::make_shared<VBKeepAliveModel>();
    model->taskId = id;
    model->urlString = url;
    model->action = action;
    model->successBlock = std::move(success);
    model->failureBlock = std::move(failure);

    if (!absoluteUrl(url)) {
        // No server named (no base URL yet): nothing is sent.
        {
            std::lock_guard lock(mu_);
            // The refused call is filed too, because fail() finds the failure callback through the
            // table. Going through the main queue lets a caller on the main thread receive its id
            // before the failure is reported.
            connectTaskDic_[id] = model;
        }
        plat::mainQueue().async([this, id] {
            fail(id, plat::Error(plat::kURLErrorDomain, plat::urlerror::kUnsupportedURL,
                                 "unsupported URL"));
        });
        return id;
    }

    // Each complete object: decoded and parsed here (the streaming queue), delivered on main.
    model->splitter = std::make_shared<VBJsonStreamSplitter>([this, id](std::string_view bytes) {
        auto parsed = plat::json::parse(decode(bytes));
        if (!parsed) {
            fail(id, plat::Error(plat::kJSONErrorDomain, 3840, "a streamed object is no JSON"));
            return false;
        }
        plat::mainQueue().async([this, id, object = std::move(*parsed)] {
            // Looked up again because the call may have been cancelled while this block waited in
            // the main queue.
            auto m = find(id);
            if (!m || !m->successBlock) {
                return;
            }
            // A top-level array is delivered as well, and JsonCpp's isMember() must not be asked
            // of one, so the type is tested first.
            if (object.isObject() && object.isMember("code")) {
                auto n = plat::json::Number::fromJson(object["code"]);
                if (n && n->toInt64() == -1004) {
                    plat::log("accessToken失效");
                }
            }
            m->successBlock(object);
        });
        return true;
    });

    plat::HttpRequest r;
    r.url = url;
    r.method = plat::HttpRequest::Method::Get;
    r.streamBody = true;
    r.tls = plat::TlsPolicy::AcceptAny;
    {
        std::lock_guard lock(mu_);
        // Copied at the start of the call, so a later setIdleTimeout() affects new calls and
        // leaves this one alone.
        r.idleTimeout = idleTimeout_;
    }
    plat::HttpCallbacks cb;
    cb.onData = [this, id](std::string_view chunk) { received(id, chunk); };
    cb.onComplete = [this, id](const plat::HttpResult& result) { completed(id, result); };

    // In the table before the request starts, so no event can miss its entry.
    std::lock_guard lock(mu_);
    connectTaskDic_[id] = model;
    // Still under the lock, so a callback on the streaming queue waits in find() until conn is
    // set. The mutex is not recursive: start() must not run a callback on this thread before it
    // returns.
    model->conn = session_->start(std::move(r), std::move(cb));
    return id;
}

// Hands out shared ownership, so the model outlives the lock even if another thread removes the
// entry meanwhile.
std::shared_ptr<VBKeepAliveModel> VBKeepAliveRequest::find(int64_t id) {
    std::lock_guard lock(mu_);
    auto it = connectTaskDic_.find(id);
    return it == connectTaskDic_.end() ? nullptr : it->second;
}

std::shared_ptr<VBKeepAliveModel> VBKeepAliveRequest::remove(int64_t id) {
    std::lock_guard lock(mu_);
    auto it = connectTaskDic_.find(id);
    if (it == connectTaskDic_.end()) {
        return nullptr;
    }
    auto m = it->second;
    connectTaskDic_.erase(it);
    return m;
}

void VBKeepAliveRequest::received(int64_t id, std::string_view chunk) {
    auto m = find(id);
    if (!m || !m->splitter) {
        return;  // cancelled
    }
    // Runs the sink within this call, so an object that does not parse has already been reported
    // through fail() when feed() returns.
    auto status = m->splitter->feed(chunk);
    if (status == VBJsonStreamSplitter::Status::Garbage) {
        fail(id, plat::Error(plat::kJSONErrorDomain, 3840, "the stream holds no JSON object"));
    } else if (status == VBJsonStreamSplitter::Status::TooLong) {
        fail(id, plat::Error(plat::kJSONErrorDomain, 3840, "a streamed object exceeds 64 MiB"));
    }
}

void VBKeepAliveRequest::completed(int64_t id, const plat::HttpResult& result) {
    auto m = find(id);
    if (!m) {
        return;
    }
    if (result.error) {
        // A cancelled transfer was stopped either by the caller, who wants no report, or by
        // fail(), which queues its own.
        if (result.error->code != plat::urlerror::kCancelled) {
            fail(id, *result.error);
        }
        return;
    }
    // finish() is asked only while the splitter is still Ok, since a garbage or length error was
    // reported by received(). After a normal end the entry stays, so objects still queued for the
    // main queue find their callback.
    if (m->splitter && m->splitter->status() == VBJsonStreamSplitter::Status::Ok &&
        m->splitter->finish() == VBJsonStreamSplitter::Status::Unfinished) {
        fail(id, plat::Error(plat::kJSONErrorDomain, 3840, "the stream ended inside an object"));
    }
}

// Reports a failure on the main queue (after the objects parsed before it) and ends the call.
void VBKeepAliveRequest::fail(int64_t id, const plat::Error& error) {
    auto m = find(id);
    if (!m) {
        return;
    }
    // The transfer stops at once, but the entry stays until the queued block runs. If two good
    // objects precede a broken one, their deliveries are ahead in the main queue and still find
    // the model, then the failure follows. Should fail() be called twice for an id, the second
    // block finds no entry and reports nothing.
    m->conn.cancel();
    plat::mainQueue().async([this, id, error] {
        auto m = find(id);
        if (!m) {
            return;  // cancelled meanwhile
        }
        remove(id);
        if (m->failureBlock) {
            m->failureBlock(error);
        }
    });
}

bool VBKeepAliveRequest::cancelActiveConnectWithTaskid(std::optional<int64_t> taskId) {
    if (!taskId) {
        return false;
    }
    // Removal comes before the cancel, so deliveries and failures already queued find no entry and
    // stay silent.
    auto m = remove(*taskId);
    if (m && m->conn.valid()) {
        m->conn.cancel();
        return true;
    }
    return false;
}
