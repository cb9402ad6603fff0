// The heavy jobs on snapshots, saved snapshots and the saved-snapshot
// files, on a real handler thread: a scratch database, the loop-mounted
// ext4 test volume, ffmpeg-made JPEGs stored with SnapshotHelper, the chunk
// area in /dev/shm; and the defragmentation pass with its two reports, also
// with two handlers asked at once.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "kwel_mediaformats/defragfiles.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/tzrdefragmenter.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/filemanagerconfig.h"
#include "qvcommon/snapshothelper.h"
#include "support/defragscenario.h"
#include "support/filemanagertesting.h"
#include "support/foreignlock.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/recordingdispatcher.h"
#include "support/snapshotfiles.h"
#include "support/storagetestenv.h"
#include "support/tempdir.h"
#include "support/testdatabase.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/recordingservice.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rpc = orvia::vexaron::recording::v1;
namespace mf = kwel::mediaformats;

constexpr int64_t kNow = 1700000000000;
constexpr char kMac[] = "AABBCCDDEEFF";
constexpr char kCamera[] = "cam-1";

// Descriptors of files (sockets of the connection pool come and go).
size_t OpenDescriptors() {
  size_t n = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    n += !error && target.string().rfind('/', 0) == 0 ? 1 : 0;
  }
  return n;
}

