#pragma once

#include <memory>

#include "transfer/VBTransferRecordWriter.h"
#include "transfer/VBTransmittingItem.h"

namespace vbtest {
// The default database once the transfer records' writer has written what was queued so far:
// what a test reads back of the transfer list's records.
inline std::shared_ptr<plat::store::Database> storedDatabase() {
    VBTransferRecordWriter::shared().flush();
    return vbtransfer::defaultDatabase();
}
}  // namespace vbtest
