// Seams of the PeerTunnel module for tests, the fuzz target and the simulated box's device role.
// Not part of the SDK's interface.
#pragma once

#include "netc/Src/PeerTunnel/TunnelInternal.h"

extern "C" {
// Replaces the RDX calls of the module (nullptr fields, or a null pointer: the real ones).
void ptnl_testing_set_io(const ptnl::Io* replacement);
// The login-reply wait, RDX_Create's wait and the device's login read (ms; 0: default).
void ptnl_testing_set_timeouts(int loginReplyMs, int rdxCreateMs, int deviceLoginReadMs);
// Device role: the address the probe listener binds (default 0.0.0.0); applies at the next start.
void ptnl_device_set_probe_address(const char* address);
// Device role: tunnel connections the agent opens to port from[i] go to port to[i] instead (the
// simulated box serves on other ports than the real one); count 0 clears the map.
void ptnl_device_set_port_map(const uint16_t* from, const uint16_t* to, int count);
// Device role: ignore every login (no answer), and answer probes with a wrong token.
void ptnl_device_set_switches(int ignoreLogins, int breakProbe);
}
