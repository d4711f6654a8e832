// m2m_wan_tool: the far ends of a transfer across an emulated wide-area link, and the M2M kit's
// client, as a program of its own (run in a network namespace by the tests and the benchmark
// that need them). Spoken to in lines on standard input, one answer line each on standard
// output ("ready PID" first):
//   source PORT BYTES ADDR CC SEED   every connection to ADDR:PORT gets BYTES bytes of the
//                                    reproducible stream SEED (tests/support/Bytes.h; made once,
//                                    so sending costs no more than kernel TCP's own work), sent
//                                    with the congestion control CC ("-": the system's) -> "rc 0"
//   pull HOST PORT BYTES CAP_S [sha] reads from HOST:PORT until BYTES arrived, the end, or CAP_S
//                                    seconds -> "rc BYTES_READ MS DIGEST" (with "sha": the
//                                    SHA-256 of what arrived, else "-")
//   m2m_client SID SERVER MASK MS    an M2M client session to SID through the rendezvous at
//                                    SERVER (ports 8443, 443, 1443) on the paths of MASK
//                                    -> "rc CODE TYPE SERVERID" (TYPE: the path that carries it)
//   m2m_map SERVERID LOCAL REMOTE    maps 127.0.0.1:LOCAL to the host's port -> "rc CODE"
//   m2m_stop SERVERID                ends that client session -> "rc CODE"
//   cpu                              this process's CPU time -> "rc USER_MS SYSTEM_MS"
//   quit
// Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConnInvoker.h"
#include "P2PInstanceUtil.h"
#include "cURL.h"
#include "tests/support/Bytes.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> gStop{false};
std::vector<int> gListeners;
std::vector<std::thread> gServices;

sockaddr_in address(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) {
            if (gStop)
                return false;
            continue;
        }
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void serveOne(int fd, const std::vector<char>* stream) {
    constexpr size_t kChunk = 256 * 1024;
    for (size_t sent = 0; sent < stream->size() && !gStop;) {
        const size_t n = std::min(kChunk, stream->size() - sent);
        if (!sendAll(fd, stream->data() + sent, n))
            break;
        sent += n;
    }
    shutdown(fd, SHUT_WR);
    // Wait (bounded) for the reader to close, so no byte is lost to a reset.
    char sink[4096];
    for (int i = 0; i < 600 && !gStop; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && recv(fd, sink, sizeof sink, 0) <= 0)
            break;
    }
    close(fd);
}

std::string source(int port, uint64_t bytes, const std::string& addr, const std::string& cc,
                   uint64_t seed) {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = address(addr, port);
    if (bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(l, 16) != 0) {
        close(l);
        return "rc 1";
    }
    gListeners.push_back(l);
    auto stream = std::make_shared<std::vector<char>>(bytes);
    vbtest::XorShiftBytes(seed).fill(stream->data(), stream->size());
    gServices.emplace_back([l, stream, cc] {
        std::vector<std::thread> conns;
        while (!gStop) {
            pollfd p{l, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            const int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (cc != "-")
                setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.c_str(),
                           static_cast<socklen_t>(cc.size()));
            conns.emplace_back(serveOne, fd, stream.get());
        }
        for (auto& t : conns)
            t.join();
    });
    return "rc 0";
}

std::string pull(const std::string& host, int port, uint64_t bytes, double capSeconds,
                 bool withDigest) {
    const auto start = Clock::now();
    const auto cap = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(capSeconds));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address(host, port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "rc -1 0 -";
    }
    vbtest::Sha256 digest;
    std::vector<char> buf(256 * 1024);
    uint64_t got = 0;
    auto last = start;
    while (got < bytes && Clock::now() < cap) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        if (withDigest)
            digest.update(buf.data(), static_cast<size_t>(n));
        got += static_cast<uint64_t>(n);
        last = Clock::now();
    }
    close(fd);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        (got >= bytes ? last : Clock::now()) - start)
                        .count();
    return "rc " + std::to_string(got) + " " + std::to_string(ms) + " " +
           (withDigest ? digest.hex() : std::string("-"));
}

std::string m2mClient(const std::string& sid, const std::string& server, int mask, int ms) {
    static bool configured = false;
    if (!configured) {
        configured = true;
        cURL::SetRendezvousPort(8443);
        ConnInvoker::setServerPorts(443, 1443);
        ConnInvoker::setConfigPath("/tmp/m2m-wan-tool-" + std::to_string(getpid()) + "-");
    }
    ConnInvoker::setConfigType(mask);
    const P2PResultValue r = ConnInvoker::StartConnClient(sid, server, ms, {}, {});
    if (r.code != 0)
        return "rc " + std::to_string(r.code) + " 0 -";
    const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(r.text);
    return "rc 0 " + std::to_string(info.type) + " " + r.text;
}

std::string cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return int64_t{t.tv_sec} * 1000 + t.tv_usec / 1000; };
    return "rc " + std::to_string(ms(u.ru_utime)) + " " + std::to_string(ms(u.ru_stime));
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    // Answers go to the original standard output; everything else printed there (the kit's log
    // lines) goes to standard error instead.
    FILE* answers = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    if (answers == nullptr)
        return 1;
    std::fprintf(answers, "ready %d\n", static_cast<int>(getpid()));
    std::fflush(answers);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string answer = "rc -1";
        if (cmd == "quit") {
            break;
        } else if (cmd == "source") {
            int port = 0;
            uint64_t bytes = 0, seed = 0;
            std::string addr, cc;
            if (in >> port >> bytes >> addr >> cc >> seed)
                answer = source(port, bytes, addr, cc, seed);
        } else if (cmd == "pull") {
            std::string host;
            int port = 0;
            uint64_t bytes = 0;
            double cap = 60;
            std::string sha;
            if (in >> host >> port >> bytes >> cap) {
                in >> sha;
                answer = pull(host, port, bytes, cap, sha == "sha");
            }
        } else if (cmd == "m2m_client") {
            std::string sid, server;
            int mask = 0, ms = 0;
            if (in >> sid >> server >> mask >> ms)
                answer = m2mClient(sid, server, mask, ms);
        } else if (cmd == "m2m_map") {
            std::string id;
            int local = 0, remote = 0;
            if (in >> id >> local >> remote)
                answer = "rc " + std::to_string(ConnInvoker::AddClientPortMapping(
                                                    id, static_cast<uint16_t>(local),
                                                    static_cast<uint16_t>(remote))
                                                    .code);
        } else if (cmd == "m2m_stop") {
            std::string id;
            if (in >> id)
                answer = "rc " + std::to_string(ConnInvoker::StopConnClient(id).code);
        } else if (cmd == "cpu") {
            answer = cpu();
        }
        std::fprintf(answers, "%s\n", answer.c_str());
        std::fflush(answers);
    }
    gStop = true;
    for (auto& t : gServices)
        t.join();
    for (int l : gListeners)
        close(l);
    ConnInvoker::registry().StopAll();
    return 0;
}
