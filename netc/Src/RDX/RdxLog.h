#pragma once

// RDX's diagnostic lines (the "LogFile_rdxapi" hook). Silent unless a hook is installed; a hook
// runs on the thread that logs, possibly with the NETC session lock held, and must not block.
using RdxLogHook = void (*)(const char* line);

void rdxSetLogHook(RdxLogHook hook);
void rdxLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
