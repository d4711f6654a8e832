/*
 * Maps the two common reply fields; the table is built on first use and then shared.
 */
#include "session/VBRequestResult.h"

const plat::json::Table<VBRequestResult>& VBRequestResult::jsonTable() {
    static const auto table = plat::json::Table<VBRequestResult>()
                                  .field("code", &VBRequestResult::code)
                                  .field("msg", &VBRequestResult::msg);
    return table;
}
