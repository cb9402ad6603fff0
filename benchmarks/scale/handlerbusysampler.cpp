// handler_busy_sampler: how long the recorder's request handlers stay busy
// at a stretch, seen from outside the process.
//
//   handler_busy_sampler --pid PID [--prefix h_] [--interval-us 2000]
//       [--seconds S] [--longest 10] [--calibrate-ms 500] [--settle-ms 5000]
//
// Every interval it reads the current system call of each thread whose name
// starts with the prefix (/proc/PID/task/TID/syscall). A handler waiting in
// its event loop is idle; anything else (on a core or runnable, waiting for
// the database's socket, a lock, a file) is busy, since nothing posted to
// the handler runs meanwhile. Consecutive busy samples make one stretch.
// The first calibrate-ms, while the recorder is still idle, learn each
// thread's idle wait (see below). At the end (S seconds, or SIGINT/SIGTERM)
// it prints the sampling quality, the busy share, the stretch lengths (p50,
// p99, max and counts above 100, 250, 500 and 1000 ms) with what their
// samples were doing, of all stretches and of those that began settle-ms or
// later (the first chunks of all streams allocate their files at once), and
// the longest stretches with their thread, start (wall clock ms, and ms
// from the start) and make-up.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

// What a busy sample was doing, from the system call it was in.
enum State { kIdle, kCpu, kPoll, kFutex, kFlock, kIo, kNet, kOther, kStates };
const char* const kStateNames[kStates] = {"idle", "cpu", "poll", "futex", "flock", "io", "net", "other"};

// The futex word of a wait: the first argument.
unsigned long FutexWord(const char* text) {
  const char* space = std::strchr(text, ' ');
  return space != nullptr ? std::strtoul(space + 1, nullptr, 16) : 0;
}

State Classify(const char* text) {
  if (std::strncmp(text, "running", 7) == 0) return kCpu;  // on a core or runnable
  const long call = std::strtol(text, nullptr, 10);
  switch (call) {
    case 232: case 281: case 441: return kIdle;  // epoll_wait, epoll_pwait, epoll_pwait2
    case 7: case 271: return kPoll;               // poll, ppoll: the database's socket
    case 202: return kFutex;
    case 73: return kFlock;
    case 0: case 1: case 17: case 18: case 19: case 20: case 295: case 296: case 74: case 75: case 285: case 326:
      return kIo;  // read, write, pread, pwrite, readv, writev, preadv, pwritev, fsync, fdatasync, fallocate, copy_file_range
    case 44: case 45: case 46: case 47: return kNet;
    default: return kOther;
  }
}

struct Stretch {
  std::string thread;
  int64_t start_wall_ms = 0;
  double offset_ms = 0;  // from the end of the calibration
  double length_ms = 0;
  uint64_t counts[kStates] = {};
};

