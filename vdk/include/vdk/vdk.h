// Process entry of the recorder vdk: command line, process preparation,
// the RecordingService start, the wait for SIGTERM and the orderly stop.
// vdk/main.cpp only calls Main.
#pragma once

#include <atomic>

namespace qv::vdk {

// Set (release) by the SIGTERM handler and never reset; long file
// operations of other subsystems receive its address as their stop flag.
extern std::atomic<bool> g_shutdown_requested;

// Self-pipe from the SIGTERM handler to Main: [0] read end, [1] write end.
extern int g_shutdown_pipe[2];

// The SIGTERM handler: async-signal-safe, keeps errno.
void quitSignalHandler();

// 0 after an orderly shutdown, 1 on every failure (and after "--help").
int Main(int argc, char** argv);

}  // namespace qv::vdk
