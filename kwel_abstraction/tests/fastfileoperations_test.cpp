/*
 * Runs the file helpers on real files and judges them by the bytes, size and file position they
 * leave, by their log lines and by the returned code. Allocation and zeroing are repeated per
 * mount, because the file system decides which operations are available. The two range copy
 * functions share a signature, so one set of tests takes either as its parameter, with a new
 * source and destination for each test. Content is checked through pread, which leaves the file
 * position alone, so a moved position points to the function under test.
 */
#include "kwel_abstraction/fastfileoperations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/fileid.h"
#include "kwel_abstraction/log.h"
#include "support/tempdir.h"

namespace kwel::abstraction {
namespace {

using testsupport::TempDir;

// Errno values as result codes with the failure bit set: ENOENT is 2, and EINVAL is 22, or 0x16.
constexpr int32_t kEnoent = static_cast<int32_t>(0x80000002u);
constexpr int32_t kEinval = static_cast<int32_t>(0x80000016u);
constexpr int64_t kMiB = 1 << 20;

bool IsTmpfs(const std::string& dir) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

size_t CountLines(const std::string& needle,
                  const std::vector<testsupport::log_record_t>& lines = testsupport::CapturedLog()) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const testsupport::log_record_t& r) {
    return r.text.find(needle) != std::string::npos;
  }));
}

int64_t FileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// The result shrinks to the bytes really read and is empty on an error or past the end, so its
// size tells the caller where the file stops.
std::vector<uint8_t> ReadAt(int fd, int64_t offset, size_t length) {
  std::vector<uint8_t> out(length);
  const ssize_t n = ::pread(fd, out.data(), length, offset);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void Fill(int fd, int64_t size, uint8_t value) {
  const std::vector<uint8_t> bytes(static_cast<size_t>(size), value);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// Zeroing and allocation run on tmpfs, which has no zero-range operation,
// and on the disk's file system, which has one.
class FileSystemTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip in SetUp keeps the test body from running, so dir_ may stay null in that case.
  void SetUp() override {
    if (::access(GetParam().c_str(), W_OK) != 0) {
      GTEST_SKIP() << GetParam() << " is not writable here";
    }
    testsupport::InstallLogCapture();
    SetLogLevel(LOG_LEVEL_DEBUG);
    dir_ = std::make_unique<TempDir>(GetParam());
  }
  std::unique_ptr<TempDir> dir_;
};

TEST_P(FileSystemTest, FastAllocateFileMakesZeroedFileOfSize) {
  const std::string path = dir_->File("alloc.tzr");
  const int fd = FastAllocateFile(path, kMiB, 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FileSize(fd), kMiB);
  EXPECT_EQ(ReadAt(fd, kMiB - 4096, 4096), std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), 1);  // opened read-write
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
  // An existing file is truncated to the new size.
  const int again = FastAllocateFile(path, 8192, 0640);
  ASSERT_GE(again, 0);
  EXPECT_EQ(FileSize(again), 8192);
  // The "x" written above sat at byte 0, so a zero here shows that the old content is gone and was
  // not merely cut to 8192 bytes.
  EXPECT_EQ(ReadAt(again, 0, 1), std::vector<uint8_t>(1, 0));
  ::close(again);
}

TEST_P(FileSystemTest, FastAllocateFileOfSizeZeroFailsAndLeavesEmptyFile) {
  const std::string path = dir_->File("zero.tzr");
  // The file is created before the size is turned down, so an empty one stays behind although the
  // call fails with EINVAL.
  EXPECT_EQ(FastAllocateFile(path, 0, 0640), kEinval);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(FastAllocateFile(dir_->File("no/such/dir"), 4096, 0640), kEnoent);
  EXPECT_EQ(CountLines("FastAllocateFile FAILED! Failed to open file: " + dir_->File("no/such/dir") + " error: 2 "), 1u);
}

