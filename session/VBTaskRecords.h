#pragma once

// Records of the box's "task" module (device-side copies and moves). The device-task manager
// of the transfer layer builds the parameters and reads the replies; they live here because
// the REST operations that send them do.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "platform/json/Number.h"
#include "session/VBRequestParam.h"
#include "session/VBRequestResult.h"

// "add_multi_task": the list of tasks, as the device-task manager builds it ("task_list").
class VBAddTaskParam : public VBParamRecord<VBAddTaskParam> {
  public:
    Json::Value taskList;
    static const plat::json::Table<VBAddTaskParam>& jsonTable();
};

// "get_multi_task_list": how many finished tasks to report.
class VBGetTaskListAndProgressParam : public VBParamRecord<VBGetTaskListAndProgressParam> {
  public:
    int64_t done_count = 0;
    static const plat::json::Table<VBGetTaskListAndProgressParam>& jsonTable();
};

// "get_task_process": one task ("task_id").
class VBTaskProcessParam : public VBParamRecord<VBTaskProcessParam> {
  public:
    std::optional<plat::json::Number> taskId;  // "task_id"
    int64_t done_count = 0;
    static const plat::json::Table<VBTaskProcessParam>& jsonTable();
};

// The box's answer for one added task.
class VBAddTaskResult {
  public:
    std::optional<std::string> appTaskId;          // "atid"
    std::optional<plat::json::Number> taskId;      // "task_id"
    std::optional<plat::json::Number> taskStatus;  // "task_status"
    static const plat::json::Table<VBAddTaskResult>& jsonTable();
};

// "add_multi_task" reply: one entry per task, under "task_status".
class VBAddTaskListResult : public VBRequestResult {
  public:
    std::optional<std::vector<VBAddTaskResult>> taskList;  // "task_status"
    static const plat::json::Table<VBAddTaskListResult>& jsonTable();
};

// "get_task_process" reply: the progress of one task.
class VBTaskProcessResult : public VBRequestResult {
  public:
    std::optional<std::string> action;
    std::optional<plat::json::Number> taskId;        // "task_id"
    std::optional<std::string> appTaskId;            // "atid"
    std::optional<std::string> fromPath;             // "from"
    std::optional<std::string> toPath;               // "to"
    std::optional<plat::json::Number> completeNum;   // "complete_num"
    std::optional<plat::json::Number> completeSize;  // "complete_size"
    Json::Value currentFile;                         // "current_file" (an object)
    static const plat::json::Table<VBTaskProcessResult>& jsonTable();
};
