// Crash log: a small text file next to the log files, opened at start-up
// with the process id, start time, version banner and memory map, to which
// the fatal-signal handler appends the tail of recent lines, the signal, its
// sender, the time and two backtraces (the system's and a frame-pointer
// walk) before the process kills itself with SIGKILL. The handler uses only
// static buffers, the open descriptor and calls safe inside a signal handler.
//
// Files: "<base>.crash.log", older ones "<base>.crash.log.1" (newest) to
// ".9", mode 0660, group "orvia-streaming".
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

// Once per process: reserves the tail, opens the crash log and installs the
// handler for SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS and SIGTRAP. 0, or
// the errno form of the failing call (then no handler is installed).
int32_t InstallCrashHandler(const std::string& logBasePath, const std::string& version);
// Rotates and opens the crash log and writes its head.
int32_t OpenCrashLog(const std::string& logBasePath, const std::string& version);
// Renames the older crash logs, opens a fresh one and keeps its descriptor.
int32_t RotateCrashLogs(const std::string& crashLogPath);
// The installed handler: writes the crash lines and kills the process.
[[noreturn]] void OnCrashSignal(int signal, siginfo_t* info, void* context);
// Writes "frm:" lines of the frame-pointer chain, at most maximum frames.
void WalkFramePointers(int maximum);
// Appends a line to the tail written on a crash (at most 256 KiB are kept).
void AppendCrashLogTail(const std::string& line);
