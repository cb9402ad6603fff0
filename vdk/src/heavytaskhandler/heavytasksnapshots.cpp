// Heavy jobs on snapshots and saved snapshots, the defragmentation of the
// saved-snapshot files with the defragmenter's two reports, and the moves
// of container files to the HDD. Every body runs on the handler's thread
// with its db_ and file_manager_ and delivers one completion.
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "qvcommon/db/camera.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/snapshothelper.h"
#include "qvcommon/storagemanager.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/requestdispatcherif.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "vdk/vdk.h"
#include "heavytaskhandler/heavytasklog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_CATEGORY_FS;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
namespace defrag = kwel::mediaformats::DefragFiles;

// The saved-snapshot stream: shared by every camera, on the main volume.
const char kSavedSnapshotsMac[] = "000000000000";
const char kSavedSnapshotsVolume[] = "vol-main";

// Saving and defragmentation must describe the stream identically. DoAddSavedSnapshots picks its
// file with it and DefragClearedFile looks up the active file with it; if they differed, the file
// being appended to could pass for a non-active one and be recycled.
qv::StreamInfo SavedSnapshotsStream() {
  return qv::StreamInfo("", qv::StreamChannel::HQ, qv::StreamType::SAVED_THUMBNAILS, "", kSavedSnapshotsMac);
}

std::string Raw(uint64_t millis) { return DateTimeToString(static_cast<int64_t>(millis), true, false, true); }
std::string Clock(uint64_t millis) { return TimeMillisToString(static_cast<int64_t>(millis), true, true); }

// A snapshot id of a request: MAC and tsid, the MAC a camera MAC. Anything
// else never reaches the database or a file.
bool ParseSnapshotId(const std::string& id, std::string& mac, uint64_t& ts_id) {
  // The MAC is tested only after the split has succeeded. When this returns false, mac and ts_id
  // must not be used.
  return qv::SnapshotHelper::SplitIdString(id, mac, ts_id) && !mac.empty() && qv::IsCameraMac(mac);
}

// One requested id of a save, in request order.
struct SavedImage {
  uint64_t ts = 0;           // where the image is read; after the store, its new saved tsid
  std::string image;         // empty: nothing to store for this id
  std::string mac;
  uint64_t ts_referenced = 0;  // the id's tsid
  bool reference = false;      // the id parsed: the copy refers to ts_referenced
};

}  // namespace

// Static, so every handler instance shares it. The defragmenter's observer is set through a free
// function, and two runs at once would replace each other's observer.
std::mutex HeavyTaskHandler::defrag_mutex_;

// Gate for paths that came out of the database, asked before a file is read or changed. The path
// is escaped for the log here, while what is printed as given.
bool HeavyTaskHandler::IsRecordingPath(const std::string& path, const char* method, const std::string& what) {
  if (StorageManager::GetInstance()->GetVolumeOfRecordingPath(path) != nullptr) return true;
  KWEL_LOG(LOG_LEVEL_WARNING) << "HeavyTaskHandler::" << method << " Refused path outside the recording volumes for "
                              << what << ": " << escapeText(path);
  return false;
}

// ---- Snapshots ----

