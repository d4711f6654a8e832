/*
 * Polls the box with a small request and turns the outcomes into notifications: alive, connection
 * lost, resumed, or reconnect and log in. The timer calls hearBeat(), and each beat is settled
 * once, either by its reply in beatReplied() or by its time-out. Failures gather in
 * countFailure(), which rechecks after the first two and asks for a reconnect at the third.
 * startTimer() and stopTimer() clear the counters and raise generation_, so outcomes of earlier
 * beats no longer count. It also asks for the session's backup folder, named after this computer.
 */
#include "connect/VBHeartbeat.h"

#include <json/reader.h>
#include <json/value.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "connect/VBProxyRoute.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Timer.h"
#include "platform/net/HttpSession.h"
#include "platform/net/PercentEncoding.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBGatewayHead.h"
#include "session/VBHttpRequest.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"

namespace {

// The heartbeat's HTTP client: one per application context, made after (so destroyed before)
// the context's IO loop.
struct HeartbeatHttp {
    plat::HttpSession session{plat::mainQueue()};
};

void postNote(const char* name) {
    plat::NotificationCenter::defaultCenter().post(name);
}

// The value of KEY=VALUE in a shell-style file (quotes removed); empty when absent.
std::string shellValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    // The first line that begins with the key decides; a file that cannot be opened yields no
    // lines and so an empty text.
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0)
            continue;
        std::string v = line.substr(key.size() + 1);
        // The length check keeps a value that is a single quote character from being taken for a
        // quoted pair. "Office" in quotes becomes Office.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        return v;
    }
    return {};
}

}  // namespace

std::shared_ptr<VBHeartbeat> VBHeartbeat::install() {
    // The object has to be owned by a shared_ptr, because timer() and hearBeat() take weak
    // references through weak_from_this().
    auto hb = std::shared_ptr<VBHeartbeat>(new VBHeartbeat());
    VBUserEntity::sharedEntity().setHeartbeat(hb);
    return hb;
}

VBHeartbeat::VBHeartbeat() = default;

VBHeartbeat::~VBHeartbeat() = default;

plat::Timer& VBHeartbeat::timer() {
    // Made on first use rather than in the constructor, where weak_from_this() would still be
    // empty and the timer could never reach the object.
    if (!timer_) {
        std::weak_ptr<VBHeartbeat> weak = weak_from_this();
        timer_ = std::make_unique<plat::Timer>(kInterval, true, [weak] {
            if (auto self = weak.lock())
                self->hearBeat();
        });
    }
    return *timer_;
}

void VBHeartbeat::startTimer() {
    exceptionCount_ = 0;
    unreachable_ = false;
    // Replies and time-outs of beats sent before this point carry the old number and are ignored.
    ++generation_;
    timer().setFireDate(plat::Timer::distantPast());
}

void VBHeartbeat::stopTimer() {
    exceptionCount_ = 0;
    unreachable_ = false;
    ++generation_;
    // The timer is parked, not destroyed, so startTimer() can use it again.
    timer().setFireDate(plat::Timer::distantFuture());
}

void VBHeartbeat::hearBeat() {
    const std::string serial = VBDeviceRLMManager::defaultManager().currentSn();
    // Through the proxy server while the session rests on it alone (no tunnel listens at the
    // stored address then); else to the stored address of the box.
    std::string base = VBProxyRoute::baseUrl();
    if (base.empty()) {
        auto record = VBDeviceRLMManager::defaultManager().deviceInfoWithSn(serial);
        const std::string address = record ? record->ipAddress : std::string();
        const std::string port = VBURLEntity::sharedInstance().httpsPort();
        if (address.empty() || port.empty()) {
            // No stored address (or no port): nothing to send to; the beat counts as failed.
            countFailure("no stored address of the current box");
            return;
        }
        base = "https://" + address + ":" + port + "/rest/";
    }
    auto enc = [](const std::string& v) { return plat::percentEncode(v, "-._~:"); };
    plat::HttpRequest req;
    // The path is appended directly, so base has to end with a slash. Token and serial are encoded
    // because an "&" inside them would split the query.
    req.url = base + "1.0/config?access_token=" + enc(VBUserEntity::sharedEntity().accessToken()) +
              "&action=get_sys_info&PROXY_TARGET=" + enc(serial);
    req.tls = plat::TlsPolicy::AcceptAny;
    // The beat's own time-out runs on the main queue below; these only bound a stuck transfer.
    req.connectTimeout = 0;
    req.idleTimeout = 0;
    req.maxBodyBytes = 1 << 20;

    plat::HttpSession& session = plat::AppContext::current().singleton<HeartbeatHttp>().session;
    const uint64_t gen = generation_;
    const uint64_t beat = ++beatSerial_;
    // Reply and time-out both try to erase this number, and the one that succeeds handles the
    // beat. It is a set because startTimer() can cause a new beat while an older one is still
    // open.
    pending_.insert(beat);
    std::weak_ptr<VBHeartbeat> weak = weak_from_this();
    plat::HttpCallbacks cb;
    cb.onComplete = [weak, gen, beat](const plat::HttpResult& r) {
        auto self = weak.lock();
        if (!self || self->pending_.erase(beat) == 0)
            return;  // timed out already
        self->beatReplied(gen, r.status, r.error.has_value(), r.body);
    };
    plat::HttpTask task = session.start(std::move(req), std::move(cb));
    plat::mainQueue().after(kBeatTimeout, [weak, gen, beat, task]() mutable {
        auto self = weak.lock();
        if (!self || self->pending_.erase(beat) == 0)
            return;
        task.cancel();
        // The transfer is cancelled in either case, but a beat from before the last start or stop
        // must not count as a failure of the present run.
        if (gen == self->generation_) {
            self->lost();
            self->countFailure("heartbeat timed out");
        }
    });
}

