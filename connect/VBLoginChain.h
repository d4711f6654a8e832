#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Dict.h"
#include "platform/foundation/Error.h"
#include "session/VBDeviceRLMObj.h"

class VBHttpRequest;
class VBUserLoginParam;
class VBUserLoginResult;

// The three values a login of the M3, M6 and M2 models puts into its query: the current time in
// seconds since 1970 with its fraction, the zone as the box writes it ("UTC+8.00") and the
// zone's identifier ("Asia/Shanghai").
struct VBLoginTimeFields {
    double time = 0;
    std::string utc;
    std::string city;
};

// The cloud gateway's answer to a proxy lookup, as the login reads it. `hasData` is false for a
// reply without a "data" object or a body that was no JSON object.
struct VBProxyAnswer {
    bool hasData = false;
    int64_t allocateStatus = 0;
    std::string host;
    int64_t port = 0;
};

// What the login chain uses of the pieces around it: the LAN search, the proxy lookup, the two
// tunnel routes, the login operations of the REST layer, the box time fields and the failure
// hook. The application fills it from the real singletons (VBLoginServices::standard()); tests
// may replace single entries. Every callback may arrive on any thread: the chain moves each to
// the main queue before it looks at it.
struct VBLoginServices {
    using Done = std::function<void(bool ok)>;
    // A search of `seconds` on the LAN: one found-box dictionary per report ("ipAddress",
    // "isActive", "szSerialNO", "szDevDesc", "szDeviceSoftwareVersion"), then one end.
    std::function<void(int64_t seconds, std::function<void(const plat::Dict&)> onFind,
                       std::function<void()> onEnd)>
        search;
    // Proxy lookup for a box's serial number: exactly one of the two callbacks.
    std::function<void(const std::string& serial, std::function<void(const VBProxyAnswer&)>,
                       std::function<void(const plat::Error&)>)>
        fetchProxy;
    // The M2M route (letter "o") and the NETC route (letter "t", with a limit in seconds); the
    // route writes the connect type and the local ports before it reports success.
    std::function<void(Done)> startM2M;
    std::function<void(int64_t seconds, Done)> startNetc;
    // Stops the newest NETC tunnel task.
    std::function<void()> stopNetc;
    // The login operations of the REST layer: run the prepared request; on code 0 they keep
    // the token, user and password in the session. Every reply goes to `reply` (a null record
    // for a reply that is no JSON object), a transport error to `failure`.
    enum class LoginKind { M5, M3 };
    std::function<void(LoginKind, const std::shared_ptr<VBHttpRequest>&, const VBUserLoginParam&,
                       std::function<void(std::shared_ptr<VBUserLoginResult>)> reply,
                       std::function<void(const plat::Error&)> failure)>
        login;
    std::function<VBLoginTimeFields()> timeFields;
    // The failure hook of failed requests (does nothing in this program).
    std::function<void(const plat::Error&)> failureHook;

    // The services of the running application. Entries whose piece is not built into this
    // program stay empty; the chain treats an empty search as "nothing found", an empty proxy
    // lookup as a failed one and an empty route as a failed route.
    static VBLoginServices standard();
};

// What the chain asks of the window or application that runs it. Unset entries do nothing.
struct VBLoginHost {
    // The login window's status sheet (window mode).
    std::function<void(const std::string& userText)> presentSheet;
    std::function<void()> closeSheet;
    // Automatic mode: the login window controller becomes the current one, its window comes to
    // the front and is made key.
    std::function<void()> bringLoginWindowToFront;
    // A modal information alert: message, informative text, button.
    std::function<void(const std::string&, const std::string&, const std::string&)> alert;
    // Opens the main window for the user (the window's or the application's own operation).
    std::function<void(const std::string& userName)> showMainWindow;
    // Where the automatic login keeps its reconnect flag (the application delegate's); the
    // chain keeps its own when these are unset.
    std::function<bool()> reconnect;
    std::function<void(bool)> setReconnect;
    // A reconnect could not reach the box (the route or the login failed). Set: it decides
    // what follows (a later try, or "kNotiNetworkOffline"); unset: the chain posts
    // "kNotiNetworkOffline".
    std::function<void()> reconnectFailed;
    // A reconnect logged in again.
    std::function<void()> reconnected;
};

