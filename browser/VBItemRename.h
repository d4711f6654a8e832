#pragma once

#include <string>
#include <vector>

// The check a list cell or a grid item makes when the user ends editing a name in place: the
// name it reports to its browser, which sends the rename when the name differs from the old
// one. Stateless.
//
// The typed text is trimmed of blanks (spaces and tabs) at both ends. A file keeps its kind (a
// picture stays a picture, a document a document, ...) and needs a name before its first dot. A
// folder (or a file of no known kind) must stay of no known kind, may not become blank, and,
// below the box's backup folder, a backup target folder and everything inside it keep their
// names. A refused name reports the old one.
class VBItemRename {
  public:
    struct Outcome {
        std::string reported;  // the name handed to the browser
        bool refused = false;  // the field shows the old name again
    };

    // `currentPath`: the box folder the row is shown in; `backupFolder`: the box's backup
    // folder of the logged-in user (VBUserEntity::backupFolder); `backupTargets`: the texts of
    // backupTargets().
    static Outcome checkName(const std::string& typed, const std::string& oldName,
                             const std::string& currentPath, const std::string& backupFolder,
                             const std::vector<std::string>& backupTargets);

    // backupFolder + "/" + the last path component of each local backup path.
    static std::vector<std::string> backupTargets(const std::string& backupFolder,
                                                  const std::vector<std::string>& backupPaths);

    // The live check: the backup folder from the session, the targets from the backup hook
    // (VBBrowserHooks).
    static Outcome checkNameNow(const std::string& typed, const std::string& oldName,
                                const std::string& currentPath);

    // The text without blanks (spaces and tabs) at either end.
    static std::string trimBlanks(const std::string& text);
};
