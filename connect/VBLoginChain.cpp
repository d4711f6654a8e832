#include "connect/VBLoginChain.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "connect/VBProxyRoute.h"
#include "connect/VBReplyCodes.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"

namespace {

constexpr int64_t kSearchSeconds = 4;
constexpr int64_t kNetcSeconds = 15;
constexpr double kRetry604Seconds = 6;
constexpr double kRetryLostSeconds = 3;
constexpr double kResumeSeconds = 15;
constexpr double kRememberSeconds = 1296000;

const char* const kNetwork = "网络请求";
const char* const kOk = "确定";
const std::string kLoginFailed = VBReplyCodes::fallbackText(VBReplyCodes::Operation::Login);

std::string text(const std::optional<std::string>& s) {
    return s.value_or("");
}

// A found box as the login keeps it.
struct FoundBox {
    std::string ipAddress;
    std::string szDevDesc;
    std::string szSerialNO;
    std::string showName;
};

}  // namespace

const char* const VBLoginChain::kModels[4] = {"VB-RWQ-M5", "VB-RWQ-M3", "VB-RWQ-M6", "VB-RWQ-M2"};

const char* VBLoginChain::modelIn(const std::string& description) {
    for (const char* m : kModels) {
        if (description.find(m) != std::string::npos) {
            return m;
        }
    }
    return nullptr;
}

std::string VBLoginChain::routeLetterOf(const std::string& kind) {
    return kind == "RADO" ? "t" : kind == "DUZIVA" ? "o" : "";
}

int64_t VBLoginChain::timeZoneOf(const std::optional<std::string>& zone) {
    const std::string z = zone.value_or("");
    if (z.find("UTC") == std::string::npos || z.size() < 3) {
        return 0;
    }
    const std::string rest = z.substr(3);
    size_t i = 0;
    bool negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
        negative = rest[i] == '-';
        ++i;
    }
    int64_t v = 0;
    bool any = false;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && v < 100000; ++i) {
        v = v * 10 + (rest[i] - '0');
        any = true;
    }
    return any ? (negative ? -v : v) : 0;
}

struct VBLoginChain::State : std::enable_shared_from_this<VBLoginChain::State> {
    Mode mode;
    VBLoginServices services;
    VBLoginHost host;

    uint64_t attempt = 0;  // number of the current attempt
    bool active = false;   // the current attempt has not ended yet
    bool reconnectFlag = false;
    // The reconnect flag: the host's (the application delegate's) when it keeps one.
    bool reconnecting() const { return host.reconnect ? host.reconnect() : reconnectFlag; }
    void setReconnecting(bool on) {
        if (host.setReconnect) {
            host.setReconnect(on);
        }
        reconnectFlag = on;
    }
    Credentials creds;
    std::string serial;         // the box the attempt targets
    bool namedByField = false;  // `serial` is the device field's text, no remembered box
    std::map<std::string, FoundBox> found;
    std::vector<std::shared_ptr<VBHttpRequest>> logins;  // login requests of the attempt
    // The letter of the tunnel that carries the current login ("o", "t"); empty on the LAN,
    // through the proxy or before a tunnel stood.
    std::string tunnelLetter;

    bool automatic() const { return mode == Mode::Automatic; }

    // A callback of attempt `n` that runs on the main queue only while the chain lives and
    // the attempt is still the current one.
    template <class... Args, class F>
    std::function<void(Args...)> guard(uint64_t n, F fn) {
        std::weak_ptr<State> weak = shared_from_this();
        return [weak, n, fn = std::move(fn)](Args... args) {
            auto tuple = std::make_tuple(std::decay_t<Args>(args)...);
            plat::mainQueue().async([weak, n, fn, tuple]() mutable {
                auto self = weak.lock();
                if (!self || self->attempt != n || !self->active) {
                    return;
                }
                std::apply(fn, tuple);
            });
        };
    }

    void begin() {
        ++attempt;
        active = true;
        found.clear();
        tunnelLetter.clear();
        stopLogins();
    }
    // The attempt is over: its requests have answered or no longer matter (a late reply is
    // ignored by its guard), so they are let go rather than stopped later, when the chain goes
    // (at exit the request layer may be gone already).
    void end() {
        active = false;
        logins.clear();
    }
    void stopLogins() {
        for (auto& r : logins) {
            r->stop();
        }
        logins.clear();
    }