// The chain that logs a user in to the current box: a 4-second LAN search for it, a LAN login
// when it is found, otherwise a proxy server from the cloud gateway and a tunnel chosen by the
// box's stored route letter, then the login request, the reply codes, the records a successful
// login teaches, and the capability fetch.
//
// Two modes run the same chain with their differences as parameters:
// - Window: the login window's attempt. The form's user, password and check boxes; a status
//   sheet with "loginCancelButton"; a failed route only closes the sheet; code 604 and a lost
//   proxy connection retry without the proxy; cancel().
// - Automatic: the application's automatic login and reconnect. The session's user and
//   password and the remembered login record's flags; `reconnect` changes the reactions
//   (success posts "resumeNetwork" 15 s later; most failures post "kNotiNetworkOffline").
//
// Where the route fails, or a login request never reaches the box, the window says what failed
// and what to do instead of closing its sheet silently. The route letter of a tunnel that just
// carried a login is kept: a capability reply naming another route (or none the client knows)
// does not replace it, so a returning user is not sent down a route that does not work.
// A login through the proxy server leaves the session on the proxy alone (VBProxyRoute) until
// the tunnel opened beside it stands; a tunnel that stands, or a proxy cleared, ends that.
//
// The window's attempt targets the device store's current box. When no box is remembered under
// that number (a first run), it targets the box whose number the device field holds: found on
// the LAN, that box becomes the current one and the login goes to it; not found, the user is
// told that it was not found on the LAN and how to add a box off the LAN (a box known by its
// number alone offers no model and no route to reach it remotely).
//
// Every attempt carries a number; cancel() and a new attempt end the old one, after which no
// search end, proxy reply, route result, retry or login reply of it sends a login or opens a
// window. A login goes out only to a box whose stored description names one of the four
// models; any other ends with "登录失败，请重试". A proxy answer counts as allocated only with
// status 0, a host and a port.
//
// Main thread only. Owned by its window or by the application; destroying it ends the attempt.
class VBLoginChain {
  public:
    enum class Mode { Window, Automatic };
    struct Credentials {
        std::string userName;
        std::string password;
        bool isRem = false;
        bool isAutoLogin = false;
        std::string deviceText;  // the device field's text (the address when no record exists)
    };

    VBLoginChain(Mode mode, VBLoginServices services, VBLoginHost host);
    ~VBLoginChain();
    VBLoginChain(const VBLoginChain&) = delete;
    VBLoginChain& operator=(const VBLoginChain&) = delete;

    // Window: presents the sheet, posts "loginCancelButton" {"enable": NO} and starts the LAN
    // search for the device store's current serial number.
    void connectToDeviceAndLogin(const Credentials& form);
    // Automatic: the automatic login (LAN search first).
    void startTRVPSearchDeviceForAutoLogin();
    // Automatic: "kNotiReconnectAndLogin": reconnect := YES, then the automatic login.
    void startTRVPSearchDeviceForAutoLoginForReconnect();
    // Automatic: "reloginForTimeout": reconnect := YES, then a login with the stored record of
    // the current box (no search, no new route).
    void reLogin();
    // Window: "cancelLoginRequestNotification": ends the attempt, stops its login request and
    // the newest NETC tunnel task.
    void cancel();

    bool reconnect() const;
    void setReconnect(bool on);
    // An attempt is under way (between its start and its end or cancel).
    bool running() const;

    // The model strings, in the order the filters test them.
    static const char* const kModels[4];
    // The first model string the description contains, or nullptr.
    static const char* modelIn(const std::string& description);
    // The time zone a login reply's "time_zone" gives: the integer after "UTC" (0 without).
    static int64_t timeZoneOf(const std::optional<std::string>& zone);
    // The route letter a capability reply's "rconn_type" names ("t" RADO, "o" DUZIVA), or ""
    // for none or one the client does not know.
    static std::string routeLetterOf(const std::string& rconnType);

    // Messages of failures that would otherwise end an attempt without a word.
    static constexpr const char* kRouteFailedText =
        "无法通过远程通道连接设备，请确认设备已开机并联网后重试";
    static constexpr const char* kLoginUnsentText = "登录请求未能送达设备，请检查网络后重试";
    // A box the client knows nothing of but its number, not heard on the LAN.
    static constexpr const char* kNotFoundText =
        "局域网内未找到该设备，请确认设备已开机并与电脑连接在同一网络；"
        "设备不在此网络时，请先通过“扫描二维码”添加设备";

  private:
    struct State;
    std::shared_ptr<State> s_;
};
