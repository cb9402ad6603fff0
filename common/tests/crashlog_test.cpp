/*
 * Crashes child processes on purpose and checks the log their crash handler leaves behind. A test
 * forks a child, which installs the handler on a path in a temporary directory and then faults,
 * aborts or receives a signal. The parent waits for the child to end before it reads the
 * ".crash.log" file, so the text is complete by then. Assertions stay in the parent; the child
 * reports a failed step through its exit code. The checks cover the log's layout, the sender of a
 * signal, rotation, repeated installation, a failing installation and the size limit of the tail.
 */
#include "common/crashlog.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

using kwel::testsupport::TempDir;

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// for its content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts matches that do not overlap, since each search resumes behind the previous match: "aa"
// occurs once in "aaa". The searched text must not be empty, or the position would never advance.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// Fixed width with leading zeros, as the log prints its 32-bit values: 11 becomes "0000000B".
std::string Hex8(uint32_t value) {
  char buffer[16];
  snprintf(buffer, sizeof(buffer), "%08X", value);
  return buffer;
}

// A store into a page without access: a real fault, and no undefined
// behaviour for a sanitizer to stop at first.
__attribute__((noinline)) void WriteThrough(int* volatile* target) { **target = 1; }

// The mapping reserves a real address that allows no access, so a store to it raises SIGSEGV. Null
// means that mmap failed, which the caller has to check before it writes.
int* InaccessiblePage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : static_cast<int*>(page);
}

