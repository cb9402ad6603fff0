/*
 * Exercises the platform helpers against the running Linux system rather than mocks: real signals,
 * sockets, temporary files, resource limits and a forked child. Each test calls a helper and reads
 * the effect back through a matching getter or a plain system call. Signal handlers, the TZ
 * variable, the socket buffer limit and the descriptor limit belong to the whole process, so what
 * one test sets can be seen by tests that run later in the same process. The file tests each work
 * in a TempDir of their own.
 */
#include "common/platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/tempdir.h"

namespace {

// The handlers take no arguments, so their counts live in globals. Nothing resets them, so the
// exact values expected below hold for one run of the test per process.
std::atomic<int> g_firstCalls{0};
std::atomic<int> g_secondCalls{0};
std::atomic<int> g_hupCalls{0};
void FirstHandler() { ++g_firstCalls; }
void SecondHandler() { ++g_secondCalls; }
void HupHandler() { ++g_hupCalls; }

using kwel::testsupport::TempDir;

void Touch(const std::string& path, const std::string& content = "x") { std::ofstream(path) << content; }

TEST(PlatformTest, LaterSignalInstallReplacesHandler) {
  ASSERT_EQ(installSignal(SIGUSR1, FirstHandler), 0);
  ASSERT_EQ(installSignal(SIGUSR1, SecondHandler), 0);
  // raise returns only after the handler has run in this thread, so the counts can be read at once
  // without waiting.
  raise(SIGUSR1);
  EXPECT_EQ(g_firstCalls.load(), 0);
  EXPECT_EQ(g_secondCalls.load(), 1);
  dispatchSignal(SIGUSR2);  // nothing recorded: ignored
  EXPECT_EQ(g_secondCalls.load(), 1);
  ASSERT_EQ(installHupSignal(HupHandler), 0);
  raise(SIGHUP);
  EXPECT_EQ(g_hupCalls.load(), 1);
}

TEST(PlatformTest, ThreadNameKeepsFifteenBytes) {
  // The name is set in a short-lived thread, so the test runner's main thread keeps its own.
  std::thread([] {
    // Linux keeps 15 bytes of a thread name plus the terminator, so these 20 letters are cut after
    // "o" and the call still reports success.
    EXPECT_EQ(setThreadName("abcdefghijklmnopqrst"), 0);
    char name[32];
    getThreadName(name, sizeof(name));
    EXPECT_STREQ(name, "abcdefghijklmno");
    // Four bytes hold three letters and the terminator; a short buffer cuts the name instead of
    // failing.
    char small[4];
    getThreadName(small, sizeof(small));
    EXPECT_STREQ(small, "abc");
    // A null name counts as success and leaves the earlier name in place, as the next read shows.
    EXPECT_EQ(setThreadName(nullptr), 0);
    getThreadName(name, sizeof(name));
    EXPECT_STREQ(name, "abcdefghijklmno");
  }).join();
}

TEST(PlatformTest, ClocksMoveForward) {
  const uint64_t m1 = getMonotonicMicros();
  const uint64_t n1 = getMonotonicNanos();
  const uint64_t w1 = getWallClockMicros();
  // Two reads may fall into the same tick, so equal values must pass as well.
  EXPECT_GE(getMonotonicMicros(), m1);
  EXPECT_GE(getMonotonicNanos(), n1);
  EXPECT_GE(getWallClockMicros(), w1);
  // This also checks the unit: the bound is 1.7e15, and a clock that returned milliseconds would
  // give only about 1.7e12.
  EXPECT_GT(w1, 1700000000ull * 1000000ull);
}

TEST(PlatformTest, TimezoneOffsetComesFromLocalTime) {
  // First call in this process; the zone is fixed before anything reads it.
  setenv("TZ", "UTC-2", 1);
  // POSIX zone strings count hours west of Greenwich, so "UTC-2" lies two hours east and the
  // offset is +7200 seconds.
  tzset();
  EXPECT_EQ(getTimezoneOffset(), 7200);
  EXPECT_STREQ(getenv("TZ"), "UTC-2");  // the environment is left alone
  const int64_t local = getLocalTimeSeconds();
  // The local time was read first, so a second may have passed before time() is called; the -1
  // allows for that tick.
  EXPECT_GE(local, static_cast<int64_t>(time(nullptr)) + 7200 - 1);
}

TEST(PlatformTest, SocketBufferSizeIsClampedToLimits) {
  // 1000 is below the lowest limit accepted and is raised to 262144.
  setMaxSocketBufferSize(1000);
  EXPECT_EQ(getMaxSocketBufferSize(), 262144);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The request for 100 bytes does not stay that small: the size read back below is worked out
  // from 262144.
  EXPECT_TRUE(setFdBuff(fd, SO_SNDBUF, 100));
  // The kernel doubles the value and caps what it accepts at wmem_max.
  int64_t wmemMax = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> wmemMax;
  // If the file cannot be read the value stays 0 and the check is skipped. With wmem_max at
  // 212992, for example, the expected size is 2 * 212992 = 425984.
  if (wmemMax > 0) {
    EXPECT_EQ(getFdSendBufferSize(fd), 2 * std::min<int64_t>(262144, wmemMax));
  }
  setMaxSocketBufferSize(8 << 20);
  EXPECT_EQ(getMaxSocketBufferSize(), 8 << 20);
  EXPECT_TRUE(setFdBuffs(fd, 8 << 20, 0));
  // The limit outlives this test, so it is set to a fixed 2 MiB instead of staying at 8 MiB for
  // later tests.
  setMaxSocketBufferSize(0x200000);
  close(fd);
}

TEST(PlatformTest, SocketOptionHelpers) {
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_TRUE(setupSocket(tcp, false));
  EXPECT_TRUE(setFdKeepAliveInterval(tcp, 5, 3));
  EXPECT_TRUE(setFdKeepAliveInterval(tcp, 0, 3));
  EXPECT_TRUE(setFdTTL(tcp, AF_INET, 32));
  // Only the two IP families are shown to take a TTL; a Unix-domain family is refused even though
  // the socket itself is valid.
  EXPECT_FALSE(setFdTTL(tcp, AF_UNIX, 32));
  EXPECT_TRUE(setIPv4TOS(tcp, 0x10));
  EXPECT_TRUE(setFdSendTimeout(tcp, 1, 0));
  EXPECT_TRUE(setFdCloseOnExec(tcp));
  EXPECT_TRUE(setFdNoPush(tcp));
  // The socket was never connected, so nothing can be queued or waiting for an acknowledgement.
  EXPECT_EQ(getFdOutQueueSize(tcp), 0);
  EXPECT_EQ(getFdUnackedSegments(tcp), 0);
  EXPECT_FALSE(setFdKeepAlive(-1, false));
  // With true as the last argument the call succeeds even on descriptor -1, while with false the
  // same descriptor fails.
  EXPECT_TRUE(setFdKeepAlive(-1, true));
  EXPECT_FALSE(setFdNoNagle(-1, false));
  EXPECT_EQ(getFdSendBufferSize(-1), -1);
  close(tcp);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(setupSocket(pair[0], true));
  close(pair[0]);
  close(pair[1]);

  const int tcp6 = socket(AF_INET6, SOCK_STREAM, 0);
  // A machine may have IPv6 switched off; the socket call then fails and these checks are left
  // out.
  if (tcp6 >= 0) {
    EXPECT_TRUE(setIPv6TOS(tcp6, 0x20));
    EXPECT_TRUE(setFdTTL(tcp6, AF_INET6, 16));
    EXPECT_TRUE(setFdSendBuff(tcp6, 300000));
    EXPECT_TRUE(setFdDefaultBuffs(tcp6, false));
    close(tcp6);
  }

  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  EXPECT_TRUE(setFdMulticastTTL(udp, 4));
  EXPECT_FALSE(setFdJoinIPv4Multicast(udp, "not-an-address", 5000, ""));
  // The group address is valid here, so the refusal comes from the last argument, which is not an
  // address.
  EXPECT_FALSE(setFdJoinIPv4Multicast(udp, "239.1.2.3", 5000, "bad"));
  close(udp);
}

TEST(PlatformTest, ResolveIPv4OfLocalhost) {
  EXPECT_EQ(resolveIPv4("localhost"), "127.0.0.1");
  EXPECT_EQ(resolveIPv4(""), "");
}

TEST(PlatformTest, SplitAtLastChar) {
  struct Case {
    std::string text, first, second;
  };
  // The separator itself is dropped. Without one, the whole text goes to the first part and the
  // second is empty, so "name" and "name/" would give the same result.
  const std::vector<Case> cases = {
      {"/a/b/c.log", "/a/b", "c.log"}, {"name", "name", ""}, {"/top", "", "top"}, {"a/", "a", ""}};
  for (const Case& c : cases) {
    std::string first, second;
    splitAtLastChar(c.text, first, second, '/');
    EXPECT_EQ(first, c.first) << c.text;
    EXPECT_EQ(second, c.second) << c.text;
  }
}

TEST(PlatformTest, FileAndFolderHelpers) {
  TempDir dir;
  const std::string nested = dir.Path() + "/x/y/z";
  // With true the missing parents x and y are created too; with false, as in the next call, a
  // missing parent makes the call fail.
  EXPECT_TRUE(createFolder(nested, true));
  EXPECT_FALSE(createFolder(dir.Path() + "/missing/child", false));
  Touch(nested + "/f.txt", "12345");
  EXPECT_TRUE(fileExists(nested + "/f.txt"));
  EXPECT_EQ(getFileSize(nested + "/f.txt"), 5);
  EXPECT_EQ(getFileSize(dir.Path() + "/nothing"), -1);
  EXPECT_GT(getFileModificationDate(nested + "/f.txt"), 1.7e9);
  // A missing file gives 0 here but -1 for its size, so callers must test for different values.
  EXPECT_EQ(getFileModificationDate(dir.Path() + "/nothing"), 0);
  EXPECT_TRUE(moveFile(nested + "/f.txt", dir.Path() + "/g.txt"));
  EXPECT_FALSE(moveFile(nested + "/f.txt", dir.Path() + "/h.txt"));
  EXPECT_TRUE(isAbsolutePath(dir.Path()));
  EXPECT_FALSE(isAbsolutePath("rel/path"));
  EXPECT_FALSE(isAbsolutePath(""));
  // Both sides are resolved, because the temporary directory may itself be reached through a
  // symbolic link.
  EXPECT_EQ(getRealPath(dir.Path() + "/x/../g.txt"), getRealPath(dir.Path()) + "/g.txt");
  EXPECT_EQ(getRealPath(dir.Path() + "/none"), "");
  EXPECT_TRUE(deleteFile(dir.Path() + "/g.txt"));
  EXPECT_FALSE(deleteFile(dir.Path() + "/g.txt"));
  EXPECT_TRUE(deleteFolder(dir.Path() + "/x", true));
  EXPECT_FALSE(fileExists(dir.Path() + "/x"));
  setenv("KWEL_PLATFORM_TEST_VAR", "v", 1);
  EXPECT_EQ(getEnvironmentVariable("KWEL_PLATFORM_TEST_VAR"), "v");
  EXPECT_EQ(getEnvironmentVariable("KWEL_PLATFORM_TEST_UNSET"), "");
}

TEST(PlatformTest, ResolvePathInFolderStaysInside) {
  TempDir dir;
  // The expected paths are built from the resolved base, so a link in the temporary path cannot
  // cause a mismatch.
  const std::string base = getRealPath(dir.Path());
  ASSERT_TRUE(createFolder(base + "/logs", false));
  ASSERT_TRUE(createFolder(base + "/logs2", false));
  Touch(base + "/logs/a.log");
  Touch(base + "/logs2/b.log");
  Touch(base + "/outside.log");
  EXPECT_EQ(resolvePathInFolder(base + "/logs", "a.log"), base + "/logs/a.log");
  EXPECT_EQ(resolvePathInFolder(base + "/logs", "../outside.log"), "");
  EXPECT_EQ(resolvePathInFolder(base + "/logs", "../logs2/b.log"), "");  // shares the prefix, not the folder
  // A missing file gives the same empty text as a path outside the folder, so a caller cannot tell
  // the two apart.
  EXPECT_EQ(resolvePathInFolder(base + "/logs", "missing.log"), "");
}

TEST(PlatformTest, ListFolderRecursiveAndFlat) {
  TempDir dir;
  ASSERT_TRUE(createFolder(dir.Path() + "/sub", false));
  Touch(dir.Path() + "/a");
  Touch(dir.Path() + "/sub/b");
  std::vector<std::string> flat;
  // The three flags ask, in this order, for full paths, for folders in the result and for descent
  // into subfolders. With all of them off, "sub" is left out and only "a" remains.
  EXPECT_TRUE(listFolder(dir.Path(), flat, false, false, false));
  EXPECT_EQ(flat, std::vector<std::string>{"a"});
  std::vector<std::string> all;
  EXPECT_TRUE(listFolder(dir.Path(), all, false, true, true));
  // Directory entries come in no fixed order, so the lists are sorted before they are compared.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a", "sub", "sub/b"}));
  std::vector<std::string> full;
  EXPECT_TRUE(listFolder(dir.Path(), full, true, false, true));
  std::sort(full.begin(), full.end());
  EXPECT_EQ(full, (std::vector<std::string>{dir.Path() + "/a", dir.Path() + "/sub/b"}));
  std::vector<std::string> none;
  EXPECT_FALSE(listFolder(dir.Path() + "/missing", none, false, false, false));
}

TEST(PlatformTest, ProcessHelpers) {
  uint64_t current = 0, maximum = 0;
  EXPECT_TRUE(setMaxFdCount(current, maximum));
  // The soft limit goes up to the hard limit but not past 100000: a hard limit of 4096 gives 4096,
  // and one of 1048576 gives 100000.
  EXPECT_EQ(current, std::min<uint64_t>(maximum, 100000));
  EXPECT_EQ(GetMaxFdCount(), current);
  EXPECT_GE(getProcessorCount(), 1);
  // These two calls are checked only as root, since an ordinary user may lack the rights for them.
  if (geteuid() == 0) {
    EXPECT_TRUE(enableCoreDumps());
    EXPECT_TRUE(raiseProcessPriority());
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must not return into the test runner, so it sleeps until a signal ends it.
    for (;;) pause();
  }
  EXPECT_TRUE(killProcess(child));
  int status = 0;
  // waitpid reaps the child and yields the status that shows SIGKILL, not a normal exit, ended it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(PlatformTest, SyslogCallsAreHarmless) {
  // Nothing is asserted: the test passes when the calls return, including the one with level 9.
  openSyslog("kwel-platform-test");
  writeSyslog(3, "platform test line %d", 1);
  writeSyslog(9, "debug fallback");
  closeSyslog();
}

}  // namespace
