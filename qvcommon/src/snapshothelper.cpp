// Snapshots in container files: tsids, writing a batch into a temporary
// file, appending, deleting and loading snapshots, snapshot ids, and the
// rebuild of saved copies' rows.
#include "qvcommon/snapshothelper.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/defragfiles.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/db/db.h"
#include "qvcommon/ipc_filelock.h"
#include "qvcommon/storagemanager.h"

using namespace kwel::abstraction;
using kwel::media::clock_sync_t;
using kwel::media::dts_cts_t;
using kwel::media::media_frame_t;
using kwel::mediaformats::ReaderKWEL;
using kwel::mediaformats::WriterKWEL;

namespace qv {

namespace {

// Ticks per second of the timestamps written here: a tsid is in milliseconds and is used as the
// dts unchanged.
constexpr uint32_t kMillisRate = 1000;
// Stands in place of a MAC when the rows of saved copies are searched and their partitions made.
constexpr char kSavedMac[] = "saved";

// The highest tsid handed out by this process, shared by all threads and advanced in NextTsid.
std::atomic<uint64_t> last_tsid{0};

// Serialises the partition creation of RestoreTableFrom across threads.
std::mutex& PartitionMutex() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together.
  static std::mutex mutex;
  return mutex;
}

// "<raw> (<UTC date and time>)" of a time id.
std::string Date(int64_t millis) { return DateTimeToString(millis, true, false, true); }
// "<raw> (<UTC time of day with ms>)".
std::string Clock(int64_t millis) { return TimeMillisToString(millis, true, true); }

// Elapsed ms on the steady clock; never follows the simulated time.
int64_t MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// A reader observer that only keeps reading.
class NullReaderObserver : public ReaderKWEL::Observer {};

}  // namespace

// ---- TmpFileWriterObserver ----

TmpFileWriterObserver::TmpFileWriterObserver(int fd) {
  // The observer works on its own duplicate, so closing it leaves the caller's descriptor open.
  // Both share one file offset: what is written here also moves the caller's position.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TmpFileWriterObserver::TmpFileWriterObserver FAILED! Could not dup fd " << fd << " : "
                              << std::strerror(errno);
    fd_ = -1;
  }
}

TmpFileWriterObserver::~TmpFileWriterObserver() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool TmpFileWriterObserver::WriteKWELData(const kwel::mediaformats::io_list_t& list) {
  // One call writes all buffers of the list. Without a descriptor nothing is tried and the result
  // is the same -1 as for a failed write.
  const ssize_t written = fd_ >= 0 ? ::writev(fd_, list.iov, list.count) : -1;
  if (written < 0 || static_cast<uint64_t>(written) != list.writen) {
    // Taken before logging, which could change errno. With no descriptor no system call has set
    // it, so EBADF is used; a short write sets no errno either and is logged as EIO.
    const int error = fd_ >= 0 ? errno : EBADF;
    KWEL_LOG(LOG_LEVEL_ERROR) << "TmpFileWriterObserver::WriteKWELData FAILED! Could not write " << list.writen
                              << " bytes to fd " << fd_ << ". " << std::strerror(written < 0 ? error : EIO);
    return false;
  }
  return true;
}

// ---- RestoreObserver ----

RestoreObserver::RestoreObserver(std::shared_ptr<Db> db, std::string file_id, Pairs* result)
    : db_(std::move(db)), file_id_(std::move(file_id)), result_(result) {}

// Remembers the record until its JPEG arrives. StoreSnapshots writes both with the same dts and
// puts the tsid of the source snapshot into the value. Missing timestamps count as dts 0.
int32_t RestoreObserver::SignalSnapshotMeta(uint16_t /*tid*/, const dts_cts_t* timestamps, uint64_t value) {
  meta_dts_ = timestamps != nullptr ? timestamps->dts.value : 0;
  ref_tsid_ = value;
  return 0;
}

