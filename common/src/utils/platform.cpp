/*
 * Wraps Linux calls for signals, threads, clocks, sockets, files, process limits and syslog in
 * small free functions. Failed system calls come back as false, -1, 0 or an empty string, often
 * with a log line, while installSignal aborts. Some socket options are treated as optional: their
 * failure is logged and the function still returns true. The functions share three process-wide
 * values: the signal handler table, the socket buffer maximum and the cached timezone offset.
 * setupSocket runs the socket helpers in a fixed order and stops at the first required one that
 * fails.
 */
#include "common/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "common/logger.h"
#include "common/textutils.h"
#include "utils/servicegroup.h"

#define PLATFORM_LOG(level, ...) Logger::Log((level), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

std::map<int, SignalHandler> g_signalHandlers;
std::atomic<int32_t> g_maxSocketBufferSize{0x200000};
// -1 stands for not computed yet.
std::atomic<int64_t> g_timezoneOffset{-1};
constexpr int kMinSocketBuffer = 0x40000;

bool SetIntOption(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

}  // namespace

// getgrnam_r returns 0 with a null result when the group does not exist, so both are checked. gid
// is written on success alone.
bool LookupServiceGroup(gid_t& gid) {
  char buffer[1024];
  struct group entry;
  struct group* found = nullptr;
  if (getgrnam_r(kServiceGroupName, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return false;
  gid = found->gr_gid;
  return true;
}

// ---- signals ----

void dispatchSignal(int signal) {
  auto it = g_signalHandlers.find(signal);
  if (it != g_signalHandlers.end() && it->second != nullptr) it->second();
}

namespace {
void DispatchAction(int signal) { dispatchSignal(signal); }
}  // namespace

// Stores the handler before sigaction, so that the first signal delivered already finds it.
// Handlers run in signal context and must keep to what is allowed there. A null handler makes the
// signal do nothing.
int installSignal(int signal, SignalHandler handler) {
  g_signalHandlers[signal] = handler;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = DispatchAction;
  // Without SA_RESTART, a blocking call interrupted by this signal can fail with EINTR.
  action.sa_flags = 0;
  if (sigemptyset(&action.sa_mask) != 0 || sigaction(signal, &action, nullptr) != 0) {
    Logger::Log(0, __FILE__, __LINE__, "installSignal", "Unable to install the quit signal");
    abort();
  }
  return 0;
}

int installTermSignal(SignalHandler handler) { return installSignal(SIGTERM, handler); }
int installHupSignal(SignalHandler handler) { return installSignal(SIGHUP, handler); }

// ---- threads ----

int setThreadName(const char* name) {
  if (name == nullptr) return 0;
  // Linux thread names hold 15 characters and a terminator, so longer names are cut. strncpy adds
  // no terminator when it fills its range, hence the explicit one.
  char truncated[16];
  strncpy(truncated, name, sizeof(truncated) - 1);
  truncated[sizeof(truncated) - 1] = '\0';
  return prctl(PR_SET_NAME, truncated, 0, 0, 0) == 0 ? 0 : -1;
}

void getThreadName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  char name[16] = {};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) name[0] = '\0';
  name[15] = '\0';
  // Leaves room for the terminator: a name of 10 characters in a buffer of size 8 is cut to 7. If
  // the name cannot be read, the buffer gets an empty string.
  const size_t n = std::min(strlen(name), size - 1);
  memcpy(buffer, name, n);
  buffer[n] = '\0';
}

// ---- clocks ----

uint64_t getMonotonicMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000ull;
}

uint64_t getMonotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Follows the system's wall clock, which can be set backwards, so differences between two values
// are not reliable durations.
uint64_t getWallClockMicros() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000ull + static_cast<uint64_t>(tv.tv_usec);
}

int64_t getTimezoneOffset() {
  int64_t offset = g_timezoneOffset.load(std::memory_order_acquire);
  // The first successful result is cached and returned from then on. If localtime_r fails, 0 is
  // returned without being cached, so the next call tries again.
  if (offset != -1) return offset;
  // tm_gmtoff gives the offset without touching TZ; changing the environment
  // would race with every other thread that reads it.
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return 0;
  offset = local.tm_gmtoff;
  g_timezoneOffset.store(offset, std::memory_order_release);
  return offset;
}

