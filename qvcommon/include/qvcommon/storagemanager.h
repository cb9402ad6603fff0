// qv::StorageManager: the console's storage volumes, their directories,
// space figures and limits.
//
// One process-wide object. The housekeeper thread calls Initialize once when
// it starts, before any qv::FileManager exists, and then CreateDirs until it
// succeeds; from then on the volume list and the strings of every volume are
// read from all threads without a lock, and pointers to volumes stay valid
// for the life of the process. Mutable per-volume state is atomic (ready,
// limits) or guarded by the volume's own mutexes (the two caches, the pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "qvcommon/fileinfo.h"

namespace qv {

// One line of the mount table.
struct MountPoint {
  std::string device;
  std::string mount_point;
  std::string fs_type;
};

// One storage volume. Created by StorageManager::Initialize and owned by it.
struct VolumeInfo {
  // Derives the tag: "vol-main" for the main volume, else "vol-ssd" for the
  // SSD, else the uuid.
  VolumeInfo(std::string device, std::string mount, std::string uuid, std::string video_path, bool is_main,
             bool is_srv, bool is_ssd, bool is_shadow, bool is_disabled);
  VolumeInfo(const VolumeInfo&) = delete;
  VolumeInfo& operator=(const VolumeInfo&) = delete;

  std::string device;      // "unknown" for placeholders, "test-device" for the video-path override
  std::string mount;       // mount point of the file system
  std::string uuid;        // RAID UUID, or "ssd", "vol-data", "shadow-srv", or empty
  std::string video_path;  // "<base>/orvia-vantor/video": the volume's recordings
  std::string tag;         // name used by the other components ("vol-main", "vol-ssd", "vol-data", uuid)
  bool is_main;            // the one main recording volume
  bool is_srv;             // found through the main HDD link (or the video-path override)
  bool is_ssd;             // the internal SSD
  bool is_shadow;          // placeholder from a marker file; nothing is mounted
  bool is_disabled;        // SRV volume under 30 GiB; skipped by lookups, limits and CreateDirs

  // Guards allocating_paths: the recording paths that allocations in
  // progress have chosen (until their file and row exist, or are undone),
  // so that two allocations never take the same name. Held only while a
  // name is chosen or given back, never across file or database work.
  std::mutex pool_mutex;
  std::set<std::string> allocating_paths;
  // Free pool files of the volume (allocation drains it, refills and
  // recycling fill it), and, under the same mutex (held only for these
  // lists, never across file or database work):
  // - the ids of free rows found outside the pool in this process run
  //   (left out of later refills);
  // - taken_free_ids: free rows handed out whose taker's transaction has
  //   not ended yet; their rows still read free, so no refill may offer
  //   them again;
  // - free_row_intakes: refill queries and recycled rows on their way into
  //   the cache; while any runs, a row given back goes into
  //   released_during_intake, since the intake may have read it free
  //   before its taker committed.
  std::list<FileInfo> free_files;
  std::mutex free_files_mutex;
  std::set<std::string> outside_pool_free_ids;
  std::set<std::string> taken_free_ids;
  int32_t free_row_intakes = 0;
  std::set<std::string> released_during_intake;
  // Rows to recycle next, oldest end first, and the ids of rows whose path
  // the storage guard refused in this process run (never offered again).
  std::list<FileInfoEx> recycling_candidates;
  std::set<std::string> refused_recycling_ids;
  std::mutex recycling_candidates_mutex;

  // Limits, set by StorageManager::ConfigureLimits.
  std::atomic<int32_t> num_cameras{0};      // camera count of the last configuration
  std::atomic<int64_t> keep_free_limit{0};  // bytes that must stay free; 0 = not configured
  std::atomic<int64_t> recycle_limit{0};    // available bytes below which recycling (HDD) or moving (SSD) starts
  std::atomic<int32_t> num_recycle_files{0};  // files recycled per round
  // Directories created and writable (CreateDirs).
  std::atomic<bool> ready{false};
};

class StorageManager {
 public:
  // The process-wide instance, created on the first call.
  static std::shared_ptr<StorageManager> GetInstance();
  // Installs another object (a subclass with its own mount table and space
  // figures) as the process-wide instance; tests only.
  static void SetInstanceForTesting(std::shared_ptr<StorageManager> instance);

  StorageManager();
  virtual ~StorageManager();
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // ---- Volumes ----

