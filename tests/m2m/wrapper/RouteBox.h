#pragma once
// The box the application's M2M route reaches in these tests: the kit installed for the route,
// and the box's record in the device store as the current device. Characters 11-20 then 1-10
// of its UID give the session ID boxsim registers under, "0123456789ABCDEFGHIJ".

#include <memory>

#include "connect/VBM2MKitAdapter.h"
#include "session/VBDeviceRLMManager.h"

constexpr const char* kRouteBoxUid = "XABCDEFGHIJ0123456789-tail";

inline void installKitAndRouteBox() {
    VBM2MKit::install(std::make_shared<VBM2MKitAdapter>());
    auto& store = VBDeviceRLMManager::defaultManager();
    store.addDeviceInfo(
        VBDeviceRLMObj("VB5MM2M0001", "127.0.0.1", "VB-RWQ-M5", "", 100, kRouteBoxUid, "o"));
    store.waitForWrites();
    store.setCurrentSn("VB5MM2M0001");
}
