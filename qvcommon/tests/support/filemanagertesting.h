// Pieces of the file-manager tests against the real database: a Db of its
// own for each file manager (as each worker thread has), the schema flags of
// the harness's full schema, an observer that records what it is told, and
// row lookups as the superuser.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"

namespace qv::test {

// Schema flags as the probe sets them for the harness's schema.
DbSchemaInfo FullSchemaInfo();

// A Db over a connection pool of its own on the test database.
std::shared_ptr<Db> MakeTestDb();

// A Db whose commits fail (rolling back) while fail_commits is set, after
// the first commits_before_failing of them have succeeded.
class FailingCommitDb : public Db {
 public:
  using Db::Db;
  bool Commit() override;
  bool fail_commits = false;
  int commits_before_failing = 0;
};
std::shared_ptr<FailingCommitDb> MakeFailingCommitDb();

class RecordingObserver : public FileManager::Observer {
 public:
  void OnFileCreated(const FileInfoEx& file) override;
  void OnFileRecycled(const FileInfoEx& file) override;
  void OnFileAppended(const FileInfoEx& file) override;
  void OnFileContentIntervalDeleted(const FileInfoEx& file, uint64_t start, uint64_t end) override;
  void OnContentDeletionDone(const std::string& camera_id, const std::string& mac, StreamQuality quality,
                             uint64_t start, uint64_t end) override;
  void OnAllocationOutOfSpace(const std::string& volume_tag) override;

  std::vector<FileInfoEx> Created();
  std::vector<FileInfoEx> Appended();
  size_t Others();
  // The volume tags of the allocations refused for want of space, in order.
  std::vector<std::string> OutOfSpace();

 private:
  std::mutex mutex_;
  std::vector<FileInfoEx> created_;
  std::vector<FileInfoEx> appended_;
  std::vector<std::string> out_of_space_;
  size_t others_ = 0;
};

// One "recordingFiles" row as texts (NULL as "NULL"), read as the superuser.
struct RowView {
  bool found = false;
  std::string free, locked, active, camera_id, channel, type, file, folder, size, start, end, mac;
};
RowView QueryRow(const std::string& id);
// A "recordingFiles" row as a test writes it (as the superuser, on dbname
// or the test database when empty); a free row has no camera, times or MAC.
struct RowSpec {
  std::string id;
  std::string path;  // folder and file
  bool free = false;
  bool locked = false;  // held by a saved recording
  std::string type = "rotating";
  int channel = 0;
  std::string camera_id = "cam-1";
  std::string mac = "AABBCCDDEEFF";
  int64_t start = 1700000000000;
  int64_t end = 1700000000000 + 9033;
  int64_t size = 1048576;
};
void InsertRow(const RowSpec& row, const std::string& dbname = "");

// A container file of file_size bytes at path (directories made) with a
// chunk every second over [start, start + 9 s], each appended from a chunk
// file written in scratch; false when a step failed.
bool MakeRecording(const std::string& path, const std::string& scratch, int64_t start, int64_t file_size);

// Ids of every row, sorted; with free_only of the free rows only.
std::vector<std::string> RowIds(bool free_only);
// Folder and file of every row joined by "/", sorted.
std::vector<std::string> RowPaths();

}  // namespace qv::test
