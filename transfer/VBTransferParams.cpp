#include "transfer/VBTransferParams.h"

#include <sstream>
#include <vector>

VBUploadFileParam::VBUploadFileParam() {
    action = "upload";
    urlVersion = "1.0";
}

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

}  // namespace vbtransfer
