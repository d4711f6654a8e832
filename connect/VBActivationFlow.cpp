/*
 * Leads a box from its status query through its first password and first login to its disk list.
 * Replies arrive in callbacks that hold the flow weakly and start the next step themselves: a
 * password that was accepted starts the login, and the login's reply starts two requests, one for
 * the box's identity, followed by its capabilities, and one for its disks. What is learned goes to
 * the shared device store, while pages, alerts and the busy indicator go through the view. The
 * box's address is process-wide state set by the status and password steps, and the later requests
 * rely on it.
 */
#include "connect/VBActivationFlow.h"

#include <cstdio>

#include "connect/VBM5TimeModel.h"
#include "connect/VBReplyCodes.h"
#include "platform/foundation/DispatchQueue.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBURLEntity.h"

namespace {

constexpr const char* kNetwork = "网络请求";
// Both bounds are inclusive and also fill the message text, so check and wording change together.
constexpr size_t kPasswordMin = 8;
constexpr size_t kPasswordMax = 16;

}  // namespace

// The flow must be owned by a shared_ptr: without one weak_from_this() is empty and the callbacks
// would drop their replies. The private constructor, which make_shared cannot reach, enforces
// this.
std::shared_ptr<VBActivationFlow> VBActivationFlow::create(VBActivationView view) {
    return std::shared_ptr<VBActivationFlow>(new VBActivationFlow(std::move(view)));
}

VBActivationFlow::VBActivationFlow(VBActivationView view) : view_(std::move(view)) {}

// Calling an empty std::function throws, hence the check here and in the two helpers below.
void VBActivationFlow::show(VBActivationPage page) {
    if (view_.showPage) {
        view_.showPage(page);
    }
}

void VBActivationFlow::alert(const std::string& message, const std::string& info) {
    if (view_.alert) {
        view_.alert(message, info);
    }
}

void VBActivationFlow::busy(bool on) {
    auto& f = on ? view_.showBusy : view_.dismissBusy;
    if (f) {
        f();
    }
}

// The LAN route first (else the base URL would carry no port), then the box's address.
void VBActivationFlow::pointAtBox(const VBM5DeviceInfoBean& box) {
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    VBRequestAgent::sharedAgent().prepareForBoxAddress(box.ipAddress, false);
}

void VBActivationFlow::checkDeviceStatus(const VBM5DeviceInfoBean& box) {
    pointAtBox(box);
    VBDeviceStatusParam p;
    p.urlVersion = "1.1";
    p.action = "get_device_status";
    std::weak_ptr<VBActivationFlow> weak = weak_from_this();
    VBHttpRequest::deviceStatusWithParam(
        p,
        [weak](std::shared_ptr<VBDeviceStatusResult> r) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // A missing reply or status becomes -1, which matches neither branch, so the window
            // stays as it is, as it does for any value other than 0 and 4.
            const int64_t st = r && r->system_status ? r->system_status->toInt64() : -1;
            if (st == 0) {
                self->show(VBActivationPage::Password);
            } else if (st == 4 && self->view_.activateWithApp) {
                self->view_.activateWithApp();
            }
        },
        [weak](const plat::Error&) {
            auto self = weak.lock();
            if (self && self->view_.activateWithApp) {
                self->view_.activateWithApp();
            }
        });
}

std::optional<std::string> VBActivationFlow::passwordProblem(const std::u16string& password,
                                                             const std::u16string& repeated) {
    // size() counts UTF-16 units, so a character outside the basic plane, such as an emoji, counts
    // as two. Length is tested before equality: two different entries of 7 units get the length
    // message, not the mismatch one.
    if (password.size() < kPasswordMin || password.size() > kPasswordMax) {
        char text[64];
        // The casts match %d, since size_t may be wider than int in a variadic call.
        std::snprintf(text, sizeof text, "请输入%d~%d位密码", int(kPasswordMin), int(kPasswordMax));
        return std::string(text);
    }
    if (password != repeated) {
        return std::string("请保证两次密码输入相同");
    }
    return std::nullopt;
}

