// The inter-process file lock against flock(1) as the foreign process and
// against a second lock object of this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "qvcommon/ipc_filelock.h"
#include "support/foreignlock.h"
#include "support/logcapture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

class IPCFileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    dir_ = fs::temp_directory_path() / ("ipcfilelock_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "file.tzr").string();
    std::ofstream(path_) << "content";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

TEST_F(IPCFileLockTest, ForeignExclusiveHolderTimesOutAfterTheWait) {
  // Held far longer than both waits, so a slow machine cannot see it end.
  test::ForeignLock holder(path_, false, 600);
  ASSERT_TRUE(holder.Held());
  for (bool shared : {false, true}) {
    IPCFileLock lock(path_, shared);
    const auto start = Clock::now();
    EXPECT_FALSE(lock.TryLockFor(kIPCFileLockWaitMillis)) << "shared=" << shared;
    const int64_t waited = MillisSince(start);
    EXPECT_GE(waited, 1500 - 150) << "shared=" << shared;
    // Only "gives up" is checked from above: a loaded machine may oversleep.
    EXPECT_LT(waited, 1500 + 5000) << "shared=" << shared;
  }
  // A time-out is no failure of the lock itself (an "overslept" warning of a
  // loaded machine may appear).
  EXPECT_EQ(test::CountCapturedLines("failed"), 0u);
}

TEST_F(IPCFileLockTest, SharedHoldersCoexist) {
  IPCFileLock first(path_, true);
  IPCFileLock second(path_, true);
  ASSERT_TRUE(first.TryLockFor(0));
  EXPECT_TRUE(second.TryLockFor(0));
  IPCFileLock exclusive(path_, false);
  EXPECT_FALSE(exclusive.TryLockFor(0));
  first.Unlock();
  second.Unlock();

  test::ForeignLock foreign(path_, true, 600);
  ASSERT_TRUE(foreign.Held());
  IPCFileLock reader(path_, true);
  EXPECT_TRUE(reader.TryLockFor(0));
  reader.Unlock();
  EXPECT_FALSE(exclusive.TryLockFor(0));
  foreign.Release();
  EXPECT_TRUE(exclusive.TryLockFor(0));
}

// Each way of letting go admits a waiter at its next attempt, long before its
// wait is over.
TEST_F(IPCFileLockTest, ReleasedHolderLetsTheWaiterIn) {
  enum class Release { kUnlock, kDestroy, kForeignEnds };
  for (Release how : {Release::kUnlock, Release::kDestroy, Release::kForeignEnds}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto holder = std::make_unique<IPCFileLock>(path_, false);
    std::unique_ptr<test::ForeignLock> foreign;
    if (how == Release::kForeignEnds) {
      foreign = std::make_unique<test::ForeignLock>(path_, false, 10);
      ASSERT_TRUE(foreign->Held());
    } else {
      ASSERT_TRUE(holder->TryLockFor(0));
    }
    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [&] {
      IPCFileLock lock(path_, false);
      started.set_value();
      const bool got = lock.TryLockFor(5000);
      return std::make_pair(got, Clock::now());
    });
    started.get_future().wait();
    // Let the waiter find the file held at least once.
    std::this_thread::sleep_for(milliseconds(250));
    const auto released = Clock::now();
    switch (how) {
      case Release::kUnlock:
        holder->Unlock();
        break;
      case Release::kDestroy:
        holder.reset();
        break;
      case Release::kForeignEnds:
        foreign->Release();
        break;
    }
    const auto [got, at] = waiter.get();
    EXPECT_TRUE(got);
    const int64_t delay = std::chrono::duration_cast<milliseconds>(at - released).count();
    // Well inside the waiter's 5 s: it took the lock at a later poll, not at
    // the end of its wait (a loaded machine may delay the poll itself).
    EXPECT_LT(delay, 2500);
  }
}

TEST_F(IPCFileLockTest, ZeroOrNegativeTimeoutMakesOneAttempt) {
  IPCFileLock holder(path_, false);
  ASSERT_TRUE(holder.TryLockFor(0));
  for (int64_t timeout : {int64_t{0}, int64_t{-1}, int64_t{-1500}}) {
    IPCFileLock lock(path_, false);
    const auto start = Clock::now();
    EXPECT_FALSE(lock.TryLockFor(timeout)) << timeout;
    EXPECT_LT(MillisSince(start), kIPCFileLockWaitMillis / 2) << timeout;
  }
  holder.Unlock();
  IPCFileLock lock(path_, false);
  EXPECT_TRUE(lock.TryLockFor(-1));
}

