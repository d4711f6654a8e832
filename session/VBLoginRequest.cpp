// The login operations of VBHttpRequest and the work that follows a successful login.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/json/Text.h"
#include "platform/store/Store.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestParam.h"
#include "session/VBRequestResult.h"
#include "session/VBSessionHooks.h"
#include "session/VBStaticInfoItem.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"

namespace fs = std::filesystem;

namespace {

using Reply = VBHttpRequest::Reply;

// Which pair of counters a login counts in.
enum class Route { Proxy, Lan, Rado, Duziva, None };

Route routeFor(int64_t type) {
    if (VBURLEntity::sharedInstance().proxyServer()) {
        return Route::Proxy;
    }
    switch (type) {
        case VBConnectTypeLAN:
            return Route::Lan;
        case VBConnectTypeRado:
        case VBConnectTypeRadoLAN:
            return Route::Rado;
        case VBConnectTypeM2MRelay:
        case VBConnectTypeM2MDirect:
        case VBConnectTypeM2MStunTCP:
        case VBConnectTypeM2MStunUDP:
            return Route::Duziva;
        default:
            return Route::None;
    }
}

int64_t* attemptCounter(VBStaticInfoItem& r, Route route) {
    switch (route) {
        case Route::Proxy:
            return &r.tarnelCount;
        case Route::Lan:
            return &r.localCount;
        case Route::Rado:
            return &r.radoCount;
        case Route::Duziva:
            return &r.duzivaCount;
        case Route::None:
            break;
    }
    return nullptr;
}

int64_t* successCounter(VBStaticInfoItem& r, Route route) {
    switch (route) {
        case Route::Proxy:
            return &r.tarnelSuccessCount;
        case Route::Lan:
            return &r.localSuccessCount;
        case Route::Rado:
            return &r.radoSuccessCount;
        case Route::Duziva:
            return &r.duzivaSuccessCount;
        case Route::None:
            break;
    }
    return nullptr;
}

// Changes the record of `day` in one write transaction; `create` makes it when absent.
// `change` returns false to leave it as it is.
void changeDay(const std::string& day, bool create,
               const std::function<void(VBStaticInfoItem&)>& change) {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::logf("realm error : %s", opened.error().describe().c_str());
        return;
    }
    auto db = *opened;
    auto rows =
        db->objects<VBStaticInfoItem>().where(plat::store::field("uploadTime") == day).all();
    if (rows.empty() && !create) {
        return;  // the database was emptied meanwhile: nothing to correct
    }
    VBStaticInfoItem rec = rows.empty() ? VBStaticInfoItem() : rows.back();
    auto st = db->write([&] {
        change(rec);
        if (auto s = db->addOrUpdate(rec); !s) {
            plat::logf("realm error : %s", s.error().describe().c_str());
        }
    });
    if (!st) {
        plat::logf("realm error : %s", st.error().describe().c_str());
    }
}

void zeroBatchSizes() {
    auto& d = plat::UserDefaults::standard();
    d.setInteger("uploadTotalSizeKey", 0);
    d.setInteger("downloadTotalSize", 0);
    d.synchronize();
}

double secondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

struct Report {
    std::string path;
    std::chrono::system_clock::time_point date;
};

// The reports of this program in the folder and its subfolders: names beginning with "VelBox"
// and ending with "crash". A missing or unreadable folder, entries that vanish or cannot be
// read meanwhile: skipped. Symbolic links to folders are not followed (no loops).
std::vector<Report> crashReports(const std::string& folder, bool console) {
    std::vector<Report> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // Bounded: a folder that keeps growing while it is walked cannot keep the walk going.
    for (size_t n = 0; !ec && it != fs::recursive_directory_iterator() && n < 100000;
         it.increment(ec), ++n) {
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (name.rfind("VelBox", 0) != 0 || name.size() < 5 ||
            name.compare(name.size() - 5, 5, "crash") != 0) {
            continue;
        }
        std::error_code e2;
        if (!it->is_regular_file(e2) || e2) {
            continue;
        }
        auto mtime = fs::last_write_time(p, e2);
        if (e2) {
            continue;
        }
        const auto sys = std::chrono::file_clock::to_sys(mtime);
        found.push_back(
            {p.string(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys)});
    }
    if (console) {
        std::string list;
        for (const auto& r : found) {
            list += (list.empty() ? "" : ", ") + r.path;
        }
        plat::logf("originPaths----(%s)", list.c_str());
    }
    std::stable_sort(found.begin(), found.end(), [](const Report& a, const Report& b) {
        return a.date < b.date || (a.date == b.date && a.path < b.path);
    });
    if (console) {
        std::string list;
        for (const auto& r : found) {
            list += (list.empty() ? "" : ", ") + r.path;
        }
        plat::logf("orderedPaths----(%s)", list.c_str());
    }
    return found;
}

