// The device's own identity: its UID and the capability identity record made from it, and the
// three facts others ask of it (a login ran, it is logged in, the master refused service).
//
// Owner: netc_device_login.cpp (the login sets it; initialisation and de-initialisation clear
// it). The UID and the record are under gIdentityLock, a leaf: it is taken with or without
// gSessionLock held, and whoever holds it takes no other lock of the layer, calls nothing back and
// sends nothing; readers take a copy. The facts are atomic: the login writes them under its own
// hold of gSessionLock, readers (the session calls, the dispatchers, the recent-closed list) need
// no lock to read a flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_platform.h"

namespace netc {

struct DeviceIdentity {
    // ---- gIdentityLock
    char uid[NETC_UID_LENGTH + 1] = {};
    uint8_t identity[28] = {};  // the capability identity record: UID and 8 more bytes
    // ---- atomic
    std::atomic<bool> loginRan{false};  // NETC_Device_Login has run in this process
    std::atomic<bool> loggedIn{false};  // logged in as a device: closed random ids are remembered
    std::atomic<bool> refused{false};   // the master refused service (-59)
};

// The identity's lock (a leaf; see above).
extern pfm_mutex gIdentityLock;

// Clears the identity (initialisation, de-initialisation).
void resetDeviceIdentity();
// Takes uid (cut to 20 characters) as the device's UID and makes the identity record from it.
void setDeviceUid(const char* uid);
// The device's own UID (empty when it is not logged in) into out[21]; true when a login ran.
// deviceUidLocked is the same call for a caller that holds gSessionLock (the identity's lock is
// a leaf, so either may be called with it held).
bool deviceUid(char* out);
bool deviceUidLocked(char* out);
// The capability identity record into out[28].
void deviceIdentityRecord(uint8_t out[28]);

}  // namespace netc
