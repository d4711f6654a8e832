#pragma once

// What the transfer layer puts into the session's hooks at start-up (VBSessionHooks): the wipe
// of every stored transfer record (VBTransmittingItem) of the default database, in one write
// transaction, that the after-login work runs before it sends crash information. It first waits
// for the records the transfer list still has queued (VBTransferRecordWriter), so that none of
// them is written after the wipe.
class VBTransferSessionHooks {
  public:
    static void install();
};