// The password is sent as given; passwordProblem is the check to run before this.
void VBActivationFlow::createAccount(const VBM5DeviceInfoBean& box, const std::string& password) {
    pointAtBox(box);
    const VBM5TimeModel m = VBM5TimeModel::currentTimeModel();
    VBCreateAccountParam p;
    p.urlVersion = "1.1";
    p.action = "set_account";
    char t[64];
    // Six decimals, the same form as the login's time field: 1.5 becomes "1.500000".
    std::snprintf(t, sizeof t, "%f", m.timeInterval());
    p.time = t;
    p.timeZone = VBStringEncodeTool::stringEncode(m.deviceUTCString());
    p.timeCity = VBStringEncodeTool::stringEncode(m.cityName());
    p.userName = "admin";
    p.password = password;
    busy(true);
    std::weak_ptr<VBActivationFlow> weak = weak_from_this();
    // The callback takes copies of the box and the password, because the caller's references may
    // be gone when the reply comes and the login still needs both.
    VBHttpRequest::createAccountWithParam(
        p,
        [weak, box, password](std::shared_ptr<VBRequestResult> r) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->busy(false);
            // A reply without "code" reads as 0 (the box took the password); no reply record
            // at all (an empty body) is no answer and fails.
            const int64_t code = r ? r->codeValue(0) : -1;
            if (code == 0) {
                // The page turns before the login has answered; the disks are filled in later
                // through showDisks. A login that fails raises an alert and leaves this page up.
                self->show(VBActivationPage::Disks);
                self->httpRequestForLogin(box, password);
                return;
            }
            using Op = VBReplyCodes::Operation;
            self->alert("", VBReplyCodes::text(Op::SetAccount, code)
                                .value_or(VBReplyCodes::fallbackText(Op::SetAccount)));
        },
        [weak](const plat::Error&) {
            if (auto self = weak.lock()) {
                self->busy(false);
            }
        });
}

// Expects the REST layer to point at the box already, as createAccount leaves it. The request is
// built here but run by services.login, which has to be set by then.
void VBActivationFlow::httpRequestForLogin(const VBM5DeviceInfoBean& box,
                                           const std::string& password) {
    VBUserLoginParam p;
    p.action = "login";
    p.urlVersion = "1.1";
    p.userName = "admin";
    p.password = password;
    busy(true);
    auto request = VBHttpRequest::request();
    // The path by model, chosen by containment as the scan's filter; M5 without time fields.
    const char* model = VBLoginChain::modelIn(box.szDevDesc);
    // A null model, meaning no known one was found, takes the short path just as the M5 does. The
    // null test must stay first, because a std::string cannot be built from a null pointer.
    if (model && std::string(model) != "VB-RWQ-M5") {
        const VBM5TimeModel m = VBM5TimeModel::currentTimeModel();
        char t[64];
        std::snprintf(t, sizeof t, "%.6f", m.timeInterval());
        request->path = std::string("1.1/login?action=login&time=") + t +
                        "&time_zone=" + VBStringEncodeTool::stringEncode(m.deviceUTCString()) +
                        "&time_city=" + VBStringEncodeTool::stringEncode(m.cityName());
    } else {
        request->path = "1.1/login?action=login";
    }
    request->method = VBHttpRequest::kMethodPost;
    request->arguments = p.argumentDictionary();
    std::weak_ptr<VBActivationFlow> weak = weak_from_this();
    const std::string ip = box.ipAddress;
    auto reply = [weak, ip](std::shared_ptr<VBUserLoginResult> r) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // No reply record gives -1 and so an alert; a record without a code counts as success.
        const int64_t code = r ? r->codeValue(0) : -1;
        const int64_t remaining = r && r->remainingTime ? r->remainingTime->toInt64() : 0;
        if (code == 0) {
            self->loginReply_ = r;
            VBRequestParam info;
            info.urlVersion = "1.0";
            info.action = "get_sys_info";
            const std::optional<std::string> zone = r->timeZone;
            // This callback stores the records without locking the flow, so they are kept even
            // when the window has closed meanwhile. Only the capability request that follows
            // depends on the flow still being there.
            VBHttpRequest::deviceInfoWithParam(
                info,
                [weak, ip, zone](std::shared_ptr<VBDeviceInfoResult> d) {
                    // The serial number keys both records and the model is part of the box's
                    // record, so without either nothing is stored; a missing version is tolerated.
                    if (!d || !d->serial_number || !d->product_model) {
                        return;
                    }
                    const std::string sn = *d->serial_number;
                    auto& store = VBDeviceRLMManager::defaultManager();
                    // The user's key joins name and serial number, "admin" and "123" giving
                    // "admin123", so the same name on two boxes makes two records.
                    store.addOrUpdateUserInfo(VBUserRLMObj("admin" + sn, "admin", "", sn));
                    store.addOrUpdateDeviceInfo(VBDeviceRLMObj(sn, ip, *d->product_model, "",
                                                               VBLoginChain::timeZoneOf(zone), ""));
                    // Has to come before the capability request, whose reply finds its record
                    // through currentSn().
                    store.setCurrentSn(sn);
                    // The main window opened next reads the current box and user.
                    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(sn);
                    VBM5DeviceEntity::sharedEntity().setDeviceVersion(d->version.value_or(""));
                    store.setCurrentUser("admin");
                    if (weak.lock()) {
                        httpRequestForDeviceCap();
                    }
                },
                [](const plat::Error&) {});
            // Sent without waiting for the identity reply above; the disk list needs nothing from
            // it.
            self->httpRequestForAllDisk();
        } else {
            using Op = VBReplyCodes::Operation;
            self->alert(kNetwork, VBReplyCodes::text(Op::Login, code, remaining)
                                      .value_or(VBReplyCodes::fallbackText(Op::Login)));
        }
        // After a successful login the disk request has already switched the indicator on, so the
        // view sees on, on, off, and a last off once the disks are in.
        self->busy(false);
    };
    auto failure = [weak](const plat::Error&) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->busy(false);
        self->alert(kNetwork, VBReplyCodes::fallbackText(VBReplyCodes::Operation::Login));
    };
    if (services.login) {
        services.login(VBLoginServices::LoginKind::M5, request, p, reply, failure);
    } else {
        // With no login operation set, the same failure path runs at once, so the indicator
        // switched on above goes away and the user gets the alert.
        failure(plat::Error(plat::kURLErrorDomain, plat::urlerror::kUnsupportedURL));
    }
}

