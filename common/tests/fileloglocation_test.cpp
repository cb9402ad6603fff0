#include "common/fileloglocation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/platform.h"
#include "kwel_abstraction/log.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

using kwel::testsupport::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Variant Config(const std::string& base, uint32_t length, uint32_t history) {
  Variant config;
  config["fileName"] = base;
  config["fileLength"] = length;
  config["fileHistorySize"] = history;
  return config;
}

void Log(FileLogLocation& location, const std::string& text) { location.LogPreformatted(3, text.data(), text.size()); }

// Header of every file: "PID: <pid>; SERVER TIMESTAMP: 0; FILE TIMESTAMP: <s>; " then the banner line.
void ExpectHeader(const std::vector<std::string>& lines, const std::string& file) {
  ASSERT_GE(lines.size(), 2u) << file;
  const std::regex head("PID: " + std::to_string(getpid()) + "; SERVER TIMESTAMP: 0; FILE TIMESTAMP: [0-9]+; ");
  EXPECT_TRUE(std::regex_match(lines[0], head)) << file << ": " << lines[0];
  EXPECT_EQ(lines[1], GetBuildBanner()) << file;
}

class FileLogLocationTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("QV_SYNC_LOGGING"); }
  void TearDown() override { unsetenv("QV_SYNC_LOGGING"); }
  TempDir dir_;
  std::string base() const { return dir_.Path() + "/vdk"; }
};

TEST_F(FileLogLocationTest, RotationKeepsHistoryUnderItsNames) {
  {
    FileLogLocation location(Config(base(), 100, 2));
    ASSERT_TRUE(location.Init());
    for (int i = 0; i < 10; ++i) Log(location, "line " + std::to_string(i));
  }
  EXPECT_EQ(FileNames(dir_.Path()), (std::vector<std::string>{"vdk.00.00000001.log", "vdk.00.00000002.log", "vdk.00.log"}));
  // The header alone exceeds 100 bytes, so every file holds one line: the newest in the current file.
  const std::vector<std::string> names = {"vdk.00.log", "vdk.00.00000001.log", "vdk.00.00000002.log"};
  for (size_t n = 0; n < names.size(); ++n) {
    const std::vector<std::string> lines = Lines(ReadFile(dir_.Path() + "/" + names[n]));
    ExpectHeader(lines, names[n]);
    ASSERT_EQ(lines.size(), 3u) << names[n];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("line " + std::to_string(9 - n) + " \\[[0-9]+\\] ")))
        << names[n] << ": " << lines[2];
  }
}

TEST_F(FileLogLocationTest, ZeroHistoryNeverRotates) {
  {
    FileLogLocation location(Config(base(), 100, 0));
    ASSERT_TRUE(location.Init());
    for (int i = 0; i < 5; ++i) Log(location, "line " + std::to_string(i));
  }
  EXPECT_EQ(FileNames(dir_.Path()), std::vector<std::string>{"vdk.00.log"});
  EXPECT_EQ(Lines(ReadFile(base() + ".00.log")).size(), 7u);
}

// The recorder's road: kwel log lines through the sink and the Logger into
// the location, from several named threads.
TEST_F(FileLogLocationTest, ThreadsKeepOrderAndEveryLineIsCounted) {
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  Logger::Init();
  auto* location = new FileLogLocation(Config(base(), 64 * 1024, 99));
  location->SetLevel(4);
  ASSERT_TRUE(Logger::AddLogLocation(location));
  kwel::abstraction::SetLogCallback([](int32_t level, uint32_t category, const char* text, size_t length, bool) {
    Logger::LogPreformatted(level, category, text, length);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      setThreadName(("h_" + std::to_string(t)).c_str());
      for (int i = 0; i < kLines; ++i) KWEL_LOG(kwel::abstraction::LOG_LEVEL_INFO) << "t" << t << " " << i;
    });
  }
  for (auto& thread : threads) thread.join();
  const uint64_t dropped = location->GetTotalDroppedLines();
  ASSERT_TRUE(Logger::Free(true));  // deletes the location, whose writer drains the queues

  const std::regex line(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z I h_([0-9]+)  - t([0-9]+) ([0-9]+) \\[[0-9]+\\] ");
  const std::regex report(".* Dropped [0-9]+ messages due to bounded queue limit \\(2048 per thread\\)");
  std::map<int, int> last;
  uint64_t written = 0;
  std::vector<std::string> names = FileNames(dir_.Path());
  ASSERT_LE(names.size(), 99u);
  // Oldest first: the highest rotated number, down to the current file.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto rank = [](const std::string& n) { return n.size() == 10 ? 0 : std::stoi(n.substr(7, 8)); };
    return rank(a) > rank(b);
  });
  for (const std::string& name : names) {
    const std::vector<std::string> lines = Lines(ReadFile(dir_.Path() + "/" + name));
    ExpectHeader(lines, name);
    for (size_t i = 2; i < lines.size(); ++i) {
      std::smatch m;
      if (std::regex_match(lines[i], report)) continue;
      ASSERT_TRUE(std::regex_match(lines[i], m, line)) << name << ": " << lines[i];
      EXPECT_EQ(m[1], m[2]);  // the thread name is the writing thread's
      const int thread = std::stoi(m[2]);
      const int index = std::stoi(m[3]);
      auto it = last.find(thread);
      if (it != last.end()) {
        EXPECT_GT(index, it->second) << "thread " << thread;
      }
      last[thread] = index;
      ++written;
    }
  }
  EXPECT_GT(names.size(), 1u);  // the run rotated
  EXPECT_EQ(written + dropped, static_cast<uint64_t>(kThreads * kLines));
}

