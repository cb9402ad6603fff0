/*
 * Runs programs as child processes under a controlled environment and observes them through their
 * output files, log files and /proc. ChildProcess is the base: RunVdk waits for its end, while
 * StartFfmpegTranscodePeer leaves it running once its ready line shows up. The child's environment
 * is copied from the test process at construction, so a ScopedEnv affects only children made while
 * it is alive.
 */
#include "support/vdktestsupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qv::vdk::vdktest {

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) Set(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first Set of a name saves the old value. With A=1 before, setting 2 and then 3 still
  // restores 1; a variable that was not set is saved as nullopt and unset again.
  if (saved_.count(name) == 0) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void AddRoomyDisk(std::map<std::string, std::optional<std::string>>& env) {
  // Half of the capacity is reported as available: 2^39 of 2^40.
  env["KWEL_VDK_DISK_CAPACITY"] = std::to_string(uint64_t{1} << 40);
  env["KWEL_VDK_DISK_AVAILABLE"] = std::to_string(uint64_t{1} << 39);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env, const std::string& dir)
    : out_path_(dir + "/stdout.txt"), err_path_(dir + "/stderr.txt") {
  // These two are removed from the child's environment unless env gives them a value, since its
  // entries overwrite the defaults.
  std::map<std::string, std::optional<std::string>> all = {{"QV_EXTERNAL_DIR", std::nullopt},
                                                           {"QV_INTERNAL_DIR", std::nullopt}};
  for (const auto& [name, value] : env) all[name] = value;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Names with an entry in all are left out here and added below if they have a value, so the
    // child gets no variable twice.
    if (all.count(name) == 0) environment.push_back(entry);
  }
  for (const auto& [name, value] : all) {
    if (value) environment.push_back(name + "=" + *value);
  }
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());

  // Everything the child needs is prepared before fork.
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_text, which must not change or grow from here until
  // execve.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Close-on-exec keeps these descriptors out of the program, while the copies made by dup2 lack
  // the flag and stay open. A second child with the same dir truncates the first one's output.
  const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create the output files in " + dir);

  // Another thread may hold the allocator's lock at the fork, so the child makes only plain system
  // calls. Exit status 127 tells that execve failed.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // The test's mask must not hide what the program sets.
    ::umask(0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay behind as a zombie.
    Wait();
  }
}

void ChildProcess::Signal(int signal) {
  // After Wait pid_ is -1, and kill with -1 would signal every process the user is allowed to
  // signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  // A signal handled by the test process can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The kernel may reuse the number of a reaped child, so it is forgotten; a second Wait returns
  // -1.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, as in a shell.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string ChildProcess::Stdout() const { return ReadText(out_path_); }
std::string ChildProcess::Stderr() const { return ReadText(err_path_); }

VdkResult RunVdk(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                 const std::string& dir) {
  VdkProcess process(args, env, dir);
  const int status = process.Wait();
  return {status, process.Stdout(), process.Stderr()};
}

std::unique_ptr<ChildProcess> StartFfmpegTranscodePeer(const std::string& socket, const std::string& dir,
                                                       std::chrono::milliseconds timeout, std::string& error) {
  auto peer = std::make_unique<ChildProcess>(KWEL_TRANSCODE_PEER_BIN,
                                             std::vector<std::string>{"--socket", socket, "--mode", "ffmpeg"},
                                             std::map<std::string, std::optional<std::string>>{}, dir);
  // On a timeout the error text is read first, then peer goes out of scope and its destructor
  // kills the child. A child that exits early is not noticed, so the full timeout passes.
  if (!WaitForFileText(dir + "/stdout.txt", "kwel_transcode_peer ready socket=" + socket, timeout)) {
    error = "no ready line: " + ReadText(dir + "/stdout.txt") + ReadText(dir + "/stderr.txt");
    return nullptr;
  }
  return peer;
}

namespace {

// A "Name:   value kB" line of /proc/<pid>/status.
int64_t StatusKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field includes its colon, so it cannot match a longer name. From "VmRSS:    1234 kB" the
    // stream skips the blanks and reads 1234.
    if (line.rfind(field, 0) != 0) continue;
    std::istringstream fields(line.substr(field.size()));
    int64_t kib = 0;
    fields >> kib;
    return kib;
  }
  // Reached when the process is gone, or is a zombie, whose status has no memory lines.
  return 0;
}

}  // namespace

int64_t ResidentKib(pid_t pid) { return StatusKib(pid, "VmRSS:"); }

int64_t PeakResidentKib(pid_t pid) { return StatusKib(pid, "VmHWM:"); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string MainLogsText(const std::string& logs_dir) {
  static const std::regex kMainLog(R"(vdk\.\d\d(\.\d+)?\.log)");
  std::string text;
  std::error_code error;
  // With the error code a missing folder gives an empty range, and so an empty text, instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(logs_dir, error)) {
    if (std::regex_match(entry.path().filename().string(), kMainLog)) text += ReadText(entry.path().string());
  }
  return text;
}

size_t CountInMainLogs(const std::string& logs_dir, const std::string& needle) {
  const std::string text = MainLogsText(logs_dir);
  size_t count = 0;
  // The search resumes one character further on, so overlapping hits count: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

bool WaitForFileText(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The file is read before the deadline is checked, so even a zero timeout gets one look.
    if (ReadText(path).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qv::vdk::vdktest