    // --- what the user sees ---
    void closeSheet() {
        if (host.closeSheet) {
            host.closeSheet();
        }
    }
    void alert(const std::string& message, const std::string& info) {
        if (host.alert) {
            host.alert(message, info, kOk);
        }
    }
    // The end of an attempt with a message: the window closes its sheet first; the automatic
    // login brings the login window to the front.
    void fail(const std::string& message, const std::string& info) {
        end();
        if (automatic()) {
            if (host.bringLoginWindowToFront) {
                host.bringLoginWindowToFront();
            }
        } else {
            closeSheet();
        }
        alert(message, info);
    }
    void postOffline() {
        end();
        if (host.reconnectFailed) {
            host.reconnectFailed();
            return;
        }
        plat::NotificationCenter::defaultCenter().post("kNotiNetworkOffline");
    }

    // --- A: start ---
    void startSearch() {
        auto& store = VBDeviceRLMManager::defaultManager();
        store.waitForWrites();
        serial = store.currentSn();
        namedByField = false;
        if (!automatic() && !creds.deviceText.empty() && creds.deviceText != serial &&
            !store.deviceInfoWithSn(serial)) {
            // No box is remembered under the current number (a first run, say): the box is
            // the one the user typed, looked for on the LAN like any other.
            serial = creds.deviceText;
            namedByField = true;
        }
        const uint64_t n = attempt;
        if (!services.search) {
            guard<>(n, [this] { searchEnded(); })();
            return;
        }
        services.search(kSearchSeconds,
                        guard<const plat::Dict&>(n, [this](const plat::Dict& d) { foundBox(d); }),
                        guard<>(n, [this] { searchEnded(); }));
    }

    // B: the first report of a serial number whose description names a model wins.
    void foundBox(const plat::Dict& d) {
        FoundBox b;
        b.ipAddress = d.string("ipAddress");
        b.szDevDesc = d.string("szDevDesc");
        b.szSerialNO = d.string("szSerialNO");
        b.showName = d.string("showName");
        if (!modelIn(b.szDevDesc) || b.szSerialNO.empty() || found.count(b.szSerialNO)) {
            return;
        }
        found.emplace(b.szSerialNO, b);
    }

    void searchEnded() {
        auto it = found.find(serial);
        if (serial.empty() || it == found.end()) {
            remote();
            return;
        }
        // C: LAN hit. A proxy of an earlier login is of no use any more.
        clearProxy();
        const FoundBox& b = it->second;
        VBDeviceRLMObj record(b.szSerialNO, b.ipAddress, b.szDevDesc, b.showName);
        auto& store = VBDeviceRLMManager::defaultManager();
        store.addOrUpdateDeviceInfo(record);
        if (namedByField) {
            // The typed box is now the chosen one: the login's requests name it.
            store.setCurrentSn(b.szSerialNO);
        }
        VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
        login(record, true);
    }

    // --- D: remote path ---
    std::optional<VBDeviceRLMObj> tunnelRecord() {
        auto& store = VBDeviceRLMManager::defaultManager();
        store.waitForWrites();
        auto stored = store.deviceInfoWithSn(serial);
        if (stored) {
            stored->ipAddress = "127.0.0.1";
        }
        return stored;
    }

    void remote() {
        auto record = tunnelRecord();
        if (!record && !automatic()) {
            // Nothing is known of the box beyond its number (not its model, nor its route):
            // no proxy login and no tunnel can be chosen. It may well exist; it was not heard
            // on the LAN.
            fail("登录", kNotFoundText);
            return;
        }
        const uint64_t n = attempt;
        auto onReply = guard<const VBProxyAnswer&>(n, [this, record](const VBProxyAnswer& a) {
            const bool allocated =
                a.hasData && a.allocateStatus == 0 && !a.host.empty() && a.port > 0;
            if (!allocated) {
                clearProxy();  // none now: an earlier login's proxy must not be used
                tunnel(record, true);
                return;
            }
            auto& url = VBURLEntity::sharedInstance();
            url.setProxyServer(a.host);
            url.setProxyPort(a.port);
            // The proxy alone until the tunnel beside it stands.
            VBProxyRoute::setAlone(true);
            login(record, true);
            tunnel(record, false);
        });
        auto onFailure = guard<const plat::Error&>(n, [this, record](const plat::Error& e) {
            plat::log("获取代理服务器失败: " + e.describe());
            clearProxy();
            tunnel(record, true);
        });
        if (!services.fetchProxy) {
            onFailure(plat::Error(plat::kURLErrorDomain, plat::urlerror::kUnsupportedURL,
                                  "no proxy lookup"));
            return;
        }
        services.fetchProxy(serial, onReply, onFailure);
    }

