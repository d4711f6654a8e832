/*
 * Answers discovery inquiries over UDP from a background thread. start() opens a receiving socket,
 * a sending socket and an eventfd, then launches run(), which sends an encoded record back to the
 * sender of a datagram that isInquiry() accepts. stop() wakes and joins that thread before it
 * closes the descriptors the thread uses.
 */
#include "tools/boxsim/BoxInquiry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace boxsim {

namespace {
int boundSocket(const std::string& address, int port, bool reuse, std::string* error) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (error)
            *error = std::string("inquiry socket: ") + std::strerror(errno);
        return -1;
    }
    int yes = 1;
    if (reuse) {
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (error)
            *error = "inquiry bind " + address + ": " + std::strerror(errno);
        ::close(s);
        return -1;
    }
    return s;
}
}  // namespace

BoxInquiry::BoxInquiry(std::string listenAddress, std::string ownAddress, int port,
                       std::function<plat::discovery::DeviceRecord()> record)
    : listen_(std::move(listenAddress)),
      own_(std::move(ownAddress)),
      port_(port),
      record_(std::move(record)) {}

BoxInquiry::~BoxInquiry() {
    stop();
}

bool BoxInquiry::start(std::string* error) {
    recvSock_ = boundSocket(listen_, port_, true, error);
    if (recvSock_ < 0)
        return false;
    // Port 0 lets the kernel pick a free port; binding to own_ fixes the source address of answers
    // even if listen_ is a wildcard such as 0.0.0.0.
    sendSock_ = boundSocket(own_, 0, false, error);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sendSock_ < 0 || wake_ < 0) {
        stop();
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// Also cleans up after a half-finished start(). Repeating it is harmless: a joined thread is
// skipped and closed descriptors are -1.
void BoxInquiry::stop() {
    if (thread_.joinable()) {
        // An eventfd takes 8-byte writes. run() never reads the count, so a wake-up sent before it
        // reaches poll() is not lost.
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (int* fd : {&recvSock_, &sendSock_, &wake_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void BoxInquiry::run() {
    char buf[1500];
    for (;;) {
        pollfd fds[2] = {{recvSock_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // poll() can report a datagram the kernel then drops; a blocking read here would leave
        // stop() stuck in join().
        ssize_t n = ::recvfrom(recvSock_, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0 || !plat::discovery::isInquiry(std::string_view(buf, static_cast<size_t>(n)))) {
            continue;
        }
        ++inquiries_;
        // record_ runs on this thread for each accepted inquiry, so it must not call stop(), which
        // would join itself.
        std::string answer = plat::discovery::encodeAnswer(record_());
        (void)::sendto(sendSock_, answer.data(), answer.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

}  // namespace boxsim