std::string Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class SnapshotJobsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static mf::testing::TempDir jpeg_dir;
    for (const auto& bytes : mf::testing::MakeJpegs(jpeg_dir.Path(), 3)) small_.push_back(Bytes(bytes));
    // A JPEG with padding behind its end: more than a container of the
    // smallest size holds.
    big_ = small_[0] + std::string(1200 * 1024, '\0');
  }

  void SetUp() override {
    test::InstallLogCapture();
    pipelinetest::InitRecordingServiceOnce();
    Db::GetSchemaInfo() = test::FullSchemaInfo();
    SetTime(kNow * 1000000, true);
    env_ = std::make_unique<test::StorageTestEnv>(StorageOptions());
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount): " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    scratch_ = std::make_unique<test::ScratchDatabase>("vdk_snapshot_jobs");
    pool_ = pipelinetest::MakeQuickPool(scratch_->ConnString());
    chunks_ = std::make_unique<pipelinetest::ChunkArea>();
    auto config = RecordingService::GetInstance()->GetTmpfsConfig();
    saved_path_ = config->path;
    config->path = chunks_->Path();
    RecordingService::GetInstance()->SetRuntimeObjects(std::make_shared<TmpfsManager>(config), pool_);
    db_ = std::make_shared<Db>(pool_);
    ASSERT_TRUE(db_->ValidateSchema());  // with the snapshots table
    ASSERT_TRUE(Db::GetSchemaInfo().snapshots_table);
    file_manager_ = std::make_shared<FileManager>(
        db_, static_cast<int64_t>(RecordingService::GetInstance()->GetTzrFileSize()), nullptr, nullptr);
    mf::DefragFiles::ClearFiles();
    handler_ = std::make_unique<HeavyTaskHandler>(&dispatcher_);
    handler_->Start();
    descriptors_ = OpenDescriptors();
    test::ClearCapturedLines();
  }

  void TearDown() override {
    for (auto* handler : {handler_.get(), second_.get()}) {
      if (!handler) continue;
      handler->Stop();
      handler->Join();
    }
    handler_.reset();
    second_.reset();
    mf::DefragFiles::ClearFiles();
    auto config = RecordingService::GetInstance()->GetTmpfsConfig();
    if (!saved_path_.empty()) config->path = saved_path_;
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    file_manager_.reset();
    db_.reset();
    pool_.reset();
    scratch_.reset();
    chunks_.reset();
    env_.reset();
    SetTime(0, false);
  }

  virtual test::StorageTestEnv::Options StorageOptions() { return {}; }
  std::string Sql(const std::string& sql) { return test::AdminValue(sql, scratch_->Name()); }
  int SnapshotRows(const std::string& where) {
    return std::stoi(Sql("SELECT count(*) FROM snapshots WHERE " + where));
  }
  size_t ChunkAreaFiles() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(chunks_->Path())) n += entry.exists() ? 1 : 0;
    return n;
  }
  // Nothing of a job stays behind: no temporary file, no descriptor.
  void ExpectNoLeftovers() {
    EXPECT_EQ(ChunkAreaFiles(), 0u);
    EXPECT_EQ(OpenDescriptors(), descriptors_);
  }

  // The camera's thumbnails file with the images stored at their new tsids
  // and their rows; returns the tsids.
  std::vector<uint64_t> StoreThumbnails(const std::vector<std::string>& images, bool take_new_file = false) {
    const StreamInfo stream(kCamera, StreamChannel::HQ, StreamType::THUMBNAILS, std::string(kMac) + "_1", kMac);
    bool new_file = take_new_file;
    int64_t size = 0;
    thumbnails_ = file_manager_->GetRecordingTzrFile(stream, GetTimeNanos(), kNow - 1000, kNow - 1000,
                                                     env_->Main().tag, new_file, size);
    db_->Commit();
    EXPECT_FALSE(thumbnails_.path.empty());
    std::vector<SnapshotHelper::SnapshotData> batch(images.size());
    for (size_t i = 0; i < images.size(); ++i) batch[i].image = images[i];
    const std::string tmp = scratch_dir_.File("batch" + std::to_string(batches_++) + ".tzr");
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(SnapshotHelper::StoreSnapshots(fd, batch));
    ::close(fd);
    bool full = false;
    EXPECT_TRUE(SnapshotHelper::AppendSnapshots(thumbnails_.path, tmp, full));
    std::vector<uint64_t> tsids;
    for (const auto& snap : batch) {
      tsids.push_back(snap.tsid);
      EXPECT_EQ(db_->AddSnapshot(kMac, snap.tsid, std::nullopt, thumbnails_.file_id), DbError::SUCCESS);
      db_->Commit();
    }
    EXPECT_EQ(db_->UpdateFileEndTs(tsids.back(), thumbnails_, ""), DbError::SUCCESS);
    db_->Commit();
    return tsids;
  }
  static std::string Id(uint64_t tsid) { return SnapshotHelper::MakeIdString(kMac, tsid); }

  template <typename Request>
  static std::shared_ptr<Request> Ids(const std::vector<std::string>& ids) {
    auto request = std::make_shared<Request>();
    for (const auto& id : ids) request->add_ids(id);
    return request;
  }
  std::vector<bool> Delete(const std::vector<std::string>& ids) {
    std::promise<std::pair<std::vector<bool>, ErrorCode>> answer;
    handler_->DeleteSnapshots(Ids<rpc::DeleteSnapshotsRequest>(ids),
                              [&](std::vector<bool>& results, ErrorCode code) { answer.set_value({results, code}); });
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    const auto [results, code] = future.get();
    EXPECT_EQ(code, kOk);
    return results;
  }
  std::vector<bool> Unsave(const std::vector<std::string>& ids) {
    std::promise<std::pair<std::vector<bool>, ErrorCode>> answer;
    handler_->RemoveSavedSnapshots(
        Ids<rpc::RemoveSavedSnapshotsRequest>(ids),
        [&](const std::vector<bool>& results, ErrorCode code) { answer.set_value({results, code}); });
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    const auto [results, code] = future.get();
    EXPECT_EQ(code, kOk);
    return results;
  }
  // The results, or null with the code.
  std::shared_ptr<std::vector<bool>> Save(const std::vector<std::string>& ids, ErrorCode& code) {
    std::promise<std::pair<std::shared_ptr<std::vector<bool>>, ErrorCode>> answer;
    handler_->AddSavedSnapshots(Ids<rpc::AddSavedSnapshotsRequest>(ids),
                                [&](std::shared_ptr<std::vector<bool>> results, ErrorCode c) {
                                  answer.set_value({std::move(results), c});
                                });
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    auto [results, c] = future.get();
    code = c;
    return results;
  }
  // Path of a file row.
  std::string PathOf(const std::string& file_id) {
    return Sql("SELECT folder || '/' || file FROM \"recordingFiles\" WHERE id = '" + file_id + "'");
  }
  std::string SavedFileOf(uint64_t tsid) {
    return Sql("SELECT \"fileId\" FROM snapshots WHERE mac = 'saved' AND \"tsId\" = " + std::to_string(tsid));
  }
  uint64_t SavedTsOf(uint64_t tsid) {
    return std::stoull(
        Sql("SELECT \"tsIdSaved\" FROM snapshots WHERE mac = 'saved' AND \"tsId\" = " + std::to_string(tsid)));
  }
  static bool Loads(const std::string& path, uint64_t tsid) {
    std::string image;
    return SnapshotHelper::LoadSnapshot(path, tsid, image);
  }
  static size_t Jpegs(const std::string& path) {
    int32_t failure = 0;
    return mf::testing::ReadJpegs(path, failure).size();
  }
  // A preallocated container of size bytes at a recording path of the main
  // volume, the saved-snapshot stream's active file (or, with pool, a free
  // pool file of the volume).
  FileInfo SmallFile(bool pool, int64_t created_ms) {
    const int64_t size = mf::KWELFileUtils::kMinFileSize;
    const StreamInfo stream("", StreamChannel::HQ, StreamType::SAVED_THUMBNAILS, "", "000000000000");
    FileInfo file = pool ? file_manager_->MakePoolFile(env_->Main().video_path)
                         : FileInfo{file_manager_->MakeRecordingFilePath(env_->Main().video_path, stream,
                                                                         created_ms * 1000000),
                                    "", size};
    if (!pool) file.file_id = "f0000000-0000-4000-8000-" + std::to_string(100000000000 + small_files_++);
    file.size = size;
    std::filesystem::create_directories(std::filesystem::path(file.path).parent_path());
    EXPECT_EQ(mf::TZRFileCreate(file.path, static_cast<uint64_t>(size), 0666), 0);
    if (pool) {
      EXPECT_EQ(db_->CreateNewFile(file, static_cast<uint64_t>(size), ""), DbError::SUCCESS);
    } else {
      EXPECT_TRUE(db_->CreateNewActiveFile(file, stream, static_cast<uint64_t>(size),
                                           static_cast<uint64_t>(created_ms), true));
    }
    db_->Commit();
    return file;
  }

  static std::vector<std::string> small_;
  static std::string big_;
  vdktest::RecordingDispatcher dispatcher_;
  std::unique_ptr<test::StorageTestEnv> env_;
  std::unique_ptr<test::ScratchDatabase> scratch_;
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<pipelinetest::ChunkArea> chunks_;
  std::string saved_path_;
  std::shared_ptr<Db> db_;
  std::shared_ptr<FileManager> file_manager_;
  std::unique_ptr<HeavyTaskHandler> handler_;
  std::unique_ptr<HeavyTaskHandler> second_;
  kwel::testsupport::TempDir scratch_dir_;
  int batches_ = 0;
  int small_files_ = 0;
  FileInfo thumbnails_;
  size_t descriptors_ = 0;
};