int32_t RestoreObserver::SignalPayloadImageJpeg(uint16_t /*tid*/, const media_frame_t* frame) {
  // Only a JPEG that belongs to the metadata record before it is a copy.
  if (frame == nullptr || frame->timestamps.dts.value != meta_dts_) {
    return 0;
  }
  // A copy's dts is its own tsid. A record with dts 5000 and value 3000, followed by a JPEG with
  // dts 5000, makes the pair (3000, 5000); a JPEG with dts 5001 would have been skipped above.
  const uint64_t dts = static_cast<uint64_t>(frame->timestamps.dts.value);
  uint64_t saved_tsid = 0;
  std::string file_id;
  const DbError result = db_->SearchSnapshot(kSavedMac, ref_tsid_, saved_tsid, file_id);
  db_->Commit();
  // Only a row that already names this very copy makes the pair unnecessary. A missing row, a
  // failed lookup or another saved tsid all put it on the list; the rows are added later by
  // RestoreTableFrom, not while the file is being read.
  if (result != DbError::SUCCESS || saved_tsid != dts) {
    result_->emplace_back(ref_tsid_, dts);
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << "RestoreObserver::SignalPayloadImageJpeg Db already contained row: tsid="
                             << Clock(static_cast<int64_t>(dts)) << " ref_tsid_="
                             << Clock(static_cast<int64_t>(ref_tsid_));
  }
  return 0;
}

// ---- SnapshotHelper ----

uint64_t SnapshotHelper::NextTsid() {
  // The clock is read once; retries of the loop reuse it and only look at the newer last value.
  const int64_t clock = GetTimeMillis();
  uint64_t last = last_tsid.load();
  for (;;) {
    uint64_t now = clock > 0 ? static_cast<uint64_t>(clock) : 0;
    // Keeps tsids unique and rising within the process even when the clock stands still or goes
    // back. With a last tsid of 1005, a clock of 1000 gives 1006 and a clock of 2000 gives 2000. A
    // burst can thus run ahead of the clock.
    if (now <= last) {
      now = last + 1;
    }
    // A failed exchange reloads last; the loop then decides again.
    if (last_tsid.compare_exchange_weak(last, now)) {
      return now;
    }
  }
}

// Writes the batch as one partition and reports per snapshot through its tsid: 0 means it was
// empty or could not be written. True says only that the partition was closed, so callers must
// look at each tsid as well. After false the tsids mean nothing, since some may be set already.
bool SnapshotHelper::StoreSnapshots(int fd, std::vector<SnapshotData>& snapshots) {
  const auto t0 = std::chrono::steady_clock::now();
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> SnapshotHelper::StoreSnapshots fd=" << fd << " size=" << snapshots.size();
  if (fd < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# SnapshotHelper::StoreSnapshots FAILED! Invalid fd " << fd;
    return false;
  }
  // Declared before the writer, which holds a pointer to it, so that it is destroyed after the
  // writer.
  TmpFileWriterObserver observer(fd);
  int32_t code = 0;
  std::unique_ptr<WriterKWEL> writer = WriterKWEL::Create(0xFFFFFFFF, &observer, code);
  if (code != 0 || !writer) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# SnapshotHelper::StoreSnapshots FAILED! Could not create tmpfile TZR writer for fd "
                              << fd << " " << code;
    return false;
  }
  const kwel::mediaformats::partition_descriptor_t descriptor{};
  int64_t result = writer->OpenPartition(&descriptor);
  if (result < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# SnapshotHelper::StoreSnapshots FAILED! Could not open tmpfile TZR partition for fd "
                              << fd << " " << result;
    return false;
  }
  for (SnapshotData& snapshot : snapshots) {
    // Clears a value left by the caller, so that a skipped or failed snapshot cannot pass for a
    // stored one.
    snapshot.tsid = 0;
    if (snapshot.image.empty()) {
      continue;
    }
    const uint64_t tsid = NextTsid();
    // All records of a snapshot carry this timestamp: tsid 5000 at 1000 ticks per second lies at 5
    // s.
    const dts_cts_t ts{{static_cast<int64_t>(tsid), kMillisRate}, 0};
    // Both times of the sync record are the tsid, the same value that FindSnapshot later passes to
    // SeekToWc.
    const clock_sync_t sync(ts, ts);
    // Without this reset, the error of the snapshot before would make a snapshot without reference
    // skip its own writes.
    result = 0;
    // A reference marks a copy of another snapshot. Its record has to come before the JPEG,
    // because RestoreObserver matches a JPEG with the record already seen.
    if (snapshot.reference) {
      result = writer->WriteSnapshotMeta(&ts, *snapshot.reference);
    }
    if (result >= 0) {
      result = writer->WriteClockSync(&sync);
    }
    if (result >= 0) {
      const auto* data = reinterpret_cast<const uint8_t*>(snapshot.image.data());
      result = writer->WriteImageJpeg(data, snapshot.image.size(), &ts);
    }
    if (result < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR)
          << "<-# SnapshotHelper::StoreSnapshots FAILED! Could not write snapshot to tmpfile TZR partition for fd " << fd
          << " " << result;
      // One failure does not end the batch: this snapshot keeps tsid 0 and the next one is tried.
      continue;
    }
    snapshot.tsid = tsid;
  }
  // Has to succeed for the batch to count, even when each snapshot was written without error.
  result = writer->ClosePartition();
  if (result < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# SnapshotHelper::StoreSnapshots FAILED! Could not close tmpfile TZR partition for fd "
                              << fd << " " << result;
    return false;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# SnapshotHelper::StoreSnapshots fd=" << fd << " duration=" << MillisSince(t0)
                           << "ms size=" << snapshots.size();
  return true;
}

