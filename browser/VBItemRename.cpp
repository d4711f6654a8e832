/*
 * Decides whether a name typed in place may be reported to the browser or the old one has to stay.
 * checkNameNow() collects the backup folder and its targets and passes them to checkName(), which
 * works on its arguments alone.
 */
#include "browser/VBItemRename.h"

#include "browser/VBBrowserHooks.h"
#include "session/VBDetailTypeTool.h"
#include "session/VBUserEntity.h"

std::string VBItemRename::trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> VBItemRename::backupTargets(const std::string& backupFolder,
                                                     const std::vector<std::string>& backupPaths) {
    std::vector<std::string> out;
    for (std::string p : backupPaths) {
        // Trailing slashes go first, or the last component would be empty. With the backup folder
        // "/d/backup", the path "/home/docs/" becomes "/home/docs" and gives "/d/backup/docs". A
        // lone "/" is left as it is.
        while (p.size() > 1 && p.back() == '/') {
            p.pop_back();
        }
        const auto slash = p.rfind('/');
        out.push_back(backupFolder + "/" + (slash == std::string::npos ? p : p.substr(slash + 1)));
    }
    return out;
}

VBItemRename::Outcome VBItemRename::checkName(const std::string& typed, const std::string& oldName,
                                              const std::string& currentPath,
                                              const std::string& backupFolder,
                                              const std::vector<std::string>& backupTargets) {
    const std::string name = trimBlanks(typed);
    const auto kOld = VBDetailTypeTool::fileTypeWithFileName(oldName);
    const auto kNew = VBDetailTypeTool::fileTypeWithFileName(name);
    bool refused = false;
    if (kOld != VBDetailTypeTool::kOther) {
        // A leading dot means that nothing stands before the extension, so ".jpg" is refused even
        // where the kind is unchanged.
        refused = kNew != kOld || name.find('.') == 0;
    } else if (kNew != VBDetailTypeTool::kOther) {
        refused = true;
    } else if (name.empty()) {
        // A blank name would ask the box for a folder without a name.
        refused = true;
    } else if (!backupFolder.empty() && currentPath.find(backupFolder) != std::string::npos) {
        // The full old path is searched for each target, so items deeper down match as well:
        // "/d/backup/docs/a/b" contains "/d/backup/docs".
        const std::string oldPath = currentPath + "/" + oldName;
        for (const auto& target : backupTargets) {
            if (!target.empty() && oldPath.find(target) != std::string::npos) {
                refused = true;
                break;
            }
        }
    }
    if (refused) {
        return {oldName, true};
    }
    return {name, false};
}

VBItemRename::Outcome VBItemRename::checkNameNow(const std::string& typed,
                                                 const std::string& oldName,
                                                 const std::string& currentPath) {
    const std::string backupFolder = VBUserEntity::sharedEntity().backupFolder();
    return checkName(typed, oldName, currentPath, backupFolder,
                     backupTargets(backupFolder, VBBrowserHooks::shared().backupPaths()));
}