void HeavyTaskHandler::DoDeleteSnapshots(std::shared_ptr<DeleteSnapshotsRequest> request,
                                         std::function<void(std::vector<bool>&, ErrorCode)> done) {
  HTH_ENTER("DoDeleteSnapshots");
  // A null request is treated as one without ids: done then gets an empty vector and kOk.
  const int n = request ? request->ids_size() : 0;
  // results[i] belongs to ids(i). Starting from false means that a skipped id is reported as not
  // deleted without further code.
  std::vector<bool> results(static_cast<size_t>(n), false);
  // Removes the snapshot at ts_id from the camera's thumbnails file. With
  // optional, a snapshot that is not there (or no file covers it) counts as
  // removed; a file that could not be looked at (its lock not had, the
  // database failing) never does: the snapshot may still be in it.
  const auto remove_from_camera_file = [this](const std::string& id, const std::string& mac, uint64_t ts_id,
                                              bool optional) {
    std::string path;
    const DbError found = db_->FindSnapshotFile(mac, ts_id, path);
    if (found != DbError::SUCCESS) {
      db_->Abort();
      // The abort above has already ended the failed lookup. Only a missing row is forgiven here;
      // another database error stays a failure even with optional set.
      if (optional && found == DbError::UNEXPECTED_ROW_COUNT) return true;
      HTH_LOG(LOG_LEVEL_WARNING, "DoDeleteSnapshots")
          << "Could not remove snapshot with tsid=" << ts_id << " from db or find file";
      return false;
    }
    db_->Commit();
    if (!IsRecordingPath(path, "DoDeleteSnapshots", "snapshot id=" + escapeText(id))) return false;
    std::string image;
    switch (qv::SnapshotHelper::FindSnapshot(path, ts_id, image)) {
      case qv::SnapshotHelper::LoadResult::kLoaded:
        // The image was loaded merely to learn that it is there. Both bounds are ts_id, so the
        // request covers that timestamp alone.
        return qv::SnapshotHelper::RemoveSnapshots(path, static_cast<int64_t>(ts_id), static_cast<int64_t>(ts_id));
      case qv::SnapshotHelper::LoadResult::kAbsent:
        if (!optional) {
          HTH_LOG(LOG_LEVEL_WARNING, "DoDeleteSnapshots")
              << "Could not remove snapshot with tsid=" << ts_id << " because it was not found in file=" << path;
        }
        return optional;
      case qv::SnapshotHelper::LoadResult::kFailed:
        break;
    }
    HTH_LOG(LOG_LEVEL_WARNING, "DoDeleteSnapshots")
        << "Could not remove snapshot with tsid=" << ts_id << " because file=" << path << " could not be read";
    return false;
  };
  for (int i = 0; i < n; ++i) {
    const std::string& id = request->ids(i);
    std::string mac;
    uint64_t ts_id = 0;
    if (!ParseSnapshotId(id, mac, ts_id)) {
      HTH_LOG(LOG_LEVEL_WARNING, "DoDeleteSnapshots") << "Could not parse snapshot id with id=" << escapeText(id);
      continue;
    }
    // RemoveSnapshot fills this with the files that hold copies, each mapped to the timestamp of
    // the copy in that file, which need not equal ts_id.
    std::map<std::string, uint64_t> files;
    const DbError err = db_->RemoveSnapshot(mac, ts_id, files);
    if (err == DbError::SUCCESS) {
      // The row removal is committed before the files are touched. An abort further down therefore
      // undoes only work done since, and a copy that could not be erased is left without a row
      // rather than a row without a copy.
      db_->Commit();
      results[i] = true;
      bool all_removed = true;
      for (const auto& [file_id, saved_ts] : files) {
        // One failure does not stop the loop. With two files of which the first fails and the
        // second succeeds, both are tried, results[i] ends false and the transaction is aborted.
        if (!qv::SnapshotHelper::RemoveSnapshotsFromId(db_, file_id, static_cast<int64_t>(saved_ts),
                                                        static_cast<int64_t>(saved_ts) + 1)) {
          results[i] = false;
          all_removed = false;
        }
      }
      if (!files.empty()) {
        if (all_removed) {
          db_->Commit();
        } else {
          db_->Abort();
        }
      }
      // Snapshots of a camera have no row of their own: the rows just
      // removed were a saved copy's, and the original must leave the
      // camera's thumbnails file too, or the deleted id would still load
      // and could be saved again.
      if (!remove_from_camera_file(id, mac, ts_id, true)) results[i] = false;
      continue;
    }
    // No row (or the database failed): the snapshot may still lie in the
    // camera's thumbnails file.
    db_->Abort();
    // Here optional is false: no row was removed, so if the camera's file does not hold the
    // snapshot either, nothing was deleted and the id must be reported as failed.
    results[i] = remove_from_camera_file(id, mac, ts_id, false);
  }
  // The code is kOk even if ids failed; the caller has to read the vector for that.
  if (done) done(results, ErrorCode::kOk);
  JobDone("DoDeleteSnapshots");
}

