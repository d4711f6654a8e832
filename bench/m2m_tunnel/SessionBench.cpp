// Throughput through a port mapped by real kit sessions: a host and a client session that meet
// through the simulated M2M cloud (in this process) and race their paths, next to a socat
// forward to the same service over the same addresses.
//
// Usage: m2m_session_bench relay|direct [MiB] [runs, 3 by default; medians are reported]
//   relay:  loopback, path mask 8 (the tunnel's stream goes through cloudsim's relay);
//   direct: path mask 1; run it inside a network namespace whose loopback holds 10.88.0.1 and
//           10.88.0.2 (run.sh does this as root): the service listens on 10.88.0.2, the peers
//           dial each other between the two addresses.
// Each tunnel transfer is followed by `openssl speed -evp aes-128-cbc` (64 KiB blocks, one core,
// one second), so the cipher's rate is taken under the same load as the transfer beside it.
// Prints "+R:<row>:<MB/s>" lines (medians of the runs), "+C:session-<mode>:<MB/s>" (the median
// of the cipher rates), "+U:session-<mode>:<s>" (the median CPU seconds per GB of the process)
// and a table.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "ConnInvoker.h"
#include "LocalServices.h"
#include "NetworkUtil.h"
#include "P2PInstanceUtil.h"
#include "bench/BenchRows.h"
#include "bench/m2m_tunnel/BulkTransfer.h"
#include "cURL.h"
#include "tests/support/FreePort.h"
#include "tools/cloudsim/m2m/M2MCloud.h"

namespace {

using m2mbench::median;
using m2mbench::sink;
using m2mbench::throughput;

// Bytes per second `openssl speed` encrypts with AES-128-CBC on one core in 64 KiB blocks; 0 when
// it cannot be run.
double opensslEncryptRate() {
    FILE* out = ::popen(
        "openssl speed -elapsed -mr -seconds 1 -bytes 65536 -evp aes-128-cbc 2>/dev/null", "r");
    if (out == nullptr)
        return 0;
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        // +F:<index>:<cipher>:<bytes per second>
        std::string text(line);
        if (text.rfind("+F:", 0) != 0)
            continue;
        const size_t last = text.rfind(':');
        rate = std::strtod(text.c_str() + last + 1, nullptr);
    }
    ::pclose(out);
    return rate;
}