std::vector<std::string> SnapshotJobsTest::small_;
std::string SnapshotJobsTest::big_;

TEST_F(SnapshotJobsTest, SavingCopiesReadableImagesOnceAndAnswersPerId) {
  const auto tsids = StoreThumbnails({small_[0], small_[1]});
  ErrorCode code = kNoHeavyTaskHandler;

  // One readable id and one the database does not know.
  auto results = Save({Id(tsids[0]), Id(tsids[1] + 5000)}, code);
  ASSERT_TRUE(results);
  EXPECT_EQ(code, kOk);
  EXPECT_EQ(*results, (std::vector<bool>{true, false}));
  // The newest thumbnails file is taken for any later time; it lacks it.
  EXPECT_EQ(test::CountCapturedLines("Could not load image: id=" + Id(tsids[1] + 5000)), 1u);
  const std::string saved_file = SavedFileOf(tsids[0]);
  ASSERT_NE(saved_file, "NULL");
  const std::string saved_path = PathOf(saved_file);
  EXPECT_EQ(Jpegs(saved_path), 1u);
  EXPECT_TRUE(Loads(saved_path, SavedTsOf(tsids[0])));
  // The new saved-snapshot file was registered with the defragmenter.
  EXPECT_NE(mf::internal::TzrDefragmenter::GetInstance().Dump().find(saved_path), std::string::npos);
  ExpectNoLeftovers();

  // Saving it again copies nothing.
  test::ClearCapturedLines();
  results = Save({Id(tsids[0])}, code);
  ASSERT_TRUE(results);
  EXPECT_EQ(*results, (std::vector<bool>{true}));
  EXPECT_EQ(test::CountCapturedLines("Snapshot id=" + Id(tsids[0]) + " mac=" + kMac + " already saved."), 1u);
  EXPECT_EQ(test::CountCapturedLines("No snapshots to save."), 1u);
  EXPECT_EQ(Jpegs(saved_path), 1u);
  EXPECT_EQ(SnapshotRows("mac = 'saved'"), 1);

  // Nothing readable: all results stay false, and the answer is still OK.
  test::ClearCapturedLines();
  results = Save({"-" + std::to_string(tsids[1]), Id(tsids[1] + 9000), "112233445566-abc"}, code);
  ASSERT_TRUE(results);
  EXPECT_EQ(code, kOk);
  EXPECT_EQ(*results, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(test::CountCapturedLines("Could not parse snapshot id: id="), 2u);
  EXPECT_EQ(test::CountCapturedLines("No snapshots to save."), 1u);
  ExpectNoLeftovers();
}

TEST_F(SnapshotJobsTest, FullActiveFileIsClosedOnceAndAFullNewFileEndsTheJob) {
  const auto tsids = StoreThumbnails({big_});
  const FileInfo tiny = SmallFile(false, kNow - 5000);
  ErrorCode code = kOk;

  // The active file is too small, the new one (created at the configured
  // size) takes the copy.
  auto results = Save({Id(tsids[0])}, code);
  ASSERT_TRUE(results);
  EXPECT_EQ(code, kOk);
  EXPECT_EQ(*results, (std::vector<bool>{true}));
  EXPECT_EQ(test::CountCapturedLines("Full file try new one"), 1u);
  EXPECT_EQ(Sql("SELECT active FROM \"recordingFiles\" WHERE id = '" + tiny.file_id + "'"), "f");
  const std::string saved_file = SavedFileOf(tsids[0]);
  ASSERT_NE(saved_file, tiny.file_id);
  const std::string saved_path = PathOf(saved_file);
  EXPECT_EQ(Jpegs(saved_path), 1u);
  EXPECT_EQ(Jpegs(tiny.path), 0u);
  EXPECT_NE(mf::internal::TzrDefragmenter::GetInstance().Dump().find(saved_path), std::string::npos);
  ExpectNoLeftovers();

  // Both the active file and the one the pool gives are too small: the job
  // gives up after one new file.
  ASSERT_TRUE(Unsave({Id(tsids[0])}).front());
  test::ClearCapturedLines();
  SmallFile(false, kNow + 1000);  // newer than the file that took the copy
  SmallFile(true, 0);
  results = Save({Id(tsids[0])}, code);
  EXPECT_FALSE(results);
  EXPECT_EQ(code, ErrorCode(1));
  EXPECT_EQ(test::CountCapturedLines("Full file try new one"), 1u);
  EXPECT_EQ(test::CountCapturedLines("Could not append snapshots: filename="), 2u);
  EXPECT_EQ(SnapshotRows("mac = 'saved'"), 0);
  ExpectNoLeftovers();
}

TEST_F(SnapshotJobsTest, DeletingRemovesTheSnapshotAndItsSavedCopy) {
  const auto tsids = StoreThumbnails({small_[0], small_[1], small_[2]});
  ErrorCode code = kOk;
  ASSERT_TRUE(Save({Id(tsids[0]), Id(tsids[1])}, code));
  const std::string saved_path = PathOf(SavedFileOf(tsids[0]));
  const uint64_t saved_ts = SavedTsOf(tsids[0]);

  // An empty MAC part, then a snapshot with a saved copy.
  EXPECT_EQ(Delete({"-" + std::to_string(tsids[0]), Id(tsids[0])}), (std::vector<bool>{false, true}));
  EXPECT_EQ(test::CountCapturedLines("Could not parse snapshot id with id=-" + std::to_string(tsids[0])), 1u);
  EXPECT_EQ(SnapshotRows("\"tsId\" = " + std::to_string(tsids[0])), 0);
  EXPECT_FALSE(Loads(thumbnails_.path, tsids[0]));
  EXPECT_FALSE(Loads(saved_path, saved_ts));
  EXPECT_TRUE(Loads(thumbnails_.path, tsids[1]));

  // The saved file's row now names a file outside the volumes: that
  // removal fails and leaves the file there alone, the rows stay deleted.
  const std::string saved_file = SavedFileOf(tsids[1]);
  kwel::testsupport::TempDir outside;
  const std::string foreign = outside.File(std::filesystem::path(saved_path).filename().string());
  const std::string foreign_bytes = "not a recording of this console";
  std::ofstream(foreign) << foreign_bytes;
  Sql("UPDATE \"recordingFiles\" SET folder = '" + outside.Path() + "' WHERE id = '" + saved_file + "'");
  Db::EvictFilePathCache(saved_file);
  EXPECT_EQ(Delete({Id(tsids[1])}), (std::vector<bool>{false}));
  EXPECT_EQ(SnapshotRows("\"tsId\" = " + std::to_string(tsids[1])), 0);
  EXPECT_EQ(test::CountCapturedLines("Refused path of file_id=" + saved_file), 1u);
  {
    std::ifstream in(foreign, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), foreign_bytes);
  }

  // Without a row the snapshot is still found in the camera's file.
  Sql("DELETE FROM snapshots WHERE \"tsId\" = " + std::to_string(tsids[2]));
  EXPECT_EQ(Delete({Id(tsids[2]), Id(tsids[2] + 1)}), (std::vector<bool>{true, false}));
  EXPECT_FALSE(Loads(thumbnails_.path, tsids[2]));
  EXPECT_EQ(test::CountCapturedLines("Could not remove snapshot with tsid=" + std::to_string(tsids[2] + 1) +
                                     " because it was not found in file=" + thumbnails_.path),
            1u);
  ExpectNoLeftovers();
}