// Removes saved copies only: the row goes first, then the image in the saved file it named. The
// original in the camera's thumbnails file is not touched, unlike in DoDeleteSnapshots. One commit
// after the loop serves all ids.
void HeavyTaskHandler::DoRemoveSavedSnapshots(std::shared_ptr<RemoveSavedSnapshotsRequest> request,
                                              std::function<void(const std::vector<bool>&, ErrorCode)> done) {
  HTH_ENTER("DoRemoveSavedSnapshots");
  const int n = request ? request->ids_size() : 0;
  std::vector<bool> results(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    const std::string& id = request->ids(i);
    std::string mac;
    uint64_t ts_id = 0;
    if (!ParseSnapshotId(id, mac, ts_id)) {
      HTH_LOG(LOG_LEVEL_WARNING, "DoRemoveSavedSnapshots") << "Could not parse snapshot id with id=" << escapeText(id);
      continue;
    }
    uint64_t saved_ts = 0;
    std::string file_id;
    const DbError err = db_->RemoveSavedSnapshot(mac, ts_id, saved_ts, file_id);
    // A row that is already gone counts as success, so a removal can be repeated. If the same id
    // stands twice in a request, the first pass removes the row and the second lands here and
    // reports true as well.
    if (err == DbError::UNEXPECTED_ROW_COUNT) {
      HTH_LOG(LOG_LEVEL_WARNING, "DoRemoveSavedSnapshots")
          << "Saved snapshot not found in db, id=" << id << " Consider snapshot tsId=" << Raw(ts_id) << " removed";
      results[i] = true;
      continue;
    }
    if (err != DbError::SUCCESS) {
      HTH_LOG(LOG_LEVEL_WARNING, "DoRemoveSavedSnapshots")
          << "Could not remove saved snapshot: id=" << id << " err=" << qv::Db::ErrorToString(err);
      continue;
    }
    HTH_LOG(LOG_LEVEL_INFO, "DoRemoveSavedSnapshots") << "Removing saved snapshot: id=" << id << " saved_tsid="
                                                      << Raw(saved_ts) << " file_id=" << file_id << " from TZR file";
    // With the row removed, the result depends on the file alone: false means that the image could
    // not be erased.
    results[i] = qv::SnapshotHelper::RemoveSnapshotsFromId(db_, file_id, static_cast<int64_t>(saved_ts),
                                                           static_cast<int64_t>(saved_ts) + 1);
  }
  db_->Commit();
  if (done) done(results, ErrorCode::kOk);
  JobDone("DoRemoveSavedSnapshots");
}