// Shifts the Unix time by the offset: in a zone two hours ahead of UTC, 7200 is added. Use the
// result for local calendar arithmetic, not as a Unix timestamp.
int64_t getLocalTimeSeconds() { return static_cast<int64_t>(time(nullptr)) + getTimezoneOffset(); }

// ---- sockets ----

bool setFdNoNagle(int fd, bool skip) {
  if (skip) return true;
  return SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool setFdKeepAlive(int fd, bool skip) {
  if (skip) return true;
  if (!SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) {
    // errno is saved first, because the logging calls that follow may change it.
    const int err = errno;
    PLATFORM_LOG(1, "setsockopt() with SOL_SOCKET/SO_KEEPALIVE failed. Error was: (%d) %s", err, strerror(err));
    return false;
  }
  return true;
}

// interval is both the idle time before the first probe and the gap between probes. With interval
// 10 and count 3, a silent peer is given up after about 10 + 3 * 10 = 40 seconds. An interval of 0
// keeps the system settings.
bool setFdKeepAliveInterval(int fd, int interval, int count) {
  if (interval == 0) return true;
  if (!SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval)) {
    const int err = errno;
    PLATFORM_LOG(2, "setsockopt() with IPPROTO_TCP/TCP_KEEPINTVL failed. Error was: (%d) %s", err, strerror(err));
    return false;
  }
  if (!SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count)) {
    const int err = errno;
    PLATFORM_LOG(2, "setsockopt() with IPPROTO_TCP/TCP_KEEPCNT failed. Error was: (%d) %s", err, strerror(err));
    return false;
  }
  if (!SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, interval)) {
    const int err = errno;
    PLATFORM_LOG(2, "setsockopt() with IPPROTO_TCP/TCP_KEEPIDLE failed. Error was: (%d) %s", err, strerror(err));
    return false;
  }
  return true;
}

bool setFdReuseAddress(int fd) {
  if (!SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
    const int err = errno;
    PLATFORM_LOG(1, "setsockopt() with SOL_SOCKET/SO_REUSEADDR failed. Error was: (%d) %s", err, strerror(err));
    return false;
  }
  if (!SetIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1)) {
    const int err = errno;
    // SO_REUSEPORT is optional here: without it the function still succeeds, unlike with
    // SO_REUSEADDR.
    PLATFORM_LOG(2, "setsockopt() with SOL_SOCKET/SO_REUSEPORT failed. Error was: (%d) %s", err, strerror(err));
  }
  return true;
}

bool setFdLinger(int fd) {
  struct linger value;
  // With linger off, close returns at once and the kernel goes on sending queued data in the
  // background.
  value.l_onoff = 0;
  value.l_linger = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0) {
    const int err = errno;
    PLATFORM_LOG(2, "setsockopt() with SOL_SOCKET/SO_LINGER failed. Error was: (%d) %s", err, strerror(err));
  }
  return true;
}

// Each address family has its own option for the hop limit. An unknown family returns false, while
// a failing setsockopt is only logged.
bool setFdTTL(int fd, int family, uint8_t ttl) {
  bool ok;
  if (family == AF_INET) {
    ok = SetIntOption(fd, IPPROTO_IP, IP_TTL, ttl);
  } else if (family == AF_INET6) {
    ok = SetIntOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl);
  } else {
    PLATFORM_LOG(1, "Invalid socket domain. Allowed values are AF_INET and AF_INET6");
    return false;
  }
  if (!ok) {
    const int err = errno;
    PLATFORM_LOG(2, "setsockopt() with IP_TTL failed. Error was: (%d) %s", err, strerror(err));
  }
  return true;
}

bool setFdMulticastTTL(int fd, uint8_t ttl) {
  if (!SetIntOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl)) {
    const int err = errno;
    PLATFORM_LOG(2, "setsockopt() with IPPROTO_IP/IP_MULTICAST_TTL failed. Error was: (%d) %s", err, strerror(err));
  }
  return true;
}

bool setIPv4TOS(int fd, uint8_t tos) {
  if (!SetIntOption(fd, IPPROTO_IP, IP_TOS, tos)) {
    const int err = errno;
    PLATFORM_LOG(2, "setsockopt() with IPPROTO_IP/IP_TOS failed. Error was: (%d) %s", err, strerror(err));
  }
  return true;
}

