// The recorder's links to its environment: the root directory named by the
// environment, whether init started the process, the systemd notifications
// (readiness, watchdog, stopping) and the return of freed heap memory to the
// system. The export tool has no use for them.
#pragma once

#include <string>

// First usable directory of QV_EXTERNAL_DIR and QV_INTERNAL_DIR, in this
// order, or an empty text; every candidate is reported on standard output.
std::string GetRootDirectoryFromEnv();

// True when QV_EXTERNAL_DIR is set and names an existing directory.
bool IsExternalDirAvailable();

// True when the parent process is init, i.e. systemd may watch this process.
bool IsParentInit();

// sd_notify messages; true when the message was sent.
bool NotifySystemdReady();
bool NotifySystemdWatchdog();
bool NotifySystemdStopping();

// Hands the pages that the allocator keeps free, in every arena, back to the
// system; what is in use stays. Freed memory otherwise stays resident after
// a burst. A pass over a large heap takes some milliseconds.
void ReleaseFreeHeapMemory();
