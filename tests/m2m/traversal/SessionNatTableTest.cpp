// Whole sessions across two NATs (tests/support/TwoNatNetwork.h; root only, skipped otherwise):
// the M2M cloud with its probe and shunt servers on the WAN, boxsim as the M2M host on LAN B,
// the kit's client on LAN A (or on LAN B). Each row logs in to the box and downloads files of
// 0 to 8 MiB through the client's mapped port on 127.0.0.1 (one row: 64 MiB with 1 % of what
// NAT A forwards dropped once the tunnel is up); every file arrives with its SHA-256 and the
// tunnel has the row's type.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "ConnInvoker.h"
#include "LocalServices.h"
#include "P2PInstanceUtil.h"
#include "cURL.h"
#include "tests/m2m/support/NamespaceCheck.h"
#include "tests/m2m/support/TwoNatM2M.h"

#ifndef VB_BOXSIM_PATH
#error "VB_BOXSIM_PATH must name the boxsim program"
#endif

namespace {

using vbtest::TwoNatM2MServers;
using vbtest::TwoNatNetwork;

constexpr uint16_t kBoxHttpPort = 8080;  // on the box's 127.0.0.1
constexpr uint16_t kMappedPort = 10001;  // on the client's 127.0.0.1
constexpr const char* kSid = "BOXNAT";
// How long the STUN-over-TCP path has alone before the other paths start.
constexpr auto kStunTcpWindow = std::chrono::milliseconds(4000);

const std::vector<size_t> kSizes = {0, 1, 65536 + 3, size_t{8} << 20};
const std::vector<size_t> kBulk = {size_t{64} << 20};

struct Row {
    const char* name;
    int mask;
    int expectedType;
    bool dropTcpBetweenNats = false;
    bool portChangingB = false;
    bool clientOnLanB = false;
    bool bulkAtLoss = false;  // one 64 MiB file, 1 % loss at NAT A once the tunnel is up

    const std::vector<size_t>& sizes() const { return bulkAtLoss ? kBulk : kSizes; }
};

bool fileHas(const std::string& file, const std::string& text) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str().find(text) != std::string::npos;
}

// The value after "key" in a JSON text (a string's characters, or a number's digits).
std::string jsonValue(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos)
        return {};
    at = json.find(':', at + key.size() + 2);
    if (at == std::string::npos)
        return {};
    ++at;
    while (at < json.size() && (json[at] == ' ' || json[at] == '"'))
        ++at;
    size_t end = at;
    while (end < json.size() && json[end] != '"' && json[end] != ',' && json[end] != '}' &&
           json[end] != ' ' && json[end] != '\n')
        ++end;
    return json.substr(at, end - at);
}

std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
    return vbtest::toHex(digest, n);
}

// One HTTP/1.1 GET through the mapped port: (status, body); status 0 when no whole reply came.
std::pair<int, std::string> httpGet(const std::string& target) {
    const int fd = connectLoopback(kMappedPort);
    if (fd < 0)
        return {0, {}};
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string reply;
    const bool ok = sendAll(fd, request.data(), request.size()) && recvToEnd(fd, reply);
    ::close(fd);
    const size_t head = reply.find("\r\n\r\n");
    if (!ok || head == std::string::npos || reply.compare(0, 9, "HTTP/1.1 ") != 0) {
        std::fprintf(stderr, "GET %s: %s reply of %zu bytes: %s\n", target.c_str(),
                     ok ? "whole" : "cut", reply.size(), reply.substr(0, 300).c_str());
        return {0, {}};
    }
    const int status = std::atoi(reply.c_str() + 9);
    std::string body = reply.substr(head + 4);
    // Whole only when the announced length came; without one (an empty file's reply) the
    // body ends with the connection, and must not be chunked.
    const std::string header = reply.substr(0, head);
    const size_t lengthAt = header.find("Content-Length: ");
    if (lengthAt == std::string::npos
            ? header.find("Transfer-Encoding") != std::string::npos
            : std::strtoull(header.c_str() + lengthAt + 16, nullptr, 10) != body.size())
        return {0, {}};
    return {status, body};
}

// What a row's client, and then the row, ends with when the STUN-over-TCP window ran out before
// that path connected (other failures count checks, at most 100).
constexpr int kWindowRanOut = 101;