struct Thread {
  std::string name;
  int fd = -1;
  bool busy = false;
  std::chrono::steady_clock::time_point since;
  int64_t since_wall_ms = 0;
  uint64_t counts[kStates] = {};
  uint64_t samples = 0;
  uint64_t busy_samples = 0;
  std::vector<unsigned long> idle_futexes;  // where it waited while the recorder was idle
};

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ReadSmall(const std::string& path) {
  char buf[128] = {};
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::string();
  const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The thread's current system call as /proc prints it ("running" or the
// number and its arguments); false once the thread is gone.
bool ReadCall(const Thread& t, char (&buf)[256]) {
  if (::lseek(t.fd, 0, SEEK_SET) < 0) return false;
  const ssize_t n = ::read(t.fd, buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  long pid = 0;
  std::string prefix = "h_";
  long interval_us = 2000;
  double seconds = 0;
  size_t longest = 10;
  long calibrate_ms = 500;
  long settle_ms = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--pid") pid = std::strtol(value, nullptr, 10);
    else if (key == "--prefix") prefix = value;
    else if (key == "--interval-us") interval_us = std::strtol(value, nullptr, 10);
    else if (key == "--seconds") seconds = std::strtod(value, nullptr);
    else if (key == "--longest") longest = static_cast<size_t>(std::strtoul(value, nullptr, 10));
    else if (key == "--calibrate-ms") calibrate_ms = std::strtol(value, nullptr, 10);
    else if (key == "--settle-ms") settle_ms = std::strtol(value, nullptr, 10);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (pid <= 0) {
    std::fprintf(stderr,
                 "usage: handler_busy_sampler --pid PID [--prefix h_] [--interval-us N] [--seconds S] [--longest N]"
                 " [--calibrate-ms N] [--settle-ms N]\n");
    return 2;
  }
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);

  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  std::vector<Thread> threads;
  std::string seen;
  if (DIR* dir = ::opendir(task_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string base = task_dir + "/" + entry->d_name;
      const std::string name = ReadSmall(base + "/comm");
      seen += " " + name;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      Thread t;
      t.name = name;
      t.fd = ::open((base + "/syscall").c_str(), O_RDONLY);
      if (t.fd >= 0) threads.push_back(std::move(t));
    }
    ::closedir(dir);
  }
  if (threads.empty()) {
    std::fprintf(stderr, "no thread named %s* in %ld (threads:%s)\n", prefix.c_str(), pid, seen.c_str());
    return 1;
  }
  std::sort(threads.begin(), threads.end(), [](const Thread& a, const Thread& b) { return a.name < b.name; });

  // An event loop that has never armed a timer or a socket waits for posted
  // work on a condition variable, not in epoll_wait: the futex words a
  // thread waits on while the recorder is still idle (before the feeding
  // starts) are its idle waits; a futex wait elsewhere (the connection
  // pool, a lock) is busy. A condition variable waits on one of two
  // neighbouring words, hence the small distance.
  const auto interval = std::chrono::microseconds(interval_us);
  const auto calibrate_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(calibrate_ms);
  while (std::chrono::steady_clock::now() < calibrate_until && !g_stop.load()) {
    for (Thread& t : threads) {
      char buf[256];
      if (!ReadCall(t, buf) || Classify(buf) != kFutex) continue;
      const unsigned long word = FutexWord(buf);
      if (std::find(t.idle_futexes.begin(), t.idle_futexes.end(), word) == t.idle_futexes.end()) {
        t.idle_futexes.push_back(word);
      }
    }
    std::this_thread::sleep_for(interval);
  }
  auto idle_futex = [](const Thread& t, unsigned long word) {
    for (unsigned long idle : t.idle_futexes) {
      if ((word > idle ? word - idle : idle - word) <= 16) return true;
    }
    return false;
  };

  std::vector<Stretch> stretches;
  const auto begin = std::chrono::steady_clock::now();
  auto last = begin;
  double max_gap_ms = 0;
  uint64_t rounds = 0;
  auto close_stretch = [&](Thread& t, std::chrono::steady_clock::time_point now) {
    Stretch s;
    s.thread = t.name;
    s.start_wall_ms = t.since_wall_ms;
    s.offset_ms = std::chrono::duration<double, std::milli>(t.since - begin).count();
    s.length_ms = std::chrono::duration<double, std::milli>(now - t.since).count();
    std::copy(std::begin(t.counts), std::end(t.counts), std::begin(s.counts));
    stretches.push_back(s);
    std::fill(std::begin(t.counts), std::end(t.counts), 0);
    t.busy = false;
  };
  bool gone = false;
  while (!g_stop.load() && !gone) {
    const auto now = std::chrono::steady_clock::now();
    if (seconds > 0 && now - begin >= std::chrono::duration<double>(seconds)) break;
    max_gap_ms = std::max(max_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    ++rounds;
    for (Thread& t : threads) {
      char buf[256];
      if (!ReadCall(t, buf)) {
        gone = true;
        break;
      }
      State state = Classify(buf);
      if (state == kFutex && idle_futex(t, FutexWord(buf))) state = kIdle;
      ++t.samples;
      if (state == kIdle) {
        if (t.busy) close_stretch(t, now);
        continue;
      }
      ++t.busy_samples;
      if (!t.busy) {
        t.busy = true;
        t.since = now;
        t.since_wall_ms = WallMs();
      }
      ++t.counts[state];
    }
    std::this_thread::sleep_until(now + interval);
  }
  const auto end = std::chrono::steady_clock::now();
  for (Thread& t : threads) {
    if (t.busy) close_stretch(t, end);
  }

  const double run_ms = std::chrono::duration<double, std::milli>(end - begin).count();
  std::printf("sampler threads %zu rounds %llu in %.1f s: interval mean %.2f ms, max gap %.1f ms%s\n",
              threads.size(), static_cast<unsigned long long>(rounds), run_ms / 1000,
              rounds > 0 ? run_ms / static_cast<double>(rounds) : 0.0, max_gap_ms, gone ? " (process gone)" : "");
  uint64_t samples = 0, busy_samples = 0;
  for (const Thread& t : threads) {
    samples += t.samples;
    busy_samples += t.busy_samples;
  }
  // The stretch figures of a set of stretches, and what their samples did.
  auto report = [&](const char* title, bool settled_only) {
    std::vector<double> lengths;
    uint64_t totals[kStates] = {};
    uint64_t in_stretches = 0;
    for (const Stretch& s : stretches) {
      if (settled_only && s.offset_ms < static_cast<double>(settle_ms)) continue;
      lengths.push_back(s.length_ms);
      for (int k = 1; k < kStates; ++k) {
        totals[k] += s.counts[k];
        in_stretches += s.counts[k];
      }
    }
    auto above = [&](double ms) {
      return static_cast<long>(std::count_if(lengths.begin(), lengths.end(), [ms](double l) { return l >= ms; }));
    };
    std::printf("%s %zu: p50 %.1f ms, p99 %.1f ms, max %.1f ms; >=100 ms %ld, >=250 ms %ld, >=500 ms %ld, "
                ">=1000 ms %ld; samples",
                title, lengths.size(), Percentile(lengths, 0.5), Percentile(lengths, 0.99), Percentile(lengths, 1.0),
                above(100), above(250), above(500), above(1000));
    for (int k = 1; k < kStates; ++k) {
      std::printf(" %s %.1f%%", kStateNames[k],
                  in_stretches > 0 ? 100.0 * static_cast<double>(totals[k]) / static_cast<double>(in_stretches) : 0.0);
    }
    std::printf("\n");
  };
  std::printf("busy %.1f%% of samples\n",
              samples > 0 ? 100.0 * static_cast<double>(busy_samples) / static_cast<double>(samples) : 0.0);
  report("stretches", false);
  char title[64];
  std::snprintf(title, sizeof(title), "stretches after %ld ms", settle_ms);
  report(title, true);
  std::map<std::string, double> max_by_thread;
  for (const Stretch& s : stretches) max_by_thread[s.thread] = std::max(max_by_thread[s.thread], s.length_ms);
  std::printf("longest per thread:");
  for (const auto& [name, ms] : max_by_thread) std::printf(" %s %.0f", name.c_str(), ms);
  std::printf("\n");
  std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) { return a.length_ms > b.length_ms; });
  for (size_t i = 0; i < std::min(longest, stretches.size()); ++i) {
    const Stretch& s = stretches[i];
    std::printf("longest %s at %lld (+%.0f ms): %.1f ms,", s.thread.c_str(), static_cast<long long>(s.start_wall_ms),
                s.offset_ms, s.length_ms);
    for (int k = 1; k < kStates; ++k) {
      if (s.counts[k] != 0) std::printf(" %s %llu", kStateNames[k], static_cast<unsigned long long>(s.counts[k]));
    }
    std::printf("\n");
  }
  return 0;
}
