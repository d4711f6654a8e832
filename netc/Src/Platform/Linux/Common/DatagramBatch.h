// A send batch of the calling thread: while one lives, the datagrams the thread sends on any
// connection are held, and each connection's leave together when it ends (one call where the
// kernel can take them so; see tconnection.cpp), each with the time-to-live its connection had
// when it was sent. A stream connection's messages are held the same way (up to a cork's worth
// of bytes, then sent in one call) and written in one call at the end. Sends of other threads on
// such a connection queue behind them meanwhile, so that a connection's datagrams and bytes leave
// in the order they were sent. Batches nest; the outermost one sends, except on a connection
// whose thread is reading it just then: there they leave with that read's answers.
//
// A held send reports success with all its bytes taken: a datagram that the kernel then refuses
// is lost as the network may lose one, and a stream message that then fails to be written is
// dropped with the rest of the queue, as queued bytes are when the stream fails.
//
// The layer holds one around each hold of its session lock (netc::Lock, the task pass), closed
// right after the lock is let go, so that no send system call runs under that lock.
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
