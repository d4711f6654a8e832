/*
 * Maps the JSON replies about the box, its account and its disks onto record fields. Each
 * jsonTable() starts from VBResultTable, which brings in the fields of the shared reply base, and
 * then pairs the record's own keys with member pointers. The key is the first string unless a
 * third argument gives another spelling. The tables are function-local statics, built on first use
 * and then shared by reference, so they do not depend on the initialisation order of source files.
 */
#include "session/VBDeviceResults.h"

const plat::json::Table<VBDeviceInfoResult>& VBDeviceInfoResult::jsonTable() {
    // auto takes the chain's result by value, so t owns its table and the returned reference
    // outlives this statement, even if field() hands back a reference to the temporary it was
    // called on.
    static const auto t = VBResultTable<VBDeviceInfoResult>()
                              .field("product_model", &VBDeviceInfoResult::product_model)
                              .field("serial_number", &VBDeviceInfoResult::serial_number)
                              .field("rcode", &VBDeviceInfoResult::rcode)
                              .field("mac", &VBDeviceInfoResult::mac)
                              .field("AP_mac", &VBDeviceInfoResult::AP_mac)
                              .field("version", &VBDeviceInfoResult::version)
                              .field("versionID", &VBDeviceInfoResult::versionID);
    return t;
}

const plat::json::Table<VBDeviceCapInfoResult>& VBDeviceCapInfoResult::jsonTable() {
    // wifi has no third argument and is read under its own name. It is an optional Number here but
    // a plain bool in the stored device record, so copying it across needs a conversion and a
    // choice for the absent case.
    static const auto t = VBResultTable<VBDeviceCapInfoResult>()
                              .field("radoVersion", &VBDeviceCapInfoResult::radoVersion, "rado_ver")
                              .field("wifi", &VBDeviceCapInfoResult::wifi)
                              .field("rconnType", &VBDeviceCapInfoResult::rconnType, "rconn_type");
    return t;
}

const plat::json::Table<VBDeviceQrcodeInfoResult>& VBDeviceQrcodeInfoResult::jsonTable() {
    // The QR reply uses short keys, so each of the six entries needs its third argument: without
    // "sn", for instance, the table would go by the name snString.
    static const auto t = VBResultTable<VBDeviceQrcodeInfoResult>()
                              .field("vString", &VBDeviceQrcodeInfoResult::vString, "v")
                              .field("snString", &VBDeviceQrcodeInfoResult::snString, "sn")
                              .field("vnString", &VBDeviceQrcodeInfoResult::vnString, "vn")
                              .field("macString", &VBDeviceQrcodeInfoResult::macString, "mac")
                              .field("modelString", &VBDeviceQrcodeInfoResult::modelString, "model")
                              .field("infoString", &VBDeviceQrcodeInfoResult::infoString, "info");
    return t;
}

const plat::json::Table<VBDeviceStatusResult>& VBDeviceStatusResult::jsonTable() {
    static const auto t = VBResultTable<VBDeviceStatusResult>()
                              .field("system_status", &VBDeviceStatusResult::system_status)
                              .field("network_status", &VBDeviceStatusResult::network_status)
                              .field("disk_from", &VBDeviceStatusResult::disk_from);
    return t;
}

const plat::json::Table<VBModifyAccountResult>& VBModifyAccountResult::jsonTable() {
    // The login reply maps the same "remaining_time" key in a table of its own, so a change to the
    // key has to be made in both places.
    static const auto t = VBResultTable<VBModifyAccountResult>().field(
        "remainingTime", &VBModifyAccountResult::remainingTime, "remaining_time");
    return t;
}

const plat::json::Table<VBUserLoginResult>& VBUserLoginResult::jsonTable() {
    // "access_token code" has to keep its blank: with an underscore there the key would no longer
    // match, and the session's token is built from this field. time_zone is text here, whereas the
    // stored device record holds an integer index.
    static const auto t =
        VBResultTable<VBUserLoginResult>()
            .field("accessTokenCode", &VBUserLoginResult::accessTokenCode, "access_token code")
            .field("timeZone", &VBUserLoginResult::timeZone, "time_zone")
            .field("timeCity", &VBUserLoginResult::timeCity, "time_city")
            .field("time", &VBUserLoginResult::time)
            .field("remainingTime", &VBUserLoginResult::remainingTime, "remaining_time")
            .field("role", &VBUserLoginResult::role)
            .field("userId", &VBUserLoginResult::userId, "user_id")
            .field("nickName", &VBUserLoginResult::nickName, "nickname");
    return t;
}

const plat::json::Table<VBCertainDiskInfoResult>& VBCertainDiskInfoResult::jsonTable() {
    // A disk is itself a reply record, so the base's fields are mapped for each disk as well as
    // for the reply around it.
    static const auto t = VBResultTable<VBCertainDiskInfoResult>()
                              .field("status", &VBCertainDiskInfoResult::status)
                              .field("disk_type", &VBCertainDiskInfoResult::disk_type)
                              .field("disk_format", &VBCertainDiskInfoResult::disk_format)
                              .field("disk_name", &VBCertainDiskInfoResult::disk_name)
                              .field("disk_uuid", &VBCertainDiskInfoResult::disk_uuid)
                              .field("disk_path", &VBCertainDiskInfoResult::disk_path)
                              .field("disk_model", &VBCertainDiskInfoResult::disk_model)
                              .field("disk_nickname", &VBCertainDiskInfoResult::disk_nickname)
                              .field("external_disk", &VBCertainDiskInfoResult::external_disk)
                              .field("major_disk", &VBCertainDiskInfoResult::major_disk)
                              .field("total_space", &VBCertainDiskInfoResult::total_space)
                              .field("used", &VBCertainDiskInfoResult::used);
    return t;
}

const plat::json::Table<VBAllDisksInfoResult>& VBAllDisksInfoResult::jsonTable() {
    // Decoding this reply involves two tables: this one for the outer object and
    // VBCertainDiskInfoResult's for the elements of disk_list. The vector is optional, so an
    // absent list can be told from an empty one.
    static const auto t =
        VBResultTable<VBAllDisksInfoResult>().field("disk_list", &VBAllDisksInfoResult::disk_list);
    return t;
}
