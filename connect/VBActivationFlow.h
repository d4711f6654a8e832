#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connect/VBLoginChain.h"
#include "connect/VBM5DeviceInfoBean.h"
#include "session/VBDeviceResults.h"

class VBUserLoginResult;

// The pages of the LAN scan window, by the number the window keeps as its status.
enum class VBActivationPage { List = 0, Password = 1, Disks = 2, Connected = 3 };

// What the activation asks of the window that shows it (the LAN scan window). Unset entries do
// nothing. Every call comes on the main thread.
struct VBActivationView {
    std::function<void(VBActivationPage)> showPage;
    // The alert that sends the user to the phone app to activate the box.
    std::function<void()> activateWithApp;
    // A modal information alert: message, informative text.
    std::function<void(const std::string&, const std::string&)> alert;
    // The shared busy indicator (empty text) over the window, and its dismissal.
    std::function<void()> showBusy;
    std::function<void()> dismissBusy;
    // The box's inner disks ("disk_a", "disk_b"), in the box's order.
    std::function<void(std::vector<VBCertainDiskInfoResult>)> showDisks;
};

// The activation of a box found on the LAN and its first login, without the window: the box's
// status, its first password for "admin", the first login over the LAN, the records a login
// teaches (user, box, current box and user, the route letter and wifi flag of its
// capabilities) and the list of its disks. Each step points the REST layer at the box on the
// LAN first.
//
// Owned by its window; a reply that comes after the flow is gone changes no page (the records of
// a successful login are stored all the same). Main thread only.
class VBActivationFlow : public std::enable_shared_from_this<VBActivationFlow> {
  public:
    static std::shared_ptr<VBActivationFlow> create(VBActivationView view);

    // The login operation (services.login) the first login runs.
    VBLoginServices services;

    // A box that needs activation: asks its status ("get_device_status"); 0 shows the first
    // password page, 4 or a failed request sends the user to the phone app.
    void checkDeviceStatus(const VBM5DeviceInfoBean& box);
    // What is wrong with a first password and its repetition (8 to 16 characters, counted as
    // the window counts them, and both the same); none when they can be sent.
    static std::optional<std::string> passwordProblem(const std::u16string& password,
                                                      const std::u16string& repeated);
    // Sets the box's first password for "admin" ("set_account" with the computer's time and
    // zone); on code 0 the disks page and the first login follow, any other code is explained.
    void createAccount(const VBM5DeviceInfoBean& box, const std::string& password);
    // The first login as "admin"; on code 0 the records are stored, then the capabilities and
    // the disks are fetched.
    void httpRequestForLogin(const VBM5DeviceInfoBean& box, const std::string& password);
    // The box's capabilities into the current box's record (route letter, wifi).
    static void httpRequestForDeviceCap();
    // The box's inner disks, shown through the view.
    void httpRequestForAllDisk();

  private:
    explicit VBActivationFlow(VBActivationView view);
    static void pointAtBox(const VBM5DeviceInfoBean& box);
    void show(VBActivationPage page);
    void alert(const std::string& message, const std::string& info);
    void busy(bool on);

    VBActivationView view_;
    std::shared_ptr<VBUserLoginResult> loginReply_;
};
