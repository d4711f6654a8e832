// Unbalanced binary search tree of payload pointers.
#include "netc/Include/rado_bst.h"

#include <cstdlib>

extern "C" {

// Keeps opaque payload pointers in a tree ordered by the caller's compare function. Search, insert
// and delete work on links, the pointer fields that hold a node, so the root is handled like any
// child. Nothing here locks, and only the purge frees payloads, with std::free.
rado_bst_node* rado_bst_new_node(void* payload) {
    auto* node = static_cast<rado_bst_node*>(std::calloc(1, sizeof(rado_bst_node)));
    if (node != nullptr) {
        node->payload = payload;
    }
    return node;
}

void rado_bst_free_node(rado_bst_node* node) {
    std::free(node);
}

// Returns the link holding the match, or the null link where such a node belongs, so insert can
// write through the result.
rado_bst_node** rado_bst_search(rado_bst_node** link, rado_bst_compare compare, const void* key) {
    while (*link != nullptr) {
        int order = compare(key, (*link)->payload);
        if (order == 0) {
            break;
        }
        link = order < 0 ? &(*link)->left : &(*link)->right;
    }
    return link;
}

// A payload that compares equal to a stored one is not added and the existing node comes back.
// Null means the allocation failed.
rado_bst_node* rado_bst_insert(rado_bst_node** link, rado_bst_compare compare, void* payload) {
    link = rado_bst_search(link, compare, payload);
    if (*link == nullptr) {
        *link = rado_bst_new_node(payload);
    }
    return *link;
}

void rado_bst_delete(rado_bst_node** link) {
    rado_bst_node* node = *link;
    if (node == nullptr) {
        return;
    }
    if (node->left == nullptr) {
        *link = node->right;
    } else if (node->right == nullptr) {
        *link = node->left;
    } else {
        // Swap payloads with the right-most node of the left subtree and unlink that one.
        rado_bst_node** pred = &node->left;
        while ((*pred)->right != nullptr) {
            pred = &(*pred)->right;
        }
        void* payload = node->payload;
        node->payload = (*pred)->payload;
        (*pred)->payload = payload;
        // The payload to drop now sits in the predecessor, which has no right child, so its left
        // child can replace it.
        node = *pred;
        *pred = node->left;
    }
    rado_bst_free_node(node);
}

int32_t rado_bst_walkpre(rado_bst_node* node, rado_bst_visit visit, int action) {
    if (node == nullptr) {
        return 0;
    }
    int result = visit(node, action);
    // A negative result counts as one and skips this node's subtrees; the walk goes on elsewhere.
    if (result < 0) {
        return 1;
    }
    int32_t count = result > 0 ? 1 : 0;
    count += rado_bst_walkpre(node->left, visit, action);
    count += rado_bst_walkpre(node->right, visit, action);
    return count;
}

int32_t rado_bst_walk_purge(rado_bst_node** link, rado_bst_predicate predicate) {
    if (*link == nullptr) {
        return 0;
    }
    // Children go first: delete may lift a payload from the left subtree into this node, and it
    // has then already been tested.
    int32_t removed = rado_bst_walk_purge(&(*link)->left, predicate);
    removed += rado_bst_walk_purge(&(*link)->right, predicate);
    if (predicate((*link)->payload)) {
        std::free((*link)->payload);
        (*link)->payload = nullptr;
        rado_bst_delete(link);
        removed++;
    }
    return removed;
}

}  // extern "C"
