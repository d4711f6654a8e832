#pragma once

#include "ConnTunnelBase.h"
#include "ConnTunnelPath.h"

// What both session roles hand to their tunnel establishments. Process-wide and thread-safe;
// read when an establishment is made.
namespace ConnSessionSettings {

// The race's durations (the kit's defaults unless set; tests shorten them).
void SetEstablishmentTimings(const ConnTunnelBase::Timings& timings);
ConnTunnelBase::Timings GetEstablishmentTimings();

// The path factory; an empty one restores ConnPathFactory::Default().
void SetPathFactory(ConnTunnelPathFactory factory);
ConnTunnelPathFactory GetPathFactory();

}  // namespace ConnSessionSettings
