#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/Result.h"

// Small file helpers shared by the parts of the platform that keep files.
namespace plat::files {

// Writes `data` to `path` so that a reader (or a crash at any moment) sees either the old file
// or the complete new one, never a partial file: a temporary file in the same folder with
// mode `mode`, written and flushed to disk, then renamed over `path`, then the folder flushed.
// The temporary name begins with "." and ends in ".tmp".
Status writeAtomically(const std::string& path, std::string_view data, unsigned mode = 0600);

// Reads a whole file. Fails with the errno of the failing call (ENOENT when it is missing).
Result<std::string> readFile(const std::string& path);

// Moves `path` aside to "<path>.<tag>-<yyyyMMdd-HHmmss>" (with "-2", "-3", ... when taken) and
// returns the new path. Never deletes or overwrites anything.
Result<std::string> moveAside(const std::string& path, const std::string& tag);

bool exists(const std::string& path);

}  // namespace plat::files
