// Saved-recording statements of qv::Db against the real PostgreSQL server:
// adding and removing saved recordings locks and unlocks their rotating
// files and reports the changed bytes per stream and volume, links shared
// by two saved recordings keep files locked, missing links are restored,
// and the interval queries list what content deletion must spare.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "support/logcapture.h"
#include "support/testdatabase.h"

namespace qv {
namespace {

// Each test runs one Db against a freshly reset database holding eight seeded recordingFiles rows.
// Adds, removals, restores and interval queries go through the Db, while the resulting tables are
// read back with separate admin statements, so changes are committed before they are checked. The
// size lists filled by the Db are turned into sorted tuples for comparison, and log lines captured
// since the end of the setup prove the branches where nothing changed. The pool is shared by the
// whole suite, the Db lives for one test only.
const std::list<std::string> kVolumes = {"/srv/a", "/srv/ab"};

// (camera, channel, type, size, volume) for comparisons.
using SizeTuple = std::tuple<std::string, int, int, uint64_t, std::string>;

// Sorting makes the comparison independent of the order in which the Db reports its entries.
// Tuples compare field by field, so expected lists must be written in order of camera, channel,
// type, size and then volume.
std::vector<SizeTuple> Tuples(const std::list<StreamVolumeSize>& sizes) {
  std::vector<SizeTuple> out;
  for (const auto& s : sizes) {
    out.emplace_back(s.camera_id, static_cast<int>(s.channel), static_cast<int>(s.type), s.size, s.volume);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DbSavedRecordingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    ConnectionPool::Config config;
    config.min_size = 1;
    config.max_size = 2;
    config.target_pool_size = 1;
    pool_ = std::make_shared<ConnectionPool>(test::TestConnString(), config, nullptr);
  }
  static void TearDownTestSuite() { pool_.reset(); }

  void SetUp() override {
    // The reset comes first so that rows and locks of an earlier test cannot leak into this one.
    test::ResetTestDatabase();
    db_ = std::make_unique<Db>(pool_);
    // Rotating files of cam1 on two volumes, one file directly in a volume
    // path and one outside every volume; a timelapse file and a file of
    // another camera in the same range never take part.
    test::AdminQuery(
        "INSERT INTO \"recordingFiles\" (id, free, locked, active, \"cameraId\", channel, type, file, folder, size, "
        "start, \"end\") VALUES "
        "('f1', false, false, false, 'cam1', 0, 'rotating', 'f1.tzr', '/srv/a/x', 1000, 100, 200), "
        "('f2', false, false, false, 'cam1', 2, 'rotating', 'f2.tzr', '/srv/a/y', 2000, 200, 300), "
        "('f3', false, false, false, 'cam1', 0, 'rotating', 'f3.tzr', '/srv/ab/z', 4000, 300, 400), "
        "('f4', false, false, false, 'cam1', 0, 'rotating', 'f4.tzr', '/srv/a', 8000, 250, 260), "
        "('f5', false, false, false, 'cam1', 0, 'rotating', 'f5.tzr', '/other/v', 16000, 250, 260), "
        "('t1', false, false, false, 'cam1', 0, 'timelapse', 't1.tzr', '/srv/a/x', 1, 100, 400), "
        "('o1', false, false, false, 'cam2', 0, 'rotating', 'o1.tzr', '/srv/a/x', 1, 100, 400), "
        "('late', false, false, false, 'cam1', 0, 'rotating', 'late.tzr', '/srv/a/x', 1, 401, 500)");
    // Comes last in the setup, because the tests count exact log lines and must see only those of
    // their own calls.
    test::ClearCapturedLines();
  }
  void TearDown() override { db_.reset(); }

  // string_agg over no rows gives SQL NULL, which arrives here as the text NULL; tests compare
  // with that when no file is locked.
  std::string Locked() {
    return test::AdminValue(
        "SELECT string_agg(id, ',' ORDER BY id) FROM \"recordingFiles\" WHERE locked");
  }
  std::string Links(const std::string& document) {
    return test::AdminValue("SELECT string_agg(\"recordingFileId\", ',' ORDER BY \"recordingFileId\") FROM "
                            "\"savedRecordingFiles\" WHERE \"savedRecordingId\" = '" + document + "'");
  }

  static std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Db> db_;
};

std::shared_ptr<ConnectionPool> DbSavedRecordingsTest::pool_;

TEST_F(DbSavedRecordingsTest, AddLocksOverlappingRotatingFilesAndReportsTheirBytesPerVolume) {
  std::list<StreamVolumeSize> sizes;
  // f1 ends and f3 starts on a boundary millisecond.
  ASSERT_TRUE(db_->AddSavedRecording("doc1", "cam1", "", 200, 300, sizes, kVolumes));
  ASSERT_TRUE(db_->Commit());
  // The range 200 to 300 counts both bounds: f1 ends at 200 and f3 starts at 300, yet both are
  // taken, while late starts at 401 and is not. /srv/a is also a textual prefix of /srv/ab, so f3
  // in /srv/ab/z would land on the wrong volume under a plain prefix match. f4 and f5 match
  // neither volume and stay two entries, 8000 and 16000, instead of one sum.
  const std::vector<SizeTuple> expected = {
      {"cam1", 0, 1, 1000, "/srv/a"}, {"cam1", 0, 1, 4000, "/srv/ab"}, {"cam1", 0, 1, 8000, ""},
      {"cam1", 0, 1, 16000, ""},      {"cam1", 2, 1, 2000, "/srv/a"}};
  EXPECT_EQ(Tuples(sizes), expected);
  EXPECT_EQ(Locked(), "f1,f2,f3,f4,f5");
  EXPECT_EQ(Links("doc1"), "f1,f2,f3,f4,f5");
  // Without coalesce a NULL event id would turn the whole concatenation into NULL and hide the
  // other columns.
  EXPECT_EQ(test::AdminValue("SELECT coalesce(\"eventId\", 'NULL') || ',' || \"cameraId\" || ',' || "
                             "\"startTimestamp\" || ',' || \"endTimestamp\" FROM \"savedRecordings\""),
            "NULL,cam1,200,300");

  std::string camera_id;
  EXPECT_TRUE(db_->QueryCameraIdByDocument("doc1", camera_id));
  EXPECT_EQ(camera_id, "cam1");
  camera_id = "keep";
  // A failed lookup must leave the caller's string as it was, hence the preset value.
  EXPECT_FALSE(db_->QueryCameraIdByDocument("unknown", camera_id));
  EXPECT_EQ(camera_id, "keep");
  db_->Commit();
}

TEST_F(DbSavedRecordingsTest, SharedFilesStayLockedUntilTheLastSavedRecordingGoes) {
  std::list<StreamVolumeSize> sizes;
  ASSERT_TRUE(db_->AddSavedRecording("doc1", "cam1", "ev1", 150, 210, sizes, kVolumes));  // f1, f2
  // f1 is on channel 0 and f2 on channel 2, so they give separate entries; f4 starts at 250,
  // beyond the range.
  ASSERT_EQ(sizes.size(), 2u);
  sizes.clear();
  // Already locked: linked, nothing newly locked.
  ASSERT_TRUE(db_->AddSavedRecording("doc2", "cam1", "ev2", 210, 220, sizes, kVolumes));  // f2
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(test::CountCapturedLines("[cam1] Db::AddSavedRecording No recording be locked."), 1u);
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(Links("doc2"), "f2");

  // f2 is still linked by doc2, so only the 1000 bytes of f1 are reported as unlocked.
  ASSERT_TRUE(db_->RemoveSavedRecording("doc1", sizes, kVolumes));
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(Tuples(sizes), (std::vector<SizeTuple>{{"cam1", 0, 1, 1000, "/srv/a"}}));
  EXPECT_EQ(Locked(), "f2");

  sizes.clear();
  ASSERT_TRUE(db_->RemoveSavedRecording("doc2", sizes, kVolumes));
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(Tuples(sizes), (std::vector<SizeTuple>{{"cam1", 2, 1, 2000, "/srv/a"}}));
  EXPECT_EQ(Locked(), "NULL");
  // Removing a saved recording must take its link rows along, not just the locks.
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM \"savedRecordings\""), "0");
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM \"savedRecordingFiles\""), "0");
}