bool setIPv6TOS(int fd, uint8_t tclass) {
  if (!SetIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, tclass)) {
    const int err = errno;
    PLATFORM_LOG(2, "setsockopt() with IPPROTO_IPV6/IPV6_TCLASS failed. Error was: (%d) %s", err, strerror(err));
  }
  return true;
}

// Setting both parts to 0 removes the timeout, so a blocking send may then wait without end.
bool setFdSendTimeout(int fd, int seconds, int microseconds) {
  struct timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = microseconds;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    const int err = errno;
    PLATFORM_LOG(1, "%s setsockopt() failed. Error was: (%d) %s", __func__, err, strerror(err));
    return false;
  }
  return true;
}

// option is SO_SNDBUF or SO_RCVBUF. The size is raised to the minimum and then cut to the maximum:
// with the initial maximum of 2097152, a request for 1000 becomes 262144 and one for 5000000
// becomes 2097152.
bool setFdBuff(int fd, int option, int size) {
  int value = size < kMinSocketBuffer ? kMinSocketBuffer : size;
  const int32_t maximum = g_maxSocketBufferSize.load(std::memory_order_relaxed);
  if (value > maximum) value = maximum;
  if (!SetIntOption(fd, SOL_SOCKET, option, value)) {
    const int err = errno;
    PLATFORM_LOG(1, "setsockopt() failed. Error was: (%d) %s", err, strerror(err));
    return false;
  }
  return true;
}

// A size of 0 leaves that direction alone. If the receive size fails, the send size stays changed.
bool setFdBuffs(int fd, int sendSize, int receiveSize) {
  if (sendSize != 0 && !setFdBuff(fd, SO_SNDBUF, sendSize)) return false;
  if (receiveSize != 0 && !setFdBuff(fd, SO_RCVBUF, receiveSize)) return false;
  return true;
}

bool setFdSendBuff(int fd, int size) { return setFdBuff(fd, SO_SNDBUF, size); }

bool setFdDefaultBuffs(int fd, bool skip) {
  if (skip) return true;
  const int32_t maximum = g_maxSocketBufferSize.load(std::memory_order_relaxed);
  return setFdBuffs(fd, maximum, maximum);
}

// There is no socket option to set here; IOBuffer::WriteToTCPFd prevents SIGPIPE by passing
// MSG_NOSIGNAL to send.
bool setFdNoSigPipe(int) { return true; }
bool setFdNoPush(int) { return true; }

// For a local socket, the Nagle, linger, keep-alive and buffer steps are skipped and a failure to
// become non-blocking is tolerated. Address reuse is required either way. On false, options set by
// earlier steps remain and the descriptor stays open, so the caller still has to close it.
bool setupSocket(int fd, bool local) {
  if (!setFdNoNagle(fd, local)) return false;
  if (!local && !setFdLinger(fd)) return false;
  if (!setFdNonBlock(fd) && !local) return false;
  if (!setFdKeepAlive(fd, local)) return false;
  if (!setFdReuseAddress(fd)) return false;
  if (!setFdDefaultBuffs(fd, local)) return false;
  return setFdNoSigPipe(fd);
}

// An empty source joins the group for any sender; otherwise the kernel delivers packets from that
// one sender. Both addresses must be numeric IPv4, because inet_pton resolves no host names. The
// port argument is unused.
bool setFdJoinIPv4Multicast(int fd, const std::string& group, uint16_t, const std::string& source) {
  struct in_addr groupAddress;
  if (inet_pton(AF_INET, group.c_str(), &groupAddress) != 1) {
    PLATFORM_LOG(1, "Unable to SSM on address %s", group.c_str());
    return false;
  }
  int rc;
  if (source.empty()) {
    struct ip_mreq request;
    memset(&request, 0, sizeof(request));
    request.imr_multiaddr = groupAddress;
    // The any-address leaves the choice of network interface to the kernel, as index 0 does in the
    // source-specific request.
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
  } else {
    PLATFORM_LOG(3, "Try to SSM on ip %s", source.c_str());
    struct in_addr sourceAddress;
    if (inet_pton(AF_INET, source.c_str(), &sourceAddress) != 1) {
      PLATFORM_LOG(1, "Unable to SSM on address %s", source.c_str());
      return false;
    }
    struct group_source_req request;
    memset(&request, 0, sizeof(request));
    request.gsr_interface = 0;
    auto* g = reinterpret_cast<struct sockaddr_in*>(&request.gsr_group);
    g->sin_family = AF_INET;
    g->sin_addr = groupAddress;
    auto* s = reinterpret_cast<struct sockaddr_in*>(&request.gsr_source);
    s->sin_family = AF_INET;
    s->sin_addr = sourceAddress;
    rc = setsockopt(fd, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &request, sizeof(request));
  }
  if (rc != 0) {
    const int err = errno;
    PLATFORM_LOG(1, "Adding multicast failed. Error was: (%d) %s", err, strerror(err));
    return false;
  }
  return true;
}

