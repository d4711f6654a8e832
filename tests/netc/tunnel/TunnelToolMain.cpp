// netc_tunnel_tool: the tunnel agent (or a plain TCP service) as a program of its own, for tests
// and benchmarks that need it in another process or network namespace. Spoken to in lines on
// standard input, one answer line each on standard output ("ready PID" first):
//   masters HOST1 HOST2 PORT     the NETC masters (UDP and TCP port)
//   option LAN_MS P2P_MS         the LAN search and P2P time-outs (0: skip, as NETC takes them)
//   sequential                   no parallel UDP mode (the punch runs before the relays)
//   tcprelay                     TCP relay only
//   alive SECONDS                the NETC session alive time-out
//   connect UID USER PASSWORD    -> "rc SID MODE RELAYTYPE" or "rc CODE"
//   map SID LOCAL REMOTE         -> "rc INDEX"
//   echo PORT BYTES              writes BYTES of a pattern to 127.0.0.1:PORT while reading them
//                                back -> "rc 0 BYTES" when all came back identical, else "rc 1 N"
//   pull HOST PORT BYTES         reads from HOST:PORT until its end -> "rc BYTES_READ MS"
//   serve_echo PORT              an echo service on 127.0.0.1:PORT -> "rc 0"
//   serve_source PORT BYTES [ADDR]  every connection to ADDR:PORT (default 127.0.0.1) gets
//                                BYTES bytes -> "rc 0"
//   quit                         aborts the sessions, ends the agent and exits
// Every wait is bounded (60 s per transfer without progress).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/NETCSettings.h"
#include "netc/Include/PeerTunnelAPIs.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> gStop{false};
std::vector<int> gListeners;
std::vector<std::thread> gServices;
std::vector<int> gSessions;
bool gAgent = false;

// Byte i of every pattern stream.
char patternAt(uint64_t i) {
    return static_cast<char>((i * 131u + (i >> 13)) & 0xff);
}

int dial(const std::string& host, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

int listenOn(int port, const std::string& address) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to 60 s for fd to be ready for `events`; false on time-out or stop.
bool ready(int fd, short events) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!gStop && Clock::now() < end) {
        pollfd p{fd, events, 0};
        if (poll(&p, 1, 100) == 1) {
            return true;
        }
    }
    return false;
}

void serveConnection(int c, bool echo, uint64_t bytes) {
    std::vector<char> buf(1 << 16);
    if (echo) {
        while (ready(c, POLLIN)) {
            const ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) {
                break;
            }
            ssize_t off = 0;
            while (off < n && ready(c, POLLOUT)) {
                const ssize_t w =
                    send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) {
                    break;
                }
                off += w;
            }
            if (off < n) {
                break;
            }
        }
    } else {
        uint64_t sent = 0;
        while (sent < bytes && ready(c, POLLOUT)) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
            for (size_t i = 0; i < n; ++i) {
                buf[i] = patternAt(sent + i);
            }
            size_t off = 0;
            while (off < n && ready(c, POLLOUT)) {
                const ssize_t w = send(c, buf.data() + off, n - off, MSG_NOSIGNAL);
                if (w <= 0) {
                    break;
                }
                off += static_cast<size_t>(w);
            }
            if (off < n) {
                break;
            }
            sent += n;
        }
    }
    close(c);
}

void serve(int listener, bool echo, uint64_t bytes) {
    std::vector<std::thread> connections;
    while (!gStop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) {
            continue;
        }
        const int c = accept(listener, nullptr, nullptr);
        if (c >= 0 && connections.size() < 64) {
            connections.emplace_back(serveConnection, c, echo, bytes);
        } else if (c >= 0) {
            close(c);
        }
    }
    for (std::thread& t : connections) {
        t.join();
    }
}

std::string echoCheck(int port, uint64_t bytes) {
    const int fd = dial("127.0.0.1", port);
    if (fd < 0) {
        return "rc 1 0";
    }
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        std::vector<char> buf(1 << 16);
        uint64_t sent = 0;
        while (sent < bytes && ready(fd, POLLOUT)) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
            for (size_t i = 0; i < n; ++i) {
                buf[i] = patternAt(sent + i);
            }
            const ssize_t w = send(fd, buf.data(), n, MSG_NOSIGNAL);
            if (w <= 0) {
                writeFailed = true;
                return;
            }
            sent += static_cast<uint64_t>(w);
        }
        writeFailed = sent < bytes;
    });
    uint64_t got = 0;
    bool same = true;
    std::vector<char> buf(1 << 16);
    while (got < bytes && ready(fd, POLLIN)) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n && same; ++i) {
            same = buf[static_cast<size_t>(i)] == patternAt(got + static_cast<uint64_t>(i));
        }
        got += static_cast<uint64_t>(n);
    }
    writer.join();
    close(fd);
    const bool ok = same && !writeFailed && got == bytes;
    return "rc " + std::string(ok ? "0 " : "1 ") + std::to_string(got);
}

