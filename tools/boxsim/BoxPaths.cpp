#include "tools/boxsim/BoxPaths.h"

#include <deque>
#include <mutex>

namespace boxsim {
namespace {

// Disks registered beyond the fixed table; a deque keeps the records in place as it grows.
std::mutex gExtraMutex;
std::deque<BoxDisk> gExtraDisks;

const BoxDisk* extraDisk(std::string_view folder) {
    std::lock_guard lock(gExtraMutex);
    for (const auto& d : gExtraDisks) {
        if (d.folder == folder) {
            return &d;
        }
    }
    return nullptr;
}

}  // namespace

void BoxPaths::registerDisk(const BoxDisk& disk) {
    for (const auto& d : disks()) {
        if (d.folder == disk.folder) {
            return;
        }
    }
    if (disk.folder.empty() || disk.folder == "." || disk.folder == ".." ||
        disk.folder == ".boxsim" || disk.folder.find('/') != std::string::npos ||
        disk.folder.find('\0') != std::string::npos || extraDisk(disk.folder)) {
        return;
    }
    std::lock_guard lock(gExtraMutex);
    gExtraDisks.push_back(disk);
}

BoxPaths::BoxPaths(std::filesystem::path root) : root_(std::move(root)) {}

const std::vector<BoxDisk>& BoxPaths::disks() {
    static const std::vector<BoxDisk> table = {
        {"disk_a", "disk_a", "WDC WD20EZAZ-1", "WD20EZAZ", "6f1c2a30-7d1e-4a8b-9c11-5a0b00000001",
         false, true},
        {"disk_b", "disk_b", "ST2000DM008-2", "ST2000DM008", "6f1c2a30-7d1e-4a8b-9c11-5a0b00000002",
         false, false},
        {"udisk_a", "usb", "Kingston DataTraveler", "DataTraveler 3.0",
         "6f1c2a30-7d1e-4a8b-9c11-5a0b00000003", true, false},
        {"share", "share", "share", "", "6f1c2a30-7d1e-4a8b-9c11-5a0b00000004", false, false},
    };
    return table;
}

const BoxDisk* BoxPaths::diskByType(std::string_view type) {
    for (const auto& d : disks()) {
        if (d.type == type) {
            return &d;
        }
    }
    return nullptr;
}

std::optional<std::string> BoxPaths::normalize(std::string_view boxPath) {
    if (boxPath.empty() || boxPath.front() != '/' || boxPath.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= boxPath.size()) {
        size_t next = boxPath.find('/', pos);
        if (next == std::string_view::npos) {
            next = boxPath.size();
        }
        std::string_view part = boxPath.substr(pos, next - pos);
        if (part == "." || part == "..") {
            return std::nullopt;
        }
        if (!part.empty()) {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    if (parts.empty() || parts[0] != "drives") {
        return std::nullopt;
    }
    if (parts.size() >= 2) {
        bool known = false;
        for (const auto& d : disks()) {
            known = known || d.folder == parts[1];
        }
        known = known || extraDisk(parts[1]);
        if (!known) {
            return std::nullopt;
        }
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out;
}

std::optional<std::filesystem::path> BoxPaths::toLocal(std::string_view boxPath) const {
    auto norm = normalize(boxPath);
    if (!norm || isDrives(*norm)) {
        return std::nullopt;
    }
    // "/drives/<folder>/rest" -> "<root>/<folder>/rest"
    return root_ / std::filesystem::path(norm->substr(std::string_view("/drives/").size()));
}

const BoxDisk* BoxPaths::diskOf(std::string_view normalized) {
    if (normalized.size() <= 8) {
        return nullptr;
    }
    std::string_view rest = normalized.substr(8);
    std::string_view folder = rest.substr(0, rest.find('/'));
    for (const auto& d : disks()) {
        if (d.folder == folder) {
            return &d;
        }
    }
    return extraDisk(folder);
}

bool BoxPaths::isDiskRoot(std::string_view normalized) {
    return normalized.size() > 8 && normalized.find('/', 8) == std::string_view::npos;
}

std::string BoxPaths::parentOf(std::string_view normalized) {
    auto slash = normalized.rfind('/');
    return slash == 0 ? std::string("/") : std::string(normalized.substr(0, slash));
}

std::string BoxPaths::nameOf(std::string_view normalized) {
    return std::string(normalized.substr(normalized.rfind('/') + 1));
}

bool BoxPaths::isPartialName(std::string_view name) {
    return name.find(".temptd_") != std::string_view::npos;
}

}  // namespace boxsim