// A sink listening on ip (a relay to the loopback service when ip is not 127.0.0.1: socat).
pid_t startSocat(uint16_t listenPort, const std::string& targetIp, uint16_t targetPort) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string listen =
            "TCP-LISTEN:" + std::to_string(listenPort) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string target = "TCP:" + targetIp + ":" + std::to_string(targetPort);
        ::execlp("socat", "socat", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// CPU seconds this process (all its threads, no child) has used so far.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "relay";
    const uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512) << 20;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const bool direct = mode == "direct";
    ::signal(SIGPIPE, SIG_IGN);

    // The service: on 127.0.0.1 for the tunnel's host side; the socat row reaches it through
    // the peer address in the direct mode.
    LocalService service(sink);

    std::string error;
    auto cloud = cloudsim::M2MCloud::start(cloudsim::M2MCloud::Options{}, &error);
    if (!cloud) {
        std::fprintf(stderr, "m2m_session_bench: %s\n", error.c_str());
        return 1;
    }
    cURL::SetRendezvousPort(cloud->rendezvousPort());
    ConnInvoker::setServerPorts(cloud->tatPort(), cloud->relayPort());
    ConnInvoker::setConfigPath("/tmp/m2m-session-bench-");
    ConnInvoker::setConfigType(direct ? 1 : 8);
    if (!direct)
        NetworkUtil::SetLocalAddressSource([] { return std::vector<std::string>{}; });

    if (ConnInvoker::StartConnHost("BENCH", "127.0.0.1", 3000, {}, {}).code != 0) {
        std::fprintf(stderr, "m2m_session_bench: the host did not register\n");
        return 1;
    }
    const P2PResultValue client = ConnInvoker::StartConnClient("BENCH", "127.0.0.1", 2000, {}, {});
    if (client.code != 0) {
        std::fprintf(stderr, "m2m_session_bench: no tunnel (%d %s)\n", client.code,
                     ConnInvoker::PrintErrorCode(client).c_str());
        return 1;
    }
    const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(client.text);
    const uint16_t local = vbtest::freeLoopbackPort();
    ConnInvoker::AddClientPortMapping(client.text, local, service.port());
    // Next to each transfer's rate: the CPU time the process spent on it (the sending and
    // receiving threads, both sessions' loops, cloudsim), per GB. It depends far less on what
    // else the machine runs than the wall-clock rate does, so it shows what a change costs.
    std::vector<double> cipherRates;
    std::vector<double> cpuPerGB;
    double cpuMark = processCpuSeconds();
    const std::vector<double> tunnelRates = m2mbench::transferRates(local, total, runs, [&](int) {
        cpuPerGB.push_back((processCpuSeconds() - cpuMark) / (static_cast<double>(total) / 1e9));
        cipherRates.push_back(opensslEncryptRate());
        cpuMark = processCpuSeconds();
    });
    const double tunnel = median(tunnelRates);
    const double cipher = median(cipherRates);
    for (size_t i = 0; i < tunnelRates.size(); ++i) {
        std::printf(
            "  run %zu: tunnel %8.1f MB/s (%.2f CPU s per GB), openssl encrypt right after "
            "%8.1f MB/s\n",
            i + 1, tunnelRates[i] / 1e6, cpuPerGB[i], cipherRates[i] / 1e6);
    }

    // socat over the same way to the same service: through the relay-free loopback in the
    // relay mode, across the two addresses in the direct mode (a second socat on 10.88.0.2).
    double socatRate = 0;
    {
        const uint16_t front = vbtest::freeLoopbackPort();
        pid_t inner = -1;
        pid_t outer = -1;
        if (direct) {
            const uint16_t middle = 40000 + static_cast<uint16_t>(::getpid() % 10000);
            inner = ::fork();
            if (inner == 0) {
                const std::string listen =
                    "TCP-LISTEN:" + std::to_string(middle) + ",bind=10.88.0.2,reuseaddr,fork";
                const std::string target = "TCP:127.0.0.1:" + std::to_string(service.port());
                ::execlp("socat", "socat", listen.c_str(), target.c_str(),
                         static_cast<char*>(nullptr));
                ::_exit(127);
            }
            outer = startSocat(front, "10.88.0.2", middle);
        } else {
            outer = startSocat(front, "127.0.0.1", service.port());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        socatRate = throughput(front, total, runs);
        for (pid_t p : {outer, inner}) {
            if (p > 0) {
                ::kill(p, SIGTERM);
                ::waitpid(p, nullptr, 0);
            }
        }
    }

    std::printf("%-28s %10.1f MB/s  (type %d, peer %s)\n", ("tunnel via sessions, " + mode).c_str(),
                tunnel / 1e6, info.type, info.peerAddress.c_str());
    std::printf("%-28s %10.1f MB/s\n", ("socat, " + mode + " route").c_str(), socatRate / 1e6);
    std::printf("+R:session-%s:%.1f\n+R:socat-%s:%.1f\n+C:session-%s:%.1f\n+U:session-%s:%.3f\n",
                mode.c_str(), tunnel / 1e6, mode.c_str(), socatRate / 1e6, mode.c_str(),
                cipher / 1e6, mode.c_str(), median(cpuPerGB));
    vbbench::printHeader();
    vbbench::printRow(
        {"throughput, sessions vs socat, " + mode, tunnel / 1e6, socatRate / 1e6, "MB/s"});
    std::fflush(stdout);
    ConnInvoker::registry().StopAll();
    return 0;
}
