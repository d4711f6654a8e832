/* Unbalanced binary search tree of payload pointers. A tree is a pointer to its root node; the
 * operations take a link (the address of a child pointer, or of the root pointer). Not
 * synchronised: its users hold their own lock. Walks recurse to the depth of the tree. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rado_bst_node {
    void* payload;
    struct rado_bst_node* left;
    struct rado_bst_node* right;
} rado_bst_node;

typedef rado_bst_node* rado_bst;

/* Orders a key payload against a node's payload: negative goes left, positive right, 0 equal. */
typedef int (*rado_bst_compare)(const void* key, const void* node_payload);
/* Visitor of rado_bst_walkpre; see there. */
typedef int (*rado_bst_visit)(rado_bst_node* node, int action);
/* Predicate of rado_bst_walk_purge: non-zero removes the node and frees its payload. */
typedef int (*rado_bst_predicate)(void* payload);

/* A node with no children, or null when out of memory. */
rado_bst_node* rado_bst_new_node(void* payload);
/* Frees a node (null allowed); the payload is not freed. */
void rado_bst_free_node(rado_bst_node* node);
/* Walks from the link; returns the link where the key is or would be inserted. */
rado_bst_node** rado_bst_search(rado_bst_node** link, rado_bst_compare compare, const void* key);
/* Returns the node of an equal payload if one exists; else links a new node at the empty place
 * and returns it (null when out of memory). */
rado_bst_node* rado_bst_insert(rado_bst_node** link, rado_bst_compare compare, void* payload);
/* Removes the node at the link and frees it (its payload is not freed). With two children the
 * node takes the payload of its in-order predecessor, whose node is the one freed. */
void rado_bst_delete(rado_bst_node** link);
/* Pre-order walk calling visit(node, action). A negative result counts the node as 1 and skips
 * both of its subtrees; 0 counts 0 and a positive one 1, and the walk goes on into the left
 * subtree, then the right. Returns the sum; 0 for an empty tree. Visitors must not unlink
 * nodes; remove them afterwards with rado_bst_walk_purge. */
int32_t rado_bst_walkpre(rado_bst_node* node, rado_bst_visit visit, int action);
/* Post-order walk: every node whose payload the predicate accepts has its payload freed with
 * free() and the node deleted. Returns the number removed. */
int32_t rado_bst_walk_purge(rado_bst_node** link, rado_bst_predicate predicate);

#ifdef __cplusplus
}
#endif
