#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/netc_message.h"
#include "tests/netc/session/SessionPattern.h"
#include "tests/support/ChildProcess.h"

namespace netctest {

// Each test starts with the NETC layer initialised (port 0, default options, master names that
// resolve nowhere but on this host) and ends with it de-initialised and every test seam reset.
class NetcSessionTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// One message the layer sent, as its receiver sees it after unscrambling.
struct Captured {
    std::vector<uint8_t> bytes;  // header and body
    std::string address;
    uint16_t port = 0;                 // network order
    const void* connection = nullptr;  // the socket it was sent from
    NETCMessageHeader header() const;
    const uint8_t* body() const { return bytes.data() + NETC_HEADER_SIZE; }
    std::string hex() const;
};

// A recording connection: while installed, every message the layer sends is scrambled as on the
// wire, unscrambled as a receiver would, and kept here instead of being sent.
class Recorder {
  public:
    Recorder();
    ~Recorder();
    std::vector<Captured> take();
    std::vector<Captured> take(uint16_t type);
};

std::vector<uint8_t> bytesOfHex(const std::string& hex);

// A helper program on pipes: one command line in, one answer line out.
using vbtest::ChildProcess;
using vbtest::intWord;
using vbtest::word;

}  // namespace netctest
