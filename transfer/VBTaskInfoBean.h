#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/Number.h"

// One device-side copy or move ("copy" / "move" of `fromPath` to `toPath`, both plain box
// paths). Made by a browser's paste; the task manager writes the box's byte counts into it on
// the main thread while polling. A batch shares its records with every holder (the task window
// reads the counts the manager writes), so records travel as shared pointers and are touched
// on the main thread only once handed over.
struct VBTaskInfoBean {
    std::string fileName;
    std::string appTaskId;   // decimal text, unique within the client; "atid" on the wire
    std::string taskAction;  // "copy" or "move"
    std::optional<plat::json::Number> taskStatus;
    std::string fromPath;
    uint64_t totalSize = 0;
    std::optional<plat::json::Number> taskId;
    std::string toPath;
    uint64_t completeSize = 0;
    uint64_t doneTime = 0;
    int64_t mode = 0;  // same name in the target: 0 keep both, 1 replace, 2 skip
    int64_t type = 0;
};

// A batch: application task id to its task record.
using VBTaskDict = std::map<std::string, std::shared_ptr<VBTaskInfoBean>>;
