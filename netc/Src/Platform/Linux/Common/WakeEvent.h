#pragma once

namespace netc {

// An eventfd that wakes a thread sleeping in poll(): any thread signals it, the sleeping thread
// polls its descriptor for reading and drains it after waking.
class WakeEvent {
  public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // False when the eventfd could not be made (errno tells why).
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void signal();
    void drain();

  private:
    int fd_;
};

}  // namespace netc
