// A send batch of the calling thread: while one lives, the datagrams the thread sends on any
// connection are held, and each connection's leave together when it ends (one call where the
// kernel can take them so; see tconnection.cpp). A stream connection's messages are held the
// same way (up to a cork's worth of bytes, then sent in one call) and written in one call at the
// end. Sends of other threads on such a connection queue behind them meanwhile, so that a
// connection's datagrams and bytes leave in the order they were sent. Batches nest; the
// outermost one sends.
#pragma once

namespace netc {

// The same without a scope: each open is ended by one close on the same thread.
void openDatagramBatch();
void closeDatagramBatch();

class DatagramBatch {
  public:
    DatagramBatch() { openDatagramBatch(); }
    ~DatagramBatch() { closeDatagramBatch(); }
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;
};

}  // namespace netc