// The recorder indexes saved copies only: a snapshot of a camera has no row
// of its own. Deleting a saved one removes the copy and the original in the
// camera's thumbnails file, so that the id neither loads nor saves again.
TEST_F(SnapshotJobsTest, DeletingASavedSnapshotWithoutCameraRowRemovesTheOriginalToo) {
  const auto tsids = StoreThumbnails({small_[0], small_[1]});
  Sql("DELETE FROM snapshots WHERE mac <> 'saved'");
  ErrorCode code = kOk;
  ASSERT_TRUE(Save({Id(tsids[0])}, code));
  const std::string saved_path = PathOf(SavedFileOf(tsids[0]));
  const uint64_t saved_ts = SavedTsOf(tsids[0]);
  ASSERT_TRUE(Loads(saved_path, saved_ts));

  EXPECT_EQ(Delete({Id(tsids[0])}), (std::vector<bool>{true}));
  EXPECT_EQ(SnapshotRows("\"tsId\" = " + std::to_string(tsids[0])), 0);
  EXPECT_FALSE(Loads(saved_path, saved_ts));
  EXPECT_FALSE(Loads(thumbnails_.path, tsids[0]));
  EXPECT_TRUE(Loads(thumbnails_.path, tsids[1]));
  auto results = Save({Id(tsids[0])}, code);
  ASSERT_TRUE(results);
  EXPECT_EQ(*results, (std::vector<bool>{false}));
  ExpectNoLeftovers();
}

