/*
 * Registers with VBSessionHooks a callback that empties the stored transfer records: it flushes
 * the record writer, opens the default database and removes the records inside
 * vbtransfer::writeAhead, logging a failure at either step.
 */
#include "transfer/VBTransferSessionHooks.h"

#include "platform/foundation/Log.h"
#include "platform/store/Store.h"
#include "session/VBSessionHooks.h"
#include "transfer/VBTransferRecordWriter.h"
#include "transfer/VBTransmittingItem.h"

void VBTransferSessionHooks::install() {
    VBSessionHooks::shared().setTransferRecordWipe([] {
        // What the list queued before goes first, so that nothing comes back after the wipe.
        VBTransferRecordWriter::shared().flush();
        auto opened = plat::store::Database::openDefault();
        if (!opened) {
            plat::logf("realm error : %s", opened.error().describe().c_str());
            return;
        }
        auto db = *opened;
        auto st = vbtransfer::writeAhead(*db, [&] {
            // Logged here because the block returns nothing, so st need not show this failure.
            if (auto s = db->removeAll<VBTransmittingItem>(); !s) {
                plat::logf("realm error : %s", s.error().describe().c_str());
            }
        });
        if (!st) {
            plat::logf("realm error : %s", st.error().describe().c_str());
        }
    });
}
