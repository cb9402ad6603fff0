/*
 * Checks the parts of FileManager that work without a database: recording file names, clock and
 * interval checks, file ids, per-camera mutexes, backup patterns and file system helpers. The
 * fixture gives each test a fresh configuration, an emptied log capture and its own directory
 * under /tmp. The constructor reads the backup patterns, so a test sets them before it builds a
 * manager. Logging is checked by counting captured lines, which add up until a test clears them.
 * Time zone and service clock are process-wide, so a test sets what it depends on.
 */
#include "qvcommon/filemanager.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/filemanagerconfig.h"
#include "support/filemanagertestpeer.h"
#include "support/logcapture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kFileSize = 1073741824;

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    FileManagerConfig::GetInstance() = std::make_shared<FileManagerConfig>();
    char pattern[] = "/tmp/fmcoreXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    SetTime(0, false);
    FileManagerConfig::GetInstance() = std::make_shared<FileManagerConfig>();
    std::error_code ec;
    // Deleting the entries of dir_ needs write permission on it, so owner rights are restored
    // before remove_all. The error_code overloads keep a failed clean-up from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // tzset makes the C library read the changed TZ. The setting stays for the whole process, so
  // each test that expects a date in a path sets its zone before the first call.
  static void SetTimeZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  FileManager MakeManager() { return FileManager(nullptr, kFileSize, nullptr, nullptr); }

  std::string dir_;
};

// The peer reads the file size through a static call, since it is shared by the managers, while
// the limit of 40 cached free files is read from the instance.
TEST_F(FileManagerTest, ConstructionStoresTheSharedFileSize) {
  FileManager manager(nullptr, 4194304, nullptr, nullptr);
  FileManagerTestPeer peer(manager);
  EXPECT_EQ(FileManagerTestPeer::FileSize(), 4194304);
  EXPECT_EQ(peer.MaxCachedFreeFiles(), 40);
  EXPECT_EQ(test::CountCapturedLines("#-> FileManager::FileManager "), 1u);
  EXPECT_EQ(test::CountCapturedLines("<-# FileManager::FileManager "), 1u);
}

// Inner blocks end each manager's life before the lines are counted. The first keeps the default
// trace setting and must leave no destructor line; the second turns tracing on while alive and
// must leave one pair.
TEST_F(FileManagerTest, DestructorIsTracedOnlyWhenTraceIsOn) {
  { FileManager quiet(nullptr, kFileSize, nullptr, nullptr); }
  EXPECT_EQ(test::CountCapturedLines("FileManager::~FileManager"), 0u);
  {
    FileManager traced(nullptr, kFileSize, nullptr, nullptr);
    traced.SetTrace(1);
  }
  EXPECT_EQ(test::CountCapturedLines("#-> FileManager::~FileManager"), 1u);
  EXPECT_EQ(test::CountCapturedLines("<-# FileManager::~FileManager"), 1u);
}

TEST_F(FileManagerTest, RecordingFilePathUsesTheLocalDate) {
  FileManager manager = MakeManager();
  const StreamInfo stream("cam", StreamChannel::HQ, StreamType::ROTATING, "AABBCCDDEEFF_0", "AABBCCDDEEFF");
  const int64_t now = int64_t{1700000000123} * 1000000 + 456789;  // sub-millisecond part is dropped

  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023. JST-9 is the POSIX form for nine hours
  // ahead of UTC, where the same moment is 07:13:20 on the 15th: the folder changes, while the
  // milliseconds in the file name stay.
  SetTimeZone("UTC");
  EXPECT_EQ(manager.MakeRecordingFilePath("/srv/orvia-vantor/video", stream, now),
            "/srv/orvia-vantor/video/2023/11/14/AABBCCDDEEFF_0_rotating_1700000000123.tzr");
  SetTimeZone("JST-9");
  EXPECT_EQ(manager.MakeRecordingFilePath("/srv/orvia-vantor/video", stream, now),
            "/srv/orvia-vantor/video/2023/11/15/AABBCCDDEEFF_0_rotating_1700000000123.tzr");
  SetTimeZone("UTC");
  // A trailing "/" of the video path gives no double separator.
  EXPECT_EQ(manager.MakeRecordingFilePath("/srv/orvia-vantor/video/", stream, now),
            "/srv/orvia-vantor/video/2023/11/14/AABBCCDDEEFF_0_rotating_1700000000123.tzr");
}