TEST_F(DbSavedRecordingsTest, AddOverNoFileAndRemoveOfAnUnknownDocument) {
  std::list<StreamVolumeSize> sizes;
  // The range starts after the last seeded file ends at 500. The saved recording is stored all the
  // same, only without links.
  ASSERT_TRUE(db_->AddSavedRecording("empty", "cam1", "", 1000, 2000, sizes, kVolumes));
  // An unknown document counts as success and shows up only in the log.
  ASSERT_TRUE(db_->RemoveSavedRecording("unknown", sizes, kVolumes));
  ASSERT_TRUE(db_->Commit());
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM \"savedRecordings\" WHERE id = 'empty'"), "1");
  EXPECT_EQ(Links("empty"), "NULL");
  EXPECT_EQ(test::CountCapturedLines("Db::RemoveSavedRecording No recording be unlocked."), 1u);
}

TEST_F(DbSavedRecordingsTest, DuplicateDocumentFailsAndEndsTheTransaction) {
  std::list<StreamVolumeSize> sizes;
  ASSERT_TRUE(db_->AddSavedRecording("doc1", "cam1", "", 100, 150, sizes, kVolumes));
  ASSERT_TRUE(db_->Commit());
  // The range 300 to 400 touches f2 and f3, so a lock left behind by the failed add would appear
  // in Locked() next to f1.
  EXPECT_FALSE(db_->AddSavedRecording("doc1", "cam1", "", 300, 400, sizes, kVolumes));
  // The failed statement has already ended the transaction, so there is nothing left to commit.
  EXPECT_FALSE(db_->Commit());
  EXPECT_EQ(Locked(), "f1");  // the failed add locked nothing
}

