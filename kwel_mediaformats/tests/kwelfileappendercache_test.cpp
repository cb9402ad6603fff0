/*
 * Checks how the process-wide cache hands out appenders: one user at a time per file, one path per
 * file, locks that keep appenders away, and eviction of idle entries. An appender counts as in use
 * while a caller holds its pointer; releasing it leaves the entry cached, and Remove or an expired
 * idle time drops it. Time comes from a counter the tests advance by hand. The last test runs all
 * this under several threads and counts the frames that arrive.
 */
#include "kwel_mediaformats/kwelfileappendercache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/kwelfileappender.h"
#include "kwel_mediaformats/readerkwel.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

using internal::KWELFileAppender;
using internal::KWELFileAppenderCache;
using testing::RecordingBuilder;
using testing::TempDir;

std::string MakeContainer(const TempDir& dir, const std::string& name, int64_t size) {
  const std::string path = dir.Path() + "/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  EXPECT_EQ(KWELFileAppender::AddSkipPackets(fd, 0, -1, false), 0);
  ::close(fd);
  return path;
}

kwel::abstraction::file_id_t IdOf(const std::string& path) {
  kwel::abstraction::file_id_t id;
  EXPECT_EQ(id.Init(path), 0);
  return id;
}

// Each chunk is one partition with one clock sync and two video frames, so it adds exactly 2 to
// CountFrames.
std::string MakeChunk(const TempDir& dir, const std::string& name, int64_t second) {
  RecordingBuilder b;
  b.OpenPartition();
  b.ClockSync(1700000000000 + second * 1000, second * 90000);
  b.Video(second * 90000, true, 200);
  b.Video(second * 90000 + 3000, false, 50);
  b.ClosePartition();
  return dir.WriteFile(name, b.Data());
}

// A file that cannot be read counts as 0 frames, which shows up as a loss in the total.
int64_t CountFrames(const std::string& path) {
  int32_t err = 0;
  auto reader = ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, err);
  int64_t n = 0;
  while (reader && reader->ReadFrame(err) != nullptr) ++n;
  return n;
}

// Tests share the process-wide cache: each starts with a manual clock and
// leaves no entry of its own files behind.
class AppenderCacheTest : public ::testing::Test {
 protected:
  // The cache keeps a callback that points into this fixture. TearDown must therefore replace it
  // before the fixture is destroyed, or a later test would call into a dead object.
  void SetUp() override {
    cache_.SetClock([this] { return now_.load(); });
  }
  void TearDown() override {
    for (const auto& p : files_) cache_.Remove(IdOf(p));
    cache_.SetClock(nullptr);
  }
  // Notes the file for TearDown, so that its cache entry does not leak into the next test.
  std::string File(const std::string& name) {
    files_.push_back(MakeContainer(dir_, name, 1 << 20));
    return files_.back();
  }
  KWELFileAppenderCache& cache_ = KWELFileAppenderCache::GetInstance();
  // Atomic because the threads of the last test advance it while the cache may be reading it from
  // another thread.
  std::atomic<int64_t> now_{1000};
  TempDir dir_;
  std::vector<std::string> files_;
};

TEST_F(AppenderCacheTest, SecondUserOfAHeldAppenderIsRefused) {
  const auto path = File("a.tzr");
  int32_t result = 0;
  auto first = KWELFileAppender::Create(IdOf(path), result);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(KWELFileAppender::Create(IdOf(path), result), nullptr);
  EXPECT_EQ(result, errors::MEDIAFORMATS_ERR_SIMULTANEOUS_APPEND);
  // Dropping the pointer is all it takes to free the appender for the next user; no call to the
  // cache is needed.
  first.reset();
  auto again = KWELFileAppender::Create(IdOf(path), result);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(result, 0);
}

TEST_F(AppenderCacheTest, OtherPathOfTheSameFileIsRefusedWithBothPaths) {
  const auto path = File("a.tzr");
  const std::string link = dir_.Path() + "/link.tzr";
  // A hard link gives one file two names, so both ids stand for the same file and differ only in
  // path.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  int32_t result = 0;
  // The appender is released at once, so the refusal below comes from the path the entry remembers
  // and not from its being in use.
  ASSERT_NE(KWELFileAppender::Create(IdOf(path), result), nullptr);
  EXPECT_EQ(KWELFileAppender::Create(IdOf(link), result), nullptr);
  EXPECT_EQ(result, errors::MEDIAFORMATS_ERR_APPENDER_PATH_MISMATCH);
  const auto* context = errors::GetErrorContext();
  ASSERT_NE(context, nullptr);
  const std::string trace = errors::FormatErrorTrace(*context);
  EXPECT_NE(trace.find(path), std::string::npos) << trace;
  EXPECT_NE(trace.find(link), std::string::npos) << trace;
}

TEST_F(AppenderCacheTest, LockRefusesAppendersUntilRemoved) {
  const auto path = File("a.tzr");
  const auto id = IdOf(path);
  int32_t result = 0;
  auto held = KWELFileAppender::Create(id, result);
  EXPECT_EQ(cache_.EvictAndLock(id), errors::MEDIAFORMATS_ERR_FILE_LOCKED);  // in use
  held.reset();
  // Locking works only once nobody holds the appender, and the lock then stays until Remove lifts
  // it. A second lock is refused just like an appender.
  EXPECT_EQ(cache_.EvictAndLock(id), 0);
  EXPECT_EQ(cache_.EvictAndLock(id), errors::MEDIAFORMATS_ERR_FILE_LOCKED);
  EXPECT_EQ(KWELFileAppender::Create(id, result), nullptr);
  EXPECT_EQ(result, errors::MEDIAFORMATS_ERR_FILE_LOCKED);
  EXPECT_EQ(cache_.Remove(id), 0);
  EXPECT_EQ(cache_.Remove(id), 0);  // no entry
  EXPECT_NE(KWELFileAppender::Create(id, result), nullptr);
}

