/*
 * Ties the record structs of the store tests to the store by naming each field and the member that
 * holds it. Every schema() builds its description once, on the first call, in a function-local
 * static and returns a reference to it, so its address stays valid for a configuration's class
 * list. The three Person structs share one class name on purpose: to the store they are the same
 * class in different shapes.
 */
#include "StoreTestRecords.h"

namespace storetest {

using namespace plat::store;

// The store tests use these names as plain strings in predicates, sorts, field lists and raw SQL,
// so a renamed field has to be changed there too.
const Schema& Item::schema() {
    static const Schema s = SchemaBuilder<Item>("Item")
                                .field("itemID", &Item::itemID, kPrimaryKey)
                                .field("currentIndex", &Item::currentIndex)
                                .field("userName", &Item::userName, kIndexed)
                                .field("isUpload", &Item::isUpload)
                                .field("fileTime", &Item::fileTime)
                                .field("note", &Item::note)
                                .field("blob", &Item::blob)
                                .field("status", &Item::status)
                                .field("timeZone", &Item::timeZone)
                                .field("wifi", &Item::wifi)
                                .build();
    return s;
}

// No field is marked as primary key, which lets equal rows exist side by side.
const Schema& Trash::schema() {
    static const Schema s = SchemaBuilder<Trash>("Trash")
                                .field("type", &Trash::type)
                                .field("path", &Trash::path)
                                .build();
    return s;
}

const Schema& PersonV1::schema() {
    static const Schema s = SchemaBuilder<PersonV1>("Person")
                                .field("name", &PersonV1::name, kPrimaryKey)
                                .field("age", &PersonV1::age, kIndexed)
                                .field("legacy", &PersonV1::legacy)
                                .field("password", &PersonV1::password)
                                .build();
    return s;
}

// Against the first shape, legacy is gone, nickname, isRem and expireDate are new, and the index
// has moved from age to nickname.
const Schema& PersonV2::schema() {
    static const Schema s = SchemaBuilder<PersonV2>("Person")
                                .field("name", &PersonV2::name, kPrimaryKey)
                                .field("age", &PersonV2::age)
                                .field("password", &PersonV2::password)
                                .field("nickname", &PersonV2::nickname, kIndexed)
                                .field("isRem", &PersonV2::isRem)
                                .field("expireDate", &PersonV2::expireDate)
                                .build();
    return s;
}

// Here age is text, while the other two shapes hold it as an integer.
const Schema& PersonBadType::schema() {
    static const Schema s = SchemaBuilder<PersonBadType>("Person")
                                .field("name", &PersonBadType::name, kPrimaryKey)
                                .field("age", &PersonBadType::age)
                                .build();
    return s;
}

}  // namespace storetest