// Order, and why: the images are gathered without a lock; under
// saved_snapshots_mutex_ they are written into a temporary file, which is
// appended to the saved-snapshot file as one partition; only after the
// append are the rows added, so a row never names a copy that is not in
// its file (a failed row leaves an unreferenced copy, which costs space
// only). The temporary file is closed and unlinked on every path.
void HeavyTaskHandler::DoAddSavedSnapshots(std::shared_ptr<AddSavedSnapshotsRequest> request,
                                           std::function<void(std::shared_ptr<std::vector<bool>>, ErrorCode)> done) {
  HTH_ENTER("DoAddSavedSnapshots");
  const int n = request ? request->ids_size() : 0;
  auto results = std::make_shared<std::vector<bool>>(static_cast<size_t>(n), false);
  // Holds exactly one entry per requested id, in request order, because each pass of the loop
  // below pushes once, even for an id that failed. The second phase uses the same index for ids,
  // images, batch and results, so a pass without a push would pair images with the wrong ids.
  std::vector<SavedImage> images;
  images.reserve(static_cast<size_t>(n));
  int count = 0;

  // Phase A: gather the images.
  for (int i = 0; i < n; ++i) {
    const std::string& id = request->ids(i);
    SavedImage entry;
    std::string mac;
    uint64_t ts_id = 0;
    if (!ParseSnapshotId(id, mac, ts_id)) {
      HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots") << "Could not parse snapshot id: id=" << escapeText(id);
      images.push_back(std::move(entry));
      continue;
    }
    entry.mac = mac;
    entry.ts = ts_id;
    entry.ts_referenced = ts_id;
    entry.reference = true;

    std::string path;
    bool load = false;
    // Three outcomes: a thumbnails file covers the time, and it remains to check for a saved copy;
    // no file does, and the snapshot rows are searched instead; or the database failed, and the id
    // stays false.
    const DbError err = db_->FindSnapshotFile(mac, ts_id, path);
    if (err == DbError::SUCCESS) {
      db_->Commit();
      uint64_t saved_ts = 0;
      std::string file_id;
      const DbError e2 = db_->SearchSnapshot("saved", ts_id, saved_ts, file_id);
      if (e2 == DbError::SUCCESS) {
        db_->Commit();
        HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots")
            << "Snapshot id=" << id << " mac=" << mac << " already saved. tsid_saved=" << Clock(saved_ts)
            << " tsid_referenced=" << Clock(ts_id) << " file_id=" << file_id;
        (*results)[i] = true;
      } else if (e2 == DbError::UNEXPECTED_ROW_COUNT || e2 == DbError::TABLE_NOT_FOUND) {
        db_->Abort();
        // No saved copy was found, or its table does not exist yet, so the image has to be read
        // from the camera's file.
        load = true;
      } else {
        db_->Abort();
        HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots")
            << "Could not check saved snapshot state: id=" << id << " mac=" << mac << " tsid=" << Clock(ts_id)
            << " err=" << qv::Db::ErrorToString(e2);
      }
    } else if (err == DbError::UNEXPECTED_ROW_COUNT) {
      db_->Abort();
      uint64_t saved_ts = 0;
      std::string file_id;
      if (db_->SearchSnapshot(mac, ts_id, saved_ts, file_id) != DbError::SUCCESS) {
        db_->Abort();
        HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots")
            << "Could not find image: id=" << id << " mac=" << mac << " tsid=" << Clock(ts_id);
      } else {
        // The image may lie at another time than the id says. For an id with tsid 5000 whose row
        // gives 9000, the image is read at 9000 while ts_referenced stays 5000. If the store then
        // assigns 12000, the new row links 5000 to 12000.
        entry.ts = saved_ts;
        qv::StreamType type = qv::StreamType::UNDEFINED;
        // The type of the file decides: a thumbnails file is a source to copy from, a
        // saved-thumbnails file means that the copy exists already, and another type is not used.
        if (db_->FileIdToPath(file_id, path, type) != DbError::SUCCESS) {
          db_->Abort();
          HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots") << "Could not find filename for: file_id=" << file_id
                                                            << " mac=" << mac << " tsid=" << Clock(ts_id);
        } else if (type == qv::StreamType::THUMBNAILS) {
          db_->Commit();
          load = true;
        } else if (type == qv::StreamType::SAVED_THUMBNAILS) {
          db_->Commit();
          HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots")
              << "Snapshot id=" << id << " mac=" << mac << " already saved. tsid_saved=" << Clock(saved_ts)
              << " tsid_referenced=" << Clock(ts_id) << " file_id=" << file_id;
          (*results)[i] = true;
        } else {
          db_->Abort();
          HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots")
              << "Unexpected stream type=" << qv::StreamTypeToName(type) << " mac=" << mac
              << " tsid=" << Clock(ts_id) << " file_id=" << file_id;
        }
      }
    } else {
      db_->Abort();
      HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots")
          << "FindSnapshotFile failed: id=" << id << " mac=" << mac << " tsid=" << Clock(ts_id)
          << " err=" << qv::Db::ErrorToString(err);
    }

    // The path has come from the database on both routes, so it passes the gate before it is
    // opened.
    if (load && IsRecordingPath(path, "DoAddSavedSnapshots", "snapshot id=" + id)) {
      std::string image;
      // Reads at entry.ts, which the row lookup may have changed, not at ts_id.
      if (qv::SnapshotHelper::LoadSnapshot(path, entry.ts, image)) {
        entry.image = std::move(image);
        ++count;
      } else {
        HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots") << "Could not load image: id=" << id << " filename=" << path
                                                          << " tsid=" << Clock(entry.ts) << " len=" << image.size();
      }
    }
    images.push_back(std::move(entry));
  }
  // Ends what the lookups left open before the slower file work begins.
  db_->Commit();

  // Phase B: store.
  if (count == 0) {
    // Nothing to store is not an error. Ids that were saved before are already true in results, so
    // the vector is delivered with kOk.
    HTH_LOG(LOG_LEVEL_INFO, "DoAddSavedSnapshots") << "No snapshots to save.";
    if (done) done(results, ErrorCode::kOk);
    JobDone("DoAddSavedSnapshots");
    return;
  }
  std::string tmp_path;
  // A missing manager gives -1 and so shares the failure path of a file that could not be created.
  const int fd = tmpfs_manager_ ? tmpfs_manager_->CreateTmpFile(tmp_path) : -1;
  if (fd < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# HeavyTaskHandler::DoAddSavedSnapshots FAILED! Could not create tmpfile";
    // From here on a failure of the whole store is reported as a null vector. The caller must test
    // the pointer, and does not learn which ids had been saved earlier.
    if (done) done(nullptr, ErrorCode(1));
    JobDone("DoAddSavedSnapshots");
    return;
  }
  // Holds tmp_path by reference and has to be called on each way out from here on, since nothing
  // unlinks the file automatically.
  const auto drop_tmp = [&tmp_path] { qv::FileManager::UnlinkFile(tmp_path, false, "DoAddSavedSnapshots"); };

  // Held from writing the temporary file until the append is decided, so that choosing a file,
  // finding it full and changing to a new one are not interleaved with another save. Each path
  // unlocks before done, so the callback never runs under this lock.
  std::unique_lock<std::mutex> lock(saved_snapshots_mutex_);
  // Sized like images, with an empty image for each id that was not loaded, to keep the indexes
  // equal.
  std::vector<qv::SnapshotHelper::SnapshotData> batch(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    batch[i].image = images[i].image;
    batch[i].mac = images[i].mac;
    if (images[i].reference) batch[i].reference = images[i].ts_referenced;
  }
  const bool stored = qv::SnapshotHelper::StoreSnapshots(fd, batch);
  ::close(fd);
  if (!stored) {
    HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots") << "Could not store snapshots: filename=" << tmp_path;
    lock.unlock();
    drop_tmp();
    if (done) done(nullptr, ErrorCode(1));
    JobDone("DoAddSavedSnapshots");
    return;
  }
  // The store has assigned each image its timestamp in the saved file, and the row must carry that
  // one. Entries without an image keep their old value, which is not used again.
  for (size_t i = 0; i < images.size(); ++i) {
    if (!images[i].image.empty()) images[i].ts = batch[i].tsid;
  }

  const qv::StreamInfo stream = SavedSnapshotsStream();
  const int64_t now = GetTimeNanos();
  // Whole milliseconds, rounded down: 1700000000123456789 ns becomes 1700000000123 ms.
  const int64_t now_ms = now / 1000000;
  // Passed to the file lookup and set to true below when the current file is full, so that the
  // next round asks for a new one.
  bool new_file = false;
  while (true) {
    int64_t size = 0;
    const qv::FileInfo file =
        file_manager_->GetRecordingTzrFile(stream, now, now_ms, now_ms, kSavedSnapshotsVolume, new_file, size);
    db_->Commit();
    // This and the other breaks lead to the common failure exit below the loop, which unlocks,
    // drops the temporary file and reports.
    if (file.path.empty() || file.file_id.empty()) {
      HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots")
          << "Failed to get recording tzr file for saved snapshots, dropping temporary file=" << tmp_path;
      break;
    }
    if (!IsRecordingPath(file.path, "DoAddSavedSnapshots", "the saved-snapshot file id=" + file.file_id)) break;
    // A failure is only logged, and the append goes on: the images can still be stored without the
    // updated end time.
    const DbError err = db_->UpdateFileEndTs(static_cast<uint64_t>(now_ms), file, "");
    if (err != DbError::SUCCESS) {
      HTH_LOG(LOG_LEVEL_ERROR, "DoAddSavedSnapshots")
          << "Failed to update end_ts for file " << file.path << " error: " << qv::Db::ErrorToString(err);
    }
    db_->Commit();
    // A file that has just been created must be made known to the defragmenter. If that fails the
    // save still counts.
    if (new_file && !defrag::AddFile(file.file_id, file.path)) {
      HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots")
          << "Could not add file to defragment. file.id=" << file.file_id << " path=" << file.path;
    }
    bool full = false;
    if (qv::SnapshotHelper::AppendSnapshots(file.path, tmp_path, full)) {
      lock.unlock();
      // Closes the open transaction before the rows are added. Each row then has its own commit or
      // abort, so one that fails does not take the others with it.
      db_->Commit();
      for (int i = 0; i < n; ++i) {
        // Already true from the first phase: this id was saved earlier and needs no second row.
        if ((*results)[i]) continue;
        std::string mac;
        uint64_t ts_id = 0;
        if (!qv::SnapshotHelper::SplitIdString(request->ids(i), mac, ts_id)) {
          HTH_LOG(LOG_LEVEL_ERROR, "DoAddSavedSnapshots") << "Could not parse snapshot id a second time";
          continue;
        }
        const SavedImage& image = images[static_cast<size_t>(i)];
        // The id parsed but no image was gathered for it, so there is no copy a row could name;
        // its result stays false.
        if (image.image.empty()) {
          HTH_LOG(LOG_LEVEL_ERROR, "DoAddSavedSnapshots") << "Could not load snapshot";
          continue;
        }
        // Links the requested time ts_id to the copy's time image.ts in this file.
        const DbError added = db_->AddSnapshot(image.mac, ts_id, image.ts, file.file_id);
        if (added != DbError::SUCCESS) {
          db_->Abort();
          HTH_LOG(LOG_LEVEL_ERROR, "DoAddSavedSnapshots")
              << "Could not add saved snapshot to DB. mac=" << image.mac << " tsid=" << ts_id
              << " tsId_saved=" << image.ts << " file_id=" << file.file_id << " err=" << qv::Db::ErrorToString(added);
        } else {
          db_->Commit();
          (*results)[i] = true;
        }
      }
      // kOk means that the images were appended; ids whose row failed are still false in results.
      if (done) done(results, ErrorCode::kOk);
      drop_tmp();
      JobDone("DoAddSavedSnapshots");
      return;
    }
    HTH_LOG(LOG_LEVEL_WARNING, "DoAddSavedSnapshots") << "Could not append snapshots: filename=" << tmp_path;
    // Only a full file is worth another round. If a file that counts as new is reported full, or
    // the append failed for another reason, a retry would not help and the loop ends.
    if (full && !new_file) {
      new_file = true;
      HTH_LOG(LOG_LEVEL_INFO, "DoAddSavedSnapshots") << "Full file try new one";
      file_manager_->CloseFile(file, "DoAddSavedSnapshots");
      continue;
    }
    break;
  }
  // Reached only by a break, so no append succeeded and no row was added for this request.
  lock.unlock();
  drop_tmp();
  if (done) done(nullptr, ErrorCode(1));
  JobDone("DoAddSavedSnapshots");
}

