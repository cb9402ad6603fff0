// qv::SnapshotHelper: JPEG snapshots kept inside TZR container files, and the
// rows of saved copies in the partitioned "snapshots" table.
//
// Regular snapshots of a camera live in its "thumbnails" recording files:
// the request handlers write a batch into a temporary chunk file with
// StoreSnapshots and the recording pipeline appends it like any chunk.
// Saved copies live in shared "savedthumbnails" files: the heavy-task
// handlers load each source with LoadSnapshot, store the copies (each with
// its source's tsid as reference) and append them with AppendSnapshots; their
// rows sit in the "saved" partitions. RestoreTableFrom rebuilds those rows
// from a saved-snapshot file when the database lost them.
//
// Every operation is static, holds no state between calls (but the last
// issued tsid and the partition mutex) and may be called from any thread.
// Readers take the shared inter-process file lock, AppendSnapshots and
// RemoveSnapshots the exclusive one (RemoveSnapshotsUnderLock is for a caller
// that holds it already); StoreSnapshots writes only to the caller's private
// temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/writerkwel.h"

namespace qv {

class Db;

// Writer output into a temporary file: every record goes, in one gathering
// write, to the current offset of a close-on-exec duplicate of the caller's
// descriptor, which this object owns.
class TmpFileWriterObserver : public kwel::mediaformats::WriterKWEL::Observer {
 public:
  // A failed duplication is logged and leaves -1: every write then fails.
  explicit TmpFileWriterObserver(int fd);
  ~TmpFileWriterObserver() override;
  TmpFileWriterObserver(const TmpFileWriterObserver&) = delete;
  TmpFileWriterObserver& operator=(const TmpFileWriterObserver&) = delete;

  // True only when all bytes were written; a short write is not retried.
  bool WriteKWELData(const kwel::mediaformats::io_list_t& list) override;

 private:
  int fd_ = -1;
};

// Reader observer of RestoreTableFrom: pairs every saved copy (a JPEG right
// after the snapshot-metadata record with its DTS) with its reference and
// collects the pairs whose row the "saved" partition does not hold yet.
class RestoreObserver : public kwel::mediaformats::ReaderKWEL::Observer {
 public:
  // (reference tsid, saved tsid) of each copy to add.
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

  RestoreObserver(std::shared_ptr<Db> db, std::string file_id, Pairs* result);

  int32_t SignalPayloadImageJpeg(uint16_t tid, const kwel::media::media_frame_t* frame) override;
  int32_t SignalSnapshotMeta(uint16_t tid, const kwel::media::dts_cts_t* timestamps, uint64_t value) override;

 private:
  std::shared_ptr<Db> db_;
  std::string file_id_;
  int64_t meta_dts_ = 0;
  uint64_t ref_tsid_ = 0;
  Pairs* result_;
};

class SnapshotHelper {
 public:
  // One element of a StoreSnapshots batch.
  struct SnapshotData {
    uint64_t tsid = 0;      // out: the stored JPEG's tsid; 0 when not stored
    std::string image;      // JPEG file bytes (FF D8 FF ...)
    std::string mac;        // the caller's; not used here
    std::optional<uint64_t> reference;  // a saved copy's source tsid
  };

  // Wall-clock ms (service clock), unique in the process and strictly
  // increasing in the order of issue; lock-free.
  static uint64_t NextTsid();

  // Writes the batch as one partition to the open temporary file fd (which
  // stays the caller's): per element an optional snapshot-metadata record, a
  // clock sync and the JPEG record, all at DTS = tsid. A failed element keeps
  // tsid 0 without failing the call.
  static bool StoreSnapshots(int fd, std::vector<SnapshotData>& snapshots);
  // Appends the temporary file src to dst under dst's exclusive file lock; a
  // destination without room sets full and is left unchanged, as is one
  // whose lock is not had within the wait (full stays clear).
  static bool AppendSnapshots(const std::string& dst, const std::string& src, bool& full);
  // Deletes the snapshots with start <= tsid < end (start = end: exactly the
  // one at start) under the file's exclusive lock; false, the file
  // unchanged, when the lock is not had within the wait.
  static bool RemoveSnapshots(const std::string& path, int64_t start, int64_t end);
  // RemoveSnapshots for a caller that holds the file's exclusive lock.
  static bool RemoveSnapshotsUnderLock(const std::string& path, int64_t start, int64_t end);
  // RemoveSnapshots on the file of a row id; a row that is gone counts as
  // done.
  static bool RemoveSnapshotsFromId(const std::shared_ptr<Db>& db, const std::string& file_id, int64_t start,
                                    int64_t end);
  // What FindSnapshot found of a tsid in a file.
  enum class LoadResult {
    kLoaded,  // image holds its JPEG bytes
    kAbsent,  // the file does not hold it
    kFailed,  // the file could not be read: no lock had (held, or no such file), or a read failed
  };

  // The JPEG bytes of tsid, found through the seek tables of the file's
  // partitions, under the shared file lock.
  static bool LoadSnapshot(const std::string& path, uint64_t tsid, std::string& image);
  // LoadSnapshot that tells a snapshot the file does not hold from one it
  // could not look for.
  static LoadResult FindSnapshot(const std::string& path, uint64_t tsid, std::string& image);

  // "<mac>-<tsid>".
  static std::string MakeIdString(const std::string& mac, uint64_t tsid);
  // Splits at the last hyphen (MACs may hold one).
  static bool SplitIdString(const std::string& id, std::string& mac, uint64_t& tsid);

  // Rebuilds the rows of a saved-snapshot file (saved false: nothing to
  // do) in the "saved" partitions, skipping rows already present, and
  // registers the file with the defragmenter. 0 done or skipped, 1 file lock
  // not obtained (transient), 4 not a readable container file, else the
  // database's result of the failing partition or insert (rows of this call
  // rolled back).
  static int RestoreTableFrom(const std::shared_ptr<Db>& db, const std::string& path, const std::string& mac,
                              const std::string& file_id, bool saved, int& count);
};

}  // namespace qv
