#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "platform/json/Table.h"

// Base of every request parameter record. A record is turned into the request's argument
// dictionary by its field table (plat::json::Table): one entry per declared field of the
// record and its bases, except ignored fields and absent values, under the field's name or
// its renamed JSON key.
//
// `access_token` and `PROXY_TARGET` are not stored: reading them always gives the current
// login's token (VBUserEntity) and the current box's serial number (VBDeviceRLMManager), so
// every argument dictionary carries the values current when it is made. Both are absent while
// there is none (no login yet, no box chosen).
//
// The base ignores "urlVersion" and "PROXY_TARGET"; a record class that declares its own
// ignore list replaces that list.
//
// Records are plain values; make them on any thread.
class VBRequestParam {
  public:
    VBRequestParam() = default;
    virtual ~VBRequestParam() = default;
    VBRequestParam(const VBRequestParam&) = default;
    VBRequestParam& operator=(const VBRequestParam&) = default;

    // The REST action ("get_info", "mkdir", ...) and the API version ("1.0" or "1.1"), both set
    // by the caller.
    std::optional<std::string> action;
    std::optional<std::string> urlVersion;

    std::optional<std::string> access_token() const;
    std::optional<std::string> PROXY_TARGET() const;

    // The argument dictionary (a JSON object) of this record.
    virtual Json::Value argumentDictionary() const;

    static const plat::json::Table<VBRequestParam>& jsonTable();
};

// A table for a record class derived from VBRequestParam, starting with the base's fields and
// ignore list.
template <class T>
plat::json::Table<T> VBParamTable() {
    plat::json::Table<T> t;
    t.inherit(VBRequestParam::jsonTable());
    return t;
}

// Base of the record classes derived from VBRequestParam: their argument dictionary comes from
// their own table, Derived::jsonTable().
template <class Derived, class Base = VBRequestParam>
class VBParamRecord : public Base {
  public:
    Json::Value argumentDictionary() const override {
        return Derived::jsonTable().write(static_cast<const Derived&>(*this));
    }
};
