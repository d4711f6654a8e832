#pragma once

// Record classes used by the store tests.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/store/Store.h"

namespace storetest {

enum class Status : int64_t { New = 0, Running = 1, Paused = 3 };

// Every field kind, keyed by text.
struct Item : plat::store::Object {
    std::string itemID;
    int64_t currentIndex = 0;
    std::string userName = "admin";
    bool isUpload = false;
    double fileTime = 0;
    std::optional<std::string> note;
    plat::store::Bytes blob;
    Status status = Status::New;
    int64_t timeZone = 100;
    bool wifi = true;

    static const plat::store::Schema& schema();
};

// No primary key: two records may be equal.
struct Trash : plat::store::Object {
    int64_t type = 0;
    std::string path;

    static const plat::store::Schema& schema();
};

// Two versions of one class, for migrations.
struct PersonV1 : plat::store::Object {
    std::string name;
    int64_t age = 0;
    std::string legacy;
    std::string password;
    static const plat::store::Schema& schema();
};

struct PersonV2 : plat::store::Object {
    std::string name;
    int64_t age = 0;
    std::string password;
    std::string nickname = "none";
    bool isRem = true;
    std::optional<std::string> expireDate;
    static const plat::store::Schema& schema();
};

// A field whose type changed without support for it.
struct PersonBadType : plat::store::Object {
    std::string name;
    std::string age;
    static const plat::store::Schema& schema();
};

}  // namespace storetest