std::string pull(const std::string& host, int port, uint64_t bytes) {
    const auto start = Clock::now();
    const int fd = dial(host, port);
    if (fd < 0) {
        return "rc -1 0";
    }
    std::vector<char> buf(1 << 17);
    uint64_t got = 0;
    bool same = true;
    while (ready(fd, POLLIN)) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        // Spot checks keep the reader out of the measurement.
        same = same && buf[0] == patternAt(got);
        got += static_cast<uint64_t>(n);
    }
    close(fd);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!same || got != bytes) {
        return "rc -2 " + std::to_string(got);
    }
    return "rc " + std::to_string(got) + " " + std::to_string(ms);
}

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "masters") {
        std::string a, b;
        int port = 0;
        in >> a >> b >> port;
        NETC_Setting_SetMasterName(0, a.c_str());
        NETC_Setting_SetMasterName(1, b.c_str());
        NETC_Setting_SetMasterPort(static_cast<uint16_t>(port));
        std::vector<uint16_t> ports(NETC_MASTER_TABLE_SIZE, static_cast<uint16_t>(port));
        NETC_Setting_SetMasterTcpPorts(ports.data(), NETC_MASTER_TABLE_SIZE);
        NETC_Setting_SetFallbackMasters(nullptr, 0);
        const char* probe[1] = {a.c_str()};
        NETC_Setting_SetProbeHosts(probe, 1, static_cast<uint16_t>(port));
        return "rc 0";
    }
    if (cmd == "option") {
        int lan = 0;
        int p2p = 0;
        in >> lan >> p2p;
        NETC_Setup_LANConnection_Timeout(lan);
        NETC_Setup_P2PConnection_Timeout(p2p);
        return "rc 0";
    }
    if (cmd == "sequential") {
        const uint8_t option[2] = {0, 0};
        return "rc " + std::to_string(NETC_Set_Connection_Option(option));
    }
    if (cmd == "tcprelay") {
        // The agent's start-up resets the choice: start it first.
        if (!gAgent) {
            const int r = PeerTunnelAgentInitialize(6);
            if (r < 0) {
                return "rc " + std::to_string(r);
            }
            gAgent = true;
        }
        NETC_TCPRelayOnly_TurnOn();
        return "rc 0";
    }
    if (cmd == "alive") {
        int seconds = 0;
        in >> seconds;
        NETC_Setup_Session_Alive_Timeout(seconds);
        return "rc 0";
    }
    if (cmd == "connect") {
        std::string uid, user, password;
        in >> uid >> user >> password;
        if (!gAgent) {
            const int r = PeerTunnelAgentInitialize(6);
            if (r < 0) {
                return "rc " + std::to_string(r);
            }
            gAgent = true;
        }
        std::vector<char> block(128, 0);
        std::memcpy(block.data(), user.data(), std::min<size_t>(user.size(), 63));
        std::memcpy(block.data() + 64, password.data(), std::min<size_t>(password.size(), 63));
        unsigned result = 0;
        const int sid = PeerTunnelAgent_Connect(uid.c_str(), block.data(), 128, &result);
        if (sid < 0) {
            return "rc " + std::to_string(sid);
        }
        gSessions.push_back(sid);
        NETCSessionInfo info{};
        info.size = NETC_SESSION_INFO_SIZE;
        NETC_Session_Check_Ex(sid, &info);
        return "rc " + std::to_string(sid) + " " + std::to_string(info.mode) + " " +
               std::to_string(info.relayType);
    }
    if (cmd == "map") {
        int sid = -1;
        int local = 0;
        int remote = 0;
        in >> sid >> local >> remote;
        return "rc " + std::to_string(PeerTunnelAgent_PortMapping(sid, local, remote));
    }
    if (cmd == "echo") {
        int port = 0;
        uint64_t bytes = 0;
        in >> port >> bytes;
        return echoCheck(port, bytes);
    }
    if (cmd == "pull") {
        std::string host;
        int port = 0;
        uint64_t bytes = 0;
        in >> host >> port >> bytes;
        return pull(host, port, bytes);
    }
    if (cmd == "serve_echo" || cmd == "serve_source") {
        int port = 0;
        uint64_t bytes = 0;
        std::string address = "127.0.0.1";
        in >> port;
        if (cmd == "serve_source") {
            in >> bytes >> address;
        }
        const int l = listenOn(port, address.empty() ? "127.0.0.1" : address);
        if (l < 0) {
            return "rc -1";
        }
        gListeners.push_back(l);
        gServices.emplace_back(serve, l, cmd == "serve_echo", bytes);
        return "rc 0";
    }
    return "rc -9999 unknown command";
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") {
            break;
        }
        std::printf("%s\n", run(line).c_str());
        std::fflush(stdout);
    }
    gStop = true;
    for (std::thread& t : gServices) {
        t.join();
    }
    for (int l : gListeners) {
        close(l);
    }
    for (int sid : gSessions) {
        PeerTunnelAgent_Abort(sid);
    }
    if (gAgent) {
        PeerTunnelAgentDeInitialize();
    }
    return 0;
}
