// A session's task list: the tasks of each group (the connect's task types) that a session
// keeps, so that a connect or a close deletes a whole group at once. The list is guarded by
// gTaskListLock; tasks are deleted after it is released.
#include <cstdlib>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/rado_taskmng.h"
#include "netc/Src/NETC/NetcModule.h"

using netc::Lock;

extern "C" {

void SessionTaskAddNode(NETCSessionTaskList* list, int32_t type, TaskMngTask* task) {
    if (list == nullptr || task == nullptr) {
        return;
    }
    auto* node = static_cast<NETCSessionTaskNode*>(std::calloc(1, sizeof(NETCSessionTaskNode)));
    if (node == nullptr) {
        rado_TaskMng_Delete(task);  // a task nobody could delete later
        return;
    }
    node->task = task;
    node->type = type;
    Lock guard(netc::gTaskListLock);
    if (list->tail != nullptr) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
}

}  // extern "C"

namespace {
// Unlinks the nodes that match (gTaskListLock held) into a detached chain.
template <typename Pred>
NETCSessionTaskNode* unlinkIf(NETCSessionTaskList* list, Pred&& match) {
    NETCSessionTaskNode* removed = nullptr;
    NETCSessionTaskNode** removedTail = &removed;
    NETCSessionTaskNode** link = &list->head;
    list->tail = nullptr;
    while (*link != nullptr) {
        NETCSessionTaskNode* node = *link;
        if (match(node)) {
            *link = node->next;
            node->next = nullptr;
            *removedTail = node;
            removedTail = &node->next;
        } else {
            list->tail = node;
            link = &node->next;
        }
    }
    return removed;
}

void freeChain(NETCSessionTaskNode* node, bool deleteTasks) {
    while (node != nullptr) {
        NETCSessionTaskNode* next = node->next;
        if (deleteTasks) {
            rado_TaskMng_Delete(node->task);
        }
        std::free(node);
        node = next;
    }
}
}  // namespace

extern "C" {

void SessionTaskCleanNodesWithType(NETCSessionTaskList* list, int32_t type) {
    if (list == nullptr) {
        return;
    }
    NETCSessionTaskNode* removed;
    {
        Lock guard(netc::gTaskListLock);
        removed = unlinkIf(list, [type](const NETCSessionTaskNode* n) { return n->type == type; });
    }
    freeChain(removed, true);
}

void SessionTaskDeleteNode(NETCSessionTaskList* list, TaskMngTask* task, int32_t deleteTask) {
    if (list == nullptr) {
        return;
    }
    NETCSessionTaskNode* removed;
    {
        Lock guard(netc::gTaskListLock);
        removed = unlinkIf(list, [task](const NETCSessionTaskNode* n) { return n->task == task; });
    }
    freeChain(removed, deleteTask != 0);
}

void SessionTaskCleanAllNodes(NETCSessionTaskList* list) {
    if (list == nullptr) {
        return;
    }
    NETCSessionTaskNode* removed;
    {
        Lock guard(netc::gTaskListLock);
        removed = list->head;
        list->head = list->tail = nullptr;
    }
    freeChain(removed, true);
}

}  // extern "C"