bool setFdCloseOnExec(int fd) {
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    const int err = errno;
    PLATFORM_LOG(1, "fcntl failed %d %s", err, strerror(err));
    return false;
  }
  return true;
}

bool setFdNonBlock(int fd) {
  // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
  // alone would drop flags such as O_APPEND.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    const int err = errno;
    PLATFORM_LOG(1, "Unable to get fd flags: (%d) %s", err, strerror(err));
    return false;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    PLATFORM_LOG(1, "Unable to set fd flags: (%d) %s", err, strerror(err));
    return false;
  }
  return true;
}

// For a TCP socket this counts the bytes in the send queue, including those sent but not yet
// acknowledged. -1 means the query failed, which differs from an empty queue.
int getFdOutQueueSize(int fd) {
  int value = 0;
  return ioctl(fd, SIOCOUTQ, &value) == 0 ? value : -1;
}

// Counts segments, not bytes, so do not compare it with getFdOutQueueSize.
int getFdUnackedSegments(int fd) {
  struct tcp_info info;
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  return static_cast<int>(info.tcpi_unacked);
}

// Linux doubles the size passed to setsockopt to cover its own bookkeeping and reports the doubled
// value, so this can exceed what setFdBuff asked for.
int getFdSendBufferSize(int fd) {
  int value = 0;
  socklen_t length = sizeof(value);
  return getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length) == 0 ? value : -1;
}

void setMaxSocketBufferSize(int32_t size) {
  // Keeping the maximum at or above the minimum means the two bounds in setFdBuff cannot conflict.
  // Sockets that are already set up keep their sizes.
  g_maxSocketBufferSize.store(size < kMinSocketBuffer ? kMinSocketBuffer : size, std::memory_order_relaxed);
}

int32_t getMaxSocketBufferSize() { return g_maxSocketBufferSize.load(std::memory_order_relaxed); }

// ---- files and folders ----

bool setSharedFileAccess(const std::string& path) {
  gid_t gid;
  // A uid of -1 leaves the owner unchanged. When the group does not exist, the change of group is
  // skipped and the mode is still set, so access then goes to the file's present group.
  if (LookupServiceGroup(gid) && chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) return false;
  return chmod(path.c_str(), 0660) == 0;
}

bool setSharedFileAccess(int fd) {
  gid_t gid;
  if (LookupServiceGroup(gid) && fchown(fd, static_cast<uid_t>(-1), gid) != 0) return false;
  return fchmod(fd, 0660) == 0;
}

// rename replaces an existing target file in one step, but fails when the two paths lie on
// different file systems.
bool moveFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    PLATFORM_LOG(1, "Unable to move file from `%s` to `%s`", from.c_str(), to.c_str());
    return false;
  }
  return true;
}

bool deleteFile(const std::string& path) { return unlink(path.c_str()) == 0; }

int64_t getFileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    PLATFORM_LOG(1, "Unable read the size of file. Error was: (%d) %s", err, strerror(err));
    return -1;
  }
  return st.st_size;
}

// stat follows symbolic links, so the size is that of the target.
int64_t getFileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    PLATFORM_LOG(1, "Unable read the size of file. Error was: (%d) %s", err, strerror(err));
    return -1;
  }
  return st.st_size;
}

double getFileModificationDate(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    PLATFORM_LOG(1, "Unable to stat file %s", path.c_str());
    return 0;
  }
  // Seconds since 1970 with a fraction. A double near 1.7e9 resolves about 0.24 microseconds, so
  // nanosecond differences are lost. A failure gives 0, which looks like a file dated 1970.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// True for folders and other entries too. A dangling link or a parent folder that cannot be
// searched gives false.
bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string getRealPath(const std::string& path) {
  // Passing null makes realpath allocate the result, which must be released with free. It fails
  // when the path does not exist, so callers get an empty string in that case.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string result(resolved);
  free(resolved);
  return result;
}

