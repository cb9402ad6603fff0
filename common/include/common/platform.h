// Platform layer of the common utilities: free functions over the operating
// system (signal dispatch, thread names, clocks, socket options, process
// limits, files and folders, system log). They run on the caller's thread,
// report with booleans, numbers or -1, and write failure lines through
// Logger::Log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Group that shares the log and crash files with the product's other services.
inline constexpr const char* kServiceGroupName = "orvia-streaming";

// ---- signals ----
using SignalHandler = void (*)();
// Records handler for the signal (replacing an earlier one) and installs the
// common dispatcher without flags, so interrupted calls fail with EINTR.
// The map is not locked: install before signals may arrive.
int installSignal(int signal, SignalHandler handler);
int installTermSignal(SignalHandler handler);
int installHupSignal(SignalHandler handler);
// The installed action: calls the recorded handler, if any.
void dispatchSignal(int signal);

// ---- threads ----
// The kernel keeps at most 15 bytes; null does nothing and gives 0.
int setThreadName(const char* name);
// At most size - 1 (and 15) bytes, terminated.
void getThreadName(char* buffer, size_t size);

// ---- clocks ----
// Coarse monotonic clock: advances in kernel ticks of a few milliseconds.
uint64_t getMonotonicMicros();
uint64_t getMonotonicNanos();
uint64_t getWallClockMicros();
// Local time's offset from UTC in seconds, computed once.
int64_t getTimezoneOffset();
int64_t getLocalTimeSeconds();

// ---- sockets ----
bool setFdNoNagle(int fd, bool skip);
bool setFdKeepAlive(int fd, bool skip);
bool setFdKeepAliveInterval(int fd, int interval, int count);
bool setFdReuseAddress(int fd);
bool setFdLinger(int fd);
bool setFdTTL(int fd, int family, uint8_t ttl);
bool setFdMulticastTTL(int fd, uint8_t ttl);
bool setIPv4TOS(int fd, uint8_t tos);
bool setIPv6TOS(int fd, uint8_t tclass);
bool setFdSendTimeout(int fd, int seconds, int microseconds);
// SO_SNDBUF or SO_RCVBUF to min(max(size, 256 KiB), the maximum socket buffer size).
bool setFdBuff(int fd, int option, int size);
bool setFdBuffs(int fd, int sendSize, int receiveSize);
bool setFdSendBuff(int fd, int size);
bool setFdDefaultBuffs(int fd, bool skip);
// The option has no counterpart on Linux (signals are suppressed per send call).
bool setFdNoSigPipe(int fd);
// The option has no counterpart on Linux.
bool setFdNoPush(int fd);
// local: a Unix-domain socket, which takes no TCP options.
bool setupSocket(int fd, bool local);
bool setFdJoinIPv4Multicast(int fd, const std::string& group, uint16_t port, const std::string& source);
bool setFdCloseOnExec(int fd);
bool setFdNonBlock(int fd);
int getFdOutQueueSize(int fd);
int getFdUnackedSegments(int fd);
int getFdSendBufferSize(int fd);
// Stores max(size, 256 KiB).
void setMaxSocketBufferSize(int32_t size);
int32_t getMaxSocketBufferSize();

// ---- files and folders ----
// The service group (when it exists) and mode 0660.
bool setSharedFileAccess(const std::string& path);
// The same through an open descriptor, for files in shared folders.
bool setSharedFileAccess(int fd);
bool moveFile(const std::string& from, const std::string& to);
bool deleteFile(const std::string& path);
int64_t getFileSize(int fd);
int64_t getFileSize(const std::string& path);
// Seconds with the nanoseconds as fraction; 0 on failure.
double getFileModificationDate(const std::string& path);
bool fileExists(const std::string& path);
bool isAbsolutePath(const std::string& path);
// "" when the path cannot be resolved.
std::string getRealPath(const std::string& path);
std::string getEnvironmentVariable(const std::string& name);
// Splits at the last separator (dropped); without one, first is the whole text.
void splitAtLastChar(const std::string& text, std::string& first, std::string& second, char separator);
bool createFolder(const std::string& path, bool parents);
bool deleteFolder(const std::string& path, bool recursive);
// Canonical folder/name when it exists and lies inside the canonical folder, else "".
std::string resolvePathInFolder(const std::string& folder, const std::string& name);
// Regular files (and folders when asked); without fullPath the entries are
// relative to folder.
bool listFolder(const std::string& folder, std::vector<std::string>& result, bool fullPath, bool includeFolders,
                bool recursive);

// ---- network names and process ----
std::string resolveIPv4(const std::string& host);
bool setMaxFdCount(uint64_t& current, uint64_t& maximum);
uint64_t GetMaxFdCount();
bool enableCoreDumps();
bool killProcess(pid_t pid);
int getProcessorCount();
bool raiseProcessPriority();

// ---- system log ----
void openSyslog(const char* identity);
// Levels 0-4: critical, error, warning, info, debug; higher: debug.
void writeSyslog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void closeSyslog();
