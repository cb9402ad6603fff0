/*
 * Gives file-manager tests their database handles, a commit that fails on demand, an observer and
 * direct access to the recordingFiles table. The Db objects draw on pools built here, while the
 * row helpers go through AdminQuery, so a test can plant or check rows without the Db under test.
 * The observer's callbacks and getters share one mutex, so a test may read while other threads
 * still report. MakeRecording puts a container file on disk but writes no row; a test that needs
 * both also calls InsertRow with the same path.
 */
#include "support/filemanagertesting.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "qvcommon/db/connectionpool.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "support/testdatabase.h"
#include "support/tzrtestsupport.h"

namespace qv::test {

DbSchemaInfo FullSchemaInfo() {
  DbSchemaInfo info;
  info.tables_ok = true;
  info.cameras_recording_path = true;
  info.recording_files_mac = true;
  return info;
}

namespace {

// Each call builds a new pool, so Dbs made by the two factories below never share one.
std::shared_ptr<ConnectionPool> MakeTestPool() {
  ConnectionPool::Config config;
  config.min_size = 1;
  config.max_size = 2;
  return std::make_shared<ConnectionPool>(TestConnString(), config, nullptr);
}

}  // namespace

std::shared_ptr<Db> MakeTestDb() { return std::make_shared<Db>(MakeTestPool()); }

// With fail_commits set and commits_before_failing = 2, two calls reach Db::Commit and the third
// and later ones abort and return false. The counter drops before the real commit runs, so a
// commit that fails by itself still uses one up.
bool FailingCommitDb::Commit() {
  if (fail_commits && commits_before_failing > 0) {
    --commits_before_failing;
  } else if (fail_commits) {
    Abort();
    return false;
  }
  return Db::Commit();
}

std::shared_ptr<FailingCommitDb> MakeFailingCommitDb() { return std::make_shared<FailingCommitDb>(MakeTestPool()); }

void RecordingObserver::OnFileCreated(const FileInfoEx& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  created_.push_back(file);
}

// Recycling and both kinds of deletion only raise others_, so a test can tell from Others() that
// none of them was reported.
void RecordingObserver::OnFileRecycled(const FileInfoEx&) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++others_;
}

void RecordingObserver::OnFileAppended(const FileInfoEx& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  appended_.push_back(file);
}

void RecordingObserver::OnFileContentIntervalDeleted(const FileInfoEx&, uint64_t, uint64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++others_;
}

void RecordingObserver::OnContentDeletionDone(const std::string&, const std::string&, StreamQuality, uint64_t,
                                              uint64_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++others_;
}

void RecordingObserver::OnAllocationOutOfSpace(const std::string& volume_tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_of_space_.push_back(volume_tag);
}

// The copy is made before the lock is released, so a callback on another thread cannot grow the
// vector midway.
std::vector<std::string> RecordingObserver::OutOfSpace() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_of_space_;
}

std::vector<FileInfoEx> RecordingObserver::Created() {
  std::lock_guard<std::mutex> lock(mutex_);
  return created_;
}

std::vector<FileInfoEx> RecordingObserver::Appended() {
  std::lock_guard<std::mutex> lock(mutex_);
  return appended_;
}

size_t RecordingObserver::Others() {
  std::lock_guard<std::mutex> lock(mutex_);
  return others_;
}

namespace {

std::string Text(const std::optional<std::string>& value) { return value ? *value : "NULL"; }

}  // namespace