TEST_F(FileLogLocationTest, SynchronousModeWritesAtOnceWithoutSuffix) {
  setenv("QV_SYNC_LOGGING", "", 1);
  FileLogLocation location(Config(base(), 0, 0));
  EXPECT_TRUE(location.IsSynchronous());
  ASSERT_TRUE(location.Init());
  Log(location, "first");
  location.Log(2, "f.cpp", 7, "Fn", "second");
  const std::vector<std::string> lines = Lines(ReadFile(base() + ".00.log"));  // read while the location lives
  ExpectHeader(lines, "sync");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "first");
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z 2 f.cpp:7:Fn - second")))
      << lines[3];
}

TEST_F(FileLogLocationTest, SingleLineFlagEscapesBreaksAndHeaderUsesNewLineCharacters) {
  Variant config = Config(base(), 0, 0);
  config["singleLine"] = true;
  config["newLineCharacters"] = "\r\n";
  {
    FileLogLocation location(config);
    ASSERT_TRUE(location.Init());
    Log(location, "a\nb\rc");
  }
  const std::string text = ReadFile(base() + ".00.log");
  EXPECT_NE(text.find("; \r\n" + GetBuildBanner() + "\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 13), "a\\nb\\rc [0] \n");
}

TEST_F(FileLogLocationTest, MissingFileNameFailsInit) {
  Variant config;
  config["fileLength"] = uint32_t(100);
  FileLogLocation location(config);
  EXPECT_FALSE(location.Init());
}

TEST_F(FileLogLocationTest, OneThreadGetsAQueuePerLocation) {
  {
    FileLogLocation a(Config(dir_.Path() + "/a", 0, 0));
    FileLogLocation b(Config(dir_.Path() + "/b", 0, 0));
    ASSERT_TRUE(a.Init());
    ASSERT_TRUE(b.Init());
    Log(a, "to a");
    Log(b, "to b");
  }
  EXPECT_EQ(Lines(ReadFile(dir_.Path() + "/a.00.log")).back(), "to a [0] ");
  EXPECT_EQ(Lines(ReadFile(dir_.Path() + "/b.00.log")).back(), "to b [0] ");
}

// Steady clock under the test's control; Stall makes the writer block in its
// next clock read, which holds it away from the queues.
class StallableClock {
 public:
  int64_t Now() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stalled_) {
      const uint64_t generation = generation_;
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this, generation] { return generation_ != generation; });
    }
    return now_;
  }
  // Returns once the writer is blocked in a clock read that began after the
  // previous Release.
  void StallAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    stalled_ = true;
    changed_.wait(lock, [this] { return blocked_; });
  }
  void Release(int64_t advanceNanos) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += advanceNanos;
    stalled_ = false;
    blocked_ = false;
    ++generation_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool blocked_ = false;
  uint64_t generation_ = 0;
  int64_t now_ = 1000000000;
};