// ---- Defragmentation ----

void HeavyTaskHandler::DoDefragmentSavedSnapshotFiles(bool startup) {
  HTH_ENTER("DoDefragmentSavedSnapshotFiles") << "startup=" << (startup ? 1 : 0);
  const auto t0 = std::chrono::system_clock::now();
  int64_t moved = 0;
  {
    // The lock spans setting the observer, the run and clearing it. Clearing it inside the lock
    // ensures that it cannot wipe out the observer of the next run.
    std::lock_guard<std::mutex> lock(defrag_mutex_);
    defrag::SetObserver(this);
    moved = file_manager_->DefragmentSavedSnapshotFiles(startup);
    defrag::SetObserver(nullptr);
  }
  const int64_t worktime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t0).count();
  // The return value has three meanings: negative is a failure, zero means nothing was changed,
  // and a positive number is the bytes changed. It goes to the log only; the dispatcher is told
  // just that the job ended.
  if (moved < 0) {
    HTH_LOG(LOG_LEVEL_ERROR, "DoDefragmentSavedSnapshotFiles")
        << "Could not defragment files." << " worktime=" << worktime << "ms";
  } else if (moved == 0) {
    HTH_LOG(LOG_LEVEL_INFO, "DoDefragmentSavedSnapshotFiles")
        << "Defragmentation did not change the files." << " worktime=" << worktime << "ms";
  } else {
    HTH_LOG(LOG_LEVEL_INFO, "DoDefragmentSavedSnapshotFiles")
        << "Defragmentation changed " << moved << " bytes." << " worktime=" << worktime << "ms";
  }
  dispatcher_->DefragmentSavedSnapshotFilesDone();
  JobDone("DoDefragmentSavedSnapshotFiles");
}