// Runs body in a child process and returns its wait status.
template <typename Body>
int InChild(Body body) {
  // The body runs on a copy of the parent's memory. What it assigns to captured variables is lost
  // to the parent, so results have to travel by pipe, file or exit code.
  const pid_t child = fork();
  if (child == 0) {
    body();
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed a second time in the child.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(CrashLogTest, FaultingChildLeavesTaggedLogAndIsKilled) {
  TempDir dir;
  const std::string base = dir.Path() + "/vdk";
  pid_t childPid = 0;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int status = InChild([&] {
    // Each step has its own exit code, which the parent prints if no signal ended the child. Code
    // 5 below means that the store came back without killing the process.
    if (InstallCrashHandler(base, "test banner 1.2") != 0) _exit(3);
    AppendCrashLogTail("last line before the crash");
    const pid_t self = getpid();
    if (write(pipeFds[1], &self, sizeof(self)) != sizeof(self)) _exit(4);
    int* volatile nowhere = InaccessiblePage();
    if (nowhere == nullptr) _exit(6);
    WriteThrough(&nowhere);
    _exit(5);
  });
  // The child is already dead here, but the pipe still holds the few bytes it wrote.
  ASSERT_EQ(read(pipeFds[0], &childPid, sizeof(childPid)), static_cast<ssize_t>(sizeof(childPid)));
  close(pipeFds[0]);
  close(pipeFds[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  // The child ends by SIGKILL, not by the SIGSEGV that the store raised; the original signal is
  // found only in the log's sig line.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  const std::string log = ReadFile(base + ".crash.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^pid: " + std::to_string(childPid) + "\nstart timestamp: [0-9]{13}\nversion: test banner 1.2\n")))
      << log.substr(0, 200);
  EXPECT_NE(log.find("[stack]"), std::string::npos);  // the copy of the memory map
  EXPECT_NE(log.find("\nlast line before the crash\ncrt: 0x"), std::string::npos);
  EXPECT_TRUE(std::regex_search(log, std::regex("\ncrt: 0x[0-9A-F]{16}; \nsnd: 0x[0-9A-F]{8}; \nsig: 0x0000000B; \n")));

  // The system backtrace: as many frm lines as nrm says, then the frame-pointer walk.
  std::smatch nrm;
  ASSERT_TRUE(std::regex_search(log, nrm, std::regex("\nnrm: 0x([0-9A-F]{16}); \n")));
  // The count is hexadecimal: a value ending in 0A means ten frames, which must then fill exactly
  // 260 bytes.
  const size_t frames = std::stoul(nrm[1], nullptr, 16);
  EXPECT_GT(frames, 0u);
  const size_t systemStart = nrm.position(0) + nrm.length(0);
  const size_t systemEnd = log.find("endstack\ncustom backtrace\n", systemStart);
  ASSERT_NE(systemEnd, std::string::npos);
  const std::string systemFrames = log.substr(systemStart, systemEnd - systemStart);
  // One frame line is 26 characters: "frm: 0x" has 7, the digits 16, and "; " with the newline 3.
  EXPECT_EQ(systemFrames.size(), frames * 26);
  EXPECT_EQ(Count(systemFrames, "frm: 0x"), frames);
  // Skips the separator searched for above, which is also 26 characters long: 9 for "endstack" and
  // 17 for "custom backtrace", newlines included.
  const std::string walk = log.substr(systemEnd + 26);
  EXPECT_TRUE(std::regex_match(walk, std::regex("(frm: 0x[0-9A-F]{16}; \n){2,65}endstack\n"))) << walk;
  EXPECT_EQ(Count(log, "endstack\n"), 2u);
  EXPECT_EQ(log.substr(log.size() - 9), "endstack\n");
}

TEST(CrashLogTest, SignalFromAnotherProcessNamesTheSender) {
  TempDir dir;
  const std::string base = dir.Path() + "/vdk";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (InstallCrashHandler(base, "v") != 0) _exit(3);
    const char byte = 1;
    // The byte tells the parent that the handler is in place. A signal sent earlier would meet the
    // default action and leave no crash entry to check.
    if (write(ready[1], &byte, 1) != 1) _exit(4);
    for (;;) pause();
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(kill(child, SIGBUS), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  const std::string log = ReadFile(base + ".crash.log");
  EXPECT_NE(log.find("\nsnd: 0x" + Hex8(static_cast<uint32_t>(getpid())) + "; \nsig: 0x" + Hex8(SIGBUS) + "; \n"),
            std::string::npos);
}

TEST(CrashLogTest, RepeatedCrashesRotateUpToNine) {
  TempDir dir;
  const std::string base = dir.Path() + "/vdk";
  std::vector<pid_t> children;
  // One current log and nine rotated ones hold ten runs, so the eleventh is the first to push one
  // out.
  for (int run = 0; run < 11; ++run) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int status = InChild([&] {
      // The run number goes into the banner, so the version line tells which run a rotated file
      // came from.
      if (InstallCrashHandler(base, "run " + std::to_string(run)) != 0) _exit(3);
      abort();
    });
    close(pipeFds[0]);
    close(pipeFds[1]);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
  }
  EXPECT_TRUE(fs::exists(base + ".crash.log"));
  for (int i = 1; i <= 9; ++i) EXPECT_TRUE(fs::exists(base + ".crash.log." + std::to_string(i))) << i;
  EXPECT_FALSE(fs::exists(base + ".crash.log.10"));
  // Newest first: ".1" is the run before the last, ".9" the second run; the first is gone.
  EXPECT_NE(ReadFile(base + ".crash.log").find("version: run 10\n"), std::string::npos);
  EXPECT_NE(ReadFile(base + ".crash.log.1").find("version: run 9\n"), std::string::npos);
  EXPECT_NE(ReadFile(base + ".crash.log.9").find("version: run 1\n"), std::string::npos);
  EXPECT_NE(ReadFile(base + ".crash.log.9").find("sig: 0x" + Hex8(SIGABRT) + "; \n"), std::string::npos);
}

TEST(CrashLogTest, SecondInstallNeitherRotatesNorReopens) {
  TempDir dir;
  const std::string base = dir.Path() + "/vdk";
  const int status = InChild([&] {
    if (InstallCrashHandler(base, "first") != 0) _exit(3);
    // The second call must report success, yet leave the log and the banner of the first
    // untouched.
    if (InstallCrashHandler(base, "second") != 0) _exit(4);
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(base + ".crash.log.1"));
  const std::string log = ReadFile(base + ".crash.log");
  EXPECT_NE(log.find("version: first\n"), std::string::npos);
  EXPECT_EQ(log.find("version: second"), std::string::npos);
}

TEST(CrashLogTest, MissingDirectoryFailsWithEnoentAndInstallsNothing) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &before), 0);  // a sanitizer runtime may have its own
  // The error code is the top bit combined with errno 2, ENOENT, and is negative as a signed
  // 32-bit value.
  EXPECT_EQ(InstallCrashHandler("/nonexistent-kwel-dir/sub/vdk", "v"), static_cast<int32_t>(0x80000002));
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &after), 0);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
  // Comparing with the earlier state is not enough: it would also pass if the crash handler had
  // already been installed in this process.
  EXPECT_NE(after.sa_sigaction, &OnCrashSignal);
}

TEST(CrashLogTest, TailKeepsTheNewestQuarterMegabyte) {
  TempDir dir;
  const std::string base = dir.Path() + "/vdk";
  constexpr int kLines = 20000;  // 20 bytes each: 400000 bytes, more than the 262144 kept
  const int status = InChild([&] {
    if (InstallCrashHandler(base, "v") != 0) _exit(3);
    char line[32];
    for (int i = 0; i < kLines; ++i) {
      snprintf(line, sizeof(line), "tail-line-%09d", i);  // 19 characters and the newline
      AppendCrashLogTail(line);
    }
    raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string log = ReadFile(base + ".crash.log");
  const size_t crt = log.find("crt: 0x");
  ASSERT_NE(crt, std::string::npos);
  EXPECT_EQ(log.substr(crt - 20, 20), "tail-line-000019999\n");
  // The tail is the last 262144 bytes of the lines: 13107 whole lines and 4 bytes of the one before.
  EXPECT_EQ(log.substr(crt - 262144, 24), "892\ntail-line-000006893\n");
}

}  // namespace