TEST_F(FileLogLocationTest, StalledWriterDropsAndReportsAtMostOncePerMinute) {
  constexpr int64_t kMinute = 60LL * 1000 * 1000 * 1000;
  StallableClock clock;
  {
    FileLogLocation location(Config(base(), 0, 0), [&clock] { return clock.Now(); });
    ASSERT_TRUE(location.Init());
    // Past the writer's start-up clock read: the next stall is caught inside its loop.
    clock.StallAndWait();
    clock.Release(0);

    clock.StallAndWait();
    for (int i = 0; i < 2049; ++i) Log(location, "first " + std::to_string(i));
    EXPECT_EQ(location.GetTotalDroppedLines(), 1u);
    clock.Release(kMinute);
    // Let the writer pass its next clock read too, which is at the latest
    // the one that precedes the report.
    clock.StallAndWait();
    clock.Release(0);

    // A second stall within the same minute: the drop is counted, not reported.
    clock.StallAndWait();
    std::thread([&location] {
      for (int i = 0; i < 2049; ++i) Log(location, "second " + std::to_string(i));
    }).join();
    EXPECT_EQ(location.GetTotalDroppedLines(), 2u);
    clock.Release(0);
  }
  const std::vector<std::string> lines = Lines(ReadFile(base() + ".00.log"));
  const std::regex report(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z Dropped 1 messages due to bounded queue limit \\(2048 per thread\\)");
  size_t reports = 0;
  size_t first = 0;
  size_t second = 0;
  for (const std::string& line : lines) {
    if (std::regex_match(line, report)) ++reports;
    if (line.rfind("first ", 0) == 0) ++first;
    if (line.rfind("second ", 0) == 0) ++second;
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(first, 2048u);
  EXPECT_EQ(second, 2048u);
  EXPECT_EQ(lines.back(), "second 2047 [0] ");
}

TEST_F(FileLogLocationTest, FileIndexSwitchesFiles) {
  StallableClock clock;
  {
    FileLogLocation location(Config(base(), 0, 0), [&clock] { return clock.Now(); });
    ASSERT_TRUE(location.Init());
    // The writer reads the clock twice per pass and applies a requested
    // index at the start of a pass; of any two clock reads after the
    // request, the second comes after that start.
    clock.StallAndWait();
    location.SetFileIndex(3);
    clock.Release(0);
    clock.StallAndWait();
    clock.Release(0);
    clock.StallAndWait();
    Log(location, "after");
    clock.Release(0);
  }
  const std::vector<std::string> lines = Lines(ReadFile(base() + ".03.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "after [0] ");
  EXPECT_EQ(ReadFile(base() + ".00.log").find("after"), std::string::npos);
}

TEST_F(FileLogLocationTest, NothingIsWrittenAfterStopping) {
  auto* location = new FileLogLocation(Config(base(), 0, 0));
  ASSERT_TRUE(location->Init());
  Log(*location, "kept");
  delete location;
  EXPECT_EQ(Lines(ReadFile(base() + ".00.log")).back(), "kept [0] ");
}

// No text makes a line of more than 16 KiB: a longer line keeps its first
// bytes, never part of a UTF-8 character, and ends in "...(cut <n> bytes)"
// with the count of bytes cut off, all of it within the 16384 bytes; a line
// at the bound stays whole. The same in synchronous mode and for the
// printf-style entry.
TEST_F(FileLogLocationTest, LinesPastTheBoundAreCutAndSayByHowMuch) {
  const std::string euro = "\xe2\x82\xac";
  const auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    const char* what;
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"at the bound", std::string(16384, 'a'), std::string(16384, 'a')},
      // Room is kept for the note with the digits of the line's length
      // ("...(cut 16385 bytes)", 20 bytes): 16364 bytes stay, 21 go.
      {"one byte over", std::string(16385, 'b'), std::string(16364, 'b') + "...(cut 21 bytes)"},
      {"a megabyte", std::string(size_t{1} << 20, 'c'), std::string(16362, 'c') + "...(cut 1032214 bytes)"},
      // 16393 bytes, ten euro signs of three bytes at the end: the cut at
      // 16364 would fall after the first byte of the first, which goes
      // whole with the others.
      {"a character at the cut", std::string(16363, 'd') + repeat(euro, 10),
       std::string(16363, 'd') + "...(cut 30 bytes)"},
  };
  for (const bool synchronous : {false, true}) {
    if (synchronous) setenv("QV_SYNC_LOGGING", "", 1);
    const std::string name = base() + (synchronous ? "sync" : "queued");
    {
      FileLogLocation location(Config(name, 0, 0));
      ASSERT_TRUE(location.Init());
      for (const Case& c : cases) Log(location, c.text);
      location.Log(3, "f.cpp", 7, "Fn", std::string(20000, 'e'));
    }
    std::vector<std::string> lines = Lines(ReadFile(name + ".00.log"));
    ASSERT_EQ(lines.size(), 2 + cases.size() + 1) << synchronous;
    // The writer thread's " [<waiting>] " after the line is not the line's.
    if (!synchronous) {
      for (size_t i = 2; i < lines.size(); ++i) {
        const size_t marker = lines[i].rfind(" [");
        ASSERT_NE(marker, std::string::npos) << i;
        lines[i].resize(marker);
      }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].what) + (synchronous ? ", synchronous" : ", queued"));
      EXPECT_EQ(lines[2 + i].size(), cases[i].written.size());
      EXPECT_TRUE(lines[2 + i] == cases[i].written) << lines[2 + i].substr(std::min<size_t>(16300, lines[2 + i].size()));
    }
    const std::string& formatted = lines.back();
    EXPECT_LE(formatted.size(), 16384u);
    const size_t head = formatted.find(" 3 f.cpp:7:Fn - e");
    const size_t note = formatted.rfind("...(cut ");
    ASSERT_NE(head, std::string::npos);
    ASSERT_NE(note, std::string::npos) << formatted.substr(formatted.size() - 40);
    EXPECT_EQ(formatted.find_first_not_of('e', head + 16), note);
    EXPECT_TRUE(std::regex_match(formatted.substr(note), std::regex("\\.\\.\\.\\(cut [0-9]+ bytes\\)")))
        << formatted.substr(note);
  }
}

}  // namespace
