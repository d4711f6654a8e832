#pragma once

// What the transfer layer puts into the session's hooks at start-up (VBSessionHooks): the wipe
// of every stored transfer record (VBTransmittingItem) of the default database, in one write
// transaction, that the after-login work runs before it sends crash information.
class VBTransferSessionHooks {
  public:
    static void install();
};
