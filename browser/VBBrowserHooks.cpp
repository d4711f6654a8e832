/*
 * Keeps one replaceable callback behind a mutex and answers with an empty list until one is
 * installed.
 */
#include "browser/VBBrowserHooks.h"

#include "platform/foundation/AppContext.h"

VBBrowserHooks& VBBrowserHooks::shared() {
    return plat::AppContext::current().singleton<VBBrowserHooks>();
}

void VBBrowserHooks::setBackupPaths(BackupPaths hook) {
    std::lock_guard lock(mu_);
    backupPaths_ = std::move(hook);
}

std::vector<std::string> VBBrowserHooks::backupPaths() {
    BackupPaths hook;
    {
        // Copied out so that it runs unlocked: a hook that calls back into this object would
        // otherwise deadlock on mu_.
        std::lock_guard lock(mu_);
        hook = backupPaths_;
    }
    return hook ? hook() : std::vector<std::string>{};
}

bool VBBrowserHooks::hasBackupPaths() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(backupPaths_);
}
