// qv::FileManager: owner of the recording container files (".tzr") on the
// storage volumes and of their "recordingFiles" rows.
//
// Not shared between threads: every worker thread that touches recording
// files (request handlers, heavy-task handlers, the housekeeper) creates its
// own instance over its own qv::Db, after the Db and before its first task.
// Instances share only process-wide state: the container file size, the
// camera mutex registry and the storage manager's volumes.
//
// The operations are grouped in blocks below, one per group of operations,
// each implemented in its own source under src/filemanager. Database changes
// stay in the calling thread's open transaction unless an operation says it
// commits.
//
// Lock order: a volume's pool_mutex before its free_files_mutex; a camera
// mutex from GetCameraMutex is taken with no volume mutex held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "qvcommon/db/streaminfo.h"
#include "qvcommon/fileinfo.h"
#include "qvcommon/typeutils.h"

namespace qv {

class Db;

class FileManager {
 public:
  // Receiver of file events (the request dispatcher). Called on the thread
  // of the file manager that caused the event.
  class Observer {
   public:
    virtual ~Observer() = default;
    // A new active file was allocated and its row written.
    virtual void OnFileCreated(const FileInfoEx& file) = 0;
    // A content deletion recycled or removed a whole file.
    virtual void OnFileRecycled(const FileInfoEx& file) = 0;
    // A chunk was appended to a rotating, timelapse or thumbnails file.
    virtual void OnFileAppended(const FileInfoEx& file) = 0;
    // [start, end] (ms) of content was deleted from one file.
    virtual void OnFileContentIntervalDeleted(const FileInfoEx& file, uint64_t start, uint64_t end) = 0;
    // A content deletion request of a camera has been worked off.
    virtual void OnContentDeletionDone(const std::string& camera_id, const std::string& mac, StreamQuality quality,
                                       uint64_t start, uint64_t end) = 0;
  };

  // Scheduler of long work on a heavy-task thread (the request dispatcher).
  class HeavyTaskIf {
   public:
    virtual ~HeavyTaskIf() = default;
    // Recycle one file: a space-based content deletion of its camera.
    virtual void RecycleFile(const FileInfoEx& file) = 0;
    // Run CleanupPool for the volume with this tag.
    virtual void CleanupPool(const std::string& volume_tag) = 0;
  };

  // file_size: bytes of every container file created or pooled (the
  // configured "tzr_file_size"); all owners pass the same value.
  FileManager(std::shared_ptr<Db> db, int64_t file_size, Observer* observer, HeavyTaskIf* heavy_task);
  // Commits nothing and closes no file.
  ~FileManager();
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // Trace switch ("file_manager" of the configuration's "trace" section):
  // nonzero makes traced operations write their entry and exit lines. The
  // owner sets it right after construction.
  void SetTrace(uint32_t trace) { trace_ = trace; }

  // ---- Core: utilities and naming ----

  // Removes a file. A missing file is silent unless verbose; other failures
  // are logged; the caller is not told.
  static void UnlinkFile(const std::string& path, bool verbose, const std::string& context);
  // Modification time in ms since the epoch, or 0 with error set to the
  // system's message.
  static int64_t GetModificationTime(const std::string& path, std::string& error);
  // Creates the directory with its parents and checks that the process's
  // real user may write to it.
  static bool EnsureWritableDir(const std::string& path);
  // The process-wide mutex of key (a camera id or a MAC), created on first
  // use and kept until the process ends.
  static std::mutex& GetCameraMutex(const std::string& key);

  // Any kind of entry at path.
  bool FileExists(const std::string& path);
  // ts (ms) within 25 years (788400000000 ms) of the service clock, bounds
  // included.
  bool IsValidTimestamp(int64_t ts);
  // Both valid, start <= end, and shorter than 365 days.
  bool IsValidTimeRange(int64_t start, int64_t end);
  // [s1, e1] and [s2, e2] share a point (bounds included).
  bool IntervalsOverlap(int64_t s1, int64_t e1, int64_t s2, int64_t e2);
  // The path contains one of the configured debug backup patterns.
  bool MatchesBackupPattern(const std::string& path);
  // "<video path>/<YYYY>/<MM>/<DD>/[<stream name>_]<type name>_<ms>.tzr" for
  // a file created at now_nanos (local calendar date); "" with an error line
  // when the stream name cannot be part of a file name.
  std::string MakeRecordingFilePath(const std::string& video_path, const StreamInfo& stream, int64_t now_nanos);

  // ---- File allocation and the pool ----

  // ---- Active files and appending ----

  // ---- Snapshots in container files, recycling and recovery ----

  // ---- Content deletion, synchronisation and moves ----

 private:
  friend class FileManagerTestPeer;

  // A fresh version 4 id in lowercase 8-4-4-4-12 form.
  std::string NewFileId();

  // Size of every container file; written by each constructor (always the
  // same configured value) and read on every worker thread.
  static std::atomic<int64_t> file_size_;

  std::shared_ptr<Db> db_;
  // Seeded from the operating system's random source at construction; one
  // per instance, so ids are drawn without a lock.
  boost::uuids::random_generator_mt19937 uuid_generator_;
  std::vector<std::string> backup_patterns_;
  uint32_t trace_ = 0;
  int32_t max_cached_free_files_ = 40;
  Observer* observer_ = nullptr;       // not owned
  HeavyTaskIf* heavy_task_ = nullptr;  // not owned
};

}  // namespace qv