// Appends the partitions of src to dst. A lack of space returns false and sets full; other
// failures return false and leave full as it was. It is never cleared here, so the caller has to
// set it to false first.
bool SnapshotHelper::AppendSnapshots(const std::string& dst, const std::string& src, bool& full) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> SnapshotHelper::AppendSnapshots dst=" << dst << " src=" << src;
  // The append engine takes no lock of its own on the destination: this one
  // keeps out a pipeline append, a removal, the defragmenter and the other
  // programs of the console.
  IPCFileLock lock(dst, false);
  if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# SnapshotHelper::AppendSnapshots FAILED! Could not acquire file lock for dst="
                              << dst << " src=" << src;
    return false;
  }
  const int64_t result = kwel::mediaformats::TZRFileAppend(src, dst, kwel::mediaformats::fixed_metadata_t{}, nullptr,
                                                           0, false);
  if (result == kwel::errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE) {
    // Logged as information, not as an error: a full file is an expected outcome that the caller
    // learns through the flag.
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# SnapshotHelper::AppendSnapshots dst=" << dst << " src=" << src
                             << ":  TZR file is full";
    full = true;
    return false;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# SnapshotHelper::AppendSnapshots dst=" << dst << " src=" << src << " res=" << result;
  return result >= 0;
}

bool SnapshotHelper::RemoveSnapshots(const std::string& path, int64_t start, int64_t end) {
  // An exclusive lock, since the file is rewritten. A file that does not exist fails here too,
  // because the lock does not create it. Callers that already hold the lock must use
  // RemoveSnapshotsUnderLock: a second lock through another descriptor would wait for the first,
  // even in the same process.
  IPCFileLock lock(path, false);
  if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "SnapshotHelper::RemoveSnapshots FAILED! Could not acquire file lock for " << path
                              << " to delete snapshots start_ts=" << Date(start) << " end_ts=" << Date(end);
    return false;
  }
  return RemoveSnapshotsUnderLock(path, start, end);
}

// The caller must hold the exclusive file lock on the path for the whole call; it is neither taken
// nor checked here.
bool SnapshotHelper::RemoveSnapshotsUnderLock(const std::string& path, int64_t start, int64_t end) {
  const auto t0 = std::chrono::steady_clock::now();
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> SnapshotHelper::RemoveSnapshots start_ts=" << Date(start)
                           << " end_ts=" << Date(end);
  // Equal bounds name a single snapshot. The range 5000 to 5000 would be empty, so it becomes 5000
  // to 5001.
  if (start == end) {
    end = start + 1;
  }
  const int32_t rc = kwel::mediaformats::TZRFileDeleteContent(path, start, end, false);
  if (rc < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "SnapshotHelper::RemoveSnapshots FAILED! Could not delete snapshot: start_ts='"
                              << Date(start) << "' end_ts='" << Date(end) << "' from path='" << path << "'";
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# SnapshotHelper::RemoveSnapshots start_ts=" << Date(start)
                           << " end_ts=" << Date(end) << " duration=" << MillisSince(t0) << "ms";
  return rc == 0;
}

bool SnapshotHelper::RemoveSnapshotsFromId(const std::shared_ptr<Db>& db, const std::string& file_id, int64_t start,
                                           int64_t end) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> SnapshotHelper::RemoveSnapshotsFromId start=" << Date(start)
                           << " end=" << Date(end);
  std::string path;
  StreamType type = StreamType::UNDEFINED;
  const DbError result = db->FileIdToPath(file_id, path, type);
  // With no row for the file id there is no file to rewrite, so the removal counts as done. Other
  // database errors leave that open and return false.
  if (result == DbError::UNEXPECTED_ROW_COUNT) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "SnapshotHelper::RemoveSnapshotsFromId File id not found: file_id=" << file_id
                                << " Consider snapshots start=" << Date(start) << " end=" << Date(end)
                                << " are removed";
    return true;
  }
  if (result != DbError::SUCCESS) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "SnapshotHelper::RemoveSnapshotsFromId FAILED! Could not get path and type: file_id="
                                << file_id << " err=" << Db::ErrorToString(result);
    return false;
  }
  // The path comes from the database: only a recording path of a volume is
  // rewritten.
  if (StorageManager::GetInstance()->GetVolumeOfRecordingPath(path) == nullptr) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "SnapshotHelper::RemoveSnapshotsFromId FAILED! Refused path of file_id=" << file_id
                                << " outside the recording volumes: " << path;
    return false;
  }
  const bool removed = RemoveSnapshots(path, start, end);
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# SnapshotHelper::RemoveSnapshotsFromId start=" << Date(start)
                           << " end=" << Date(end);
  return removed;
}

