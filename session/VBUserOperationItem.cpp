/*
 * Maps the usage counters to their stored record: the schema ties each field name to its member
 * and is built once, on the first call.
 */
#include "session/VBUserOperationItem.h"

const plat::store::Schema& VBUserOperationItem::schema() {
    using namespace plat::store;
    static const Schema s =
        SchemaBuilder<VBUserOperationItem>("VBUserOperationItem")
            .field("itemID", &VBUserOperationItem::itemID, kPrimaryKey)
            .field("appOpenCount", &VBUserOperationItem::appOpenCount)
            .field("appShareSpaceCount", &VBUserOperationItem::appShareSpaceCount)
            .field("uploadDate", &VBUserOperationItem::uploadDate)
            .build();
    return s;
}