// The client's side of a row, in its LAN: waits for the box's registration, opens the tunnel,
// logs in and downloads every file. The number of failed checks, or kWindowRanOut.
int runClient(const Row& row, const std::string& dir, const std::string& boxLog,
              const std::vector<std::string>& shas, const std::function<bool()>& switchLossOn) {
    int failures = 0;
    bool registered = false;
    for (int i = 0; i < 300 && !(registered = fileHas(boxLog, "registered")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    NS_CHECK(failures, registered);
    if (!registered)
        return failures;
    Config::ResetForTesting();
    cURL::SetRendezvousPort(TwoNatM2MServers::kRendezvousPort);
    ConnInvoker::setServerPorts(TwoNatM2MServers::kTatPort, TwoNatM2MServers::kRelayPort);
    ConnInvoker::setConfigPath(dir + "/client-");
    ConnInvoker::setConfigType(row.mask);
    const auto started = std::chrono::steady_clock::now();
    const P2PResultValue r =
        ConnInvoker::StartConnClient(kSid, TwoNatNetwork::kServer1, 12000, {}, {});
    const auto took = std::chrono::steady_clock::now() - started;
    NS_CHECK(failures, r.code == 0);
    if (r.code != 0)
        return failures;
    const TunnelInfo info = ConnInvoker::GetClientTunnelInfomation(r.text);
    std::fprintf(stderr, "%s: tunnel type %d, peer %s\n", row.name, info.type,
                 info.peerAddress.c_str());
    if (row.expectedType == 2 && row.mask != 2 && info.type != 2 && took >= kStunTcpWindow) {
        // The STUN-over-TCP path did not connect within its window, so the others won. On a
        // machine busy enough, hole punching through both NATs may take longer than that; the
        // row says so, and is run again.
        std::fprintf(stderr, "%s: the STUN-over-TCP window ran out\n", row.name);
        ConnInvoker::StopConnClient(r.text);
        return kWindowRanOut;
    }
    NS_CHECK(failures, info.type == row.expectedType);
    NS_CHECK(failures,
             ConnInvoker::AddClientPortMapping(r.text, kMappedPort, kBoxHttpPort).code == 0);

    const auto [loginStatus, login] =
        httpGet("/rest/1.0/login?action=login&user_name=admin&password=velbox2024");
    NS_CHECK(failures, loginStatus == 200);
    const std::string code = jsonValue(login, "access_token code");
    const std::string time = jsonValue(login, "time");
    const std::string token = md5Hex(code + time) + ":" + time + ":" + jsonValue(login, "user_id");
    NS_CHECK(failures, !code.empty() && !time.empty());
    if (code.empty() || time.empty())
        std::fprintf(stderr, "%s: login answered %d: %s\n", row.name, loginStatus, login.c_str());
    if (row.bulkAtLoss)
        NS_CHECK(failures, switchLossOn());
    for (size_t i = 0; i < row.sizes().size(); ++i) {
        const auto [status, body] = httpGet("/rest/1.0/file?action=download&path=/drives/disk_a/f" +
                                            std::to_string(i) + "&access_token=" + token);
        NS_CHECK(failures, status == 200);
        if (status != 200)
            std::fprintf(stderr, "%s: file %zu: status %d, %s\n", row.name, i, status,
                         body.substr(0, 200).c_str());
        NS_CHECK(failures, body.size() == row.sizes()[i]);
        NS_CHECK(failures, vbtest::sha256Hex(body.data(), body.size()) == shas[i]);
    }
    ConnInvoker::StopConnClient(r.text);
    return failures;
}

// One row in a WAN namespace of its own: 0 passed, 77 no namespaces, kWindowRanOut when only the
// client's STUN-over-TCP window ran out, else failed checks.
int runRow(const Row& row) {
    TwoNatNetwork net;
    TwoNatNetwork::Options options;
    options.portChangingB = row.portChangingB;
    options.hostsB = row.clientOnLanB ? 2 : 1;
    if (!net.build(options))
        return 77;
    if (row.dropTcpBetweenNats && !net.dropTcpBetweenNats())
        return 77;
    const char* home = std::getenv("HOME");
    const std::string dir = std::string(home ? home : "/tmp") + "/natrow-" + net.tag();
    const std::string boxRoot = dir + "/box";
    const std::string boxLog = dir + "/boxsim.log";
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + boxRoot + "/disk_a'").c_str());
    std::vector<std::string> shas;
    for (size_t i = 0; i < row.sizes().size(); ++i) {
        std::string bytes(row.sizes()[i], '\0');
        ByteStream(i + 1).fill(bytes.data(), bytes.size());
        std::ofstream(boxRoot + "/disk_a/f" + std::to_string(i), std::ios::binary) << bytes;
        shas.push_back(vbtest::sha256Hex(bytes.data(), bytes.size()));
    }

    // The children first, while this process has no thread.
    int clientStatus = 0;
    const int failures = vbtest::runSideAgainstBox(
        net, row.clientOnLanB ? net.lanB(1) : net.lanA(0),
        vbtest::boxsimM2MHostArgs(VB_BOXSIM_PATH, boxRoot, kSid, row.mask, dir + "/host-",
                                  kBoxHttpPort),
        boxLog,
        [&] {
            const int f =
                runClient(row, dir, boxLog, shas, [&net] { return net.setLoss(true, 0.01); });
            return f == kWindowRanOut ? f : std::min(f, 100);
        },
        dir, row.name, &clientStatus);
    return failures == 1 && clientStatus == kWindowRanOut ? kWindowRanOut : failures;
}

// A row whose STUN-over-TCP window ran out under load runs again, up to three times in all:
// a path that never connects in time still fails.
void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        for (int attempt = 1;; ++attempt) {
            const int status = vbtest::inNetworkNamespace("ip link set lo up",
                                                          [&] { return runRow(row); });
            if (status == vbtest::kNoNamespace) {
                vbtest::skipWithoutNamespace();
                return;
            }
            if (status == kWindowRanOut && attempt < 3) {
                std::fprintf(stderr, "%s: again (attempt %d)\n", row.name, attempt + 1);
                continue;
            }
            EXPECT_EQ(status, 0) << row.name;
            break;
        }
    }
}

TEST(NatSessionTable, StunOverTcpAcrossTwoNatsCarriesTheBoxsHttp) {
    runRows({{"mask 2: STUN over TCP", 2, 2}});
}

TEST(NatSessionTableSlow, EachMaskAcrossTwoNatsCarriesTheBoxsHttp) {
    runRows({
        {"mask 4: STUN over UDP", 4, 4},
        {"mask 6, TCP between the NATs dropped: STUN over UDP", 6, 4, true},
        {"mask 15: STUN over TCP within its window", 15, 2},
        {"mask 1, client on LAN B: direct", 1, 1, false, false, true},
        {"mask 4, 1 % loss once the tunnel is up: 64 MiB", 4, 4, false, false, false, true},
    });
}

// NAT B gives each flow a new port: neither STUN path can meet (each runs out its time), the
// session ends on the relay.
TEST(NatSessionTableSlow, PortChangingNatEndsOnTheRelay) {
    runRows({
        {"mask 15, NAT B changes ports: relay", 15, 8, false, true},
    });
}

}  // namespace
