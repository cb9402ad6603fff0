// Moving a file within its file system and clearing a container file, on
// real ext4 (/tmp) and tmpfs (/dev/shm) with flock(1) as the foreign holder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/filemanagerconfig.h"
#include "support/foreignlock.h"
#include "support/logcapture.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace mf = kwel::mediaformats;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFileSize = 1048576;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FileManagerMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    FileManagerConfig::GetInstance() = std::make_shared<FileManagerConfig>();
    char ext4[] = "/tmp/fmmoveXXXXXX";
    ASSERT_NE(::mkdtemp(ext4), nullptr);
    dir_ = ext4;
    char shm[] = "/dev/shm/fmmoveXXXXXX";
    ASSERT_NE(::mkdtemp(shm), nullptr);
    shm_ = shm;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(shm_, ec);
  }

  // A container file with one appended chunk, so that it has content (in
  // the ext4 directory unless another is given).
  std::string RecordedFile(const std::string& name, std::string dir = std::string()) {
    const std::string path = (dir.empty() ? dir_ : dir) + "/" + name;
    EXPECT_EQ(mf::TZRFileCreate(path, kFileSize, 0666), 0);
    mf::testing::RecordingBuilder chunk;
    chunk.OpenPartition();
    chunk.ClockSync(1700000000000, 0);
    chunk.Video(0, true, 4000);
    chunk.Video(3000, false, 500);
    chunk.ClosePartition();
    const std::string source = shm_ + "/" + name + ".chunk";
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(chunk.Data().data()), static_cast<std::streamsize>(chunk.Data().size()));
    EXPECT_GE(mf::TZRFileAppend(source, path, {}, nullptr, 0, true), 0);
    EXPECT_EQ(mf::TZRFileClose(path), 0);
    return path;
  }

  FileManager manager_{nullptr, kFileSize, nullptr, nullptr};
  std::string dir_;
  std::string shm_;
};

TEST_F(FileManagerMoveTest, MoveCreatesTheMissingDateDirectory) {
  const std::string source = dir_ + "/pool/a.tzr";
  fs::create_directories(dir_ + "/pool");
  WriteText(source, "recording");
  const std::string parent = dir_ + "/2023/11/14";
  const std::string destination = parent + "/AABBCCDDEEFF_0_rotating_1700000000123.tzr";

  ASSERT_TRUE(manager_.MoveFile(source, destination, "ctx"));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(ReadAll(destination), "recording");
  EXPECT_EQ(test::CountCapturedLines("[ctx] FileManager::MoveFile Created dir: \"" + parent + "\""), 1u);
  EXPECT_EQ(test::CountCapturedLines("[ctx] FileManager::MoveFile Moved " + source + " to " + destination), 1u);

  // The directory exists now: no second "Created dir" line.
  WriteText(source, "second");
  ASSERT_TRUE(manager_.MoveFile(source, parent + "/b.tzr", "ctx"));
  EXPECT_EQ(test::CountCapturedLines("Created dir: "), 1u);
}

TEST_F(FileManagerMoveTest, MoveAcrossFileSystemsFailsAndKeepsTheSource) {
  const std::string source = dir_ + "/a.tzr";
  WriteText(source, "recording");
  const std::string destination = shm_ + "/2023/11/14/a.tzr";
  EXPECT_FALSE(manager_.MoveFile(source, destination, ""));
  EXPECT_EQ(test::CountCapturedLines("FileManager::MoveFile FAILED! Failed to move the file, error " +
                                     std::string(std::strerror(EXDEV))),
            1u);
  EXPECT_EQ(ReadAll(source), "recording");
  EXPECT_FALSE(fs::exists(destination));
}

// Recording names can repeat (a clock set back): a move never replaces the
// file at its destination.
TEST_F(FileManagerMoveTest, MoveRefusesAnExistingDestination) {
  const std::string source = dir_ + "/pool.tzr";
  const std::string destination = dir_ + "/recording.tzr";
  WriteText(source, "empty pool file");
  WriteText(destination, "someone's recording");
  EXPECT_FALSE(manager_.MoveFile(source, destination, ""));
  EXPECT_EQ(test::CountCapturedLines("FAILED! Failed to move the file, error " + std::string(std::strerror(EEXIST))),
            1u);
  EXPECT_EQ(ReadAll(source), "empty pool file");
  EXPECT_EQ(ReadAll(destination), "someone's recording");
}

TEST_F(FileManagerMoveTest, MoveFailsWhenTheDirectoryCannotBeCreated) {
  const std::string source = dir_ + "/a.tzr";
  WriteText(source, "recording");
  WriteText(dir_ + "/2023", "a file where the year directory belongs");
  EXPECT_FALSE(manager_.MoveFile(source, dir_ + "/2023/11/a.tzr", ""));
  EXPECT_EQ(test::CountCapturedLines("FAILED! Failed to create dir: \"" + dir_ + "/2023/11\" Error: "), 1u);
  EXPECT_EQ(ReadAll(source), "recording");
}

// Cleared, a file is one skip record over zeros, still allocated to its
// size: none of its former records can read back under a later recording's
// lost writes. On ext4, which zeroes by its extents, and on tmpfs, which
// has no such operation.
TEST_F(FileManagerMoveTest, ClearLeavesOnlyFreeSpaceOfTheSameSize) {
  for (const std::string& dir : {dir_, shm_}) {
    SCOPED_TRACE(dir);
    test::ClearCapturedLines();
    const std::string path = RecordedFile("rec.tzr", dir);
    ASSERT_EQ(mf::testing::WalkTzrFile(path).partitions.size(), 1u);

    ASSERT_TRUE(manager_.ClearFile(FileInfo{path, "id-1", kFileSize}, "ctx"));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), kFileSize);
    const auto walk = mf::testing::WalkTzrFile(path);
    ASSERT_TRUE(walk.ok) << walk.error;
    EXPECT_TRUE(walk.partitions.empty());
    EXPECT_EQ(walk.freeSpaceOffset, 0);
    const std::string bytes = ReadAll(path);
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), kFileSize);
    // The skip record's 12-byte header and its 4-byte size marker.
    const size_t former = static_cast<size_t>(std::count_if(bytes.begin() + 12, bytes.end() - 4, [](char c) {
      return c != 0;
    }));
    EXPECT_EQ(former, 0u) << "bytes of the former content";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, kFileSize) << "no holes";
    EXPECT_EQ(test::CountCapturedLines("[ctx] FileManager::ClearFile Cleared tzr file " + path + " in  "), 1u);
  }
}

TEST_F(FileManagerMoveTest, ClearGivesUpOnAForeignLock) {
  const std::string path = RecordedFile("rec.tzr");
  const std::string before = ReadAll(path);
  test::ForeignLock holder(path, false, 30);  // far beyond the wait; ended by the destructor
  ASSERT_TRUE(holder.Held());
  const auto start = Clock::now();
  EXPECT_FALSE(manager_.ClearFile(FileInfo{path, "id-1", kFileSize}, ""));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(test::CountCapturedLines("FileManager::ClearFile IPCFileLock timed out: " + path), 1u);
  EXPECT_EQ(ReadAll(path), before);
}

TEST_F(FileManagerMoveTest, ClearOfAMissingFileFails) {
  EXPECT_FALSE(manager_.ClearFile(FileInfo{dir_ + "/missing.tzr", "id", kFileSize}, ""));
  EXPECT_EQ(test::CountCapturedLines("IPCFileLock timed out: " + dir_ + "/missing.tzr"), 1u);
  EXPECT_FALSE(fs::exists(dir_ + "/missing.tzr"));
}

}  // namespace
}  // namespace qv