std::string getEnvironmentVariable(const std::string& name) {
  const char* value = getenv(name.c_str());
  // An unset variable and one set to nothing both give an empty string.
  return value == nullptr ? "" : value;
}

// Splits "a/b/c" at '/' into "a/b" and "c", dropping the separator; "a/" gives "a" and an empty
// second part. Without a separator, the whole text goes to first.
void splitAtLastChar(const std::string& text, std::string& first, std::string& second, char separator) {
  const size_t pos = text.rfind(separator);
  if (pos == std::string::npos) {
    first = text;
    second.clear();
    return;
  }
  // Copy before assigning: text may be first or second.
  const std::string head = text.substr(0, pos);
  const std::string tail = text.substr(pos + 1);
  first = head;
  second = tail;
}

// Without parents, an existing folder is a failure because mkdir refuses it. With parents,
// existing folders are accepted and the missing ones are created from the top down. After a
// failure, folders already created remain.
bool createFolder(const std::string& path, bool parents) {
  if (!parents) {
    if (mkdir(path.c_str(), 0755) != 0) {
      PLATFORM_LOG(1, "Unable to create folder %s", path.c_str());
      return false;
    }
    return true;
  }
  std::string partial;
  std::vector<std::string> pieces;
  splitString(path, "/", pieces);
  // Keeps an absolute path absolute: for "/a/b", partial grows from "/" to "/a" and then to
  // "/a/b", with one mkdir check at each level.
  if (isAbsolutePath(path)) partial.push_back('/');
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    partial += piece;
    struct stat st;
    if (stat(partial.c_str(), &st) != 0) {
      // EEXIST is accepted because another process or thread may create the folder between the
      // stat and the mkdir.
      if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
        PLATFORM_LOG(1, "Unable to create folder %s", path.c_str());
        return false;
      }
    } else if (!S_ISDIR(st.st_mode)) {
      PLATFORM_LOG(1, "Unable to create folder %s", path.c_str());
      return false;
    }
    partial += "/";
  }
  return true;
}

bool deleteFolder(const std::string& path, bool recursive) {
  if (!recursive) return deleteFile(path);
  std::error_code ec;
  // The error_code overload reports file system errors through ec instead of throwing. A path that
  // does not exist is not an error.
  std::filesystem::remove_all(path, ec);
  if (ec) {
    PLATFORM_LOG(1, "Unable to delete folder %s", path.c_str());
    return false;
  }
  return true;
}

// Returns the real path of name inside folder, or an empty string when either is missing or name
// leads outside. Links and ".." are resolved before the comparison: for folder "/data/logs", the
// name "../x" becomes "/data/x" and is refused.
std::string resolvePathInFolder(const std::string& folder, const std::string& name) {
  const std::string base = getRealPath(folder.empty() ? "./" : folder);
  if (base.empty()) return "";
  const std::string candidate = getRealPath(base + "/" + name);
  if (candidate.empty()) return "";
  // A plain prefix test would let "/data/logs2" pass for "/data/logs".
  if (candidate == base) return candidate;
  // The root already ends in a slash; adding another would give "//", which no resolved path
  // starts with.
  const std::string prefix = base == "/" ? base : base + "/";
  return candidate.compare(0, prefix.size(), prefix) == 0 ? candidate : "";
}

namespace {
// Walks folder depth first. relative is the path below folder, so "a" and then "b.txt" give
// "a/b.txt", and fullPath puts folder in front. Entries come in readdir order, unsorted. Each
// level keeps its directory open while it descends, so a deep tree uses one descriptor per level.
bool ListFolderInto(const std::string& folder, const std::string& relative, std::vector<std::string>& result,
                    bool fullPath, bool includeFolders, bool recursive) {
  const std::string path = relative.empty() ? folder : folder + "/" + relative;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    const int err = errno;
    PLATFORM_LOG(1, "Unable to open folder: %s (%d) %s", path.c_str(), err, strerror(err));
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string entryRelative = relative.empty() ? name : relative + "/" + name;
    const std::string entryPath = folder + "/" + entryRelative;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in d_type, so the type is looked up with stat. An entry that
    // cannot be read is skipped without failing the listing.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (stat(entryPath.c_str(), &st) != 0) {
        PLATFORM_LOG(2, "Unable to stat entry %s", entryPath.c_str());
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      result.push_back(fullPath ? entryPath : entryRelative);
    } else if (type == DT_DIR) {
      if (includeFolders) result.push_back(fullPath ? entryPath : entryRelative);
      if (recursive && !ListFolderInto(folder, entryRelative, result, fullPath, includeFolders, recursive)) {
        PLATFORM_LOG(1, "Unable to list folder");
        // A subfolder that cannot be listed ends the whole walk, level by level, and each level
        // still closes its directory. Entries found before that stay in result.
        ok = false;
        break;
      }
    } else {
      PLATFORM_LOG(2, "Invalid dir entry detected");
    }
  }
  closedir(dir);
  return ok;
}
}  // namespace