// While another program holds the camera's thumbnails file, the original
// of a saved snapshot cannot be looked for: the id is answered as not
// removed (its copy and rows are gone already), and the same request once
// the file is free removes the original.
TEST_F(SnapshotJobsTest, DeletingWhileTheThumbnailsFileIsHeldAnswersNotRemovedUntilARetry) {
  const auto tsids = StoreThumbnails({small_[0], small_[1]});
  ErrorCode code = kOk;
  ASSERT_TRUE(Save({Id(tsids[0])}, code));
  const std::string saved_path = PathOf(SavedFileOf(tsids[0]));
  const uint64_t saved_ts = SavedTsOf(tsids[0]);
  {
    test::ForeignLock holder(thumbnails_.path, false, 600);
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(Delete({Id(tsids[0])}), (std::vector<bool>{false}));
    EXPECT_EQ(test::CountCapturedLines("Could not remove snapshot with tsid=" + std::to_string(tsids[0]) +
                                       " because file=" + thumbnails_.path + " could not be read"),
              1u);
  }
  EXPECT_TRUE(Loads(thumbnails_.path, tsids[0]));
  EXPECT_FALSE(Loads(saved_path, saved_ts));
  EXPECT_EQ(SnapshotRows("\"tsId\" = " + std::to_string(tsids[0])), 0);

  EXPECT_EQ(Delete({Id(tsids[0])}), (std::vector<bool>{true}));
  EXPECT_FALSE(Loads(thumbnails_.path, tsids[0]));
  EXPECT_TRUE(Loads(thumbnails_.path, tsids[1]));
  ExpectNoLeftovers();
}

