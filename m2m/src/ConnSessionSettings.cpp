/*
 * Holds the process-wide establishment timings and path factory; setters and getters exchange
 * copies under one lock, so a caller's copy is unaffected by later changes.
 */
#include "ConnSessionSettings.h"

#include <mutex>

#include "ConnPathFactory.h"

namespace {
std::mutex g_lock;
ConnTunnelBase::Timings g_timings;  // guarded by g_lock
ConnTunnelPathFactory g_factory;    // guarded by g_lock
}  // namespace

namespace ConnSessionSettings {

void SetEstablishmentTimings(const ConnTunnelBase::Timings& timings) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_timings = timings;
}

ConnTunnelBase::Timings GetEstablishmentTimings() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_timings;
}

// Passing an empty factory brings back the default one, since GetPathFactory tests for it.
void SetPathFactory(ConnTunnelPathFactory factory) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_factory = std::move(factory);
}

ConnTunnelPathFactory GetPathFactory() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_factory) {
            return g_factory;
        }
    }
    // Reached only when no factory is set, with g_lock already released.
    return ConnPathFactory::Default();
}

}  // namespace ConnSessionSettings
