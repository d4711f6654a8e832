// boxsim: the simulated box as a program.
//   boxsim --root DIR [--http PORT] [--https PORT] [--user U] [--password-file FILE]
//          [--unactivated]
//          [--host ADDR] [--serial SN] [--model M] [--system-status N] [--verbose]
//          [--ports-file FILE] [--route-kind DUZIVA|RADO] [--uid UID]
//          [--inquiry-port N [--inquiry-listen ADDR]] [--bonjour]
// Serves DIR's disks on 127.0.0.1 until interrupted (SIGINT or SIGTERM).
//
// The account's password (also the one the NETC device role checks) comes from the first line
// of --password-file FILE, else from the environment variable VB_BOX_PASSWORD, else it is the
// default one; it is never printed. (--password P, for throw-away test accounts only, puts it
// on the command line, where other users of the machine can read it.)
//
// --ports-file FILE keeps the box's HTTP and HTTPS ports across restarts: a box started with a
// file that names ports takes them again (so tunnels and proxies forwarding to it reach it once
// it is back); otherwise it takes free ports and writes them there.
//
// --bonjour publishes the box as "_http._tcp" through the Avahi daemon of the system bus that
// DBUS_SYSTEM_BUS_ADDRESS names (scripts/launch starts a private one); it says whether it did.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/boxsim/BoxM2MHost.h"
#include "tools/boxsim/BoxNetcDevice.h"
#include "tools/boxsim/BoxSim.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: boxsim --root DIR [--http PORT] [--https PORT] "
                 "[--user U] [--password-file FILE] [--unactivated] [--host ADDR] [--serial SN] "
                 "[--model M] [--system-status N] [--list-seed N] [--verbose]\n"
                 "       [--ports-file FILE] [--route-kind DUZIVA|RADO] [--uid UID]\n"
                 "       [--inquiry-port N [--inquiry-listen ADDR]] [--bonjour]\n"
                 "       [--m2m-host SID [--m2m-rendezvous HOST] [--m2m-rendezvous-port N]\n"
                 "        [--m2m-tat-port N] [--m2m-relay-port N] [--m2m-mask N] "
                 "[--m2m-config DIR/]\n"
                 "        [--m2m-port-map FROM=TO ...] [--m2m-stun-port-base N]]\n"
                 "       %s\n",
                 boxsim::netcDeviceUsage());
}

bool portArg(const char* text, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || v < 0 || v > 65535) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// The ports a box started with --ports-file took last time ("HTTP HTTPS"); false when the file
// is missing or names no ports.
bool readPorts(const std::string& file, int& http, int& https) {
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f) {
        return false;
    }
    int a = 0, b = 0;
    const bool ok =
        std::fscanf(f, "%d %d", &a, &b) == 2 && a > 0 && a < 65536 && b >= -1 && b < 65536;
    std::fclose(f);
    if (ok) {
        http = a;
        https = b;
    }
    return ok;
}

// The first line of a file (its line end left out); false when it cannot be read.
bool readFirstLine(const std::string& file, std::string& out) {
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f) {
        return false;
    }
    char buf[512] = {};
    const bool ok = std::fgets(buf, sizeof buf, f) != nullptr || std::feof(f);
    std::fclose(f);
    if (!ok) {
        return false;
    }
    out = buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return true;
}

