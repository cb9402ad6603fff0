// Test helpers of the recorder: environment variables set for one test and
// restored after it, and the real vdk program run as a child process with
// its own environment and its output kept in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::vdk::vdktest {

// A death test in the threadsafe style runs its test again in a child
// process, which dies without its TearDown. A fixture whose SetUp makes
// folders takes the parent's instead when this variable names them (one
// per line; the parent sets it around EXPECT_EXIT), and so leaves nothing
// behind: the parent's TearDown removes them.
inline constexpr const char* kDeathTestParentFolders = "VDK_TEST_PARENT_FOLDERS";

// Sets (a value) or unsets (nullopt) variables; the destructor restores
// what was there before.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Simulated disk figures for a recorder whose volume is the video-path
// override: that volume measures "/", whose free space other work on the
// machine changes; a roomy disk keeps recycling out of tests that do not
// test it.
void AddRoomyDisk(std::map<std::string, std::optional<std::string>>& env);

// A program of the build as a child. Standard output and error go to
// files in dir; the environment is the test's, without the console root
// variables, with env applied on top (nullopt removes a variable).
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env, const std::string& dir);
  // Kills a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal);
  // Exit status, or 128 + the signal that ended the child.
  int Wait();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// The vdk program as a child.
class VdkProcess : public ChildProcess {
 public:
  VdkProcess(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
             const std::string& dir)
      : ChildProcess(VDK_BIN, args, env, dir) {}
};

// The transcoding test peer program in its FFmpeg mode (it decodes, scales
// and encodes for real), serving the Unix socket; its output goes to dir.
// Null, with the reason in error, when it gave no ready line within timeout.
std::unique_ptr<ChildProcess> StartFfmpegTranscodePeer(const std::string& socket, const std::string& dir,
                                                       std::chrono::milliseconds timeout, std::string& error);

struct VdkResult {
  int status;
  std::string out;
  std::string err;
};

// Runs the program to its end.
VdkResult RunVdk(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                 const std::string& dir);

// Resident set size of a process in KiB, 0 when unknown.
int64_t ResidentKib(pid_t pid);
// The largest resident set size the process has had, in KiB; 0 when unknown.
int64_t PeakResidentKib(pid_t pid);

// Whole file, "" when it cannot be read.
std::string ReadText(const std::string& path);

// The text of every main log file of the program in logs_dir: "vdk.00.log"
// and its rotated predecessors "vdk.00.<n>.log" (a restart may begin a new
// one); the order of the files is not kept.
std::string MainLogsText(const std::string& logs_dir);
// Occurrences of needle in those files.
size_t CountInMainLogs(const std::string& logs_dir, const std::string& needle);

// Waits until the file holds needle (the file is written by another
// process, which gives no other event); false after timeout, a guard
// against hangs.
bool WaitForFileText(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout);

}  // namespace qv::vdk::vdktest
