// Log files, crash logs and shared files take the group "orvia-streaming"
// when it exists, and mode 0660 either way. All cases that depend on the
// group live in this one test so that no parallel test sees it come and go.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/crashlog.h"
#include "common/fileloglocation.h"
#include "common/platform.h"

namespace {

namespace fs = std::filesystem;

// Looks the group up afresh on each call, so it notices a group that was created during the test.
// Empty means that there is no such group.
std::optional<gid_t> ServiceGroup() {
  const struct group* g = getgrnam(kServiceGroupName);
  if (g == nullptr) return std::nullopt;
  return g->gr_gid;
}

struct stat StatOf(const std::string& path) {
  // Zeroed first, so a failed stat yields mode 0 after the recorded failure rather than random
  // values. EXPECT is used because ASSERT needs a function returning void.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// Creates one file of each kind in dir and checks mode 0660 and the group.
void ExpectSharedFiles(const std::string& dir, gid_t expectedGid) {
  const std::string plain = dir + "/plain";
  std::ofstream(plain) << "x";
  // Starting from 0600 proves that the 0660 seen later comes from setSharedFileAccess and not from
  // how the file was created.
  ASSERT_EQ(chmod(plain.c_str(), 0600), 0);
  EXPECT_TRUE(setSharedFileAccess(plain));
  const std::string by_descriptor = dir + "/by_descriptor";
  const int fd = ::open(by_descriptor.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(setSharedFileAccess(fd));
  ::close(fd);

  {
    // The inner scope destroys the location before its file is checked. The configured name "log"
    // becomes "log.00.log" on disk.
    Variant config;
    config["fileName"] = dir + "/log";
    FileLogLocation location(config);
    ASSERT_TRUE(location.Init());
  }
  ASSERT_EQ(RotateCrashLogs(dir + "/vdk.crash.log"), 0);

  for (const std::string& path : {plain, by_descriptor, dir + "/log.00.log", dir + "/vdk.crash.log"}) {
    const struct stat st = StatOf(path);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << path;
    EXPECT_EQ(st.st_gid, expectedGid) << path;
  }
}

// Removes the group only if this object created it, so a group that was already on the machine
// survives the test.
class ScopedGroup {
 public:
  ScopedGroup() { created_ = std::system("groupadd orvia-streaming") == 0; }
  ~ScopedGroup() {
    if (created_) {
      EXPECT_EQ(std::system("groupdel orvia-streaming"), 0);
    }
  }
  bool created() const { return created_; }

 private:
  bool created_ = false;
};

TEST(ServiceGroupTest, FilesTakeTheGroupWhenItExistsAndMode0660Always) {
  char pattern[] = "/tmp/kwelgroupXXXXXX";
  const std::string dir = mkdtemp(pattern);
  // With an empty mask, the modes found on disk are the ones the code asked for. The mask is
  // process-wide and is put back before the skip and at the end.
  const mode_t oldMask = umask(0);

  // The case without the group has to come first, before the block below may create it.
  if (!ServiceGroup()) {
    SCOPED_TRACE("group missing");
    const std::string missing = dir + "/missing";
    fs::create_directory(missing);
    ExpectSharedFiles(missing, getegid());
  }

  if (geteuid() == 0) {
    // Holds the group until the end of the root-only block, because the child's attempt to change
    // the group needs it to exist. Returning through the skip also destroys it.
    std::optional<ScopedGroup> scoped;
    if (!ServiceGroup()) scoped.emplace();
    const std::optional<gid_t> gid = ServiceGroup();
    if (!gid) {
      umask(oldMask);
      fs::remove_all(dir);
      GTEST_SKIP() << "the group cannot be created on this machine";
    }
    {
      SCOPED_TRACE("group present");
      const std::string present = dir + "/present";
      fs::create_directory(present);
      ExpectSharedFiles(present, *gid);
    }

    // A user outside the group: the change fails, the file keeps its own
    // group and mode 0660, and the failure is reported on stderr.
    const std::string outsider = dir + "/outsider";
    fs::create_directory(outsider);
    ASSERT_EQ(chmod(outsider.c_str(), 0777), 0);
    // mkdtemp makes the folder 0700. 0711 lets other users pass through it without listing it.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);  // the outsider must reach its folder
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(err[1], STDERR_FILENO);
      // The order matters: once the user id is dropped, the process may no longer change its
      // groups. The exit codes 10 to 13 tell the parent which step failed, and _exit keeps the
      // child from running the test runner's own cleanup.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      setenv("QV_SYNC_LOGGING", "1", 1);
      const std::string plain = outsider + "/plain";
      std::ofstream(plain) << "x";
      if (setSharedFileAccess(plain)) _exit(11);
      Variant config;
      config["fileName"] = outsider + "/log";
      {
        FileLogLocation location(config);
        if (!location.Init()) _exit(12);
      }
      if (RotateCrashLogs(outsider + "/vdk.crash.log") != 0) _exit(13);
      _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop below would never see the
    // end of the data.
    close(err[1]);
    std::string messages;
    char buffer[512];
    for (ssize_t n; (n = read(err[0], buffer, sizeof(buffer))) > 0;) messages.append(buffer, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    // Waiting only after the pipe is drained means the child cannot hang on a full pipe while the
    // parent waits for it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Only two lines are expected, none for "plain": the direct setSharedFileAccess call reports
    // its failure by its return value, and the messages belong to the log file and the crash log.
    EXPECT_EQ(messages, "Failed to change group ownership of " + outsider + "/log.00.log to orvia-streaming\n" +
                            "Failed to change group ownership of " + outsider + "/vdk.crash.log to orvia-streaming\n");
    for (const std::string& path : {outsider + "/log.00.log", outsider + "/vdk.crash.log"}) {
      const struct stat st = StatOf(path);
      EXPECT_EQ(st.st_mode & 0777, 0660u) << path;
      EXPECT_EQ(st.st_gid, 65534u) << path;
    }
  }

  umask(oldMask);
  fs::remove_all(dir);
}

}  // namespace
