/*
 * Turns a compiled time-zone file into a list of transitions and the offset types they select,
 * then answers lookups by binary search. load() checks the identifier, looks in a process-wide
 * cache, and on a miss reads the file and passes its bytes to parse(), which checks sizes and
 * indices before storing anything that at() relies on. at() takes no lock, since a loaded zone is
 * handed out as const.
 */
#include "connect/VBZoneInfo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace {

// The file's numbers are big-endian; building them byte by byte works on any host and at any
// alignment. The casts come before the shifts so that a high first byte does not overflow a signed
// int.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
int64_t be64(const unsigned char* p) {
    return static_cast<int64_t>((uint64_t(be32(p)) << 32) | be32(p + 4));
}

// The identifier becomes part of a file path, so a leading slash and any dot are refused.
// "Asia/Shanghai" and "Etc/GMT+8" pass.
bool validId(const std::string& id) {
    if (id.empty() || id.size() > 128 || id.front() == '/' || id.find("..") != std::string::npos) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '_' || c == '-' || c == '+';
    });
}

}  // namespace

std::string VBZoneInfo::databaseFolder() {
    const char* dir = std::getenv("TZDIR");
    return dir && *dir ? dir : "/usr/share/zoneinfo";
}

std::shared_ptr<const VBZoneInfo> VBZoneInfo::load(const std::string& id) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<const VBZoneInfo>> cache;
    if (!validId(id)) {
        return nullptr;
    }
    {
        // The lock is not held while the file is read. Two threads may therefore load the same
        // zone at once; each gets an equal one and the later store stays in the cache.
        std::lock_guard lock(mu);
        auto it = cache.find(id);
        if (it != cache.end())
            return it->second;
    }
    std::ifstream in(databaseFolder() + "/" + id, std::ios::binary);
    std::string bytes;
    if (in) {
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Images above 1 MiB are not parsed. A missing file leaves the bytes empty, which parse()
    // refuses, and the null is cached too: that identifier is not tried again, even if TZDIR
    // changes.
    auto zone = bytes.size() <= (1u << 20) ? parse(id, bytes) : nullptr;
    std::lock_guard lock(mu);
    cache[id] = zone;
    return zone;
}

std::shared_ptr<const VBZoneInfo> VBZoneInfo::parse(const std::string& id,
                                                    const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t size = bytes.size();
    // A header is 44 bytes: the magic, the version and reserved bytes up to 20, then six 4-byte
    // counts.
    auto header = [&](size_t at, uint32_t c[6]) {
        if (at + 44 > size || std::string_view(bytes).substr(at, 4) != "TZif")
            return false;
        for (int i = 0; i < 6; ++i)
            c[i] = be32(p + at + 20 + 4 * i);
        return true;
    };
    uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    if (!header(0, c))
        return nullptr;
    size_t at = 44;
    int timeSize = 4;
    if (p[4] >= '2') {
        // Skip the 32-bit block; the 64-bit one follows with its own header.
        uint64_t skip =
            uint64_t(c[3]) * 5 + uint64_t(c[4]) * 6 + c[5] + uint64_t(c[2]) * 8 + c[1] + c[0];
        // The sum is 64-bit, so large 32-bit counts cannot wrap round and pass the size test.
        if (at + skip > size || !header(at + skip, c))
            return nullptr;
        at += skip + 44;
        timeSize = 8;
    }
    const uint64_t need = uint64_t(c[3]) * (timeSize + 1) + uint64_t(c[4]) * 6 + c[5];
    // Transitions name their type in one byte, hence at most 256 types; at() needs at least one.
    if (c[4] == 0 || c[4] > 256 || at + need > size)
        return nullptr;
    auto zone = std::make_shared<VBZoneInfo>();
    zone->id_ = id;
    for (uint32_t i = 0; i < c[3]; ++i) {
        // The 32-bit form is cast to signed first, so moments before 1970 stay negative when
        // widened.
        zone->transitions_.push_back(timeSize == 8 ? be64(p + at + 8 * i)
                                                   : static_cast<int32_t>(be32(p + at + 4 * i)));
    }
    at += size_t(c[3]) * timeSize;
    for (uint32_t i = 0; i < c[3]; ++i) {
        uint8_t t = p[at + i];
        // Checked here so that at() can index types_ without a test.
        if (t >= c[4])
            return nullptr;
        zone->transitionTypes_.push_back(t);
    }
    at += c[3];
    const size_t charsAt = at + size_t(c[4]) * 6;
    for (uint32_t i = 0; i < c[4]; ++i) {
        Type t;
        t.offset = static_cast<int32_t>(be32(p + at + 6 * i));
        t.dst = p[at + 6 * i + 4] != 0;
        uint8_t idx = p[at + 6 * i + 5];
        // An index outside the text block leaves the abbreviation empty; strnlen stops at the
        // block's end when no terminator comes first.
        if (idx < c[5]) {
            const char* s = reinterpret_cast<const char*>(p + charsAt + idx);
            size_t max = c[5] - idx;
            t.abbreviation.assign(s, strnlen(s, max));
        }
        zone->types_.push_back(std::move(t));
    }
    return zone;
}

VBZoneInfo::Local VBZoneInfo::at(int64_t t) const {
    size_t type = 0;
    // Finds the first transition later than t; the one before it is in force. With transitions at
    // 100 and 200, t = 100 already uses the first, while t = 99 lies before both.
    auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
    if (it == transitions_.begin()) {
        // Before the first transition: the first standard-time type.
        for (size_t i = 0; i < types_.size(); ++i) {
            if (!types_[i].dst) {
                type = i;
                break;
            }
        }
    } else {
        type = transitionTypes_[static_cast<size_t>(it - transitions_.begin()) - 1];
    }
    const Type& ty = types_[type];
    return Local{ty.offset, ty.abbreviation, ty.dst};
}