// Writes the ports to a temporary name, then renames it over the file.
bool writePorts(const std::string& file, int http, int https) {
    const std::string tmp = file + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        return false;
    }
    const bool ok = std::fprintf(f, "%d %d\n", http, https) > 0;
    return std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), file.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    boxsim::BoxSim::Config config;
    config.quiet = true;
    boxsim::NetcDeviceConfig netc;
    boxsim::BoxM2MHost::Settings m2m;  // the M2M host role, when --m2m-host is given
    int m2mPort = 0;
    std::string portsFile;
    std::string passwordFile;
    bool passwordGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        bool bad = false;
        if (boxsim::parseNetcDeviceOption(
                a, [](void* n) { return (*static_cast<decltype(next)*>(n))(); }, &next, netc,
                &bad)) {
            if (bad) {
                usage();
                return 2;
            }
        } else if (a == "--root" && (v = next())) {
            config.root = v;
        } else if (a == "--http" && (v = next()) && portArg(v, config.httpPort)) {
        } else if (a == "--https" && (v = next()) && portArg(v, config.httpsPort)) {
        } else if (a == "--user" && (v = next())) {
            config.user = v;
        } else if (a == "--password-file" && (v = next())) {
            passwordFile = v;
        } else if (a == "--password" && (v = next())) {
            config.password = v;
            passwordGiven = true;
        } else if (a == "--host" && (v = next())) {
            config.host = v;
        } else if (a == "--serial" && (v = next())) {
            config.serial = v;
        } else if (a == "--model" && (v = next())) {
            config.model = v;
        } else if (a == "--system-status" && (v = next())) {
            config.systemStatus = std::atoi(v);
        } else if (a == "--unactivated") {
            config.activated = false;
        } else if (a == "--serial" && (v = next())) {
            config.serial = v;
        } else if (a == "--inquiry-port" && (v = next()) && portArg(v, config.inquiryPort)) {
        } else if (a == "--inquiry-listen" && (v = next())) {
            config.inquiryListen = v;
        } else if (a == "--ports-file" && (v = next())) {
            portsFile = v;
        } else if (a == "--route-kind" && (v = next())) {
            config.routeKind = v;
        } else if (a == "--uid" && (v = next())) {
            config.uid = v;
        } else if (a == "--m2m-stun-port-base" && (v = next()) && portArg(v, m2mPort) &&
                   m2mPort > 0 && m2mPort <= 65532) {
            m2m.stunPortBase = static_cast<uint16_t>(m2mPort);
        } else if (a == "--bonjour") {
            config.bonjour = true;
        } else if (a == "--m2m-host" && (v = next())) {
            m2m.sessionId = v;
        } else if (a == "--m2m-rendezvous" && (v = next())) {
            m2m.rendezvousHost = v;
        } else if (a == "--m2m-rendezvous-port" && (v = next()) && portArg(v, m2mPort)) {
            m2m.rendezvousPort = static_cast<uint16_t>(m2mPort);
        } else if (a == "--m2m-tat-port" && (v = next()) && portArg(v, m2mPort)) {
            m2m.tatPort = static_cast<uint16_t>(m2mPort);
        } else if (a == "--m2m-relay-port" && (v = next()) && portArg(v, m2mPort)) {
            m2m.relayPort = static_cast<uint16_t>(m2mPort);
        } else if (a == "--m2m-mask" && (v = next())) {
            m2m.mask = std::atoi(v);
        } else if (a == "--m2m-config" && (v = next())) {
            m2m.configPath = v;
        } else if (a == "--m2m-port-map" && (v = next())) {
            // FROM=TO
            char* end = nullptr;
            const long from = std::strtol(v, &end, 10);
            const long to = *end == '=' ? std::strtol(end + 1, &end, 10) : 0;
            if (*end != '\0' || from <= 0 || from > 65535 || to <= 0 || to > 65535) {
                usage();
                return 2;
            }
            m2m.portMap.emplace_back(static_cast<uint16_t>(from), static_cast<uint16_t>(to));
        } else if (a == "--list-seed" && (v = next())) {
            config.listOrderSeed = std::strtoull(v, nullptr, 10);
        } else if (a == "--verbose") {
            config.quiet = false;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if (config.root.empty()) {
        usage();
        return 2;
    }
    if (!passwordFile.empty()) {
        if (!readFirstLine(passwordFile, config.password)) {
            std::fprintf(stderr, "boxsim: cannot read the password file %s\n",
                         passwordFile.c_str());
            return 2;
        }
    } else if (const char* env = std::getenv("VB_BOX_PASSWORD"); env && !passwordGiven) {
        config.password = env;
    }

    // Block the stop signals before any thread starts, then wait for one here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A box started again takes the ports it had; when another program holds them now, it
    // takes free ones (and says so: what forwards to the old ones no longer reaches it).
    bool remembered = !portsFile.empty() && config.httpPort == 0 && config.httpsPort == 0 &&
                      readPorts(portsFile, config.httpPort, config.httpsPort);
    auto box = std::make_unique<boxsim::BoxSim>(config);
    std::string error;
    bool started = box->start(&error);
    if (!started && remembered) {
        std::fprintf(stderr,
                     "boxsim: the remembered ports %d and %d are taken (%s); taking others\n",
                     config.httpPort, config.httpsPort, error.c_str());
        config.httpPort = 0;
        config.httpsPort = 0;
        box = std::make_unique<boxsim::BoxSim>(config);
        remembered = false;
        error.clear();
        started = box->start(&error);
    }
    if (!started) {
        std::fprintf(stderr, "boxsim: %s\n", error.c_str());
        return 1;
    }
    if (!portsFile.empty() && !remembered &&
        !writePorts(portsFile, box->httpPort(), box->httpsPort())) {
        std::fprintf(stderr, "boxsim: cannot write %s\n", portsFile.c_str());
    }
    std::printf("boxsim: serving %s\n", config.root.c_str());
    std::printf("boxsim: http  %s\n", box->httpBaseUrl().c_str());
    if (box->httpsPort() > 0) {
        std::printf("boxsim: https %s\n", box->httpsBaseUrl().c_str());
    }
    if (config.bonjour) {
        // Published once the daemon confirms the service (bounded: 5 s).
        for (int i = 0; i < 50 && !box->bonjourPublished(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (box->bonjourPublished()) {
            std::printf("boxsim: bonjour _http._tcp \"%s\" published\n", config.serial.c_str());
        } else {
            std::printf("boxsim: bonjour not published (no Avahi daemon answers)\n");
        }
    }
    std::printf("boxsim: user %s, serial %s\n", config.user.c_str(), config.serial.c_str());
    std::printf("boxsim: uid %s, model %s, route %s\n", config.uid.c_str(), config.model.c_str(),
                config.routeKind.c_str());
    if (config.inquiryPort > 0) {
        std::printf("boxsim: inquiry %s:%d\n", config.inquiryListen.c_str(), config.inquiryPort);
    }
    if (!netc.uid.empty()) {
        // The NETC device role: tunnel sessions end at this box's 127.0.0.1 ports.
        netc.user = config.user;
        netc.password = config.password;
        std::printf("boxsim: netc device %s rc %d\n", netc.uid.c_str(),
                    boxsim::startNetcDevice(netc));
    }
    std::fflush(stdout);

    boxsim::BoxM2MHost m2mHost;
    if (!m2m.sessionId.empty()) {
        if (!m2mHost.start(m2m, &error)) {
            std::fprintf(stderr, "boxsim: %s\n", error.c_str());
            box->stop();
            return 1;
        }
        std::printf("boxsim: m2m host %s registered\n", m2m.sessionId.c_str());
        std::fflush(stdout);
    }

    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::printf("boxsim: stopping\n");
    if (!netc.uid.empty()) {
        boxsim::stopNetcDevice();
    }
    m2mHost.stop();
    box->stop();
    return 0;
}
