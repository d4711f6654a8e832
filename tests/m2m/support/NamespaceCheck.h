#pragma once
// A test's checks run in a network namespace of their own (tests/support/NetNamespace.h), with
// the outcome given to GoogleTest.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/NetNamespace.h"

namespace vbtest {

inline void skipWithoutNamespace() {
    GTEST_SKIP() << "needs root and iproute2 (iptables, bridges) for network namespaces";
}

// Runs body, which returns its number of failed checks (NS_CHECK), in a forked child inside a
// network namespace of its own with loopback up, after the shell commands of setup. The test
// fails when a check failed or the child did not end cleanly (a sanitizer's finding), named by
// what; it is skipped where no namespace can be made, and then false comes back so that a
// caller going through rows stops.
inline bool checkInNetworkNamespace(const std::string& setup, const std::function<int()>& body,
                                    const std::string& what = {}) {
    const std::string commands = "ip link set lo up" + (setup.empty() ? "" : " && " + setup);
    const int status = inNetworkNamespace(commands, body);
    if (status == kNoNamespace) {
        skipWithoutNamespace();
        return false;
    }
    EXPECT_EQ(status, 0) << what;
    return true;
}

}  // namespace vbtest
