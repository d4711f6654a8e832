/*
 * Sorts the disks of a reply for display, finds share space's root, builds disk captions and
 * decides whether a folder may be written to. Status texts are read through VBDiskInfoOperation,
 * so listing and write permission rest on the same states. The captions are also what
 * VBDiskPathMapping compares against when it reads a shown path back, so the two must change
 * together.
 */
#include "browser/VBDiskListOperation.h"

#include "browser/VBDiskInfoOperation.h"
#include "browser/VBSpaceControlModel.h"

VBDiskListOperation::MySpaceDisks VBDiskListOperation::mySpaceDisksFromReply(
    const VBAllDisksInfoResult& reply) {
    MySpaceDisks out;
    out.all = VBSpaceControlModel::beanListFromDiskList(reply);
    // Three lists give the fixed display order whatever the order of the reply: sd, disk_b, disk_a
    // is shown as disk_a, disk_b, sd.
    VBDiskRowList bayA, bayB, others;
    for (const auto& disk : out.all) {
        if (disk->diskType == "share") {
            continue;
        }
        VBDiskState state = VBDiskInfoOperation::diskStateWithStatusString(disk->status);
        if (state != kVBDiskStateMounted && state != kVBDiskState7) {
            continue;
        }
        if (disk->diskType == "disk_a") {
            bayA.push_back(disk);
        } else if (disk->diskType == "disk_b") {
            bayB.push_back(disk);
            if (state == kVBDiskState7) {
                out.showDeviceInfo = true;
            }
        } else {
            others.push_back(disk);
        }
    }
    out.shown = std::move(bayA);
    out.shown.insert(out.shown.end(), bayB.begin(), bayB.end());
    out.shown.insert(out.shown.end(), others.begin(), others.end());
    return out;
}

std::optional<std::string> VBDiskListOperation::shareRootPathFromDisks(const VBDiskRowList& disks) {
    std::optional<std::string> root;
    for (const auto& disk : disks) {
        if (disk && disk->diskType == "share" && !disk->diskPath.empty()) {
            // No break here: a later share disk overwrites an earlier one.
            root = disk->diskPath;
        }
    }
    return root;
}

std::optional<std::string> VBDiskListOperation::diskNameWithDiskInfo(const VBDiskInfoBean& disk) {
    const std::string& nick = disk.disk_nickname;
    // The box can send the literal text "NULL" as a nickname, which must not show up in a caption.
    bool hasNick = !nick.empty() && nick != "NULL";
    bool hasName = !disk.diskName.empty();
    const std::string bay = "盘位";
    const std::string hardDisk = "硬盘";
    auto bayCaption = [&](const char* n) {
        if (hasNick) {
            return nick + "(" + bay + n + ")";
        }
        if (hasName) {
            // The disk's own name only selects this form and is not printed, unlike in
            // portCaption.
            return hardDisk + n + "(" + bay + n + ")";
        }
        return bay + n;
    };
    auto portCaption = [&](const char* port) {
        if (hasNick) {
            return nick + "(" + port + ")";
        }
        if (hasName) {
            return disk.diskName + "(" + port + ")";
        }
        return std::string(port);
    };
    const std::string& type = disk.diskType;
    if (type == "disk_a") {
        return bayCaption("1");
    }
    if (type == "disk_b") {
        return bayCaption("2");
    }
    if (type == "udisk_a") {
        return portCaption("USB");
    }
    if (type == "udisk_b") {
        return portCaption("USB-C");
    }
    if (type == "sd") {
        return portCaption("SD");
    }
    return std::nullopt;
}

bool VBDiskListOperation::supportReadWrite(const VBSpaceControlModel& model,
                                           std::string_view folderBoxPath) {
    auto rows = model.fileListFromSuperPath("/drives");
    if (!rows) {
        return false;
    }
    for (const auto& disk : diskRowsOf(*rows)) {
        std::string_view root = disk->diskPath;
        // Without this, a disk path "/drives/disk_a/" would not match the folder "/drives/disk_a".
        // The size test keeps a lone "/" from being stripped to nothing.
        while (root.size() > 1 && root.back() == '/') {
            root.remove_suffix(1);
        }
        if (root.empty() || folderBoxPath.substr(0, root.size()) != root) {
            continue;
        }
        auto rest = folderBoxPath.substr(root.size());
        if (!rest.empty() && rest.front() != '/') {
            continue;  // "/drives/disk_a2" does not lie on "/drives/disk_a"
        }
        // The first disk that holds the folder decides; later ones are not looked at. State 807 is
        // listed in my space but gets false here.
        return VBDiskInfoOperation::diskStateWithStatusString(disk->status) == kVBDiskStateMounted;
    }
    return false;
}