void VBHeartbeat::beatReplied(uint64_t generation, long status, bool transportError,
                              const std::string& body) {
    if (generation != generation_) {
        return;  // sent before the last start or stop
    }
    if (transportError || status < 200 || status > 299) {
        // Only a transport error means that the box is out of reach. An HTTP error status is still
        // an answer, so it counts as a failure without reporting the connection lost.
        if (transportError) {
            lost();
        }
        countFailure("heartbeat failed, status " + std::to_string(status));
        return;
    }
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(body.data(), body.data() + body.size(), &root, &errors);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed || !root.isObject()) {
        countFailure("heartbeat reply is no JSON object");
        return;
    }
    // The code may arrive as a number or as text, so -1004 and "-1004" are treated alike. A reply
    // without it leaves c at 0 and counts as alive.
    const Json::Value& code = root["code"];
    int64_t c = 0;
    if (code.isIntegral()) {
        c = code.asInt64();
    } else if (code.isString()) {
        c = std::strtoll(code.asCString(), nullptr, 10);
    } else if (code.isDouble()) {
        c = static_cast<int64_t>(code.asDouble());
    }
    if (c == -1004) {
        // unreachable_ tells two cases apart: after an outage the rejected token leads straight to
        // a new login, otherwise it is one more failure towards the limit of three.
        if (unreachable_) {
            // The box went away and is back, without this session (it restarted): nothing
            // to wait for, log in again now.
            plat::log("心跳: 设备已恢复，需要重新登录");
            stopTimer();
            plat::mainQueue().async([] { postNote(kNotiReconnectAndLogin); });
            return;
        }
        countFailure("heartbeat token rejected");
        return;
    }
    unreachable_ = false;
    // The first good reply after one or two failures announces the recovery instead of the
    // ordinary alive notification.
    if (exceptionCount_ != 0) {
        exceptionCount_ = 0;
        postNote(kResumeNetworkNotification);
    } else {
        postNote(kHeartBeatAliveNotification);
    }
}

void VBHeartbeat::lost() {
    // The flag limits the notification to one per outage; a good reply, a start or a stop arms it
    // again.
    if (!unreachable_) {
        unreachable_ = true;
        postNote(kNotiConnectionLost);  // the user is told at once
    }
}

void VBHeartbeat::countFailure(const std::string& why) {
    plat::log("心跳失败: " + why);
    ++exceptionCount_;
    // Failures one and two only bring the next beat forward or back to the recheck interval. The
    // third stops the timer, which also resets the count, and the reconnect is asked for after a
    // delay.
    if (exceptionCount_ == 3) {
        stopTimer();
        plat::mainQueue().after(kReconnectDelay, [] { postNote(kNotiReconnectAndLogin); });
        return;
    }
    timer().setFireDate(
        plat::addSaturating(plat::now(), plat::secondsToDuration(kRecheckInterval)));
}

void VBHeartbeat::fetchBackupPath() {
    const std::string name = computerName();
    VBBackupPathParam param;
    param.action = "get_backup_upload_path";
    param.urlVersion = "1.1";
    param.uuid = name;
    param.dirName = name + "-Mac";
    // The name is captured by value, so the folder uses the name that was sent. For "Office" the
    // request carries the directory "Office-Mac", and a returned path "/backup" gives the folder
    // "/backup/Office". On failure the stored folder stays as it was.
    VBHttpRequest::getBackupPathWithParam(
        param,
        [name](std::shared_ptr<VBBackupPathResult> r) {
            if (r && r->path) {
                VBUserEntity::sharedEntity().setBackupFolder(*r->path + "/" + name);
            } else {
                plat::log("获取备份路径失败: 回复没有路径");
            }
        },
        [](const plat::Error& e) { plat::log("获取备份路径失败: " + e.describe()); });
}

std::string VBHeartbeat::computerName() {
    const std::string root = VBGatewayHead::systemInfoRoot();
    std::string pretty = shellValue(root + "/etc/machine-info", "PRETTY_HOSTNAME");
    if (!pretty.empty()) {
        return pretty;
    }
    // The hostname file is read only under a configured root; with an empty root the system call
    // below supplies the name.
    if (!root.empty()) {
        std::ifstream in(root + "/etc/hostname");
        std::string h;
        if (std::getline(in, h) && !h.empty())
            return h;
    }
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the text if a
    // long name is cut.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
        return host;
    }
    return "localhost";
}