RowView QueryRow(const std::string& id) {
  RowView row;
  const auto rows = AdminQuery(
      "SELECT \"free\"::text, \"locked\"::text, \"active\"::text, \"cameraId\", \"channel\"::text, \"type\", "
      "\"file\", \"folder\", \"size\"::text, \"start\"::text, \"end\"::text, \"mac\" FROM \"recordingFiles\" "
      "WHERE \"id\" = '" + id + "'");
  // Without exactly one match, found stays false and the texts stay empty, unlike the "NULL" of a
  // null column. The indexes below follow the column order of the SELECT.
  if (rows.size() != 1) return row;
  const SqlRow& r = rows[0];
  row.found = true;
  row.free = Text(r[0]);
  row.locked = Text(r[1]);
  row.active = Text(r[2]);
  row.camera_id = Text(r[3]);
  row.channel = Text(r[4]);
  row.type = Text(r[5]);
  row.file = Text(r[6]);
  row.folder = Text(r[7]);
  row.size = Text(r[8]);
  row.start = Text(r[9]);
  row.end = Text(r[10]);
  row.mac = Text(r[11]);
  return row;
}

std::vector<std::string> RowIds(bool free_only) {
  std::vector<std::string> ids;
  for (const auto& r : AdminQuery(std::string("SELECT \"id\" FROM \"recordingFiles\"") +
                                  (free_only ? " WHERE \"free\"" : "") + " ORDER BY \"id\"")) {
    ids.push_back(Text(r[0]));
  }
  return ids;
}

std::vector<std::string> RowPaths() {
  std::vector<std::string> paths;
  for (const auto& r : AdminQuery("SELECT \"folder\", \"file\" FROM \"recordingFiles\"")) {
    std::string folder = Text(r[0]);
    // Makes "/a/b/" and "/a/b" give the same path, so tests need not care how the folder was
    // stored.
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    paths.push_back(folder + "/" + Text(r[1]));
  }
  // Sorted here by byte value, so the order does not depend on the database's collation.
  std::sort(paths.begin(), paths.end());
  return paths;
}

void InsertRow(const RowSpec& row, const std::string& dbname) {
  const std::filesystem::path path(row.path);
  const std::string null = "NULL";
  // The path "/v/a/x.tzr" is stored as folder "/v/a" and file "x.tzr". A free row still gets its
  // channel, type and size.
  AdminQuery(
      "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"cameraId\", \"channel\", \"type\", "
      "\"file\", \"folder\", \"size\", \"start\", \"end\", \"mac\") VALUES ('" +
          row.id + "', " + (row.free ? "true" : "false") + ", " + (row.locked ? "true" : "false") + ", false, " +
          (row.free ? null : "'" + row.camera_id + "'") + ", " + std::to_string(row.channel) + ", '" + row.type +
          "', '" + path.filename().string() + "', '" + path.parent_path().string() + "', " +
          std::to_string(row.size) + ", " + (row.free ? null : std::to_string(row.start)) + ", " +
          (row.free ? null : std::to_string(row.end)) + ", " + (row.free ? null : "'" + row.mac + "'") + ")",
      dbname);
}

bool MakeRecording(const std::string& path, const std::string& scratch, int64_t start, int64_t file_size) {
  namespace mf = kwel::mediaformats;
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (mf::TZRFileCreate(path, file_size, 0660) != 0) return false;
  for (int i = 0; i < 10; ++i) {
    mf::testing::RecordingBuilder b;
    b.OpenPartition();
    // The dts advances 90000 while the clock advances 1000 ms, so chunk 3 has dts 270000 at start
    // + 3000. The second frame comes 3000 ticks, or 33 ms, later, which puts the last one at start
    // + 9033, the span of RowSpec's default times.
    const int64_t dts = static_cast<int64_t>(i) * 90000;
    b.ClockSync(start + i * 1000, dts);
    b.Video(dts, true, 1500);
    b.Video(dts + 3000, false, 300);
    b.ClosePartition();
    // The directory scratch must already exist, and calls running at once need different ones
    // because the name is fixed.
    const std::string chunk = scratch + "/chunk.tzr";
    // The temporary stream closes at the end of this statement, so the chunk is fully written
    // before TZRFileAppend opens it. Opening it again truncates the previous round's chunk.
    std::ofstream(chunk, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.Data().data()), static_cast<std::streamsize>(b.Data().size()));
    if (mf::TZRFileAppend(chunk, path, {}, nullptr, 0, false) < 0) return false;
  }
  return true;
}

}  // namespace qv::test
