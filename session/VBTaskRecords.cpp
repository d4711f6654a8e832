/*
 * Maps the members of the task records to the names they have in the box's JSON. Each jsonTable()
 * builds its table at the first call and then returns the same object, so the reference stays
 * valid and later calls cost little. A third argument to field() gives the JSON name where it
 * differs from the member's name.
 */
#include "session/VBTaskRecords.h"

const plat::json::Table<VBAddTaskParam>& VBAddTaskParam::jsonTable() {
    static const auto t =
        VBParamTable<VBAddTaskParam>().field("taskList", &VBAddTaskParam::taskList, "task_list");
    return t;
}

const plat::json::Table<VBGetTaskListAndProgressParam>& VBGetTaskListAndProgressParam::jsonTable() {
    // Member and JSON name are the same here, so no third argument is given.
    static const auto t = VBParamTable<VBGetTaskListAndProgressParam>().field(
        "done_count", &VBGetTaskListAndProgressParam::done_count);
    return t;
}

const plat::json::Table<VBTaskProcessParam>& VBTaskProcessParam::jsonTable() {
    static const auto t = VBParamTable<VBTaskProcessParam>()
                              .field("taskId", &VBTaskProcessParam::taskId, "task_id")
                              .field("done_count", &VBTaskProcessParam::done_count);
    return t;
}

const plat::json::Table<VBAddTaskResult>& VBAddTaskResult::jsonTable() {
    // A plain table without the reply base: this record is one element of the list in
    // VBAddTaskListResult, not a reply of its own.
    static const auto t = plat::json::Table<VBAddTaskResult>()
                              .field("appTaskId", &VBAddTaskResult::appTaskId, "atid")
                              .field("taskId", &VBAddTaskResult::taskId, "task_id")
                              .field("taskStatus", &VBAddTaskResult::taskStatus, "task_status");
    return t;
}

const plat::json::Table<VBAddTaskListResult>& VBAddTaskListResult::jsonTable() {
    // The name "task_status" occurs on two levels: in the reply it holds the list, inside an entry
    // the status of that task. In {"task_status": [{"atid": "a", "task_status": 1}]} the outer one
    // fills taskList and the inner one taskStatus.
    static const auto t = VBResultTable<VBAddTaskListResult>().field(
        "taskList", &VBAddTaskListResult::taskList, "task_status");
    return t;
}

const plat::json::Table<VBTaskProcessResult>& VBTaskProcessResult::jsonTable() {
    // Takes over the fields of VBRequestResult first, then adds those of the task.
    static const auto t =
        plat::json::Table<VBTaskProcessResult>()
            .inherit(VBRequestResult::jsonTable())
            .field("action", &VBTaskProcessResult::action)
            .field("taskId", &VBTaskProcessResult::taskId, "task_id")
            .field("appTaskId", &VBTaskProcessResult::appTaskId, "atid")
            .field("fromPath", &VBTaskProcessResult::fromPath, "from")
            .field("toPath", &VBTaskProcessResult::toPath, "to")
            .field("completeNum", &VBTaskProcessResult::completeNum, "complete_num")
            .field("completeSize", &VBTaskProcessResult::completeSize, "complete_size")
            .field("currentFile", &VBTaskProcessResult::currentFile, "current_file");
    return t;
}