TEST_F(FileManagerTest, RecordingFileNameOfEachStreamKind) {
  SetTimeZone("UTC");
  FileManager manager = MakeManager();
  const int64_t now = int64_t{1700000000123} * 1000000;
  struct Case {
    StreamType type;
    std::string stream_name;
    std::string name;
  };
  // The type supplies the word in front of the time. A value outside the known types still gives a
  // name: type 9 with stream name x becomes x_undefined 9_1700000000123.tzr, space included.
  const std::vector<Case> cases = {
      {StreamType::SAVED_THUMBNAILS, "", "savedthumbnails_1700000000123.tzr"},
      {StreamType::ROTATING, "", "rotating_1700000000123.tzr"},
      {StreamType::TIMELAPSE, "AABBCCDDEEFF-2_2", "AABBCCDDEEFF-2_2_timelapse_1700000000123.tzr"},
      {StreamType::THUMBNAILS, "AABBCCDDEEFF_3", "AABBCCDDEEFF_3_thumbnails_1700000000123.tzr"},
      {static_cast<StreamType>(9), "x", "x_undefined 9_1700000000123.tzr"},
  };
  for (const auto& c : cases) {
    const StreamInfo stream("cam", StreamChannel::HQ, c.type, c.stream_name, "AABBCCDDEEFF");
    EXPECT_EQ(manager.MakeRecordingFilePath("/v", stream, now), "/v/2023/11/14/" + c.name);
  }
}

TEST_F(FileManagerTest, RefusedStreamNamesGiveNoPath) {
  FileManager manager = MakeManager();
  const int64_t now = int64_t{1700000000123} * 1000000;
  // The last entry passes its length of 3 explicitly, because a string built from the plain
  // literal would end at the NUL and become just "a".
  for (const std::string& name : {std::string("../../etc/x"), std::string("a/b"), std::string(".."),
                                 std::string("a\nb"), std::string(129, 'a'), std::string("a\0b", 3)}) {
    // Clearing per name keeps the count at one each. After the loop the capture still holds the
    // line for the last name, which the check for the escaped NUL relies on.
    test::ClearCapturedLines();
    const StreamInfo stream("cam", StreamChannel::HQ, StreamType::ROTATING, name, "AABBCCDDEEFF");
    EXPECT_EQ(manager.MakeRecordingFilePath("/srv/orvia-vantor/video", stream, now), "") << name;
    EXPECT_EQ(test::CountCapturedLines("] FileManager::MakeRecordingFilePath FAILED! Refused stream name"), 1u);
  }
  // The refused name is logged without its control characters.
  EXPECT_EQ(test::CountCapturedLines("a\\x00b"), 1u);
}

TEST_F(FileManagerTest, TimestampBoundsFollowTheServiceClock) {
  FileManager manager = MakeManager();
  const int64_t now_ms = 1700000000000;
  SetTime(now_ms * 1000000, true);
  // 788400000000 ms is 9125 days, or 25 years of 365 days. Both edges belong to the valid window
  // and one millisecond beyond either is refused, so the clock has to stand still at now_ms.
  const int64_t window = 788400000000;
  EXPECT_TRUE(manager.IsValidTimestamp(now_ms));
  EXPECT_TRUE(manager.IsValidTimestamp(now_ms - window));
  EXPECT_TRUE(manager.IsValidTimestamp(now_ms + window));
  EXPECT_FALSE(manager.IsValidTimestamp(now_ms - window - 1));
  EXPECT_FALSE(manager.IsValidTimestamp(now_ms + window + 1));

  const int64_t year = 31536000000;
  EXPECT_FALSE(manager.IsValidTimeRange(now_ms, now_ms + year));
  EXPECT_TRUE(manager.IsValidTimeRange(now_ms, now_ms + year - 1));
  EXPECT_TRUE(manager.IsValidTimeRange(now_ms, now_ms));
  EXPECT_FALSE(manager.IsValidTimeRange(now_ms, now_ms - 1));
  // Both ranges are only 11 ms long, so it is the one end outside the window, first the start and
  // then the end, that makes them fail.
  EXPECT_FALSE(manager.IsValidTimeRange(now_ms - window - 1, now_ms - window + 10));
  EXPECT_FALSE(manager.IsValidTimeRange(now_ms + window - 10, now_ms + window + 1));
}

