// Doubly linked list of payload pointers; the list owns its nodes, never the payloads.
#include "netc/Include/tlist.h"

#include <cstdlib>

namespace {

// Relies on calloc zeroing both links: tlistAppend sets only prev and tlistPrepend only next, and
// the other one must already be null to mark the end of the list.
tlistNode* newNode(void* payload) {
    auto* node = static_cast<tlistNode*>(std::calloc(1, sizeof(tlistNode)));
    if (node != nullptr) {
        node->payload = payload;
    }
    return node;
}

}  // namespace

extern "C" {

// Zeroed memory is a valid empty list: no head, no tail, length 0. Returns null when memory runs
// out; release the list with tlistDestroy.
tlist* tlistNew(void) {
    return static_cast<tlist*>(std::calloc(1, sizeof(tlist)));
}

TERROR tlistRemoveall(tlist* list) {
    if (list == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    tlistNode* node = list->head;
    while (node != nullptr) {
        // The link is read before the free, because the node's memory is gone afterwards.
        tlistNode* next = node->next;
        std::free(node);
        node = next;
    }
    // Leaves the list empty but usable, so it can be filled again.
    list->head = nullptr;
    list->tail = nullptr;
    list->length = 0;
    return TERROR_OK;
}

TERROR tlistDestroy(tlist* list) {
    if (list == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    tlistRemoveall(list);
    std::free(list);
    return TERROR_OK;
}

TERROR tlistAppend(tlist* list, void* payload) {
    if (list == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    tlistNode* node = newNode(payload);
    if (node == nullptr) {
        return TERROR_NO_MEMORY;
    }
    node->prev = list->tail;
    // Head and tail are null together, so a null tail means the list was empty and the new node
    // becomes its head as well.
    if (list->tail != nullptr) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    list->length++;
    return TERROR_OK;
}

TERROR tlistPrepend(tlist* list, void* payload) {
    if (list == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    tlistNode* node = newNode(payload);
    if (node == nullptr) {
        return TERROR_NO_MEMORY;
    }
    node->next = list->head;
    if (list->head != nullptr) {
        list->head->prev = node;
    } else {
        list->tail = node;
    }
    list->head = node;
    list->length++;
    return TERROR_OK;
}

// Puts the payload before the node now at index: X at 1 in A, B, C gives A, X, B, C. An index
// equal to the length is out of range unless both are 0; use tlistAppend for the end.
TERROR tlistInsert(tlist* list, void* payload, int32_t index) {
    if (list == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    if (index == 0) {
        return tlistPrepend(list, payload);
    }
    tlistNode* at = tlistAtIndex(list, index);
    if (at == nullptr) {
        return TERROR_INDEX_OUT_OF_RANGE;
    }
    tlistNode* node = newNode(payload);
    if (node == nullptr) {
        return TERROR_NO_MEMORY;
    }
    node->next = at;
    node->prev = at->prev;
    at->prev->next = node;  // index > 0, so the node has a predecessor
    at->prev = node;
    list->length++;
    return TERROR_OK;
}

// Compares the pointers, not what they point to, and returns the first match from the head.
tlistNode* tlistFind(tlist* list, const void* payload) {
    if (list == nullptr) {
        return nullptr;
    }
    for (tlistNode* node = list->head; node != nullptr; node = node->next) {
        if (node->payload == payload) {
            return node;
        }
    }
    return nullptr;
}

// The node must belong to this list, which is not checked. It is freed here, so pointers to it are
// dead afterwards.
TERROR tlistRemoveNode(tlist* list, tlistNode* node) {
    if (list == nullptr || node == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    // For a sole node both else branches run and leave head and tail null.
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    list->length--;
    std::free(node);
    return TERROR_OK;
}

// Removes one occurrence, the one nearest the head; duplicates of the payload stay.
TERROR tlistRemove(tlist* list, const void* payload) {
    if (list == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    tlistNode* node = tlistFind(list, payload);
    return node == nullptr ? TERROR_NOT_FOUND : tlistRemoveNode(list, node);
}

int32_t tlistLength(const tlist* list) {
    return list == nullptr ? 0 : list->length;
}

tlistNode* tlistHead(tlist* list) {
    return list == nullptr ? nullptr : list->head;
}

tlistNode* tlistTail(tlist* list) {
    return list == nullptr ? nullptr : list->tail;
}

tlistNode* tlistAtIndex(tlist* list, int32_t index) {
    if (list == nullptr || index < 0 || index >= list->length) {
        return nullptr;
    }
    tlistNode* node = list->head;
    // The range check above keeps this walk off the end as long as length matches the number of
    // nodes.
    while (index-- > 0) {
        node = node->next;
    }
    return node;
}

TERROR tlistForeach(tlist* list, void (*function)(void* payload, void* user), void* user) {
    if (list == nullptr || function == nullptr) {
        return TERROR_INVALID_ARGUMENT;
    }
    // The next link is read after the callback returns, so the callback must not remove the node
    // being visited.
    for (tlistNode* node = list->head; node != nullptr; node = node->next) {
        function(node->payload, user);
    }
    return TERROR_OK;
}

}  // extern "C"
