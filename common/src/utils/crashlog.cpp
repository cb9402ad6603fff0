/*
 * Writes a crash report when the process receives a fatal signal, into a file that is opened long
 * before the crash. InstallCrashHandler rotates the older logs, writes a head with the process id,
 * version and memory map, and only then registers OnCrashSignal. AppendCrashLogTail keeps the
 * newest log lines in a bounded buffer and publishes its address and length through two atomics.
 * The handler reads those without taking the mutex, formats into static storage, adds two stack
 * traces and ends the process with SIGKILL.
 */
#include "common/crashlog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/platform.h"
#include "kwel_abstraction/fastfileoperations.h"
#include "common/textutils.h"
#include "kwel_abstraction/buffer.h"
#include "kwel_abstraction/errors.h"
#include "utils/servicegroup.h"

namespace {

bool WriteAllBytes(int fd, const void* data, size_t length) {
  return kwel::abstraction::WriteAll(fd, data, length) >= 0;
}

// The tail holds at most 256 KiB, newlines included; the buffer reserves 640 KiB, so it has spare
// room beyond that limit.
constexpr uint64_t kTailLimit = 262144;
constexpr uint64_t kTailReserve = 655360;
constexpr int kMaxFrames = 64;

// Guarded by g_crashMutex and set only after the signals are registered, so a failed installation
// can be tried again.
bool g_installed = false;
// It is -1 while no log is open. The handler reads it without a lock.
int g_crashFd = -1;
std::mutex g_crashMutex;
kwel::abstraction::byte_buffer_t g_tail;
// What the handler writes as the tail; published after every append.
std::atomic<const uint8_t*> g_tailData{nullptr};
std::atomic<size_t> g_tailLength{0};
// Static storage spares the handler an allocation and keeps the array off the stack of the crashed
// thread.
void* g_frames[kMaxFrames];
// The longest line takes 26 bytes: 4 for the tag, 3 for " 0x", 16 digits and 3 for the ending.
char g_line[32];

// Distance from a return address back into the calling instruction.
#if defined(__aarch64__)
constexpr uintptr_t kReturnAdjust = 4;  // fixed-size instructions: the BL itself
#elif defined(__x86_64__)
constexpr uintptr_t kReturnAdjust = 1;  // variable-length CALL: one byte back lands inside it
#else
constexpr uintptr_t kReturnAdjust = 0;
#endif

// Signal-safe: write, then fsync, errors ignored.
void CrashWrite(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(g_crashFd, p, length);
    // An interrupted write is repeated from the same position; any other failure ends the loop,
    // because the handler has nowhere to report it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    length -= static_cast<size_t>(n);
  }
  ::fsync(g_crashFd);
}

void CrashWriteText(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  CrashWrite(text, n);
}

// "<tag> 0x<digits>; \n" built without any library formatting call.
void WriteTaggedLine(const char* tag, uint64_t value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t pos = 0;
  // Copies exactly four characters without looking for a terminator, so a tag must have at least
  // four.
  for (int i = 0; i < 4; ++i) g_line[pos++] = tag[i];
  g_line[pos++] = ' ';
  g_line[pos++] = '0';
  g_line[pos++] = 'x';
  // Emits the highest digit first and keeps leading zeros: 11 with 8 digits starts at shift 28 and
  // gives 0000000B. Higher bits than the digits cover are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) g_line[pos++] = kHex[(value >> shift) & 0xF];
  g_line[pos++] = ';';
  g_line[pos++] = ' ';
  g_line[pos++] = '\n';
  CrashWrite(g_line, pos);
}

// A failed call may leave errno at 0, which is reported as EIO so that the failure still carries
// an error code.
int32_t ErrnoResult(int err) { return KWEL_MAKE_ERRNO_ERROR(err == 0 ? EIO : err); }

}  // namespace

int32_t RotateCrashLogs(const std::string& crashLogPath) {
  // Moves the oldest file first: .8 replaces .9, then .7 becomes .8, down to .1. Counting upwards
  // would overwrite each file before it had been moved. A rename of a missing file fails and is
  // ignored, so gaps do no harm.
  for (int i = 8; i >= 1; --i) {
    ::rename((crashLogPath + "." + std::to_string(i)).c_str(), (crashLogPath + "." + std::to_string(i + 1)).c_str());
  }
  ::rename(crashLogPath.c_str(), (crashLogPath + ".1").c_str());
  const int fd = ::open(crashLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  // Saved at once, because the close below may change errno.
  const int openErrno = errno;
  if (g_crashFd >= 0) ::close(g_crashFd);
  g_crashFd = fd;
  if (fd < 0) return ErrnoResult(openErrno);
  gid_t gid;
  // A user id of -1 leaves the owner as it is. A failed group change is only reported on stderr,
  // and the rotation still succeeds.
  if (LookupServiceGroup(gid) && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    const std::string message =
        formatString("Failed to change group ownership of %s to %s\n", crashLogPath.c_str(), kServiceGroupName);
    WriteAllBytes(STDERR_FILENO, message.data(), message.size());
  }
  return 0;
}

int32_t OpenCrashLog(const std::string& logBasePath, const std::string& version) {
  // Loads the unwinder now; inside the handler it must not be loaded.
  backtrace(g_frames, kMaxFrames);
  const int32_t rotated = RotateCrashLogs(logBasePath + ".crash.log");
  if (rotated != 0) return rotated;

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t millis = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  const std::string head =
      formatString("pid: %ld\nstart timestamp: %lu\nversion: ", static_cast<long>(getpid()), millis) + version + "\n";
  // Cleared so that a stale value from an earlier call is not taken for the cause of a failed
  // write.
  errno = 0;
  if (!WriteAllBytes(g_crashFd, head.data(), head.size())) return ErrnoResult(errno);

  // The traces hold bare addresses, and this map tells which module each one belongs to. It is
  // taken at startup, so modules loaded later are not in it.
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return ErrnoResult(errno);
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(maps, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(maps);
      return ErrnoResult(err);
    }
    if (n == 0) break;
    errno = 0;
    if (!WriteAllBytes(g_crashFd, buffer, static_cast<size_t>(n))) {
      const int err = errno;
      ::close(maps);
      return ErrnoResult(err);
    }
  }
  ::close(maps);
  return 0;
}

