#pragma once

#include <string>

// Folders of the user, standing in for the platform's Documents, Downloads and Library/Logs.
// Everything lies below the home folder: the current context's home override when it has one
// (tests), else $HOME (else the password database's entry). XDG settings
// (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and the user-dirs.dirs
// entries for Documents and Downloads) are honoured only when they point below that home;
// with a context home override they are ignored. No function creates a folder except
// makeDirectories(). All paths are absolute, without a trailing slash.
namespace plat::paths {

std::string home();
// $XDG_CONFIG_HOME (~/.config), and the application's folder in it (~/.config/velbox).
std::string configHome();
std::string appConfigDir();
// $XDG_DATA_HOME/velbox (~/.local/share/velbox): application support files.
std::string appDataDir();
// $XDG_CACHE_HOME/velbox (~/.cache/velbox).
std::string appCacheDir();
// The user's Documents and Downloads folders (XDG user dirs; ~/Documents, ~/Downloads).
std::string documents();
std::string downloads();
// Stand-in for ~/Library/Logs: $XDG_STATE_HOME/velbox/Logs (~/.local/state/velbox/Logs). Crash
// reports are looked for in its "DiagnosticReports" folder.
std::string libraryLogs();
// A folder for temporary files of this user: appCacheDir()/tmp.
std::string temporaryDirectory();

// The user-defaults file for a context whose home override is `homeOverride` ("" = $HOME).
std::string defaultsFileFor(const std::string& homeOverride);
// The process's own home ($HOME, else the password database), ignoring any context.
std::string processHome();

// Joins two path pieces with exactly one slash.
std::string join(const std::string& a, const std::string& b);
// Creates `path` and its missing parents with `mode`; true when it exists as a folder after.
bool makeDirectories(const std::string& path, unsigned mode = 0755);

}  // namespace plat::paths
