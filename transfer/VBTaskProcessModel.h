#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/VBTaskInfoBean.h"

// One row of the task window: one unfinished batch of the device-task manager.
struct VBTaskProcessBean {
    VBTaskDict taskDict;  // the batch itself (records shared with the manager)
    uint64_t taskProcessStatus = 0;
    uint64_t totalSize = 0;    // sum of the records' totalSize
    uint64_t currentSize = 0;  // sum of the records' completeSize
    std::string leftTimeString;
    std::string fromSuperPath;  // folder of the last record's fromPath
    std::string toSuperPath;    // folder of the last record's toPath
};

// The rows of the task window, read afresh from VBTaskControlManager's batch list on every
// call. Main thread (the records' counts are written there).
class VBTaskProcessModel {
  public:
    // One row per batch whose done bytes are below its total, in the list's order.
    static std::vector<VBTaskProcessBean> processInfosFromTaskInfoList();
    static std::vector<VBTaskProcessBean> addProcessInfosFromTaskInfoList();
    // The row of one batch; nothing for an empty batch.
    static std::optional<VBTaskProcessBean> processInfoFromTaskInfoDict(const VBTaskDict& dict);
};

// The folder part of a path ("/a/b/c" -> "/a/b", "/a" -> "/", "name" -> "").
std::string vbSuperPath(const std::string& path);
// The last component of a path ("/a/b/" -> "b").
std::string vbLastPathComponent(const std::string& path);
