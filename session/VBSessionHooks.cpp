/*
 * Holds callbacks that other layers install and the session calls. Setters replace a callback
 * under mu_; callers copy it under the lock and run the copy after releasing it, so a callback may
 * itself use this object without deadlocking. A replaced callback can therefore still be running
 * when its setter returns.
 */
#include "session/VBSessionHooks.h"

#include "platform/foundation/AppContext.h"

VBSessionHooks& VBSessionHooks::shared() {
    return plat::AppContext::current().singleton<VBSessionHooks>();
}

void VBSessionHooks::setExceptionUploader(ExceptionUploader uploader) {
    std::lock_guard lock(mu_);
    exceptionUploader_ = std::move(uploader);
}

void VBSessionHooks::setCrashReportUploader(CrashReportUploader uploader) {
    std::lock_guard lock(mu_);
    crashReportUploader_ = std::move(uploader);
}

void VBSessionHooks::setFailureHook(FailureHook hook) {
    std::lock_guard lock(mu_);
    failureHook_ = std::move(hook);
}

void VBSessionHooks::setTransferRecordWipe(Wipe wipe) {
    std::lock_guard lock(mu_);
    wipe_ = std::move(wipe);
}

// One lock covers the four checks, so the answer is a single consistent snapshot.
VBSessionHooks::Filled VBSessionHooks::filled() {
    std::lock_guard lock(mu_);
    return Filled{static_cast<bool>(exceptionUploader_), static_cast<bool>(crashReportUploader_),
                  static_cast<bool>(failureHook_), static_cast<bool>(wipe_)};
}

// False means no uploader was installed and `uploaded` will not be called; true says only that the
// uploader was invoked, not that it succeeded.
bool VBSessionHooks::uploadUncaughtException(const std::string& text, Uploaded uploaded) {
    ExceptionUploader f;
    {
        std::lock_guard lock(mu_);
        f = exceptionUploader_;
    }
    if (!f) {
        return false;
    }
    f(text, std::move(uploaded));
    return true;
}

bool VBSessionHooks::uploadCrashReports(const std::vector<std::string>& paths, Uploaded uploaded) {
    CrashReportUploader f;
    {
        std::lock_guard lock(mu_);
        f = crashReportUploader_;
    }
    if (!f) {
        return false;
    }
    f(paths, std::move(uploaded));
    return true;
}

// Without a hook the error is dropped silently.
void VBSessionHooks::requestFailed(const plat::Error& error) {
    FailureHook f;
    {
        std::lock_guard lock(mu_);
        f = failureHook_;
    }
    if (f) {
        f(error);
    }
}

void VBSessionHooks::wipeTransferRecords() {
    Wipe f;
    {
        std::lock_guard lock(mu_);
        f = wipe_;
    }
    if (f) {
        f();
    }
}