    // --- E: tunnel ---
    void startRoute(bool m2m, VBLoginServices::Done done) {
        const uint64_t n = attempt;
        auto hop = guard<bool>(n, [done](bool ok) { done(ok); });
        if (m2m) {
            if (services.startM2M) {
                services.startM2M(hop);
                return;
            }
        } else if (services.startNetc) {
            services.startNetc(kNetcSeconds, hop);
            return;
        }
        hop(false);
    }

    void tunnel(const std::optional<VBDeviceRLMObj>& record, bool withLogin) {
        if (!record) {
            if (!withLogin) {
                return;
            }
            if (automatic()) {
                routeFailed();
            } else {
                fail("登录", kNotFoundText);
            }
            return;
        }
        const std::string letter = record->type;
        // A tunnel opened beside a running proxy login (withLogin NO) only stands by: its
        // failure changes nothing, the proxy login decides.
        auto ruleA = [this, record, withLogin, letter](bool ok) {
            if (ok) {
                VBProxyRoute::setAlone(false);
                if (withLogin) {
                    tunnelLetter = letter;
                    login(withLocalAddress(*record), true);
                }
            } else if (withLogin) {
                routeFailed();
            }
        };
        if (letter == "o") {
            startRoute(true, ruleA);
        } else if (letter == "t") {
            startRoute(false, ruleA);
        } else {
            startRoute(true, [this, record, withLogin, ruleA](bool ok) {  // NOLINT
                if (ok) {
                    if (withLogin) {
                        tunnelLetter = "o";
                    }
                    ruleA(true);
                    return;
                }
                startRoute(false, [this, record, withLogin](bool ok2) {
                    if (ok2) {
                        VBProxyRoute::setAlone(false);
                        // The automatic login logs in through the fallback route whatever it
                        // was asked; the window only when it asked.
                        if (withLogin || automatic()) {
                            tunnelLetter = "t";
                            login(withLocalAddress(*record), true);
                        }
                    } else if (!withLogin) {
                        // the stand-by tunnel of a proxy login: the proxy login decides
                    } else if (automatic() && !reconnecting()) {
                        fail(kNetwork, "设备离线，请重新登录");
                    } else {
                        routeFailed();  // while reconnecting: as rule A
                    }
                });
            });
        }
    }

    static VBDeviceRLMObj withLocalAddress(VBDeviceRLMObj r) {
        r.ipAddress = "127.0.0.1";
        return r;
    }

    // Rule A's failure.
    void routeFailed() {
        const bool proxy = VBURLEntity::sharedInstance().proxyServer().has_value();
        if (!automatic()) {
            // The window says what failed rather than closing its sheet without a word.
            fail(kNetwork, kRouteFailedText);
            return;
        }
        if (reconnecting()) {
            setReconnecting(false);
            if (proxy) {
                return;  // the proxy login decides
            }
            postOffline();
            return;
        }
        if (!proxy) {
            fail(kNetwork, "设备离线，请重新登录");
        }
    }

