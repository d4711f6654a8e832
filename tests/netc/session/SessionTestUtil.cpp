#include "tests/netc/session/SessionTestUtil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "netc/Include/NETCSettings.h"
#include "netc/Src/NETC/NetcTestHooks.h"

namespace netctest {
namespace {

std::mutex gRecordLock;
std::vector<Captured>* gRecorded = nullptr;

int32_t recordingSink(TConnection* /*connection*/, void* message, int32_t length,
                      const char* address, uint16_t port) {
    if (message == nullptr || length < NETC_HEADER_SIZE || address == nullptr) {
        return 0;
    }
    auto* header = static_cast<uint8_t*>(message);
    const bool partial = (header[3] & NETC_FLAG_PARTIAL) != 0;
    header[3] |= NETC_FLAG_SCRAMBLED;
    std::vector<uint8_t> wire(static_cast<size_t>(length));
    _NETC_Scramble(message, wire.data(), static_cast<uint16_t>(length),
                   partial ? NETC_PARTIAL_SPAN : static_cast<uint16_t>(length));
    // As the receive path does: the header alone, then the body.
    Captured c;
    c.bytes.assign(static_cast<size_t>(length), 0);
    _NETC_Unscramble(wire.data(), c.bytes.data(), NETC_HEADER_SIZE, NETC_HEADER_SIZE);
    const uint16_t body = static_cast<uint16_t>(length - NETC_HEADER_SIZE);
    _NETC_Unscramble(wire.data() + NETC_HEADER_SIZE, c.bytes.data() + NETC_HEADER_SIZE, body,
                     partial ? NETC_PARTIAL_BODY_SPAN : body);
    c.address = address;
    c.port = port;
    std::lock_guard<std::mutex> guard(gRecordLock);
    if (gRecorded != nullptr) {
        gRecorded->push_back(std::move(c));
    }
    return length;
}

}  // namespace

void NetcSessionTest::SetUp() {
    NETC_Setting_ResetMasters();
    NETC_Setting_SetMasterName(0, "");
    NETC_Setting_SetMasterName(1, "");
    netc_test::setKeepAliveTickMs(1000);
    NETC_Setup_Session_Alive_Timeout(NETC_DEFAULT_ALIVE_TIMEOUT_S);
    ASSERT_EQ(NETC_Initialize2(0), 0);
}

void NetcSessionTest::TearDown() {
    netc_test::setSendSink(nullptr);
    NETC_DeInitialize();
    netc_test::setDevice(nullptr, false);
    netc_test::setKeepAliveTickMs(1000);
    NETC_Setting_ResetMasters();
}

NETCMessageHeader Captured::header() const {
    NETCMessageHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

std::string Captured::hex() const {
    return hexOf(bytes.data(), bytes.size());
}

Recorder::Recorder() {
    {
        std::lock_guard<std::mutex> guard(gRecordLock);
        delete gRecorded;
        gRecorded = new std::vector<Captured>();
    }
    netc_test::setSendSink(recordingSink);
}

Recorder::~Recorder() {
    netc_test::setSendSink(nullptr);
    std::lock_guard<std::mutex> guard(gRecordLock);
    delete gRecorded;
    gRecorded = nullptr;
}

std::vector<Captured> Recorder::take() {
    std::lock_guard<std::mutex> guard(gRecordLock);
    std::vector<Captured> out;
    out.swap(*gRecorded);
    return out;
}

std::vector<Captured> Recorder::take(uint16_t type) {
    std::vector<Captured> out;
    for (Captured& c : take()) {
        if (c.header().type == type) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

std::vector<uint8_t> bytesOfHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    if (in_ >= 0) {
        const char quit[] = "quit\n";
        (void)!write(in_, quit, sizeof quit - 1);
        close(in_);
    }
    if (pid_ > 0) {
        // Bounded wait for an orderly end, then a kill.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (out_ >= 0) {
        close(out_);
    }
}

std::string ChildProcess::readLine(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t eol = pending_.find('\n');
        if (eol != std::string::npos) {
            std::string line = pending_.substr(0, eol);
            pending_.erase(0, eol + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || out_ < 0) {
            return "";
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            return "";
        }
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

std::string ChildProcess::command(const std::string& line, int timeoutMs) {
    const std::string text = line + "\n";
    if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return "";
    }
    return readLine(timeoutMs);
}

std::string word(const std::string& line, int n) {
    std::istringstream in(line);
    std::string w;
    for (int i = 0; i <= n; ++i) {
        if (!(in >> w)) {
            return "";
        }
    }
    return w;
}

int intWord(const std::string& line, int n) {
    const std::string w = word(line, n);
    return w.empty() ? -99999 : std::stoi(w);
}

}  // namespace netctest
