#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace plat {
class AppContext;
}

// What the session layer needs of the layers above it, filled in by them at start-up (the
// arrows go one way: session code never includes theirs). One instance per application context
// (shared()); nothing is installed in a fresh context, and then each call below does nothing.
//
//   - the log uploader (shell's VBFeedbackRequest): sends the text of an uncaught exception as
//     a "fatal" log, or crash report files as a "crash" log, and calls `uploaded` (main queue)
//     only when the upload succeeded;
//   - the failure hook (shell's VBFeedbackRequest::httpRequestForOperationWithError) that
//     failed REST calls hand their error to;
//   - the transfer-record wipe (the transfer layer): deletes every stored transfer record of
//     the default database in one write transaction; the after-login work calls it before a
//     crash upload.
//
// Thread-safe; the hooks are called on the main thread.
class VBSessionHooks {
  public:
    using Uploaded = std::function<void()>;
    using ExceptionUploader = std::function<void(const std::string& text, Uploaded uploaded)>;
    using CrashReportUploader =
        std::function<void(const std::vector<std::string>& paths, Uploaded uploaded)>;
    using FailureHook = std::function<void(const plat::Error& error)>;
    using Wipe = std::function<void()>;

    static VBSessionHooks& shared();

    void setExceptionUploader(ExceptionUploader uploader);
    void setCrashReportUploader(CrashReportUploader uploader);
    void setFailureHook(FailureHook hook);
    void setTransferRecordWipe(Wipe wipe);

    // Which hooks are filled (the composition root checks them at start-up).
    struct Filled {
        bool exceptionUploader = false;
        bool crashReportUploader = false;
        bool failureHook = false;
        bool transferRecordWipe = false;
    };
    Filled filled();

    // Calls the installed hook; false when none is installed (nothing happened).
    bool uploadUncaughtException(const std::string& text, Uploaded uploaded);
    bool uploadCrashReports(const std::vector<std::string>& paths, Uploaded uploaded);
    void requestFailed(const plat::Error& error);
    void wipeTransferRecords();

  private:
    friend class plat::AppContext;
    VBSessionHooks() = default;

    std::mutex mu_;
    ExceptionUploader exceptionUploader_;
    CrashReportUploader crashReportUploader_;
    FailureHook failureHook_;
    Wipe wipe_;
};