// Appends to result without clearing it, so one vector can collect several folders.
bool listFolder(const std::string& folder, std::vector<std::string>& result, bool fullPath, bool includeFolders,
                bool recursive) {
  return ListFolderInto(folder, "", result, fullPath, includeFolders, recursive);
}

// ---- network names and process ----

std::string resolveIPv4(const std::string& host) {
  if (host.empty()) return "";
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* info = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &info) != 0 || info == nullptr) return "";
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const struct sockaddr_in*>(info->ai_addr);
  // Converted before freeaddrinfo, because address points into the list that it releases.
  const bool ok = inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr;
  freeaddrinfo(info);
  return ok ? text : "";
}

bool setMaxFdCount(uint64_t& current, uint64_t& maximum) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    PLATFORM_LOG(1, "getrlimit failed: (%d) %s", err, strerror(err));
    return false;
  }
  // Sets the soft limit to the hard limit, but to at most 100000: a hard limit of 4096 gives 4096,
  // and 1048576 gives 100000. The hard limit is left as it was, so no extra privilege is needed.
  limit.rlim_cur = limit.rlim_max < 100000 ? limit.rlim_max : 100000;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    PLATFORM_LOG(1, "setrlimit failed: (%d) %s", err, strerror(err));
    return false;
  }
  // Read back so that the caller gets the limits in force.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    PLATFORM_LOG(1, "getrlimit failed: (%d) %s", err, strerror(err));
    return false;
  }
  current = limit.rlim_cur;
  maximum = limit.rlim_max;
  return true;
}

uint64_t GetMaxFdCount() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    PLATFORM_LOG(2, "getrlimit failed: (%d) %s", err, strerror(err));
    return 0;
  }
  // 0 means either no limit or a failed query, so do not take it as a count of zero.
  return limit.rlim_cur == RLIM_INFINITY ? 0 : limit.rlim_cur;
}

bool enableCoreDumps() {
  struct rlimit limit;
  limit.rlim_cur = RLIM_INFINITY;
  // Raising the hard limit needs privilege when it is lower now; without it setrlimit fails and
  // neither limit changes.
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_CORE, &limit) != 0) {
    const int err = errno;
    PLATFORM_LOG(1, "setrlimit failed: (%d) %s", err, strerror(err));
    return false;
  }
  if (getrlimit(RLIMIT_CORE, &limit) != 0) {
    const int err = errno;
    PLATFORM_LOG(1, "getrlimit failed: (%d) %s", err, strerror(err));
    return false;
  }
  return limit.rlim_cur == RLIM_INFINITY && limit.rlim_max == RLIM_INFINITY;
}

// SIGKILL cannot be caught, so the target gets no chance to clean up. pid must be positive: kill
// treats 0 and negative values as groups of processes.
bool killProcess(pid_t pid) { return kill(pid, SIGKILL) == 0; }

// Counts the processors online now, and gives -1 if sysconf cannot tell.
int getProcessorCount() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

// Lower nice values mean higher priority, and going below the current one usually needs privilege.
bool raiseProcessPriority() { return setpriority(PRIO_PROCESS, 0, -10) == 0; }

// ---- system log ----

void openSyslog(const char* identity) { openlog(identity, LOG_PID, LOG_USER); }

void writeSyslog(int level, const char* format, ...) {
  static const int kPriorities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
  // Levels 0 to 4 index the table, so 2 gives LOG_WARNING; negative or larger levels are logged as
  // LOG_DEBUG.
  const int priority = level >= 0 && level <= 4 ? kPriorities[level] : LOG_DEBUG;
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

void closeSyslog() { closelog(); }
