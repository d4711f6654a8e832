#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser/VBFileInfoBean.h"
#include "session/VBDeviceResults.h"

// What the browsers make of a "get_space" reply: the disks my space shows at "/drives" and their
// captions, and the root folder of share space. Stateless; main thread (the rows are shared).
class VBSpaceControlModel;

class VBDiskListOperation {
  public:
    // My space's view of a reply.
    struct MySpaceDisks {
        VBDiskRowList all;    // every disk of the reply, in reply order (share disk included)
        VBDiskRowList shown;  // the rows of "/drives": bay A, bay B, then the others
        // A disk in bay B reads "7": the device information window should be offered (once
        // per reply, however many such disks the reply holds).
        bool showDeviceInfo = false;
    };
    // Disks in state 800 (mounted) or 807 are shown; share disks never. A reply without
    // "disk_list" has no disks.
    static MySpaceDisks mySpaceDisksFromReply(const VBAllDisksInfoResult& reply);

    // The root of share space: the path of the last share disk of the list, whatever its
    // state; nothing when the list holds none (a share disk without a path does not count).
    static std::optional<std::string> shareRootPathFromDisks(const VBDiskRowList& disks);

    // Whether my space may write in a box folder: the disk it lies on (by the disk rows the
    // model holds under "/drives"; the folder is the disk's path or below it) is mounted. No
    // when the disk list was never stored, for "/drives" itself and for a folder on no disk.
    static bool supportReadWrite(const VBSpaceControlModel& model, std::string_view folderBoxPath);

    // The caption of a disk in the path bar and the disk rows: "照片(盘位1)", "硬盘1(盘位1)",
    // "盘位1", "Kingston(USB-C)", "SD", ...; nothing for a share disk or an unknown type. A
    // nickname counts when not empty and not "NULL".
    static std::optional<std::string> diskNameWithDiskInfo(const VBDiskInfoBean& disk);
};
