/*
 * Turns the manager's batch list into rows for display by summing each batch's byte counts and
 * taking its folders from one of its records, with two path helpers that ignore trailing slashes.
 */
#include "transfer/VBTaskProcessModel.h"

#include "transfer/VBTaskControlManager.h"

std::string vbSuperPath(const std::string& path) {
    std::string p = path;
    // Stopping at one character keeps the root: "/a/b//" becomes "/a/b" and gives "/a", while "/"
    // stays and gives "/".
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    auto slash = p.rfind('/');
    if (slash == std::string::npos) {
        return "";
    }
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string vbLastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    auto slash = p.rfind('/');
    // The root has no component after its slash, so it is returned whole instead of as an empty
    // text.
    if (slash == std::string::npos || p == "/") {
        return p;
    }
    return p.substr(slash + 1);
}

std::optional<VBTaskProcessBean> VBTaskProcessModel::processInfoFromTaskInfoDict(
    const VBTaskDict& dict) {
    if (dict.empty()) {
        return std::nullopt;
    }
    VBTaskProcessBean bean;
    bean.taskDict = dict;
    std::shared_ptr<VBTaskInfoBean> last;
    for (const auto& [id, task] : dict) {
        if (!task) {
            continue;
        }
        bean.totalSize += task->totalSize;
        bean.currentSize += task->completeSize;
        // The map is ordered by id as text, so the last record is the one with the greatest key:
        // "9" comes after "10".
        last = task;
    }
    if (last) {
        bean.fromSuperPath = vbSuperPath(last->fromPath);
        bean.toSuperPath = vbSuperPath(last->toPath);
    }
    return bean;
}

std::vector<VBTaskProcessBean> VBTaskProcessModel::processInfosFromTaskInfoList() {
    std::vector<VBTaskProcessBean> rows;
    for (const auto& batch : VBTaskControlManager::sharedInstance().taskProcessList()) {
        auto row = processInfoFromTaskInfoDict(batch);
        // A batch whose total is still 0 gives no row, since 0 is not below 0.
        if (row && row->currentSize < row->totalSize) {
            rows.push_back(std::move(*row));
        }
    }
    return rows;
}

std::vector<VBTaskProcessBean> VBTaskProcessModel::addProcessInfosFromTaskInfoList() {
    return processInfosFromTaskInfoList();
}