int32_t InstallCrashHandler(const std::string& logBasePath, const std::string& version) {
  std::lock_guard<std::mutex> lock(g_crashMutex);
  g_tail.Reserve(kTailReserve);
  // A repeated call succeeds without rotating again, and its path and version are ignored.
  if (g_installed) return 0;
  const int32_t result = OpenCrashLog(logBasePath, version);
  if (result != 0) {
    if (g_crashFd >= 0) ::close(g_crashFd);
    g_crashFd = -1;
    return result;
  }
  static const int kSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS, SIGTRAP};
  for (int signal : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = OnCrashSignal;
    // SA_SIGINFO selects the three-argument handler form, which OnCrashSignal needs to receive
    // info.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
  g_installed = true;
  return 0;
}

void AppendCrashLogTail(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_crashMutex);
  const uint64_t incoming = line.size() + 1;
  // Unpublish while the buffer may move; a crash meanwhile writes no tail.
  g_tailLength.store(0, std::memory_order_release);
  g_tailData.store(nullptr, std::memory_order_release);
  // A line that fills the limit alone replaces the whole tail. A line of 262144 bytes loses its
  // first byte: 262143 are kept and the newline makes up the rest.
  if (incoming >= kTailLimit) {
    g_tail.pop(g_tail.available());
    const uint64_t keep = kTailLimit - 1;  // the newest bytes of the line, then its newline
    g_tail.Append(line.data() + (line.size() - keep), keep);
  } else {
    // Drops just enough of the oldest bytes, which may cut a line in two: with 262000 held and 200
    // incoming, 56 are dropped.
    if (g_tail.available() + incoming > kTailLimit) g_tail.pop(g_tail.available() + incoming - kTailLimit);
    g_tail.Append(line.data(), line.size());
  }
  g_tail.Append("\n", 1);
  // The pointer goes out before the length, so a crash between the two stores finds a length of 0
  // and skips the tail.
  g_tailData.store(g_tail.ReadPointer(), std::memory_order_release);
  g_tailLength.store(g_tail.available(), std::memory_order_release);
}

// Must not be inlined, or frame address 0 would be that of the caller and the first record would
// be skipped.
__attribute__((noinline)) void WalkFramePointers(int maximum) {
  auto* fp = static_cast<uintptr_t*>(__builtin_frame_address(0));
  WriteTaggedLine("frm:", reinterpret_cast<uintptr_t>(fp), 16);
  for (int i = 0; i < maximum && fp != nullptr; ++i) {
    // A frame record is {saved frame pointer, return address} on both
    // AArch64 and x86-64 (built with frame pointers).
    const uintptr_t previous = fp[0];
    const uintptr_t returnAddress = fp[1];
    // A return address points behind the call and may already belong to the next source line;
    // stepping back lands in the call itself.
    WriteTaggedLine("frm:", returnAddress - kReturnAdjust, 16);
    if (previous == 0) break;
    // Code without frame pointers leaves anything in that register: only
    // follow a pointer that moves up the stack, aligned and by a sane step,
    // so that the walk cannot fault inside the handler.
    const uintptr_t current = reinterpret_cast<uintptr_t>(fp);
    if (previous <= current || (previous & (sizeof(uintptr_t) - 1)) != 0 || previous - current > (16u << 20)) break;
    fp = reinterpret_cast<uintptr_t*>(previous);
  }
}

void OnCrashSignal(int signal, siginfo_t* info, void*) {
  // The tail is written before the stack walks. CrashWrite syncs each piece, so it is already in
  // the file if a later step faults.
  const uint8_t* tail = g_tailData.load(std::memory_order_acquire);
  const size_t tailLength = g_tailLength.load(std::memory_order_acquire);
  if (tail != nullptr && tailLength != 0) CrashWrite(tail, tailLength);

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  WriteTaggedLine("crt:", static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000, 16);
  // si_pid names the sender of a signal sent by a process; for a hardware fault the same storage
  // carries other data.
  if (info != nullptr) WriteTaggedLine("snd:", static_cast<uint32_t>(info->si_pid), 8);
  WriteTaggedLine("sig:", static_cast<uint32_t>(signal), 8);

  const int count = backtrace(g_frames, kMaxFrames);
  WriteTaggedLine("nrm:", static_cast<uint64_t>(count < 0 ? 0 : count), 16);
  // These addresses are written as backtrace gives them, without the kReturnAdjust step of the
  // second trace.
  for (int i = 0; i < count; ++i) WriteTaggedLine("frm:", reinterpret_cast<uintptr_t>(g_frames[i]), 16);
  CrashWriteText("endstack\n");
  CrashWriteText("custom backtrace\n");
  WalkFramePointers(kMaxFrames);
  CrashWriteText("endstack\n");
  ::close(g_crashFd);
  // SIGKILL cannot be caught or blocked, so control does not return to the faulting instruction.
  for (;;) raise(SIGKILL);
}
