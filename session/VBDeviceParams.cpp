/*
 * Describes, for each parameter record, which members take part in its JSON form and under which
 * key. Each jsonTable() builds its table once, in a function-local static, and hands out a
 * reference that stays valid while the program runs. A new member takes part only after it has a
 * field() line here.
 */
#include "session/VBDeviceParams.h"

// The initialisation of a local static is thread-safe in C++, so first calls from several threads
// build one table.
const plat::json::Table<VBDeviceStatusParam>& VBDeviceStatusParam::jsonTable() {
    static const auto t =
        VBParamTable<VBDeviceStatusParam>().field("mode", &VBDeviceStatusParam::mode);
    return t;
}

// The time members are declared as fields yet also listed in ignore(), which keeps them out of the
// body. The ignore list uses the member names ("timeZone"), not the JSON keys ("time_zone").
const plat::json::Table<VBCreateAccountParam>& VBCreateAccountParam::jsonTable() {
    static const auto t = VBParamTable<VBCreateAccountParam>()
                              .field("time", &VBCreateAccountParam::time)
                              .field("timeZone", &VBCreateAccountParam::timeZone, "time_zone")
                              .field("timeCity", &VBCreateAccountParam::timeCity, "time_city")
                              .field("userName", &VBCreateAccountParam::userName, "user_name")
                              .field("password", &VBCreateAccountParam::password)
                              .ignore({"action", "time", "timeZone", "timeCity", "access_token"});
    return t;
}

// The old and the new login travel together: userName and password go out as "user_name" and
// "password", the fresh pair under the "new_" keys.
const plat::json::Table<VBModifyAccountParam>& VBModifyAccountParam::jsonTable() {
    static const auto t =
        VBParamTable<VBModifyAccountParam>()
            .field("userName", &VBModifyAccountParam::userName, "user_name")
            .field("password", &VBModifyAccountParam::password)
            .field("freshUserName", &VBModifyAccountParam::freshUserName, "new_user_name")
            .field("freshPassword", &VBModifyAccountParam::freshPassword, "new_password")
            .ignore({"action"});
    return t;
}

const plat::json::Table<VBUserLoginParam>& VBUserLoginParam::jsonTable() {
    static const auto t = VBParamTable<VBUserLoginParam>()
                              .field("userName", &VBUserLoginParam::userName, "user_name")
                              .field("password", &VBUserLoginParam::password)
                              .ignore({"action"});
    return t;
}

// Unlike in VBCreateAccountParam the time fields are not ignored here, so they are sent in the
// body.
const plat::json::Table<VBM3UserLoginParam>& VBM3UserLoginParam::jsonTable() {
    static const auto t = VBParamTable<VBM3UserLoginParam>()
                              .field("time", &VBM3UserLoginParam::time)
                              .field("timeZone", &VBM3UserLoginParam::timeZone, "time_zone")
                              .field("timeCity", &VBM3UserLoginParam::timeCity, "time_city")
                              .field("userName", &VBM3UserLoginParam::userName, "user_name")
                              .field("password", &VBM3UserLoginParam::password)
                              .ignore({"action"});
    return t;
}

// No third argument is given, so the member names serve as the JSON keys; renaming a member means
// giving its old name as the key.
const plat::json::Table<VBFormatDiskParam>& VBFormatDiskParam::jsonTable() {
    static const auto t = VBParamTable<VBFormatDiskParam>()
                              .field("disk_type", &VBFormatDiskParam::disk_type)
                              .field("disk_uuid", &VBFormatDiskParam::disk_uuid);
    return t;
}

const plat::json::Table<VBCertainDiskInfoParam>& VBCertainDiskInfoParam::jsonTable() {
    static const auto t =
        VBParamTable<VBCertainDiskInfoParam>().field("path", &VBCertainDiskInfoParam::path);
    return t;
}

const plat::json::Table<VBQueryTaskStatusParam>& VBQueryTaskStatusParam::jsonTable() {
    static const auto t =
        VBParamTable<VBQueryTaskStatusParam>().field("atid", &VBQueryTaskStatusParam::atid);
    return t;
}