TEST_F(IPCFileLockTest, BlockingLockWaitsForTheHolder) {
  IPCFileLock holder(path_, false);
  ASSERT_TRUE(holder.Lock());
  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&] {
    IPCFileLock lock(path_, true);
    started.set_value();
    return lock.Lock();
  });
  started.get_future().wait();
  EXPECT_EQ(waiter.wait_for(milliseconds(200)), std::future_status::timeout);
  holder.Unlock();
  EXPECT_TRUE(waiter.get());
}

TEST_F(IPCFileLockTest, MissingFileIsNeitherLockedNorCreated) {
  const std::string missing = (dir_ / "missing.tzr").string();
  IPCFileLock lock(missing, false);
  EXPECT_FALSE(lock.IsOpen());
  EXPECT_EQ(test::CountCapturedLines("IPCFileLock::IPCFileLock init failed, name=" + missing +
                                     ", reason : No such file or directory"),
            1u);
  EXPECT_FALSE(lock.TryLockFor(100));
  EXPECT_FALSE(lock.Lock());
  EXPECT_FALSE(fs::exists(missing));
}

// Anything but a regular file is refused at once, and never opened for
// long: a FIFO with no reader would block the opening thread for good.
TEST_F(IPCFileLockTest, NonRegularFilesAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::string path;
    const char* kind;
  };
  const std::string fifo = (dir_ / "AABBCCDDEEFF_0_rotating_1700000000000.tzr").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = (dir_ / "AABBCCDDEEFF_0_rotating_1700000000001.tzr").string();
  fs::create_directories(directory);
  for (const Case& c : {Case{"fifo", fifo, "fifo"}, Case{"directory", directory, "directory"}}) {
    SCOPED_TRACE(c.name);
    test::ClearCapturedLines();
    const auto start = Clock::now();
    auto attempt = std::async(std::launch::async, [&] {
      IPCFileLock lock(c.path, false);
      return std::make_pair(lock.IsOpen(), lock.TryLockFor(kIPCFileLockWaitMillis));
    });
    if (attempt.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Free the opener: a reader lets a blocked write-only open return.
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      attempt.wait();
      if (reader >= 0) ::close(reader);
      FAIL() << "the lock did not return";
    }
    const auto [open, locked] = attempt.get();
    EXPECT_FALSE(open);
    EXPECT_FALSE(locked);
    EXPECT_LT(MillisSince(start), kIPCFileLockWaitMillis / 2);
    EXPECT_EQ(test::CountCapturedLines("IPCFileLock::IPCFileLock init failed, name=" + c.path +
                                       ", reason : not a regular file (" + c.kind + ")"),
              1u);
  }
  // Nothing was made of them.
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(IPCFileLockTest, EmptyPathStaysUninitialized) {
  IPCFileLock lock("", false);
  EXPECT_EQ(test::CountCapturedLines("IPCFileLock::IPCFileLock init failed, name is empty, exit"), 1u);
  const auto start = Clock::now();
  EXPECT_FALSE(lock.TryLockFor(kIPCFileLockWaitMillis));
  EXPECT_LT(MillisSince(start), kIPCFileLockWaitMillis / 2);
  EXPECT_EQ(test::CountCapturedLines("IPCFileLock::TryLockFor instance not initialized. "), 1u);
  EXPECT_FALSE(lock.Lock());
  EXPECT_EQ(test::CountCapturedLines("IPCFileLock::Lock instance not initialized. "), 1u);
  lock.Unlock();
  EXPECT_EQ(test::CountCapturedLines("IPCFileLock::Unlock instance not initialized. "), 1u);
}

TEST_F(IPCFileLockTest, UnlockWithoutHoldingIsSilent) {
  IPCFileLock lock(path_, false);
  lock.Unlock();
  EXPECT_TRUE(lock.TryLockFor(0));
  lock.Unlock();
  lock.Unlock();
  EXPECT_EQ(test::CountCapturedLines("IPCFileLock"), 0u);
  // Released, so another object gets it again.
  IPCFileLock other(path_, false);
  EXPECT_TRUE(other.TryLockFor(0));
}

}  // namespace
}  // namespace qv
