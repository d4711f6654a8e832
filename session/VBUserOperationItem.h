#pragma once

#include <cstdint>
#include <string>

#include "platform/store/Store.h"

// The application's usage counters, one record of the default database (primary key
// `itemID`, "Mac_Client_User_Operation_Data"): launches and openings of the share space since
// the counters were last sent, and the day ("yyyy-MM-dd") that times the next sending.
class VBUserOperationItem : public plat::store::Object {
  public:
    static constexpr const char* kItemID = "Mac_Client_User_Operation_Data";

    std::string itemID = kItemID;
    int64_t appOpenCount = 0;
    int64_t appShareSpaceCount = 0;
    std::string uploadDate;

    static const plat::store::Schema& schema();
};
