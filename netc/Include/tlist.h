/* Doubly linked list of payload pointers. The list owns its nodes, never the payloads. Not
 * synchronised: its users hold their own lock. */
#pragma once

#include <stdint.h>

#include "terror.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tlistNode {
    void* payload;
    struct tlistNode* next;
    struct tlistNode* prev;
} tlistNode;

typedef struct tlist {
    tlistNode* head;
    tlistNode* tail;
    int32_t length;
} tlist;

/* An empty list, or null when out of memory. */
tlist* tlistNew(void);
/* Frees every node and the list (payloads untouched). TERROR_INVALID_ARGUMENT for null. */
TERROR tlistDestroy(tlist* list);
/* Frees every node; head, tail and length cleared. TERROR_INVALID_ARGUMENT for null. */
TERROR tlistRemoveall(tlist* list);
/* Adds a node at the tail / the head. TERROR_INVALID_ARGUMENT for a null list,
 * TERROR_NO_MEMORY when out of memory. */
TERROR tlistAppend(tlist* list, void* payload);
TERROR tlistPrepend(tlist* list, void* payload);
/* Index 0 prepends; otherwise the new node goes before the node at that index. An index at or
 * past the length (or negative) gives TERROR_INDEX_OUT_OF_RANGE and adds nothing. */
TERROR tlistInsert(tlist* list, void* payload, int32_t index);
/* The first node holding exactly that payload pointer, or null. */
tlistNode* tlistFind(tlist* list, const void* payload);
/* Unlinks and frees the node (which must belong to the list). TERROR_INVALID_ARGUMENT for null. */
TERROR tlistRemoveNode(tlist* list, tlistNode* node);
/* Removes the first node holding that payload; TERROR_NOT_FOUND when none does. */
TERROR tlistRemove(tlist* list, const void* payload);
/* The length; 0 for a null list. */
int32_t tlistLength(const tlist* list);
tlistNode* tlistHead(tlist* list);
tlistNode* tlistTail(tlist* list);
/* The node at that index, or null. */
tlistNode* tlistAtIndex(tlist* list, int32_t index);
/* Calls function(payload, user) for every node from head to tail. The function must not change
 * the list. TERROR_INVALID_ARGUMENT when the list or the function is null. */
TERROR tlistForeach(tlist* list, void (*function)(void* payload, void* user), void* user);

#ifdef __cplusplus
}
#endif
