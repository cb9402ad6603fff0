// Crash safety of the defragmenter: a child process runs one unlimited pass
// and is killed with SIGKILL at a random moment spread over the measured
// pass time; after the recovery of every file, every snapshot readable
// before is found in at least one file with its bytes and wall clock, no
// snapshot comes back changed, every file passes the reader and the
// structural walk, and a following complete pass keeps all of them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kwel_mediaformats/defragfiles.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/tzrdefragmenter.h"
#include "support/defragscenario.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

namespace fs = std::filesystem;
using testing::jpeg_places_t;

constexpr uint64_t kNoBudget = ~uint64_t{0};
constexpr int32_t kMinFragmentation = 10;
constexpr int kRounds = 40;

// Hash of a file's bytes, read in one go.
size_t HashOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return std::hash<std::string>{}(bytes);
}

// Reports of the child's pass, one byte each, on a pipe.
class PipeObserver : public DefragFiles::Observer {
 public:
  explicit PipeObserver(int fd) : fd_(fd) {}
  void DefragClearedFile(const std::string&, const std::string&) override { (void)!::write(fd_, "c", 1); }
  void DefragMovedRange(const std::string&, int64_t, int64_t) override { (void)!::write(fd_, "m", 1); }

 private:
  int fd_;
};

void Register(const std::vector<std::string>& paths) {
  DefragFiles::ClearFiles();
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(DefragFiles::AddFile(std::to_string(i), paths[i]));
  }
}

class DefragCrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ScenarioSnapshots(); }

  // The pristine files of a fixture, copied afresh for every round.
  std::vector<std::string> CopyOf(const std::vector<std::string>& pristine, const std::string& round) {
    std::vector<std::string> out;
    for (size_t i = 0; i < pristine.size(); ++i) {
      out.push_back(dir_.Path() + "/" + round + "_" + std::to_string(i) + ".tzr");
      fs::copy_file(pristine[i], out.back(), fs::copy_options::overwrite_existing);
    }
    return out;
  }

  // Every snapshot of `before` is in `after` at least once; every copy in
  // `after` is a snapshot of `before` with its own wall clock.
  static void ExpectKept(const jpeg_places_t& before, const jpeg_places_t& after, const std::string& when) {
    for (const auto& [md5, where] : before) {
      EXPECT_NE(after.find(md5), after.end()) << when << ": lost the snapshot at " << where.front().second;
    }
    for (const auto& [md5, where] : after) {
      const auto it = before.find(md5);
      ASSERT_NE(it, before.end()) << when << ": a JPEG with other bytes at " << where.front().second;
      for (const auto& copy : where) {
        EXPECT_EQ(copy.second, it->second.front().second) << when << ": a snapshot with another wall clock";
      }
    }
  }

  void KillLoop(const std::vector<std::string>& pristine, const char* name) {
    std::vector<std::string> problems;
    const jpeg_places_t before = testing::FindJpegs(pristine, problems);
    ASSERT_TRUE(problems.empty()) << problems.front();

    // The pass time here, to spread the kill moments over it.
    int64_t passMicros = 0;
    {
      const auto scratch = CopyOf(pristine, "measure");
      Register(scratch);
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_GT(DefragFiles::RunDefragmentation(kNoBudget, kMinFragmentation), 0);
      passMicros =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      DefragFiles::ClearFiles();
    }

    std::mt19937 rng(20261216);
    int finished = 0, recovered = 0, duplicated = 0;
    int quarter[4] = {0, 0, 0, 0};
    size_t reportsAtKill = 0;
    int beforeFirstReport = 0, whilePacking = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto paths = CopyOf(pristine, "round");
      int progress[2];
      ASSERT_EQ(::pipe(progress), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(progress[0]);
        PipeObserver observer(progress[1]);
        DefragFiles::SetObserver(&observer);
        // The first lookup of a source partition ends the packing of the
        // first file.
        bool external = false;
        internal::TzrDefragmenter::GetInstance().SetSourceLookupHook([&](internal::TzrIoFile&) {
          if (!external) (void)!::write(progress[1], "x", 1);
          external = true;
        });
        DefragFiles::ClearFiles();
        for (size_t i = 0; i < paths.size(); ++i) DefragFiles::AddFile(std::to_string(i), paths[i]);
        (void)!::write(progress[1], "s", 1);
        const auto t0 = std::chrono::steady_clock::now();
        const int64_t r = DefragFiles::RunDefragmentation(kNoBudget, kMinFragmentation);
        const int64_t micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        char end[9] = {'e'};
        std::memcpy(end + 1, &micros, sizeof(micros));
        (void)!::write(progress[1], end, sizeof(end));
        ::_exit(r > 0 ? 0 : 2);
      }
      ::close(progress[1]);
      char byte = 0;
      ASSERT_EQ(::read(progress[0], &byte, 1), 1);
      const int64_t delay = static_cast<int64_t>(rng() % static_cast<uint32_t>(passMicros + 1));
      ++quarter[std::min<int64_t>(3, delay * 4 / (passMicros + 1))];
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "the pass failed in the child";
      bool ended = false, packed = false;
      const size_t reportsBefore = reportsAtKill;
      while (::read(progress[0], &byte, 1) == 1) {
        if (byte == 'x') {
          packed = true;
          continue;
        }
        if (byte != 'e') {
          ++reportsAtKill;
          continue;
        }
        // A pass that ended before the kill tells how long it took: later
        // kills are spread over that.
        int64_t micros = 0;
        ended = ::read(progress[0], &micros, sizeof(micros)) == sizeof(micros);
        if (ended && micros > 0) passMicros = std::min(passMicros, micros);
      }
      ::close(progress[0]);
      finished += ended ? 1 : 0;
      beforeFirstReport += !ended && reportsAtKill == reportsBefore ? 1 : 0;
      whilePacking += !packed ? 1 : 0;

      const std::string when = std::string(name) + " round " + std::to_string(round);
      for (const auto& p : paths) {
        const size_t hash = HashOf(p);
        last_partition_info_t info;
        // A file left without partitions has nothing to describe.
        if (TZRFileRecover(p, &info) != 0) {
          EXPECT_TRUE(testing::WalkTzrFile(p).partitions.empty()) << when << ": recovery failed on " << p;
        }
        recovered += HashOf(p) != hash ? 1 : 0;
      }
      problems.clear();
      const jpeg_places_t after = testing::FindJpegs(paths, problems);
      EXPECT_TRUE(problems.empty()) << when << ": " << problems.front();
      ExpectKept(before, after, when);
      for (const auto& [md5, where] : after) duplicated += where.size() > 1 ? 1 : 0;

      Register(paths);
      EXPECT_GE(DefragFiles::RunDefragmentation(kNoBudget, kMinFragmentation), 0) << when;
      DefragFiles::ClearFiles();
      problems.clear();
      const jpeg_places_t again = testing::FindJpegs(paths, problems);
      EXPECT_TRUE(problems.empty()) << when << " after a complete pass: " << problems.front();
      ExpectKept(before, again, when + " after a complete pass");
      if (HasFailure()) return;
    }
    std::printf(
        "%s: %d rounds, pass ~%lld us, kills by quarter of the pass %d/%d/%d/%d, %d after the pass ended, "
        "%d while packing the first file, %d before the first moved range was reported, %zu reports before the kills, "
        "%d files changed by recovery, %d snapshots found twice\n",
        name, kRounds, static_cast<long long>(passMicros), quarter[0], quarter[1], quarter[2], quarter[3], finished,
        whilePacking, beforeFirstReport, reportsAtKill, recovered, duplicated);
  }

  testing::TempDir dir_;
};

TEST_F(DefragCrashTest, KilledMovesBetweenFilesLoseNoSnapshot) {
  const std::string base = dir_.Path() + "/pristine";
  testing::MakeSnapshotFile(base + "_a", 4 << 20, 0, 60, 1, false);
  testing::MakeSnapshotFile(base + "_b", 1 << 20, 100, 190, 3, true);
  testing::MakeSnapshotFile(base + "_c", 1 << 20, 200, 290, 3, true);
  KillLoop({base + "_a", base + "_b", base + "_c"}, "between files");
}

TEST_F(DefragCrashTest, KilledCompactionLosesNoSnapshot) {
  const std::string base = dir_.Path() + "/pristine";
  testing::MakeSnapshotFile(base + "_a", 4 << 20, 0, 100, 4, true);
  testing::MakeSnapshotFile(base + "_b", 1 << 20, 100, 200, 4, true);
  testing::MakeSnapshotFile(base + "_c", 1 << 20, 200, 300, 3, true);
  KillLoop({base + "_a", base + "_b", base + "_c"}, "compaction");
}

}  // namespace
}  // namespace kwel::mediaformats
