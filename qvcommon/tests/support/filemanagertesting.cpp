#include "support/filemanagertesting.h"

#include <algorithm>

#include "qvcommon/db/connectionpool.h"
#include "support/testdatabase.h"

namespace qv::test {

DbSchemaInfo FullSchemaInfo() {
  DbSchemaInfo info;
  info.tables_ok = true;
  info.cameras_recording_path = true;
  info.recording_files_mac = true;
  return info;
}

namespace {

std::shared_ptr<ConnectionPool> MakeTestPool() {
  ConnectionPool::Config config;
  config.min_size = 1;
  config.max_size = 2;
  return std::make_shared<ConnectionPool>(TestConnString(), config, nullptr);
}

}  // namespace

std::shared_ptr<Db> MakeTestDb() { return std::make_shared<Db>(MakeTestPool()); }

bool FailingCommitDb::Commit() {
  if (fail_commits) {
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
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    paths.push_back(folder + "/" + Text(r[1]));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace qv::test
