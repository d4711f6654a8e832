// The login chain's services in the running application.

#include "connect/VBLoginChain.h"
#include "connect/VBM5TimeModel.h"
#include "connect/VBNxManager.h"
#include "connect/VBProxyRequest.h"
#include "connect/VBRadoManager.h"
#include "connect/VBTrvpSearchBusiness.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"

// Connects the login chain's entries to the application's shared search, proxy, tunnel and REST
// objects. Each entry is a lambda that looks up its singleton or builds its request when it is
// called, so filling the set starts no work. The lambdas mainly adapt shapes: replies become the
// chain's own small structs, and two-flag tunnel results become one flag. All entries are filled
// here, so the chain's handling of empty ones does not come into play with this set.
VBLoginServices VBLoginServices::standard() {
    VBLoginServices s;
    s.search = [](int64_t seconds, std::function<void(const plat::Dict&)> onFind,
                  std::function<void()> onEnd) {
        VBTrvpSearchBusiness::sharedInstance().searchTRVPDeviceWithTime(seconds, std::move(onFind),
                                                                        std::move(onEnd));
    };
    s.fetchProxy = [](const std::string& serial, std::function<void(const VBProxyAnswer&)> reply,
                      std::function<void(const plat::Error&)> failure) {
        VBProxyServerBody body;
        body.deviceSn = serial;
        VBProxyRequest::create()->fetchProxyServerWithParam(
            body,
            [reply](std::shared_ptr<VBProxyServerResult> r) {
                // A null record or one without data leaves the defaults. Their allocateStatus of 0
                // alone would look like a success, so hasData, the empty host and port 0 are what
                // mark the answer as unusable.
                VBProxyAnswer a;
                if (r && r->data) {
                    a.hasData = true;
                    a.allocateStatus = r->data->allocateStatus;
                    a.host = r->data->proxyServerHost.value_or("");
                    a.port = r->data->proxyPort;
                }
                reply(a);
            },
            std::move(failure));
    };
    s.startM2M = [](Done done) {
        // The route reports two flags; the first alone decides success for the chain.
        VBNxManager::defaultManager().startNxWithCompleteBlock([done](bool ok, bool) { done(ok); });
    };
    s.startNetc = [](int64_t seconds, Done done) {
        VBRadoManager::shareManager().StartTunnelWithTime(seconds,
                                                          [done](bool ok, bool) { done(ok); });
    };
    s.stopNetc = [] {
        auto& rado = VBRadoManager::shareManager();
        // The task ID is read at the moment of the call, so the stop goes to whichever task is
        // current then.
        rado.StopTunnel(rado.currentConnectTaskId());
    };
    s.login = [](LoginKind kind, const std::shared_ptr<VBHttpRequest>& request,
                 const VBUserLoginParam& param,
                 std::function<void(std::shared_ptr<VBUserLoginResult>)> reply,
                 std::function<void(const plat::Error&)> failure) {
        if (kind == LoginKind::M5) {
            VBHttpRequest::userLoginWithRequest(request, param, std::move(reply),
                                                std::move(failure));
            // The callbacks have been moved away by now; going on would send a second request with
            // emptied ones.
            return;
        }
        // The M3 operation takes its own parameter type, so these four fields are what reaches the
        // box from param.
        VBM3UserLoginParam m3;
        m3.action = param.action;
        m3.urlVersion = param.urlVersion;
        m3.userName = param.userName;
        m3.password = param.password;
        VBHttpRequest::m3UserLoginWithRequest(request, m3, std::move(reply), std::move(failure));
    };
    s.timeFields = [] {
        // All three values come from one model, so the offset text belongs to the same moment as
        // the time.
        const VBM5TimeModel m = VBM5TimeModel::currentTimeModel();
        return VBLoginTimeFields{m.timeInterval(), m.deviceUTCString(), m.cityName()};
    };
    s.failureHook = [](const plat::Error&) {};
    return s;
}