    // --- F: login call ---
    void login(const std::optional<VBDeviceRLMObj>& record, bool retry) {
        const std::string address =
            record ? record->ipAddress : (automatic() ? std::string() : creds.deviceText);
        VBRequestAgent::sharedAgent().prepareForBoxAddress(address);
        if (!automatic()) {
            plat::NotificationCenter::defaultCenter().post("loginCancelButton", {},
                                                           plat::Dict{{"enable", true}});
        }
        const char* model = record ? modelIn(record->devDesc) : nullptr;
        if (!model) {
            // No model, no login path: end with a message instead of waiting for nothing.
            loginEndedWithOtherCode();
            return;
        }
        VBUserLoginParam param;
        param.action = "login";
        param.urlVersion = "1.1";
        if (automatic()) {
            auto& user = VBUserEntity::sharedEntity();
            param.userName = user.userName();
            param.password = user.password();
        } else {
            param.userName = creds.userName;
            param.password = creds.password;
        }
        auto request = VBHttpRequest::request();
        request->method = VBHttpRequest::kMethodPost;
        request->arguments = param.argumentDictionary();
        VBLoginServices::LoginKind kind = VBLoginServices::LoginKind::M5;
        if (std::string(model) == "VB-RWQ-M5") {
            request->path = "1.1/login?action=login";
        } else {
            kind = VBLoginServices::LoginKind::M3;
            VBLoginTimeFields t = services.timeFields ? services.timeFields() : VBLoginTimeFields{};
            char num[64];
            std::snprintf(num, sizeof num, "%f", t.time);
            request->path = std::string("1.1/login?action=login&time=") + num +
                            "&time_zone=" + VBStringEncodeTool::stringEncode(t.utc) +
                            "&time_city=" + VBStringEncodeTool::stringEncode(t.city);
        }
        logins.push_back(request);
        const uint64_t n = attempt;
        const VBDeviceRLMObj rec = *record;
        const std::string user = param.userName.value_or("");
        auto reply = guard<std::shared_ptr<VBUserLoginResult>>(
            n, [this, rec, retry, user](std::shared_ptr<VBUserLoginResult> r) {
                loginReplied(rec, retry, user, std::move(r));
            });
        auto failure = guard<const plat::Error&>(
            n, [this, rec, retry](const plat::Error& e) { loginFailed(rec, retry, e); });
        if (!services.login) {
            failure(plat::Error(plat::kURLErrorDomain, plat::urlerror::kUnsupportedURL,
                                "no login operation"));
            return;
        }
        services.login(kind, request, param, reply, failure);
    }

    // --- G: reply handling ---
    void loginReplied(const VBDeviceRLMObj& rec, bool retry, const std::string& user,
                      std::shared_ptr<VBUserLoginResult> r) {
        auto& store = VBDeviceRLMManager::defaultManager();
        if (!automatic() && store.isRem()) {
            store.setPasswordExpireDate(std::chrono::system_clock::now() +
                                        std::chrono::seconds(int64_t(kRememberSeconds)));
        }
        const int64_t code = r ? r->codeValue(0) : 1;  // no reply object: a failure
        if (code == 0) {
            end();
            if (!automatic()) {
                closeSheet();
            }
            loggedIn(rec, r, user);
            return;
        }
        if (code == 604 && !automatic()) {
            const uint64_t n = attempt;
            plat::mainQueue().after(kRetry604Seconds, guard<>(n, [this, rec, retry] {
                                        clearProxy();
                                        login(rec, retry);
                                    }));
            return;
        }
        const int64_t remaining = r && r->remainingTime ? r->remainingTime->toInt64() : 0;
        if (auto text = VBReplyCodes::text(VBReplyCodes::Operation::Login, code, remaining)) {
            fail(kNetwork, *text);
            return;
        }
        loginEndedWithOtherCode();
    }

    void loginEndedWithOtherCode() {
        if (automatic() && reconnecting()) {
            setReconnecting(false);
            postOffline();
            return;
        }
        fail(kNetwork, kLoginFailed);
    }

    static void clearProxy() {
        auto& url = VBURLEntity::sharedInstance();
        url.setProxyServer(std::nullopt);
        url.setProxyPort(0);
        VBProxyRoute::setAlone(false);
    }