// Handles a saved-snapshot file that defragmentation has emptied: it is recycled unless it is the
// active one, where new images may still be appended.
void HeavyTaskHandler::DefragClearedFile(const std::string& file_id, const std::string& path) {
  qv::FileInfo active;
  const DbError err = db_->QueryActiveFile(SavedSnapshotsStream(), "", active, nullptr);
  db_->Commit();
  // A missing row only means that there is no active file, and recycling may go on. After another
  // error it is unknown whether this file is the active one, so it is left in place.
  if (err != DbError::SUCCESS && err != DbError::UNEXPECTED_ROW_COUNT) {
    HTH_LOG(LOG_LEVEL_WARNING, "DefragClearedFile")
        << "defrag Failed to query active file for saved snapshots. id=" << file_id << " file name=" << path
        << " error: " << qv::Db::ErrorToString(err);
    return;
  }
  if (err == DbError::SUCCESS && active.file_id == file_id) {
    HTH_LOG(LOG_LEVEL_INFO, "DefragClearedFile")
        << "defrag Do not recycle active saved snapshot file. id=" << file_id << " file name=" << path;
    return;
  }
  KWEL_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS)
      << "HeavyTaskHandler::DefragClearedFile defrag Recycling empty non-active saved snapshot file. id=" << file_id
      << " file name=" << path << " (active file id=" << active.file_id << " " << active.path << ")";
  qv::FileInfoEx file;
  file.path = path;
  file.file_id = file_id;
  file.type = qv::StreamType::SAVED_THUMBNAILS;
  // RecycleFile refuses a path outside the recording volumes itself.
  const bool ok = file_manager_->RecycleFile(file, "defrag");
  db_->Commit();
  // The defragmenter forgets the file only once it has really been recycled; after a failure it
  // stays on its list.
  if (ok) {
    defrag::RemoveFile(file_id);
  } else {
    HTH_LOG(LOG_LEVEL_WARNING, "DefragClearedFile")
        << "defrag Could not recycle empty saved snapshot file. id=" << file_id << " file name=" << path;
  }
}