// Static because the result goes to the store alone, with no page to change.
void VBActivationFlow::httpRequestForDeviceCap() {
    VBRequestParam cap;
    cap.urlVersion = "1.1";
    cap.action = "get_cap_info";
    VBHttpRequest::deviceCapInfoWithParam(
        cap,
        [](std::shared_ptr<VBDeviceCapInfoResult> r) {
            if (!r || r->codeValue(0) != 0) {
                return;
            }
            const std::string kind = r->rconnType.value_or("");
            // An unknown or missing kind gives an empty letter, and the record then keeps the type
            // it had.
            const std::string letter = kind == "RADO" ? "t" : kind == "DUZIVA" ? "o" : "";
            auto& store = VBDeviceRLMManager::defaultManager();
            // The box's record may have been written just before; waiting lets the lookup below
            // find it and keeps the update from working on an older copy.
            store.waitForWrites();
            auto rec = store.deviceInfoWithSn(store.currentSn());
            if (!rec) {
                return;
            }
            if (!letter.empty()) {
                rec->type = letter;
            }
            // Unlike the type, this flag is overwritten each time: a reply without the field
            // stores false.
            rec->wifi = r->wifi && r->wifi->toInt64() != 0;
            store.updateDeviceInfo(*rec);
        },
        [](const plat::Error&) {});
}

void VBActivationFlow::httpRequestForAllDisk() {
    busy(true);
    VBRequestParam p;
    p.urlVersion = "1.0";
    p.action = "get_space";
    std::weak_ptr<VBActivationFlow> weak = weak_from_this();
    // The indicator goes away on the next turn of the main queue, after the page has changed.
    auto dismissLater = [weak] {
        plat::mainQueue().async([weak] {
            if (auto self = weak.lock()) {
                self->busy(false);
            }
        });
    };
    VBHttpRequest::allDisksInfoWithParam(
        p,
        [weak, dismissLater](std::shared_ptr<VBAllDisksInfoResult> r) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // Disks of other types are dropped and the order is kept. The view is called even with
            // an empty list, so it also learns of a reply that names no inner disk.
            std::vector<VBCertainDiskInfoResult> disks;
            if (r && r->disk_list) {
                for (const auto& d : *r->disk_list) {
                    const std::string type = d.disk_type.value_or("");
                    if (type == "disk_a" || type == "disk_b") {
                        disks.push_back(d);
                    }
                }
            }
            if (self->view_.showDisks) {
                self->view_.showDisks(std::move(disks));
            }
            dismissLater();
        },
        [dismissLater](const plat::Error&) { dismissLater(); });
}