TEST_F(FileManagerTest, IntervalOverlapIncludesTheBounds) {
  FileManager manager = MakeManager();
  struct Case {
    int64_t s1, e1, s2, e2;
    bool overlap;
  };
  // Both intervals are closed, so they overlap exactly when s1 <= e2 and s2 <= e1. For 0-10 and
  // 10-20 the shared point 10 is enough; for 0-9 and 10-20 the test 10 <= 9 fails.
  const std::vector<Case> cases = {
      {0, 10, 10, 20, true},   // touching at the end of the first
      {10, 20, 0, 10, true},   // touching at the start of the first
      {0, 30, 10, 20, true},   // first contains second
      {10, 20, 0, 30, true},   // second contains first
      {5, 15, 10, 20, true},   // partial
      {0, 9, 10, 20, false},   // before
      {21, 30, 10, 20, false}, // after
      {5, 5, 5, 5, true},      // one point each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager.IntervalsOverlap(c.s1, c.e1, c.s2, c.e2), c.overlap)
        << c.s1 << "-" << c.e1 << " / " << c.s2 << "-" << c.e2;
  }
}

TEST_F(FileManagerTest, FileIdsAreFreshVersion4UuidsPerInstance) {
  FileManager first = MakeManager();
  FileManager second = MakeManager();
  FileManagerTestPeer a(first);
  FileManagerTestPeer b(second);
  std::set<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    for (const std::string& id : {a.NewFileId(), b.NewFileId()}) {
      ASSERT_EQ(id.size(), 36u) << id;
      for (size_t k = 0; k < id.size(); ++k) {
        if (k == 8 || k == 13 || k == 18 || k == 23) {
          ASSERT_EQ(id[k], '-') << id;
        } else {
          ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
        }
      }
      EXPECT_EQ(id[14], '4') << id;                           // version 4
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC variant
      EXPECT_TRUE(ids.insert(id).second) << "repeated " << id;
    }
  }
}

