#include "WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace netc {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void WakeEvent::signal() {
    uint64_t one = 1;
    // A full counter (EAGAIN) already wakes the reader; nothing else can fail here.
    ssize_t rc = write(fd_, &one, sizeof one);
    (void)rc;
}

void WakeEvent::drain() {
    uint64_t value;
    ssize_t rc = read(fd_, &value, sizeof value);
    (void)rc;
}

}  // namespace netc
