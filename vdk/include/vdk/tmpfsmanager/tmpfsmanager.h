// TmpfsManager: watches how full the tmpfs chunk area is and applies
// back-pressure: above the upper limit it degrades a few cameras at a time
// (their HQ chunks are then refused), between the limits it promotes them
// back stage by stage, below the lower limit it resets them. It also offers
// the file operations on the area (start-up clean-up, deletion of one
// camera channel's chunks, listing and unlinking, unique temporary files),
// and keeps what lets a chunk answered OK outlive the process: a marker
// file beside it, holding its request, from the answer until the chunk is
// recorded or dropped.
//
// One per process, made by RecordingService::Run. Tick, AddCamera,
// RemoveCamera and HasDegradedCameras run on the housekeeper thread,
// IsCameraDegraded on the request handlers; the camera table has one mutex.
// The file operations take no lock and run on any thread, except those on
// the chunk files the start-up kept, which have a mutex of their own (never
// held with the camera table's).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace qv::vdk {

struct TmpfsConfig;

class TmpfsManager {
 public:
  enum CameraState : int32_t {
    kNone = 0,      // recording normally
    kDegraded = 1,  // HQ chunks refused
    kCoolDown = 2,  // on its way back; still counts as degraded
  };

  explicit TmpfsManager(std::shared_ptr<TmpfsConfig> config);
  ~TmpfsManager();
  TmpfsManager(const TmpfsManager&) = delete;
  TmpfsManager& operator=(const TmpfsManager&) = delete;

  // One check step: measure, then degrade, promote or reset cameras; and
  // remove the spared chunk files whose retry window has ended.
  void Tick();

  // Used share of the area in whole percent (0-100), -1 when the space
  // cannot be read.
  int64_t GetDiskUsagePercent();
  // "85.0%", or "N/A" when the space cannot be read.
  std::string GetDiskUsageString();

  bool HasDegradedCameras();
  // kDegraded or kCoolDown; false with a warning for an unknown camera.
  bool IsCameraDegraded(const std::string& camera_id);
  void AddCamera(const std::string& camera_id);
  void RemoveCamera(const std::string& camera_id);

  // Simulated space figures for all instances; available < 0 switches the
  // simulation off.
  static void SetTmpfsInfo(int64_t available, int64_t capacity);

  // A new, uniquely named file in the area, open with close-on-exec. The
  // descriptor (the caller closes it) and its full path, or -1.
  int CreateTmpFile(std::string& path);
  // Paths, relative to the area, of the entries below it whose file name
  // the pattern finds.
  std::vector<std::string> ListFiles(const std::regex& pattern);
  // Unlinks each path relative to the area; absolute paths and paths with
  // ".." are refused.
  void UnlinkFiles(const std::vector<std::string>& names);
  // Unlinks every regular file and symbolic link below the area; folders
  // stay. Refuses an area path that could reach the recordings. Directly in
  // the area it keeps two kinds of chunk file: one with an accepted marker
  // (answered OK, not recorded yet; its request is kept for
  // TakeAcceptedChunks), and one last changed less than the chunk retry
  // window ago or named by a call whose window has not ended (the receiver
  // may send it again; spared until its window ends).
  void DeleteAllFiles();

  // The marker of a chunk answered OK: "<chunk path>.accepted".
  static std::string AcceptedMarker(const std::string& chunk_path);
  // A file name directly in the area that a chunk may have: not a marker's
  // (ending in ".accepted"), and short enough for its marker's name to fit
  // in NAME_MAX. Any other name would take or lose a marker.
  static bool IsMarkableChunkName(const std::string& name);
  enum class Marking {
    kMarked,         // written now
    kAlreadyMarked,  // a marker is there (its request in existing)
    kNoRoom,         // no inode or byte left in the area for it
    kFailed,         // could not be written, or the name is taken by what is
                     // no marker (a link, a folder, a file of more links)
  };
  // Writes the marker with the chunk's request unless the chunk has one; a
  // marker found there is read into existing (when given), for the caller
  // to tell whether it is the chunk's.
  Marking MarkAccepted(const std::string& chunk_path, const std::string& request, std::string* existing = nullptr);
  // The chunk's marker is there: a plain file of one link.
  static bool HasMarker(const std::string& chunk_path);
  // The request the chunk's marker holds, read without following a link and
  // only from a plain file of one link; false when there is none.
  static bool ReadMarker(const std::string& chunk_path, std::string& request);
  // The chunks whose markers the clean-up found, and those held since
  // (HoldAccepted), with their requests, once.
  std::vector<std::pair<std::string, std::string>> TakeAcceptedChunks();
  // A chunk answered OK that waits, with its marker, for the recording state
  // to come back (the next TakeAcceptedChunks hands it out).
  void HoldAccepted(const std::string& chunk_path, std::string request);

  // What the clean-up kept under a name a call gives.
  struct KeptFile {
    enum Kind { kNone, kSpared, kAccepted };
    Kind kind = kNone;
    int64_t remove_at = 0;  // ms since the epoch (kSpared)
  };
  // A call names a chunk file: a spared one is no longer the sweep's; an
  // accepted one stays known (answered already) until its window ends.
  KeptFile ClaimKeptFile(const std::string& path);
  // The clean-up kept the chunk as answered OK (it may be recorded and gone
  // since), and its window has not ended; nothing is claimed.
  bool IsKeptAccepted(const std::string& path);
  // The call did not take a spared file after all (its queue was full).
  void ReturnSparedFile(const std::string& path, int64_t remove_at);
  // A call named the chunk file and left it where it is (not recording
  // yet): it is spared until the chunk retry window after this call ends,
  // and then the sweep's unless a call names it again. A chunk answered OK
  // (kept as such, or with its marker) stays as it is.
  void SpareNamedFile(const std::string& path);
  // Removes the spared files whose window has ended (Tick does it).
  void SweepSparedFiles();
  size_t KeptFileCount();
  // Tests: the clock that file times are compared with (ms since the
  // epoch); the system clock by default.
  void SetFileClockForTesting(std::function<int64_t()> clock) { file_clock_ = std::move(clock); }
  // Unlinks the chunk files "<mac>_<channel>_<...>.tzr" of one camera
  // channel, anywhere below the area.
  void DeleteFilesForCameraChannel(const std::string& mac, int channel);

 private:
  struct CameraEntry {
    int64_t last_change = 0;  // ms since the epoch
    CameraState state = kNone;
  };

  int64_t CamerasPerStep() const;  // mutex_ held
  void DegradeStep();
  void PromoteStep();
  void ResetStep();
  bool IsSafeToEmpty();

  struct Kept {
    int64_t modified = 0;   // ms since the epoch, as found when it was kept
    int64_t remove_at = 0;  // ms since the epoch: no call names it after this
    bool accepted = false;
    bool named = false;     // left by a call (SpareNamedFile), not by the clean-up
  };

  std::shared_ptr<TmpfsConfig> config_;
  std::map<std::string, CameraEntry> cameras_;
  std::mutex mutex_;  // guards cameras_
  int64_t last_degrade_ = 0;  // ms; housekeeper thread only
  std::map<std::string, Kept> kept_;  // by file name
  std::vector<std::pair<std::string, std::string>> accepted_;  // path, request
  std::mutex kept_mutex_;                // guards kept_ and accepted_
  std::atomic<bool> has_kept_{false};    // spares the chunk path the lock
  std::function<int64_t()> file_clock_;  // set before use, not changed after

  static std::atomic<int64_t> simulated_available_;
  static std::atomic<int64_t> simulated_capacity_;
};

}  // namespace qv::vdk