TEST_F(FileManagerTest, CameraMutexIsOnePerKeyAcrossThreads) {
  constexpr int kThreads = 8;
  std::vector<std::mutex*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own element of a vector that already has its full size, so the
    // writes need no lock, and the joins make them visible to this thread.
    threads.emplace_back([&seen, i] { seen[i] = &FileManager::GetCameraMutex(i % 2 ? "cam-odd" : "cam-even"); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[i % 2]);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(&FileManager::GetCameraMutex("cam-even"), seen[0]);
  // The mutex is usable while the registry is used from elsewhere.
  std::lock_guard<std::mutex> lock(FileManager::GetCameraMutex("cam-even"));
  // Looking up a new key must not wait for a camera mutex that is held; if it did, the join below
  // would hang the test.
  std::thread other([] { (void)FileManager::GetCameraMutex("cam-third"); });
  other.join();
}

TEST_F(FileManagerTest, BackupPatternsKeepEmptyPieces) {
  FileManagerConfig::GetInstance()->backup_filename_patterns = "a,,b";
  FileManager manager = MakeManager();
  FileManagerTestPeer peer(manager);
  EXPECT_EQ(peer.BackupPatterns(), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(test::CountCapturedLines("FileManager::FileManager Filename pattern for debugging: "), 3u);
  EXPECT_TRUE(manager.MatchesBackupPattern("/zzz"));  // the empty piece matches everything

  // Patterns are plain substrings of the whole path, so AABB matches inside AABBCC_0. The new
  // setting is picked up by a manager built after it.
  FileManagerConfig::GetInstance()->backup_filename_patterns = "AABB,_timelapse_";
  FileManager two = MakeManager();
  EXPECT_TRUE(two.MatchesBackupPattern("/v/2023/11/14/AABBCC_0_rotating_1.tzr"));
  EXPECT_TRUE(two.MatchesBackupPattern("/v/x_timelapse_1.tzr"));
  EXPECT_FALSE(two.MatchesBackupPattern("/v/CCDD_0_rotating_1.tzr"));

  FileManagerConfig::GetInstance()->backup_filename_patterns = "";
  test::ClearCapturedLines();
  FileManager none = MakeManager();
  EXPECT_TRUE(FileManagerTestPeer(none).BackupPatterns().empty());
  EXPECT_FALSE(none.MatchesBackupPattern("/anything"));
  EXPECT_EQ(test::CountCapturedLines("Filename pattern for debugging"), 0u);
}

TEST_F(FileManagerTest, UnlinkFile) {
  const std::string missing = dir_ + "/missing.tzr";
  FileManager::UnlinkFile(missing, false, "ctx");
  EXPECT_EQ(test::CountCapturedLines("UnlinkFile"), 0u);
  FileManager::UnlinkFile(missing, true, "ctx");
  EXPECT_EQ(test::CountCapturedLines("[ctx] FileManager::UnlinkFile FAILED! Could not remove " + missing +
                                     ", errno=" + std::to_string(ENOENT)),
            1u);

  const std::string present = dir_ + "/present.tzr";
  std::ofstream(present) << "x";
  FileManager::UnlinkFile(present, true, "");
  EXPECT_FALSE(fs::exists(present));
  EXPECT_EQ(test::CountCapturedLines("FileManager::UnlinkFile Removed " + present), 1u);

  // Any other failure is a warning even when not verbose.
  test::ClearCapturedLines();
  // unlink does not remove directories. dir_ is empty by now, so a call that also handled
  // directories would have deleted it, which the last check rules out.
  FileManager::UnlinkFile(dir_, false, "");
  EXPECT_EQ(test::CountCapturedLines("FileManager::UnlinkFile FAILED! Could not remove " + dir_), 1u);
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(FileManagerTest, ModificationTime) {
  const std::string file = dir_ + "/a.tzr";
  std::ofstream(file) << "x";
  // The first entry is the access time, the second the modification time. Their differing
  // fractions show which one is read, and 987654321 ns giving 987 shows that milliseconds are cut
  // off, not rounded.
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  std::string error;
  EXPECT_EQ(FileManager::GetModificationTime(file, error), 1700000000987);
  EXPECT_EQ(error, "");

  const std::string missing = dir_ + "/gone\"x.tzr";
  EXPECT_EQ(FileManager::GetModificationTime(missing, error), 0);
  EXPECT_EQ(error, std::strerror(ENOENT));
  const auto lines = test::CapturedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" D "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("FileManager::GetModificationTime Failed to get modification time for path=" + missing +
                          " error=\"" + std::strerror(ENOENT) + "\""),
            std::string::npos)
      << lines[0];
}

TEST_F(FileManagerTest, FileExistsForAnyEntry) {
  FileManager manager = MakeManager();
  std::ofstream(dir_ + "/f") << "x";
  EXPECT_TRUE(manager.FileExists(dir_ + "/f"));
  EXPECT_TRUE(manager.FileExists(dir_));
  EXPECT_FALSE(manager.FileExists(dir_ + "/none"));
}

TEST_F(FileManagerTest, EnsureWritableDirCreatesParents) {
  const std::string path = dir_ + "/a/b/c";
  EXPECT_TRUE(FileManager::EnsureWritableDir(path));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(FileManager::EnsureWritableDir(path));  // already there

  std::ofstream(dir_ + "/file") << "x";
  EXPECT_FALSE(FileManager::EnsureWritableDir(dir_ + "/file/sub"));
  EXPECT_EQ(test::CountCapturedLines("Failed to create dir=" + dir_ + "/file/sub error=generic:"), 1u);
}

TEST_F(FileManagerTest, EnsureWritableDirRefusesAReadOnlyMount) {
  std::string target = dir_ + "/ro";
  fs::create_directories(target);
  // Root passes permission checks, so taking away the write bit would prove nothing for it; a
  // read-only mount makes writing fail for root too.
  const bool root = ::geteuid() == 0;
  if (root) {
    if (::mount("tmpfs", target.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
      GTEST_SKIP() << "read-only tmpfs mount refused: " << std::strerror(errno);
    }
  } else {
    // Without root, a directory without write permission stands in.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(FileManager::EnsureWritableDir(target));
  EXPECT_EQ(test::CountCapturedLinesInCategory("FileManager::EnsureWritableDir no access to " + target + " error=",
                                               kwel::abstraction::LOG_CATEGORY_STARTUP),
            1u);
  if (root) {
    // A mounted directory cannot be removed, so the mount has to go before TearDown deletes dir_.
    // The checks above are EXPECTs, which carry on after a failure and let control reach this
    // point.
    ASSERT_EQ(::umount(target.c_str()), 0);
  }
}

}  // namespace
}  // namespace qv