// Points the rows of a moved range at the file that now holds the images. Only the file id is
// changed and the timestamps stay, so a row finds its image again at the same time in the new
// file.
void HeavyTaskHandler::DefragMovedRange(const std::string& new_file_id, int64_t first, int64_t last) {
  const DbError err =
      db_->SetNewFileIdForSnapshots(new_file_id, static_cast<uint64_t>(first), static_cast<uint64_t>(last));
  // An error is only logged, as this report has no way to return it to the defragmenter.
  if (err != DbError::SUCCESS) {
    HTH_LOG(LOG_LEVEL_WARNING, "DefragMovedRange")
        << "defrag Could not update db with moved snapshots, newid=" << new_file_id << " range=[" << first << " -> "
        << last << "] err=" << qv::Db::ErrorToString(err);
  }
  db_->Commit();
}

// ---- Moves to the HDD ----

void HeavyTaskHandler::DoMoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info) {
  HTH_ENTER("DoMoveFilesToExternalHdd") << (info ? "user" : "periodic");
  // info tells the two kinds of run apart: a user's request brings one to report progress in,
  // while the periodic run passes null.
  if (info != nullptr) {
    const int64_t files = file_manager_->CountFilesForMigration();
    // A negative count is a failure; total and counted are then left as they were, and the move
    // goes on without a known total.
    if (files >= 0) {
      // Files already moved are added to those still waiting, so that moved can be compared with
      // total: 40 waiting and 10 moved give 50.
      info->total = files + info->moved.load();
      info->counted = true;
    }
  }
  // Both kinds of run move the thumbnails, but only a user's request goes on to the data files.
  // The shutdown flag is passed by address, so a change to it can be seen while a long move is
  // under way.
  file_manager_->MoveFilesFromSsdToHdd(qv::StreamType::THUMBNAILS, info, &g_shutdown_requested);
  if (info != nullptr) file_manager_->MoveFilesFromDataToHdd(info, &g_shutdown_requested);
  // Sent after either kind of run and without a result, so it says that the job is over, not that
  // all files were moved.
  dispatcher_->MoveFilesToExternalHddDone();
  JobDone("DoMoveFilesToExternalHdd");
}

}  // namespace qv::vdk