// For callers that need only the image: absent and failed both become false. FindSnapshot tells
// them apart.
bool SnapshotHelper::LoadSnapshot(const std::string& path, uint64_t tsid, std::string& image) {
  return FindSnapshot(path, tsid, image) == LoadResult::kLoaded;
}

// Looks for the tsid partition by partition and then copies the frame found. kAbsent is given only
// when the partitions ran out without an error; when the file cannot be locked, opened or read the
// result is kFailed, as the snapshot may still be there. The image is changed only on kLoaded.
SnapshotHelper::LoadResult SnapshotHelper::FindSnapshot(const std::string& path, uint64_t tsid, std::string& image) {
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t id = static_cast<int64_t>(tsid);
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> SnapshotHelper::LoadSnapshot filename=" << path << " id=" << Clock(id);
  // A shared lock lets several loads read the file at once, but keeps out the exclusive holders
  // that append or delete.
  IPCFileLock lock(path, true);
  if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "SnapshotHelper::LoadSnapshot FAILED! Could not acquire file lock for " << path
                              << " to load snapshot id " << Clock(id);
    // Held by a writer, or not there at all (a volume that is not mounted):
    // whether the snapshot is in it cannot be told.
    return LoadResult::kFailed;
  }
  // Must outlive the reader, which is given its address; hence declared first.
  NullReaderObserver observer;
  int32_t code = 0;
  std::unique_ptr<ReaderKWEL> reader = ReaderKWEL::Create(&observer, path.c_str(), 0, 0, -1, code);
  if (!reader) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "SnapshotHelper::LoadSnapshot FAILED! Could not read partition for " << path
                              << " to load snapshot id " << Clock(id) << " " << code;
    return LoadResult::kFailed;
  }
  // Batches appended as partitions of their own (thumbnails files, where the
  // pipeline may ask for new partitions) keep their seek entries in their
  // own tables: take the first partition whose table holds the tsid.
  int32_t seek = kwel::errors::MEDIAFORMATS_ERR_SEEK_FAILED;
  // For a tsid in the second partition, the seek fails at index 0 and succeeds at index 1. If
  // neither of two partitions has it, ReadPartition gives null at index 2 with code 0, and the
  // answer is kAbsent.
  for (int index = 0;; ++index) {
    if (reader->ReadPartition(0, code) == nullptr) {
      // Null at index 0 means there is no partition at all, and a nonzero code means a read error.
      // Null with code 0 after at least one partition is the normal end of the search.
      if (index == 0 || code != 0) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "SnapshotHelper::LoadSnapshot FAILED! Could not read partition for " << path
                                  << " to load snapshot id " << Clock(id) << " "
                                  << (code != 0 ? code : kwel::errors::MEDIAFORMATS_ERR_NO_MORE_PARTITIONS);
        // A container without any partition holds no snapshot.
        return code == 0 ? LoadResult::kAbsent : LoadResult::kFailed;
      }
      KWEL_LOG(LOG_LEVEL_WARNING) << "SnapshotHelper::LoadSnapshot FAILED! Could not seek in " << path
                                  << " to load snapshot id " << Clock(id) << " " << seek;
      return LoadResult::kAbsent;
    }
    seek = reader->SeekToWc(id);
    if (seek == 0) {
      break;
    }
  }
  // The frame after a successful seek is taken as the snapshot; its timestamp is not compared with
  // the tsid again.
  const media_frame_t* frame = reader->ReadFrame(code);
  if (frame == nullptr) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "SnapshotHelper::LoadSnapshot FAILED! Could not read file " << path
                                << " to load snapshot id " << Clock(id) << " " << code;
    return LoadResult::kFailed;
  }
  // A frame either carries its bytes in memory or only gives their offset and size in the source,
  // from which they are then read.
  if (frame->data != nullptr) {
    image.assign(reinterpret_cast<const char*>(frame->data), frame->size);
  } else {
    std::string payload(frame->size, '\0');
    // Stays -1 when there is no source or the seek does not land on the offset, so both cases end
    // in the failure below.
    int64_t read = -1;
    if (frame->source != nullptr &&
        frame->source->Seek(static_cast<int64_t>(frame->offset)) == static_cast<int64_t>(frame->offset)) {
      read = frame->source->ReadBuffer(payload.data(), frame->size);
    }
    if (read <= 0) {
      code = frame->source != nullptr ? frame->source->FirstError() : 0;
      KWEL_LOG(LOG_LEVEL_WARNING) << "SnapshotHelper::LoadSnapshot FAILED! Could not read " << path
                                  << " to load snapshot id " << Clock(id) << " offset " << frame->offset << " length "
                                  << frame->size << " " << code;
      return LoadResult::kFailed;
    }
    // Cuts the buffer to the bytes really read, so that no zero padding follows the image.
    payload.resize(static_cast<size_t>(read));
    image = std::move(payload);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# SnapshotHelper::LoadSnapshot filename=" << path << " id=" << Clock(id)
                           << " image.size()=" << image.size() << " duration=" << MillisSince(t0) << "ms";
  return LoadResult::kLoaded;
}

