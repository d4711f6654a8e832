/*
 * Starts and stops the NETC layer around each session test and captures the messages it sends.
 * While a Recorder exists, the send hook passes outgoing messages to a sink, which scrambles and
 * unscrambles each one and appends the result to a shared list that take() empties. That list is a
 * single global under one mutex, so Recorders must not overlap: constructing a second deletes the
 * first one's list.
 */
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
#include "tests/support/Bytes.h"

namespace netctest {
namespace {

std::mutex gRecordLock;
std::vector<Captured>* gRecorded = nullptr;

int32_t recordingSink(TConnection* connection, void* message, int32_t length, const char* address,
                      uint16_t port) {
    // A length below the header size would make the body length computed further down wrap around;
    // a bare header gives a body of 0.
    if (message == nullptr || length < NETC_HEADER_SIZE || address == nullptr) {
        return 0;
    }
    auto* header = static_cast<uint8_t*>(message);
    const bool partial = (header[3] & NETC_FLAG_PARTIAL) != 0;
    // Set in the caller's own buffer before scrambling, so the captured header carries the flag
    // too.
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
    c.connection = connection;
    std::lock_guard<std::mutex> guard(gRecordLock);
    // A send that arrives after the Recorder has gone is dropped but still reported as fully sent.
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
    // Unhooked first, so nothing sent during de-initialisation reaches the sink.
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
    // Hooked only once the list exists; the destructor undoes this in reverse order.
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
    // Leaves an empty list behind, so the next call returns only later messages.
    out.swap(*gRecorded);
    return out;
}

std::vector<Captured> Recorder::take(uint16_t type) {
    std::vector<Captured> out;
    // Messages of other types are removed from the record as well, and lost.
    for (Captured& c : take()) {
        if (c.header().type == type) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

std::vector<uint8_t> bytesOfHex(const std::string& hex) {
    return vbtest::fromHex(hex);
}

}  // namespace netctest