TEST_F(AppenderCacheTest, IdleAppenderEvictedOnlyAfterMoreThan600Seconds) {
  const auto idle = File("idle.tzr");
  const auto other = File("other.tzr");
  int32_t result = 0;
  ASSERT_NE(KWELFileAppender::Create(IdOf(idle), result), nullptr);
  // The count includes the idle entry, last used at time 1000. At 1600 it is exactly 600 old and
  // stays; at 1601 it goes.
  const size_t base = cache_.Size();
  now_ += 600;
  // This file never had an entry, so the call removes nothing itself and any change in size is due
  // to eviction.
  cache_.Remove(IdOf(other));  // eviction runs at Remove
  EXPECT_EQ(cache_.Size(), base);
  now_ += 1;
  cache_.Remove(IdOf(other));
  EXPECT_EQ(cache_.Size(), base - 1);
}

TEST_F(AppenderCacheTest, FailedCreationAndStaleRemovalLeaveOtherEntriesAlone) {
  // A file whose size is no multiple of 4 cannot be read: no entry stays.
  const std::string bad = dir_.Path() + "/bad.tzr";
  {
    const int fd = ::open(bad.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(fd, "abcdef", 6), 6);
    ::close(fd);
  }
  files_.push_back(bad);
  const size_t base = cache_.Size();
  int32_t result = 0;
  EXPECT_EQ(KWELFileAppender::Create(IdOf(bad), result), nullptr);
  EXPECT_NE(result, 0);
  EXPECT_EQ(cache_.Size(), base);

  // An appender whose entry went is no handle on the file's next one.
  const auto path = File("a.tzr");
  auto old = KWELFileAppender::Create(IdOf(path), result);
  ASSERT_NE(old, nullptr);
  // The entry can be removed while its appender is still held. The cache then knows nothing of the
  // old one and creates a second for the same file.
  EXPECT_EQ(cache_.Remove(IdOf(path)), 0);
  auto current = KWELFileAppender::Create(IdOf(path), result);
  ASSERT_NE(current, nullptr);
  // Removing by the old pointer succeeds but must not touch the newer entry. The size and the
  // refusal below both show that it is still there and in use.
  EXPECT_EQ(cache_.Remove(old), 0);
  EXPECT_EQ(cache_.Size(), base + 1);
  EXPECT_EQ(KWELFileAppender::Create(IdOf(path), result), nullptr);
  EXPECT_EQ(result, errors::MEDIAFORMATS_ERR_SIMULTANEOUS_APPEND);
}

TEST_F(AppenderCacheTest, ConcurrentAppendsToSeveralFilesLoseNothing) {
  constexpr int kFiles = 3, kThreads = 4, kPerThread = 12;
  std::vector<std::string> dst;
  for (int f = 0; f < kFiles; ++f) dst.push_back(File("d" + std::to_string(f) + ".tzr"));
  std::vector<std::vector<std::string>> chunks(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      // The seconds t * 100 + i differ for every chunk, so no two carry the same timestamps.
      chunks[t].push_back(MakeChunk(dir_, "c" + std::to_string(t) + "_" + std::to_string(i) + ".tzr", t * 100 + i));
    }
  }
  std::atomic<int> busy{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop variable changes while the thread is running; the rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Threads 0 and 3 both start on file 0 and move through the files in the same order, so
        // they compete for the same appender.
        const std::string& path = dst[(t + i) % kFiles];
        for (;;) {
          int32_t result = 0;
          auto appender = KWELFileAppender::Create(IdOf(path), result);
          if (!appender) {
            // These two results only mean that another thread has the file, so the append is tried
            // again. Anything else counts as a failure.
            if (result == errors::MEDIAFORMATS_ERR_SIMULTANEOUS_APPEND ||
                result == errors::MEDIAFORMATS_ERR_FILE_LOCKED) {
              ++busy;
              std::this_thread::yield();
              continue;
            }
            ++failures;
            break;
          }
          if (appender->AppendSource(chunks[t][i], {}, nullptr, 0, false) < 0) {
            ++failures;
            // After a failed append the entry is dropped, so the next Create reads the state from
            // the file again.
            cache_.Remove(appender);
          }
          // Idle appenders age past the limit now and then, so eviction and
          // re-creation from the file run while others append.
          if (i % 3 == 0) now_ += 601;
          // Leaving the loop destroys the appender, which lets waiting threads have the file.
          break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t frames = 0;
  for (const auto& path : dst) {
    const auto walk = testing::WalkTzrFile(path);
    EXPECT_TRUE(walk.ok) << walk.error;
    // No append asks for a new partition, so even an appender evicted and created again must
    // continue the existing one.
    EXPECT_EQ(walk.partitions.size(), 1u);
    frames += CountFrames(path);
  }
  // 4 threads * 12 chunks * 2 frames = 96; an append overwritten by another would lower the sum.
  EXPECT_EQ(frames, int64_t{kThreads} * kPerThread * 2);
}

}  // namespace
}  // namespace kwel::mediaformats