std::string SnapshotHelper::MakeIdString(const std::string& mac, uint64_t tsid) {
  // SplitIdString reverses this: MAC "aabbcc" and tsid 5000 make "aabbcc-5000".
  return mac + "-" + std::to_string(tsid);
}

bool SnapshotHelper::SplitIdString(const std::string& id, std::string& mac, uint64_t& tsid) {
  // The last hyphen separates, so the MAC part may hold hyphens itself: "aa-bb-5000" splits into
  // "aa-bb" and 5000.
  const size_t hyphen = id.rfind('-');
  if (hyphen == std::string::npos) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "SnapshotHelper::SplitIdString FAILED! Could not parse id, hyphen not found: id="
                                << escapeText(id);
    return false;
  }
  // Written before the number is checked, so the outputs may be used only when the result is true.
  mac = id.substr(0, hyphen);
  const std::string number = id.substr(hyphen + 1);
  size_t used = 0;
  try {
    // Throws for text without a leading number, such as the empty rest after a final hyphen, and
    // for a number beyond 64 bits.
    tsid = std::stoull(number, &used, 10);
  } catch (const std::exception&) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "SnapshotHelper::SplitIdString FAILED! Could not parse numeric: id="
                                << escapeText(id) << " e=stoull";
    return false;
  }
  // Parsing stops at the first character that is no digit: "5000x" uses 4 of 5 characters and is
  // refused.
  if (used != number.size()) {
    KWEL_LOG(LOG_LEVEL_WARNING)
        << "SnapshotHelper::SplitIdString FAILED! Could not parse numeric, end contains excess chars: id="
        << escapeText(id);
    return false;
  }
  return true;
}

