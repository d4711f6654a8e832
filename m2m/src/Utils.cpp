/*
 * Converts between numbers and text, splits text and reads or replaces whole files. The functions
 * work on their arguments alone, except that file replacement draws on a shared atomic counter to
 * name its temporary files.
 */
#include "Utils.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

int64_t CUtils::StringHelper::StrToINT64(std::string const& text) {
    // A minus sign wraps in the unsigned parse and the cast brings it back, so "-5" gives -5.
    return static_cast<int64_t>(std::strtoull(text.c_str(), nullptr, 10));
}

int CUtils::StringHelper::StringToInt(std::string const& text) {
    return static_cast<int>(static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10)));
}

std::vector<std::string> CUtils::StringHelper::StringToken(std::string const& text,
                                                           std::string const& delimiter) {
    std::vector<std::string> parts;
    if (text.empty()) {
        return parts;
    }
    std::string rest = text;
    size_t pos = rest.find(delimiter);
    // Stopping at position 0 also ends the loop for an empty delimiter, which would otherwise
    // match there forever. A trailing delimiter leaves an empty last element: "a.b." at "." gives
    // "a", "b" and "".
    while (pos != std::string::npos && pos > 0) {
        parts.push_back(rest.substr(0, pos));
        rest.erase(0, pos + delimiter.size());
        pos = rest.find(delimiter);
    }
    parts.push_back(rest);
    return parts;
}

std::string CUtils::StringHelper::IntToString(int value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string CUtils::StringHelper::Int64ToString(int64_t value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

bool CUtils::FS::FileExists(std::string const& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    std::fclose(f);
    return true;
}

std::string CUtils::FS::readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CUtils::FS::writeFile(std::string const& path, std::string const& content) {
    static std::atomic<unsigned> counter{0};
    // The process ID separates processes and the counter separates calls within one, so concurrent
    // writers do not share a temporary file.
    const std::string temp =
        path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            return;
        }
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Pushes buffered bytes out now, so that a write error shows in the test below and not
        // after the rename.
        out.flush();
        if (!out) {
            out.close();
            std::remove(temp.c_str());
            return;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
    }
}