// After the system information arrived: the stored exception text and one crash report go to
// the log uploader.
void sendCrashInformation(bool console) {
    auto& urls = VBURLEntity::sharedInstance();
    auto& hooks = VBSessionHooks::shared();
    const std::optional<std::string> uncaught = urls.uncaughtExceptionStr();
    if (console) {
        plat::logf("uncaught----%s", uncaught ? uncaught->c_str() : "(null)");
    }
    if (uncaught) {
        // The reset after an exception happens once, not at every login until its upload gets
        // through (the uploader marks it done once it has reset the records).
        if (!urls.uncaughtExceptionResetDone()) {
            hooks.wipeTransferRecords();
            zeroBatchSizes();
        }
        hooks.uploadUncaughtException(
            *uncaught, [] { VBURLEntity::sharedInstance().deleteUncaughtException(); });
    }

    const std::string folder = plat::paths::join(plat::paths::libraryLogs(), "DiagnosticReports");
    if (console) {
        plat::logf("caughtReportPath----%s", folder.c_str());
    }
    const std::vector<Report> reports = crashReports(folder, console);
    // The oldest report newer than the last one sent: a report stays sent, and reports of
    // later crashes still go out, one per login. Dates are compared to the microsecond (the
    // stored date is kept as seconds with their fraction).
    const auto sent = urls.newestReportDate();
    const Report* next = nullptr;
    for (const auto& r : reports) {
        if (!sent || secondsOf(r.date) > secondsOf(*sent) + 1e-6) {
            next = &r;
            break;
        }
    }
    if (!next) {
        return;
    }
    if (console) {
        plat::log("上传捕获异常");
    }
    // The transfer records go once per report, not again at each login that retries it.
    const auto wiped = urls.wipedReportDate();
    if (!wiped || std::abs(secondsOf(*wiped) - secondsOf(next->date)) > 1e-6) {
        hooks.wipeTransferRecords();
        zeroBatchSizes();
        urls.setWipedReportDate(next->date);
    }
    const auto date = next->date;
    hooks.uploadCrashReports({next->path},
                             [date] { VBURLEntity::sharedInstance().setNewestReportDate(date); });
}

void fetchSystemInformation(bool console) {
    VBRequestParam p;
    p.urlVersion = "1.0";
    p.action = "get_sys_info";
    VBHttpRequest::deviceInfoWithParam(
        p,
        [console](std::shared_ptr<VBDeviceInfoResult> info) {
            VBURLEntity::sharedInstance().setDeviceInfo(std::move(info));
            sendCrashInformation(console);
        },
        [](const plat::Error&) { plat::log("获取设备信息失败"); });
}