// Reads a file of saved copies, collects the copies whose rows are missing, makes their partitions
// and adds the rows. Returns 0 when done or when the file is not a saved one, 1 when the lock was
// not free in time, 4 when the file cannot be opened as a container, and otherwise the database
// error as a number. The count is that of a finished restore only when 0 is returned.
int SnapshotHelper::RestoreTableFrom(const std::shared_ptr<Db>& db, const std::string& path, const std::string& mac,
                                     const std::string& file_id, bool saved, int& count) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> SnapshotHelper::RestoreTableFrom filename=" << path << " mac=" << mac
                           << " file_id=" << file_id << " savedfile=" << (saved ? 1 : 0);
  count = 0;
  if (!saved) {
    KWEL_LOG(LOG_LEVEL_INFO)
        << "<-# SnapshotHelper::RestoreTableFrom Skipping DB restore for regular thumbnail file: filename=" << path
        << " mac=" << mac << " file_id=" << file_id;
    return 0;
  }
  RestoreObserver::Pairs pairs;
  RestoreObserver observer(db, file_id, &pairs);
  // Shared and held until the function returns, so the file cannot be rewritten by a lock holder
  // while its rows are being restored.
  IPCFileLock lock(path, true);
  if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "SnapshotHelper::RestoreTableFrom FAILED! Could not acquire file lock for filename="
                              << path << ", treating as transient";
    return 1;
  }
  int32_t code = 0;
  std::unique_ptr<ReaderKWEL> reader = ReaderKWEL::Create(&observer, path.c_str(), 0, 0, -1, code);
  if (!reader || code != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "SnapshotHelper::RestoreTableFrom FAILED! Could not open file: filename=" << path
                              << " err=" << code;
    return 4;
  }
  // The reader opens lazily: a file that is no container file shows with
  // the first record.
  uint64_t frames = 0;
  // The frames themselves are not used: reading them makes the reader call the observer, which
  // fills the pairs. The number of frames only serves to judge an error afterwards.
  while (reader->ReadFrame(code) != nullptr) {
    ++frames;
  }
  // Running out of data is taken as the normal end of the file, not as a failure.
  const bool failed = code != 0 && code != kwel::errors::MEDIAFORMATS_ERR_NEED_MORE_DATA;
  if (failed && frames == 0 && code == kwel::errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "SnapshotHelper::RestoreTableFrom FAILED! Could not open file: filename=" << path
                              << " err=" << code;
    return 4;
  }
  // After a read error further on, the copies collected up to that point are still restored.
  if (failed) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "SnapshotHelper::RestoreTableFrom Could not read saved thumbnail file: filename="
                                << path << " err=" << code;
  }

  // Copies are filed under "saved" by their source's day: those are the
  // partitions to make, whatever MAC the caller names.
  std::set<uint64_t> days;
  // The set keeps one entry per partition, however many copies have their source on the same day.
  for (const auto& pair : pairs) {
    days.insert(Db::SnapshotPartitionStart(pair.first));
  }
  {
    std::lock_guard<std::mutex> guard(PartitionMutex());
    for (uint64_t day : days) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "SnapshotHelper::RestoreTableFrom partition day=" << day;
      const DbError result = db->EnsureSnapshotPartition(kSavedMac, day);
      if (result != DbError::SUCCESS) {
        KWEL_LOG(LOG_LEVEL_WARNING) << "SnapshotHelper::RestoreTableFrom Could not create partition for tsid="
                                    << Clock(static_cast<int64_t>(day)) << ", mac=" << mac
                                    << ", err=" << Db::ErrorToString(result);
        return static_cast<int>(result);
      }
    }
    // Committed before any row is added, so that the Abort further down takes back only rows and
    // not the partitions.
    db->Commit();
  }

  for (const auto& [reference, saved_tsid] : pairs) {
    KWEL_LOG(LOG_LEVEL_INFO) << "SnapshotHelper::RestoreTableFrom adding snsapshot s.tsid="
                             << Clock(static_cast<int64_t>(reference));
    // Stays empty for a saved tsid of 0, so the row is added without one. For the pair (3000,
    // 5000) the row is for tsid 3000 with the key 5000.
    std::optional<uint64_t> key;
    if (saved_tsid != 0) {
      key = saved_tsid;
    }
    const DbError result = db->AddSnapshot(mac, reference, key, file_id);
    if (result != DbError::SUCCESS) {
      KWEL_LOG(LOG_LEVEL_INFO) << "SnapshotHelper::RestoreTableFrom Failed to add image: mac=" << mac
                               << " tsid=" << Clock(static_cast<int64_t>(reference))
                               << ", err=" << Db::ErrorToString(result);
      // The rows of a file go in together or not at all: one failure also drops those added before
      // it in this loop.
      db->Abort();
      return static_cast<int>(result);
    }
    ++count;
  }
  db->Commit();
  KWEL_LOG(LOG_LEVEL_INFO) << "Add snapshot to defragmentation. file_id=" << file_id << " filename=" << path;
  // Comes after the commit, so a refusal costs only the defragmentation of this file; the rows
  // stay and the result is still 0.
  if (!kwel::mediaformats::DefragFiles::AddFile(file_id, path)) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "    SnapshotHelper::RestoreTableFrom Could not add file to defragment. file.id="
                                << file_id << " path=" << path;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# SnapshotHelper::RestoreTableFrom filename=" << path << " mac=" << mac
                           << " file_id=" << file_id << " savedfile=1 num_snapshots=" << count
                           << " partitions=" << days.size();
  return 0;
}

}  // namespace qv
