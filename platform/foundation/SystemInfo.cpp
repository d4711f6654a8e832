/*
 * Answers questions about the machine from small system text files found below root_. The machine
 * id and the model go through a bounded read and a trim, while the OS name and version share one
 * line-by-line lookup of KEY=value text. A file that cannot be opened gives an empty string rather
 * than an error, and platformUUID() turns that into its fixed fallback.
 */
#include "platform/foundation/SystemInfo.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace plat {

namespace {

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string s(4096, '\0');
    in.read(s.data(), std::streamsize(s.size()));
    // gcount() is the number of bytes really read, so a short file leaves no zero padding and a
    // longer one is cut at 4096 bytes.
    s.resize(size_t(in.gcount()));
    return s;
}

std::string trim(std::string s) {
    size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    size_t e = s.size();
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

std::string formatMachineId(const std::string& raw) {
    std::string id = trim(raw);
    // Any other length, or a non-hexadecimal digit below, gives "", which makes platformUUID() go
    // on to its next path.
    if (id.size() != 32) {
        return {};
    }
    std::string out;
    for (size_t i = 0; i < id.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(id[i]))) {
            return {};
        }
        // i counts input digits, not output characters, so the dashes already added do not shift
        // the later groups.
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            out += '-';
        }
        out += char(std::toupper(static_cast<unsigned char>(id[i])));
    }
    return out;
}

}  // namespace

SystemInfo::SystemInfo(std::string root) : root_(std::move(root)) {}

std::string SystemInfo::platformUUID() const {
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string id = formatMachineId(readSmallFile(root_ + p));
        if (!id.empty()) {
            return id;
        }
    }
    return kFallbackPlatformUUID;
}

std::string SystemInfo::model() const {
    return trim(readSmallFile(root_ + "/sys/class/dmi/id/product_name"));
}

std::string SystemInfo::osReleaseValue(const std::string& key) const {
    for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(root_ + p);
        if (!in) {
            continue;
        }
        std::string line;
        while (std::getline(in, line)) {
            // Matching the key with its '=' at the start of the line keeps NAME from matching
            // PRETTY_NAME=.
            if (line.compare(0, key.size() + 1, key + "=") != 0) {
                continue;
            }
            std::string v = trim(line.substr(key.size() + 1));
            // The size test keeps a lone quote character from counting as both the opening and the
            // closing one.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
                v = v.substr(1, v.size() - 2);
            }
            return v;
        }
        // The first file that opens decides: if it lacks the key, the second is not consulted.
        return {};
    }
    return {};
}

std::string SystemInfo::osName() const {
    return osReleaseValue("NAME");
}

std::string SystemInfo::osVersion() const {
    return osReleaseValue("VERSION_ID");
}

}  // namespace plat