TEST_F(DbSavedRecordingsTest, RestoreRecreatesMissingLinksAndLocks) {
  std::list<StreamVolumeSize> sizes;
  ASSERT_TRUE(db_->AddSavedRecording("doc1", "cam1", "", 150, 210, sizes, kVolumes));  // f1, f2
  ASSERT_TRUE(db_->Commit());
  std::list<std::pair<std::string, std::string>> restored;
  // Having nothing to restore is a success with an empty list, not an error.
  ASSERT_EQ(db_->RestoreSavedRecordings(restored), DbError::SUCCESS);
  EXPECT_TRUE(restored.empty());
  EXPECT_EQ(test::CountCapturedLines("Db::RestoreSavedRecordings No saved recordings restored"), 1u);

  // A link lost and its file unlocked, as after a crash of the application.
  test::AdminQuery("DELETE FROM \"savedRecordingFiles\" WHERE \"recordingFileId\" = 'f2'");
  test::AdminQuery("UPDATE \"recordingFiles\" SET locked = false WHERE id = 'f2'");
  ASSERT_EQ(db_->RestoreSavedRecordings(restored), DbError::SUCCESS);
  ASSERT_TRUE(db_->Commit());
  // Each pair is the document followed by the file. f1 kept its link and is therefore not listed.
  EXPECT_EQ(restored, (std::list<std::pair<std::string, std::string>>{{"doc1", "f2"}}));
  EXPECT_EQ(Links("doc1"), "f1,f2");
  EXPECT_EQ(Locked(), "f1,f2");
}

TEST_F(DbSavedRecordingsTest, IntervalQueriesListTheSavedRangesToSpare) {
  // These rows are inserted directly, without links or locks, so the results below depend on the
  // saved recordings alone.
  test::AdminQuery(
      "INSERT INTO \"savedRecordings\" (id, \"cameraId\", \"startTimestamp\", \"endTimestamp\") VALUES "
      "('inside', 'cam1', 120, 130), ('around', 'cam1', 50, 500), ('before', 'cam1', 10, 99), "
      "('touching', 'cam1', 200, 250), ('open', 'cam1', NULL, NULL), ('other', 'cam2', 120, 130)");
  std::list<SavedRecordingInfo> found;
  ASSERT_EQ(db_->GetSavedRecordingsForInterval(found, "cam1", 100, 200, "key"), DbError::SUCCESS);
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> rows;
  for (const auto& info : found) rows.emplace_back(info.id, info.start, info.end);
  // With bounds 100 and 200, before ends one millisecond too early at 99, touching starts exactly
  // on the upper bound, and open drops out because its bounds are NULL. The rows are not sorted
  // here, so their returned order is checked too.
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, uint64_t, uint64_t>>{
                      {"around", 50, 500}, {"inside", 120, 130}, {"touching", 200, 250}}));

  // Every saved recording of the file's camera, whatever its range; NULL
  // bounds read as 0.
  found.clear();
  // The file late spans 401 to 500, yet before with 10 to 99 is expected as well.
  ASSERT_EQ(db_->GetSavedRecordingsForFileInterval(found, "late", "key"), DbError::SUCCESS);
  std::vector<std::string> ids;
  for (const auto& info : found) {
    ids.push_back(info.id);
    if (info.id == "open") {
      EXPECT_EQ(info.start, 0u);
      EXPECT_EQ(info.end, 0u);
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"around", "before", "inside", "open", "touching"}));
  found.clear();
  // An unknown file gives success with an empty list, so callers cannot tell it from a camera
  // without saved recordings by the result code.
  EXPECT_EQ(db_->GetSavedRecordingsForFileInterval(found, "unknown", ""), DbError::SUCCESS);
  EXPECT_TRUE(found.empty());
  db_->Commit();
}

}  // namespace
}  // namespace qv