    void loginFailed(const VBDeviceRLMObj& rec, bool retry, const plat::Error& e) {
        plat::log("登录失败: " + e.describe());
        if (automatic()) {
            if (reconnecting()) {
                setReconnecting(false);
                postOffline();
                return;
            }
            if (retry && !rec.type.empty()) {
                if (rec.type == "o" || rec.type == "t") {
                    startRoute(rec.type == "o", [this, rec](bool ok) {
                        if (ok) {
                            VBProxyRoute::setAlone(false);
                            tunnelLetter = rec.type;
                            login(withLocalAddress(rec), false);
                        } else {
                            fail(kNetwork, "设备离线，请重新登录");
                        }
                    });
                } else {
                    fail("提醒", kLoginFailed);
                }
                return;
            }
            fail("提醒", kLoginFailed);
            return;
        }
        const bool proxy = VBURLEntity::sharedInstance().proxyServer().has_value();
        if (proxy && e.code == plat::urlerror::kNetworkConnectionLost) {
            const uint64_t n = attempt;
            plat::mainQueue().after(kRetryLostSeconds, guard<>(n, [this, rec, retry] {
                                        clearProxy();
                                        login(rec, retry);
                                    }));
            return;
        }
        if (services.failureHook) {
            services.failureHook(e);
        }
        if (!retry || rec.type.empty()) {
            fail("提醒", kLoginFailed);
        } else {
            // The login went nowhere: say so rather than close the sheet without a word.
            fail(kNetwork, kLoginUnsentText);
        }
    }

    // --- H / after-login work ---
    void loggedIn(const VBDeviceRLMObj& rec, std::shared_ptr<VBUserLoginResult> reply,
                  const std::string& loginUser) {
        // Who the records are about: the form's user and flags, or the remembered login.
        std::string userName = loginUser;
        std::string password = creds.password;
        bool isRem = creds.isRem;
        bool isAutoLogin = creds.isAutoLogin;
        if (automatic()) {
            password.clear();
            isRem = isAutoLogin = false;
            auto remembered = rememberedLogin();
            if (remembered) {
                userName = remembered->userName;
                password = remembered->isRem ? remembered->password : std::string();
                isRem = remembered->isRem;
                isAutoLogin = remembered->isAutoLogin;
            }
        } else if (!isRem) {
            password.clear();
        }
        const std::optional<std::string> zone = reply ? reply->timeZone : std::nullopt;
        const std::string address = rec.ipAddress;
        const bool automaticMode = automatic();
        const std::string proven = tunnelLetter;
        std::weak_ptr<State> weak = shared_from_this();
        VBRequestParam info;
        info.urlVersion = "1.0";
        info.action = "get_sys_info";
        VBHttpRequest::deviceInfoWithParam(
            info,
            [weak, userName, password, isRem, isAutoLogin, zone, address, automaticMode,
             proven](std::shared_ptr<VBDeviceInfoResult> r) {
                if (!r || !r->serial_number || !r->product_model) {
                    return;
                }
                const std::string sn = *r->serial_number;
                auto& store = VBDeviceRLMManager::defaultManager();
                store.addOrUpdateUserInfo(
                    VBUserRLMObj(userName + sn, userName, password, sn, isRem, isAutoLogin));
                VBUserEntity::sharedEntity().setUserName(userName);
                auto& box = VBM5DeviceEntity::sharedEntity();
                if (!automaticMode) {
                    box.setDeviceVersion(text(r->version));
                }
                box.setDeviceSerialNum(sn);
                store.setCurrentUser(userName);
                store.addOrUpdateDeviceInfo(
                    VBDeviceRLMObj(sn, address, *r->product_model, "", timeZoneOf(zone), ""));
                store.setCurrentSn(sn);
                fetchCapabilities(proven);
                plat::NotificationCenter::defaultCenter().post("clearTempBackupFolder");
            },
            [weak, automaticMode](const plat::Error& e) {
                plat::log("获取设备信息失败: " + e.describe());
                auto self = weak.lock();
                if (self && !automaticMode && self->services.failureHook) {
                    self->services.failureHook(e);
                }
            });
        if (automatic() && reconnecting()) {
            setReconnecting(false);
            if (host.reconnected) {
                host.reconnected();
            }
            plat::mainQueue().after(kResumeSeconds, [] {
                plat::NotificationCenter::defaultCenter().post("resumeNetwork");
            });
            return;
        }
        if (host.showMainWindow) {
            host.showMainWindow(userName);
        }
    }

    // The remembered login of the current user and box.
    static std::optional<VBUserRLMObj> rememberedLogin() {
        auto& store = VBDeviceRLMManager::defaultManager();
        store.waitForWrites();
        const std::string sn = store.currentSn();
        auto box = store.deviceInfoWithSn(sn);
        if (!box) {
            return std::nullopt;
        }
        const std::string user = store.currentUser();
        std::optional<VBUserRLMObj> last;
        for (auto& u : store.userInfosWithSn(sn)) {
            if (u.userName == user && u.serialNum == box->serialNum) {
                last = u;
            }
        }
        return last;
    }