TEST_P(FileSystemTest, AllocateFileByWritingWritesZerosInPieces) {
  // Three bytes past 4 MiB, so writing in whole blocks alone would miss the expected size.
  const int64_t size = 4 * kMiB + 3;
  const int fd = AllocateFileByWriting(dir_->File("written.tzr"), static_cast<uint64_t>(size), 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FileSize(fd), size);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(ReadAt(fd, size - 10, 10), std::vector<uint8_t>(10, 0));
  ::close(fd);
  EXPECT_EQ(AllocateFileByWriting(dir_->File("none.tzr"), 0, 0640), errors::ABSTRACTION_ERR_INVALID_FILE_SIZE);
}

TEST_P(FileSystemTest, TryFastZeroFileZeroesWholeFileKeepingSize) {
  const int fd = ::open(dir_->File("z").c_str(), O_RDWR | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  Fill(fd, kMiB, 0xAB);
  EXPECT_EQ(TryFastZeroFile(fd, 0, -1), 0);
  EXPECT_EQ(FileSize(fd), kMiB);
  EXPECT_EQ(ReadAt(fd, 0, kMiB), std::vector<uint8_t>(kMiB, 0));
  // 1048000 + 1000 is 1049000, past the end at 1048576. A range that leaves the file is refused
  // instead of growing it.
  EXPECT_EQ(TryFastZeroFile(fd, 1048000, 1000), errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(TryFastZeroFile(fd, kMiB + 1, -1), errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  ::close(fd);
}

TEST_P(FileSystemTest, TryFastZeroFileZeroesOnlyTheRangeAndWarnsOnceWithoutZeroRange) {
  const int fd = ::open(dir_->File("r").c_str(), O_RDWR | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  Fill(fd, 3 * 4096, 0xCD);
  EXPECT_EQ(TryFastZeroFile(fd, 4096, 100), 0);
  // Negative offset: from the current position.
  ASSERT_EQ(::lseek(fd, 8192, SEEK_SET), 8192);
  // The position is 8192, so this zeroes bytes 8192 to 8201. The next call has length 0, which
  // means no bytes, unlike -1, which means up to the end; byte 5 must therefore keep 0xCD.
  EXPECT_EQ(TryFastZeroFile(fd, -1, 10), 0);
  EXPECT_EQ(TryFastZeroFile(fd, 5, 0), 0);
  const auto bytes = ReadAt(fd, 0, 3 * 4096);
  ASSERT_EQ(bytes.size(), 3u * 4096);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const bool zeroed = (i >= 4096 && i < 4196) || (i >= 8192 && i < 8202);
    ASSERT_EQ(bytes[i], zeroed ? 0 : 0xCD) << i;
  }
  EXPECT_EQ(FileSize(fd), 3 * 4096);
  ::close(fd);
  // Once per process: earlier zeroing in this process may have written it.
  const std::string warning = "fallocate with FALLOC_FL_ZERO_RANGE not supported on the target file system";
  // Two ranges were zeroed above, yet one warning is expected, which is why tmpfs searches the log
  // of the whole process. Elsewhere the operation works and nothing should be logged.
  if (IsTmpfs(GetParam())) {
    EXPECT_EQ(CountLines(warning, testsupport::AllCapturedLog()), 1u);
  } else {
    EXPECT_EQ(CountLines(warning, testsupport::CapturedLog()), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Mounts, FileSystemTest, ::testing::Values("/dev/shm", "/tmp"),
                         [](const auto& info) { return IsTmpfs(info.param) ? std::string("tmpfs") : std::string("disk"); });

using CopyFn = int32_t (*)(int, int64_t, int, int64_t, int64_t);

struct CopyFixture {
  TempDir dir;
  int src = -1;
  int dst = -1;
  std::vector<uint8_t> src_bytes;

  CopyFixture() {
    src_bytes.resize(10000);
    // Byte i holds i * 13 cut to eight bits, so byte 20 is 260 - 256 = 4. As 13 is odd, the
    // pattern repeats after 256 bytes and no sooner, and a copy from a slightly wrong offset
    // shows.
    for (size_t i = 0; i < src_bytes.size(); ++i) src_bytes[i] = static_cast<uint8_t>(i * 13);
    src = ::open(dir.WriteFile("src", src_bytes).c_str(), O_RDONLY);
    dst = ::open(dir.WriteFile("dst", std::vector<uint8_t>(100, 0xEE)).c_str(), O_RDWR);
  }
  ~CopyFixture() {
    ::close(src);
    ::close(dst);
  }
};

class RangeCopyTest : public ::testing::TestWithParam<CopyFn> {};

TEST_P(RangeCopyTest, CopiesRangeWithoutUsingSourcePosition) {
  CopyFixture f;
  ASSERT_EQ(::lseek(f.src, 77, SEEK_SET), 77);
  EXPECT_EQ(GetParam()(f.dst, 5, f.src, 1000, 4000), 0);
  EXPECT_EQ(::lseek(f.src, 0, SEEK_CUR), 77);
  const auto out = ReadAt(f.dst, 0, 5000);
  // The copy ends at 5 + 4000 = 4005 and the destination held 100 bytes before, so getting 4005 of
  // the 5000 bytes asked for shows that nothing was written beyond the range.
  ASSERT_EQ(out.size(), 4005u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), std::vector<uint8_t>(5, 0xEE));
  EXPECT_TRUE(std::equal(out.begin() + 5, out.end(), f.src_bytes.begin() + 1000));
}

TEST_P(RangeCopyTest, NegativeLengthCopiesToSourceEndAtDestinationPosition) {
  CopyFixture f;
  ASSERT_EQ(::lseek(f.dst, 10, SEEK_SET), 10);
  // Length -1 runs to the end of the source, 10000 - 9990 = 10 bytes, and offset -1 stands for the
  // destination's position, 10.
  EXPECT_EQ(GetParam()(f.dst, -1, f.src, 9990, -1), 0);
  const auto out = ReadAt(f.dst, 10, 10);
  EXPECT_EQ(out, std::vector<uint8_t>(f.src_bytes.end() - 10, f.src_bytes.end()));
}

TEST_P(RangeCopyTest, LengthZeroLeavesDestinationAlone) {
  CopyFixture f;
  ASSERT_EQ(::lseek(f.dst, 3, SEEK_SET), 3);
  // Offset 50 is given, but with no bytes to copy the position must stay at 3.
  EXPECT_EQ(GetParam()(f.dst, 50, f.src, 0, 0), 0);
  EXPECT_EQ(::lseek(f.dst, 0, SEEK_CUR), 3);
  EXPECT_EQ(ReadAt(f.dst, 0, 200), std::vector<uint8_t>(100, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Kernel, RangeCopyTest, ::testing::Values(&SendFileRange));
INSTANTIATE_TEST_SUITE_P(UserSpace, RangeCopyTest, ::testing::Values(&CopyFileRange));

TEST(RangeCopyTest, RefusedRanges) {
  CopyFixture f;
  EXPECT_EQ(SendFileRange(f.dst, 0, f.src, 20000, -1), errors::ABSTRACTION_ERR_INVALID_FILE_OFFSET);
  EXPECT_EQ(SendFileRange(f.dst, 0, f.src, -1, 10), errors::ABSTRACTION_ERR_INVALID_FILE_OFFSET);
  // 9000 + 1001 is 10001, one byte more than the source holds. CopyFileRange answers a bad offset
  // with the parameters code, where SendFileRange has a separate code for offsets.
  EXPECT_EQ(CopyFileRange(f.dst, 0, f.src, 9000, 1001), errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(CopyFileRange(f.dst, 0, f.src, -1, 10), errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(CopyFileRange(-1, 0, f.src, 0, 10), errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
}

TEST(WriteAllTest, WritesEverythingOrReportsErrno) {
  TempDir dir;
  const int fd = ::open(dir.File("w").c_str(), O_RDWR | O_CREAT, 0640);
  const std::vector<uint8_t> bytes(5 * kMiB, 0x11);
  EXPECT_EQ(WriteAll(fd, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(FileSize(fd), 5 * kMiB);
  ::close(fd);
  // WriteAll reports failure as -1 with errno, not as a result code. Clearing errno first ties
  // EBADF to this call on the closed descriptor.
  errno = 0;
  EXPECT_EQ(WriteAll(fd, bytes.data(), 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(AdviceTest, ResultCodes) {
  TempDir dir;
  const int fd = ::open(dir.WriteFile("a", std::vector<uint8_t>(8192, 1)).c_str(), O_RDONLY);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(DropCacheRange(fd, 0, 0), 0);
  EXPECT_EQ(DropCacheRange(fd, 0, 4096), 0);
  EXPECT_EQ(AdviseSequential(fd, 0, 0), 0);
  EXPECT_EQ(AdviseRandom(fd, 0, 4096), 0);
  EXPECT_EQ(AdviseNormal(fd, 0, 0), 0);
  EXPECT_EQ(DropFileCache(fd), 0);
  // A negative descriptor is refused as a bad parameter, while a pipe, which has no offsets, gives
  // the errno ESPIPE as a result code.
  EXPECT_EQ(AdviseSequential(-1, 0, 0), errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(AdviseNormal(pipe_fds[0], 0, 0), errors::ErrnoCode(ESPIPE));
  EXPECT_EQ(DropFileCache(pipe_fds[0]), errors::ErrnoCode(ESPIPE));
  ::close(fd);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(FileIdTest, InitFromPathAndDescriptor) {
  TempDir dir;
  const std::string path = dir.WriteFile("id", std::vector<uint8_t>(123, 0));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  file_id_t id;
  ASSERT_EQ(id.Init(path), 0);
  EXPECT_EQ(id.device, st.st_dev);
  EXPECT_EQ(id.inode, st.st_ino);
  EXPECT_EQ(id.size, 123);
  EXPECT_EQ(id.path, path);
  EXPECT_NE(id.fsType, 0);

  const int fd = ::open(path.c_str(), O_RDONLY);
  {
    // The handle takes over the descriptor and closes it when the block ends. An id made from a
    // descriptor has no path to record, so that field stays empty.
    file_handle_t handle(fd);
    EXPECT_EQ(handle.id.inode, st.st_ino);
    EXPECT_EQ(handle.id.size, 123);
    EXPECT_TRUE(handle.id.path.empty());
    EXPECT_EQ(handle.id.fsType, id.fsType);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the handle closed it

  id.Clear();
  EXPECT_EQ(id.inode, 0u);
  EXPECT_TRUE(id.path.empty());
  EXPECT_EQ(id.Init(-1), errors::ErrnoCode(EBADF));
}

TEST(FileIdTest, MissingPathGivesEnoentAndOneInfoLine) {
  testsupport::InstallLogCapture();
  SetLogLevel(LOG_LEVEL_DEBUG);
  TempDir dir;
  file_id_t id;
  // A leftover value, so that the zero expected below shows that a failed Init resets the id.
  id.inode = 5;
  EXPECT_EQ(id.Init(dir.File("gone")), kEnoent);
  EXPECT_EQ(id.inode, 0u);
  EXPECT_TRUE(id.path.empty());
  const auto lines = testsupport::CapturedLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_INFO);
  EXPECT_NE(lines[0].text.find(" - file_id_t::Init file not found: " + dir.File("gone")), std::string::npos);
}

// The statement runs in a child process, where the thread waits on a promise that nobody fulfils,
// so the signal is what ends the child. The join matters: without it the destructor of the
// joinable std::thread would call std::terminate, which by default raises SIGABRT as well, and the
// test would pass even if AbortThread did nothing.
TEST(AbortThreadDeathTest, ThreadGetsSigabrt) {
  EXPECT_EXIT(
      {
        std::promise<void> never;
        std::thread t([&] { never.get_future().wait(); });
        AbortThread(t.native_handle());
        t.join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace kwel::abstraction
