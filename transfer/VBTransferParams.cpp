/*
 * Fills the request arguments of uploads and downloads, turns a download's relative path into a
 * local file, finds how much of that file is already on disk, and classifies box and transport
 * error codes. The functions keep no state between calls. Only downloadedBytes() touches the disk,
 * and it asks for the partial file before the final name.
 */
#include "transfer/VBTransferParams.h"

#include <sys/stat.h>

#include <sstream>
#include <vector>

#include "platform/net/NetErrors.h"

VBUploadFileParam::VBUploadFileParam() {
    action = "upload";
    urlVersion = "1.0";
}

// Extends the base class's dictionary; localPath, originPath and offset are left out of it.
Json::Value VBUploadFileParam::argumentDictionary() const {
    Json::Value v = VBRequestParam::argumentDictionary();
    v["path"] = path;
    v["append"] = append;
    v["mtime"] = mtime;
    v["enable_md5"] = enable_md5;
    v["temp_suffix"] = temp_suffix;
    return v;
}

VBDownloadFileParam::VBDownloadFileParam() {
    action = "download";
    urlVersion = "1.0";
}

Json::Value VBDownloadFileParam::argumentDictionary() const {
    Json::Value v = VBRequestParam::argumentDictionary();
    v["path"] = path;
    v["offset"] = Json::Int64(offset);
    return v;
}

namespace vbtransfer {

// Empty parts are skipped, not refused, so a leading or doubled slash does no harm: folder "/d/"
// with "/a//b.txt" gives "/d/a/b.txt". "/a/../b" gives nothing, and neither does "/", which has no
// part left.
std::optional<std::string> downloadTarget(const std::string& downloadFolder,
                                          const std::string& relativePath) {
    if (downloadFolder.empty() || relativePath.empty()) {
        return std::nullopt;
    }
    // Every component must be a plain name: no "..", no ".", no empty ones in the middle.
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(relativePath);
    while (std::getline(in, part, '/')) {
        if (part.empty()) {
            continue;
        }
        // A NUL would end the path early in C calls such as stat(), so the file opened would not
        // be the one checked here.
        if (part == "." || part == ".." || part.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        parts.push_back(part);
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    std::string out = downloadFolder;
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    for (const auto& p : parts) {
        out += "/" + p;
    }
    return out;
}

std::string partialPath(const std::string& originPath, const std::string& tempSuffix) {
    return originPath + ".temptd_" + tempSuffix;
}

bool isNoSuchPath(int64_t code) {
    return code == -2009 || code == -2005;
}

std::string downloadPartial(const std::string& target) {
    return target + kDownloadPartialSuffix;
}

int64_t downloadedBytes(const std::string& target, int64_t fileSize) {
    struct stat st {};
    if (::stat(downloadPartial(target).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return static_cast<int64_t>(st.st_size);
    }
    // A fileSize of 0 or less turns the length check off; with 100, a file of 120 bytes counts as
    // nothing downloaded.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (fileSize <= 0 || st.st_size <= fileSize)) {
        return static_cast<int64_t>(st.st_size);
    }
    return 0;
}

bool isNetworkLoss(const plat::Error& error) {
    switch (error.code) {
        case 5:   // EIO
        case 32:  // EPIPE
        case plat::urlerror::kTimedOut:
        case plat::urlerror::kCannotFindHost:
        case plat::urlerror::kCannotConnectToHost:
        case plat::urlerror::kNetworkConnectionLost:
        case plat::urlerror::kNotConnectedToInternet:
        case plat::urlerror::kSecureConnectionFailed:
        case plat::urlerror::kServerCertificateUntrusted:
            return true;
        // This code alone says too little, so the domain decides; the codes above count whatever
        // their domain.
        case plat::urlerror::kUnknown:
            // A transport error the networking layer has no code for.
            return error.domain == plat::kURLErrorDomain;
        default:
            return false;
    }
}

}  // namespace vbtransfer