TEST_F(SnapshotJobsTest, UnsavingRemovesTheCopyAndAnUnknownIdCountsAsRemoved) {
  const auto tsids = StoreThumbnails({small_[0]});
  ErrorCode code = kOk;
  ASSERT_TRUE(Save({Id(tsids[0])}, code));
  const std::string saved_path = PathOf(SavedFileOf(tsids[0]));
  const uint64_t saved_ts = SavedTsOf(tsids[0]);

  EXPECT_EQ(Unsave({Id(tsids[0]), Id(tsids[0] + 77), "nohyphen"}), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(test::CountCapturedLines("Removing saved snapshot: id=" + Id(tsids[0])), 1u);
  EXPECT_EQ(test::CountCapturedLines("Saved snapshot not found in db, id=" + Id(tsids[0] + 77) +
                                     " Consider snapshot tsId="),
            1u);
  EXPECT_EQ(SnapshotRows("mac = 'saved'"), 0);
  EXPECT_FALSE(Loads(saved_path, saved_ts));
  // The camera's own snapshot stays.
  EXPECT_TRUE(Loads(thumbnails_.path, tsids[0]));
  EXPECT_EQ(SnapshotRows("mac = '" + std::string(kMac) + "'"), 1);
}

// ---- Moves to the HDD ----

class MoveJobTest : public SnapshotJobsTest {
 protected:
  test::StorageTestEnv::Options StorageOptions() override {
    test::StorageTestEnv::Options options;
    options.ssd = true;
    options.data = true;
    return options;
  }
  void Move(qv::FileManager::MigrationInfo* info, size_t completions) {
    handler_->MoveFilesToExternalHdd(info);
    ASSERT_TRUE(dispatcher_.WaitFor("MoveFilesToExternalHddDone", completions, 120s));
  }
  bool OnSsd(const std::string& path) { return path.rfind(env_->Ssd()->video_path + "/", 0) == 0; }
};

TEST_F(MoveJobTest, PeriodicMoveTakesOlderSsdThumbnailsWhileTheSsdIsShortAndTheFullMoveCountsTheRest) {
  const auto first = StoreThumbnails({small_[0]});
  const FileInfo older = thumbnails_;
  SetTime((kNow + 60000) * 1000000, true);
  const auto second = StoreThumbnails({small_[1]}, true);
  const FileInfo newer = thumbnails_;
  ASSERT_NE(older.file_id, newer.file_id);
  ASSERT_TRUE(OnSsd(older.path));
  ASSERT_TRUE(OnSsd(newer.path));

  // The SSD is short of space: the periodic move takes the camera's older
  // file only, never its newest.
  env_->Ssd()->recycle_limit = 3LL << 30;
  env_->SetSsdSpace(100LL << 30, 1LL << 30);
  Move(nullptr, 1);
  const std::string moved_path = PathOf(older.file_id);
  EXPECT_TRUE(moved_path.rfind(env_->Main().video_path + "/", 0) == 0) << moved_path;
  EXPECT_FALSE(std::filesystem::exists(older.path));
  EXPECT_TRUE(Loads(moved_path, first[0]));
  EXPECT_EQ(PathOf(newer.file_id), newer.path);

  // The full move counts what is left first and takes every file.
  qv::FileManager::MigrationInfo info;
  info.total = -1;
  Move(&info, 2);
  EXPECT_TRUE(info.counted.load());
  EXPECT_EQ(info.total.load(), 1);
  EXPECT_EQ(info.moved.load(), 1);
  EXPECT_FALSE(info.failed.load());
  const std::string newer_moved = PathOf(newer.file_id);
  EXPECT_FALSE(OnSsd(newer_moved)) << newer_moved;
  EXPECT_TRUE(Loads(newer_moved, second[0]));
}

// ---- Defragmentation ----

class DefragJobTest : public SnapshotJobsTest {
 protected:
  // Three saved-snapshot files with holes, registered in age order; the
  // last is the active one. Every snapshot of b gets a saved row.
  void MakeFiles() {
    const StreamInfo stream("", StreamChannel::HQ, StreamType::SAVED_THUMBNAILS, "", "000000000000");
    const int64_t sizes[] = {4 << 20, 1 << 20, 1 << 20};
    const size_t ranges[][2] = {{0, 100}, {100, 200}, {200, 300}};
    for (int i = 0; i < 3; ++i) {
      FileInfo file{file_manager_->MakeRecordingFilePath(env_->Main().video_path, stream, (kNow + i) * 1000000),
                    "d0000000-0000-4000-8000-00000000000" + std::to_string(i), sizes[i]};
      std::filesystem::create_directories(std::filesystem::path(file.path).parent_path());
      mf::testing::MakeSnapshotFile(file.path, sizes[i], ranges[i][0], ranges[i][1], 4, true);
      ASSERT_TRUE(db_->CreateNewActiveFile(file, stream, static_cast<uint64_t>(sizes[i]),
                                           static_cast<uint64_t>(kNow + i), i == 2));
      db_->Commit();
      ASSERT_TRUE(mf::DefragFiles::AddFile(file.file_id, file.path));
      files_.push_back(file);
    }
    int32_t failure = 0;
    for (const auto& found : mf::testing::ReadJpegs(files_[1].path, failure)) {
      ASSERT_EQ(db_->AddSnapshot(kMac, static_cast<uint64_t>(found.wallClock) + 7,
                                 static_cast<uint64_t>(found.wallClock), files_[1].file_id),
                DbError::SUCCESS);
      db_->Commit();
      ++b_rows_;
    }
    ASSERT_EQ(failure, 0);
    ASSERT_GT(b_rows_, 10);
    auto config = FileManagerConfig::GetInstance();
    config->defragmentation_runtime_mb = 1000;
    config->defragmentation_runtime_percent = 10;
  }
  void Defragment(HeavyTaskHandler& handler, size_t completions) {
    handler.DefragmentSavedSnapshotFiles(false);
    ASSERT_TRUE(dispatcher_.WaitFor("DefragmentSavedSnapshotFilesDone", completions, 120s));
  }
  std::vector<FileInfo> files_;
  int b_rows_ = 0;
};

TEST_F(DefragJobTest, PassMovesRowsRecyclesEmptiedFilesButNeverTheActiveOne) {
  MakeFiles();
  Defragment(*handler_, 1);
  EXPECT_EQ(test::CountCapturedLines("HeavyTaskHandler::DoDefragmentSavedSnapshotFiles Defragmentation changed "), 1u);
  // Every saved row of b now names a, where its snapshot went.
  EXPECT_EQ(SnapshotRows("\"fileId\" = '" + files_[1].file_id + "'"), 0);
  EXPECT_EQ(SnapshotRows("\"fileId\" = '" + files_[0].file_id + "'"), b_rows_);
  // b went back to the pool with its row; c, the active file, stays.
  EXPECT_EQ(test::CountCapturedLinesInCategory(
                "defrag Recycling empty non-active saved snapshot file. id=" + files_[1].file_id, 4),
            1u);
  EXPECT_EQ(Sql("SELECT count(*) FROM \"recordingFiles\" WHERE id = '" + files_[1].file_id + "'"), "0");
  EXPECT_FALSE(std::filesystem::exists(files_[1].path));
  EXPECT_EQ(test::CountCapturedLines("defrag Do not recycle active saved snapshot file. id=" + files_[2].file_id),
            1u);
  EXPECT_TRUE(std::filesystem::exists(files_[2].path));

  // b left the list; the next pass changes nothing and reports c again.
  Defragment(*handler_, 2);
  EXPECT_EQ(test::CountCapturedLines("Defragmentation did not change the files. worktime="), 2u);  // both layers
  EXPECT_EQ(test::CountCapturedLines("Recycling empty non-active saved snapshot file."), 1u);
  EXPECT_EQ(test::CountCapturedLines("defrag Do not recycle active saved snapshot file."), 2u);

  // Outside its passes the handler hears nothing.
  EXPECT_EQ(mf::DefragFiles::RunDefragmentation(1 << 30, 10), 0);
  EXPECT_EQ(test::CountCapturedLines("defrag Do not recycle active saved snapshot file."), 2u);

  // A failing pass: the same file under a second id.
  ASSERT_TRUE(mf::DefragFiles::AddFile("twice", files_[0].path));
  Defragment(*handler_, 3);
  EXPECT_EQ(test::CountCapturedLines("HeavyTaskHandler::DoDefragmentSavedSnapshotFiles Could not defragment files. "
                                     "worktime="),
            1u);
}

TEST_F(DefragJobTest, TwoHandlersNeverOverlapTheirPassesAndLoseNoReport) {
  MakeFiles();
  second_ = std::make_unique<HeavyTaskHandler>(&dispatcher_);
  second_->Start();
  handler_->DefragmentSavedSnapshotFiles(false);
  second_->DefragmentSavedSnapshotFiles(false);
  ASSERT_TRUE(dispatcher_.WaitFor("DefragmentSavedSnapshotFilesDone", 2, 120s));

  // In log order: the first pass's reports and its end, then the second's.
  std::vector<std::string> order;
  for (const auto& line : test::CapturedLines()) {
    if (line.find("FileManager") != std::string::npos && line.find("worktime=") != std::string::npos) {
      order.push_back("end");
    } else if (line.find("defrag Recycling empty non-active") != std::string::npos) {
      order.push_back("recycled");
    } else if (line.find("defrag Do not recycle active") != std::string::npos) {
      order.push_back("kept");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"recycled", "kept", "end", "kept", "end"}));
  EXPECT_EQ(SnapshotRows("\"fileId\" = '" + files_[0].file_id + "'"), b_rows_);
}

}  // namespace
}  // namespace qv::vdk