    // Capabilities and QR information: the route letter, wifi flag and uid of the current box.
    // `proven`: the letter of the tunnel that carried this login, kept over the reply's.
    static void fetchCapabilities(const std::string& proven) {
        VBRequestParam cap;
        cap.urlVersion = "1.1";
        cap.action = "get_cap_info";
        VBHttpRequest::deviceCapInfoWithParam(
            cap,
            [proven](std::shared_ptr<VBDeviceCapInfoResult> r) {
                if (!r || r->codeValue(0) != 0) {
                    return;
                }
                const std::string kind = text(r->rconnType);
                std::string letter = routeLetterOf(kind);
                if (letter.empty() && !kind.empty()) {
                    plat::log("设备的远程连接方式未知: " + kind + "，保留已保存的连接方式");
                }
                if (!proven.empty() && letter != proven) {
                    // The tunnel that carried this login works; a reply naming another route
                    // would send every later login down one that may not.
                    if (!letter.empty()) {
                        plat::log("设备的远程连接方式 " + kind +
                                  " 与刚才登录所用的通道不同，保留后者");
                    }
                    letter = proven;
                }
                const bool wifi = r->wifi ? r->wifi->toInt64() != 0 : false;
                VBRequestParam qr;
                qr.urlVersion = "1.1";
                qr.action = "get_qrcode_info";
                VBHttpRequest::deviceQrcodeInfoWithParam(
                    qr,
                    [letter, wifi](std::shared_ptr<VBDeviceQrcodeInfoResult> q) {
                        auto& store = VBDeviceRLMManager::defaultManager();
                        store.waitForWrites();
                        auto stored = store.deviceInfoWithSn(store.currentSn());
                        if (!stored) {
                            return;
                        }
                        store.addOrUpdateDeviceInfo(
                            VBDeviceRLMObj(stored->serialNum, stored->ipAddress, stored->devDesc,
                                           stored->devName, VBDeviceRLMObj::kTimeZoneUnset,
                                           q ? text(q->infoString) : std::string(), letter, wifi));
                    },
                    [](const plat::Error& e) { plat::log("获取二维码信息失败: " + e.describe()); });
            },
            [](const plat::Error& e) { plat::log("获取设备能力失败: " + e.describe()); });
    }
};

VBLoginChain::VBLoginChain(Mode mode, VBLoginServices services, VBLoginHost host)
    : s_(std::make_shared<State>()) {
    s_->mode = mode;
    s_->services = std::move(services);
    s_->host = std::move(host);
}

VBLoginChain::~VBLoginChain() {
    s_->stopLogins();
}

bool VBLoginChain::reconnect() const {
    return s_->reconnecting();
}

void VBLoginChain::setReconnect(bool on) {
    s_->setReconnecting(on);
}

bool VBLoginChain::running() const {
    return s_->active;
}

void VBLoginChain::connectToDeviceAndLogin(const Credentials& form) {
    s_->begin();
    s_->creds = form;
    if (s_->host.presentSheet) {
        s_->host.presentSheet(form.userName);
    }
    plat::NotificationCenter::defaultCenter().post("loginCancelButton", {},
                                                   plat::Dict{{"enable", false}});
    s_->startSearch();
}

void VBLoginChain::startTRVPSearchDeviceForAutoLogin() {
    s_->begin();
    s_->startSearch();
}

void VBLoginChain::startTRVPSearchDeviceForAutoLoginForReconnect() {
    s_->setReconnecting(true);
    startTRVPSearchDeviceForAutoLogin();
}

void VBLoginChain::reLogin() {
    s_->setReconnecting(true);
    s_->begin();
    auto& store = VBDeviceRLMManager::defaultManager();
    store.waitForWrites();
    s_->serial = store.currentSn();
    s_->login(store.deviceInfoWithSn(s_->serial), true);
}

void VBLoginChain::cancel() {
    ++s_->attempt;
    s_->active = false;
    s_->stopLogins();
    if (s_->services.stopNetc) {
        s_->services.stopNetc();
    }
}
