/*
 * Works out the user's folders as text, from the home folder, the XDG variables and
 * user-dirs.dirs. base() picks the home and notes whether it is an override; xdgBase and userDir
 * then choose a folder below it, and the public functions append the application's own pieces with
 * join. No result is cached, so a change of context or environment shows in the next call.
 */
#include "platform/foundation/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/foundation/detail/Internals.h"

namespace plat::paths {

namespace {

constexpr const char* kAppFolder = "velbox";

std::string stripTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

// Removes "." and ".." pieces so "below home" checks cannot be fooled by "..".
std::string normalise(const std::string& p) {
    // Works on the text alone and does not resolve symbolic links. A ".." with nothing left to
    // remove is dropped: "/a/../../b" adds a, removes it, ignores the second ".." and gives "/b".
    // The result starts with a slash even for relative input, and empty input gives "/".
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) {
            j = p.size();
        }
        std::string part = p.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (auto& part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

bool isBelow(const std::string& path, const std::string& base) {
    // The root already ends in a slash, so the general test below, which expects a slash after the
    // base, would fail for "/a".
    if (base == "/") {
        return path.size() > 1;
    }
    // The slash test keeps "/home/annex" from counting as below "/home/ann". A path equal to the
    // base is not below it. Both arguments are expected in normalised form.
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
           path[base.size()] == '/';
}

struct Base {
    std::string home;
    bool overridden;
};

Base base() {
    auto core = detail::currentCore();
    if (!core->home.empty()) {
        return {normalise(core->home), true};
    }
    return {normalise(processHome()), false};
}

// Takes the override as an argument instead of asking the current context, so defaultsFileFor
// gives the same answer whichever context is current.
Base baseFor(const std::string& homeOverride) {
    if (!homeOverride.empty()) {
        return {normalise(homeOverride), true};
    }
    return {normalise(processHome()), false};
}

// An XDG base folder: the variable's value when it is absolute and below home, else
// home + fallback.
std::string xdgBase(const Base& b, const char* var, const char* fallback) {
    if (!b.overridden) {
        const char* v = std::getenv(var);
        if (v && v[0] == '/') {
            std::string p = normalise(v);
            if (isBelow(p, b.home)) {
                return p;
            }
        }
    }
    return join(b.home, fallback);
}

// The XDG user dir `key` (e.g. "XDG_DOCUMENTS_DIR") from user-dirs.dirs, when it names a
// folder below home other than home itself; else home + fallback.
std::string userDir(const Base& b, const char* key, const char* fallback) {
    // If the file cannot be opened, the first getline fails and the fallback is used.
    std::ifstream in(join(xdgBase(b, "XDG_CONFIG_HOME", ".config"), "user-dirs.dirs"));
    std::string line;
    std::string prefix = std::string(key) + "=";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        std::string v = line.substr(prefix.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            v = v.substr(1, v.size() - 2);
        }
        std::string p;
        // With home "/home/ann", "$HOME/Papers" becomes "/home/ann/Papers". A bare "$HOME" gives
        // the home itself, which isBelow turns down.
        if (v.compare(0, 5, "$HOME") == 0) {
            p = b.home + v.substr(5);
        } else if (!v.empty() && v[0] == '/') {
            p = v;
        } else {
            continue;
        }
        p = normalise(p);
        // A rejected entry does not end the search: a later line with the same key can still be
        // taken.
        if (isBelow(p, b.home)) {
            return p;
        }
    }
    return join(b.home, fallback);
}

}  // namespace

std::string processHome() {
    const char* h = std::getenv("HOME");
    if (h && h[0] == '/') {
        return stripTrailingSlashes(h);
    }
    struct passwd pw;
    struct passwd* res = nullptr;
    // pw_dir points into this buffer, so the buffer has to live until the folder has been copied
    // into the returned string.
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
        return stripTrailingSlashes(res->pw_dir);
    }
    return "/tmp";
}

std::string home() {
    return base().home;
}

std::string configHome() {
    return xdgBase(base(), "XDG_CONFIG_HOME", ".config");
}

std::string appConfigDir() {
    return join(configHome(), kAppFolder);
}

std::string appDataDir() {
    return join(xdgBase(base(), "XDG_DATA_HOME", ".local/share"), kAppFolder);
}

std::string appCacheDir() {
    return join(xdgBase(base(), "XDG_CACHE_HOME", ".cache"), kAppFolder);
}

std::string documents() {
    return userDir(base(), "XDG_DOCUMENTS_DIR", "Documents");
}

std::string downloads() {
    return userDir(base(), "XDG_DOWNLOAD_DIR", "Downloads");
}

std::string libraryLogs() {
    return join(join(xdgBase(base(), "XDG_STATE_HOME", ".local/state"), kAppFolder), "Logs");
}

std::string temporaryDirectory() {
    return join(appCacheDir(), "tmp");
}

std::string defaultsFileFor(const std::string& homeOverride) {
    Base b = baseFor(homeOverride);
    return join(join(xdgBase(b, "XDG_CONFIG_HOME", ".config"), kAppFolder), "defaults.json");
}

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    // Slashes are trimmed on both sides of the joint: "/a/" and "/b" give "/a/b". The root keeps
    // its slash and gets no second one, so "/" and "b" give "/b".
    std::string out = a;
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    size_t i = 0;
    while (i < b.size() && b[i] == '/') {
        ++i;
    }
    if (out != "/") {
        out += '/';
    }
    out.append(b, i, std::string::npos);
    return out;
}

bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) {
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    size_t slash = path.find_last_of('/');
    // The recursion stops at the first folder that exists. With only "/h" present, "/h/a/b"
    // creates "/h/a" and then "/h/a/b". A name directly below the root, or one without a slash,
    // has no parent to create.
    if (slash != std::string::npos && slash > 0) {
        if (!makeDirectories(path.substr(0, slash), mode)) {
            return false;
        }
    }
    // Another thread or process may create the folder after the first stat, so EEXIST is accepted,
    // but only if a new stat finds a folder there and not a file. The umask still applies to mode,
    // and existing folders keep theirs.
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

}  // namespace plat::paths
