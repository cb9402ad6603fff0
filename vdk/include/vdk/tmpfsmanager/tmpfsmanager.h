// TmpfsManager: watches how full the tmpfs chunk area is and applies
// back-pressure: above the upper limit it degrades a few cameras at a time
// (their HQ chunks are then refused), between the limits it promotes them
// back stage by stage, below the lower limit it resets them. It also offers
// the file operations on the area (start-up clean-up, deletion of one
// camera channel's chunks, listing and unlinking, unique temporary files).
//
// One per process, made by RecordingService::Run. Tick, AddCamera,
// RemoveCamera and HasDegradedCameras run on the housekeeper thread,
// IsCameraDegraded on the request handlers; the camera table has one mutex.
// The file operations take no lock and run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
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

  // One check step: measure, then degrade, promote or reset cameras.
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
  // stay. Refuses an area path that could reach the recordings.
  void DeleteAllFiles();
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

  std::shared_ptr<TmpfsConfig> config_;
  std::map<std::string, CameraEntry> cameras_;
  std::mutex mutex_;  // guards cameras_
  int64_t last_degrade_ = 0;  // ms; housekeeper thread only

  static std::atomic<int64_t> simulated_available_;
  static std::atomic<int64_t> simulated_capacity_;
};

}  // namespace qv::vdk