  // Detects the volumes once: json_db_path holds the marker files,
  // num_recycle_files and file_size feed the limits. A call on an
  // initialized object returns true and changes nothing.
  bool Initialize(const std::string& json_db_path, int num_recycle_files, uint64_t file_size);
  // The mount table, read from /bin/mount.
  virtual std::vector<MountPoint> ParseMounts();
  // Lines "<device> on <mount point> type <fs type> ..." of mount's output.
  static std::vector<MountPoint> ParseMountText(std::istream& text);
  // Absolute target of a symbolic link; "" when path is no link or its
  // target cannot be resolved.
  std::string ResolveLink(const std::string& path);
  // The marker file json_db_path/name exists.
  bool CheckFlagFile(const std::string& name);
  // Creates the video and pool directories of every usable volume and marks
  // it ready; false while the main volume is not usable (the caller retries).
  bool CreateDirs();
  // UUIDs named by the ".volume_<uuid>_was_inserted" markers.
  std::vector<std::string> GetInsertedVolumeUuids();

  VolumeInfo* GetMainVolume();
  VolumeInfo* GetSrvVolume();  // may be the disabled one
  VolumeInfo* GetSsdVolume();
  bool HasSrvVolume() const { return has_srv_; }
  bool HasSsdVolume() const { return has_ssd_; }
  // All volumes in detection order (placeholders and disabled ones included).
  std::list<VolumeInfo>& GetVolumes() { return volumes_; }
  // Video paths of the volumes that are not placeholders, in volume order.
  std::vector<std::string> GetVideoPaths() const;
  // First enabled volume whose video path holds path.
  VolumeInfo* GetVolumeByPath(const std::string& path);
  // The volume of a recording-file path read from the database: the one
  // GetVolumeByPath finds, and only when the path is a normal ".tzr" path
  // below its video path and not a symbolic link; else null. Call it before
  // writing, clearing, moving or unlinking such a path.
  VolumeInfo* GetVolumeOfRecordingPath(const std::string& path);
  static std::string GetPoolPath(const std::string& video_path);
  static bool IsPoolPath(const std::string& path);

  // ---- Space and limits ----

  // Figures of the file system that holds the volume's mount, or the
  // simulated ones while they are set.
  bool Space(const VolumeInfo& volume, std::filesystem::space_info& out);
  // Capacity from Space; 0 when it fails.
  uint64_t GetCapacity(const VolumeInfo& volume);
  // Simulated figures for every later Space; a negative available returns
  // to the file system's figures. Limits already set are not recomputed.
  void SetDiskInfo(int64_t available, int64_t capacity);
  // Computes and stores the volume's four limit fields.
  bool ConfigureLimits(VolumeInfo& volume, int num_cameras);
  // What must be recycled and freed before requested bytes can be written.
  bool CheckDiskSpace(VolumeInfo& volume, uint64_t requested, int64_t& space_to_recycle, int64_t& space_to_free);
  // Whether the storage allows recording at all, and only for motion.
  void GetRecordingModeModifiers(bool& disabled, bool& motion_only);
  // The enabled volume with that tag, else with that uuid; "" means "vol-main".
  VolumeInfo* GetVolume(const std::string& tag);
  // Empties the free-file and recycling-candidate caches of every volume.
  static void ClearFileCaches();

 protected:
  // File-system statistics of mount; the seam for per-volume figures in tests.
  virtual std::filesystem::space_info QuerySpace(const std::string& mount, std::error_code& error);

 private:
  bool IsDirectory(const std::string& path);
  static bool IsRaidDevice(const std::string& device);
  static bool IsPathOnMount(const std::string& path, const std::string& mount);
  static const MountPoint* FindMountForPath(const std::vector<MountPoint>& mounts, const std::string& path);
  static std::string ExtractVolumeUuid(const std::string& mount_path);
  bool HasVolumeWithDevice(const MountPoint& mount) const;
  void LogVolumes(const char* method);
  void ApplyDiskEnvironment();

  std::string srv_path_ = "/srv";
  std::string ssd_path_ = "/ssd1";
  std::string data_path_ = "/data";
  bool has_srv_ = false;
  bool has_ssd_ = false;
  std::list<VolumeInfo> volumes_;  // a list, so that pointers to volumes stay valid
  std::atomic<bool> initialized_{false};
  std::string fs_root_ = "/";
  std::string json_db_path_;
  uint64_t file_size_ = 0;
  int32_t num_recycle_files_ = 0;
  std::atomic<int64_t> simulated_capacity_{-1};
  std::atomic<int64_t> simulated_available_{-1};
};

}  // namespace qv