void login(const std::shared_ptr<VBHttpRequest>& request, std::optional<std::string> userName,
           std::optional<std::string> password,
           VBHttpRequest::ResultBlock<VBUserLoginResult> success,
           VBHttpRequest::FailureBlock failure, bool console) {
    const int64_t type = VBURLEntity::sharedInstance().connectType();
    const std::string day = VBStaticInfoItem::today();
    changeDay(day, true, [&](VBStaticInfoItem& r) {
        r.loginCount += 1;
        if (int64_t* c = attemptCounter(r, routeFor(type))) {
            *c += 1;
        }
    });

    request->setSuccess([success = std::move(success)](const Reply& reply) {
        if (!success) {
            return;
        }
        auto p = std::get_if<std::shared_ptr<VBRequestResult>>(&reply);
        success(p ? std::static_pointer_cast<VBUserLoginResult>(*p) : nullptr);
    });
    request->setFailure(std::move(failure));
    request->startWithCompletionBlockWithSuccess(
        [day, type, userName, password, console](const std::shared_ptr<VBHttpRequest>& r) {
            const Json::Value& json = r->responseJSONObject();
            if (console) {
                plat::logf("loginResult------%s", plat::json::write(json).c_str());
            }
            if (!json.isObject()) {
                // No reply record can be made (an empty body, an array): a failed attempt,
                // which stays counted, never a login.
                if (r->failure()) {
                    r->failure()(plat::Error(plat::kJSONErrorDomain, kVBJSONReadingErrorCode,
                                             "the login reply is no JSON object"));
                }
                return;
            }
            // A reply without "code" (or with a null one) is a successful login, as the box's
            // other replies read: an absent code is 0.
            auto result = plat::json::makeRecord<VBUserLoginResult>(json);
            const int64_t code = result->codeValue(0);
            if (code != 0) {
                changeDay(day, false, [&](VBStaticInfoItem& rec) {
                    rec.loginCount -= 1;
                    if (int64_t* c = attemptCounter(rec, routeFor(type))) {
                        *c -= 1;
                    }
                });
            } else {
                changeDay(day, false, [&](VBStaticInfoItem& rec) {
                    if (int64_t* c = successCounter(rec, routeFor(type))) {
                        *c += 1;
                    }
                });
                auto& session = VBUserEntity::sharedEntity();
                session.setTokenWithCode(
                    result->accessTokenCode,
                    result->time ? std::optional(result->time->text()) : std::nullopt,
                    result->userId);
                session.setUserName(userName.value_or(""));
                session.setPassword(password.value_or(""));
                session.fetchBackupPath();
                plat::NotificationCenter::defaultCenter().post("notiIsLogin");
                fetchSystemInformation(console);
            }
            r->success()(Reply(std::shared_ptr<VBRequestResult>(result)));
        },
        [](const std::shared_ptr<VBHttpRequest>& r) {
            if (r->failure() && r->error()) {
                r->failure()(*r->error());
            }
        });
}

}  // namespace

void VBHttpRequest::userLoginWithRequest(const std::shared_ptr<VBHttpRequest>& request,
                                         const VBUserLoginParam& param,
                                         ResultBlock<VBUserLoginResult> success,
                                         FailureBlock failure) {
    login(request, param.userName, param.password, std::move(success), std::move(failure), true);
}

void VBHttpRequest::m3UserLoginWithRequest(const std::shared_ptr<VBHttpRequest>& request,
                                           const VBM3UserLoginParam& param,
                                           ResultBlock<VBUserLoginResult> success,
                                           FailureBlock failure) {
    login(request, param.userName, param.password, std::move(success), std::move(failure), false);
}

void VBHttpRequest::userLogoutWithParam(const VBRequestParam& param,
                                        ResultBlock<VBRequestResult> success,
                                        FailureBlock failure) {
    auto r = VBHttpRequest::request();
    r->path = param.urlVersion.value_or("") + "/login";
    r->method = kMethodGet;
    r->arguments = param.argumentDictionary();
    r->setSuccess([success = std::move(success)](const Reply& reply) {
        if (!success) {
            return;
        }
        auto p = std::get_if<std::shared_ptr<VBRequestResult>>(&reply);
        success(p ? *p : nullptr);
    });
    r->setFailure(std::move(failure));
    r->startWithCompletionBlockWithSuccess(
        [](const std::shared_ptr<VBHttpRequest>& req) {
            auto rec = plat::json::makeRecord<VBRequestResult>(req->responseJSONObject());
            req->success()(rec ? Reply(rec) : Reply{});
        },
        [](const std::shared_ptr<VBHttpRequest>& req) {
            if (req->failure() && req->error()) {
                req->failure()(*req->error());
            }
        });
}
