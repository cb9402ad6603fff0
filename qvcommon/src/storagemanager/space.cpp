// Space figures, limits and recording-mode modifiers of qv::StorageManager.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "common/textutils.h"
#include "qvcommon/filemanagerconfig.h"
#include "qvcommon/storagemanager.h"
#include "storagelog.h"

using namespace kwel::abstraction;

namespace qv {

namespace {

constexpr uint64_t kGiB = 1ULL << 30;
constexpr uint64_t kSmallHddCapacity = 549755813888;        // 512 GiB
// About 52.15 GiB. This range overlaps the motion-only ranges below, so a small volume can get
// both modifiers.
constexpr uint64_t kRecordingDisabledCapacity = 55995635712;  // at most this: no recording
constexpr uint64_t kMotionOnlyWithSsdCapacity = 64424509440;  // 60 GiB
constexpr uint64_t kMotionOnlyLowCapacity = 32212254720;      // 30 GiB
constexpr uint64_t kMotionOnlyHighCapacity = 107374182400;    // 100 GiB

// Limits are stored signed; a sum beyond that range (only from extreme
// table values) is held at the largest value instead of turning negative.
int64_t ToLimit(unsigned __int128 bytes) {
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  // The comparison is made in 128 bits, before the narrowing cast could lose the high bits.
  return bytes > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(bytes);
}

// An environment flag is set only by the exact text "true".
void ApplyFlagOverride(const char* name, bool& flag) {
  if (const char* value = std::getenv(name)) {
    // An unset variable leaves the flag alone, while any text other than "true" clears it: "1" or
    // "TRUE" turns the flag off.
    flag = std::strcmp(value, "true") == 0;
  }
}

}  // namespace

std::filesystem::space_info StorageManager::QuerySpace(const std::string& mount, std::error_code& error) {
  return std::filesystem::space(mount, error);
}

// Fills out with the volume's figures, or with the simulated ones when SetDiskInfo has set them.
// The real query has to succeed even in simulation. On false the contents of out must not be used,
// because a failed query has already overwritten them with its error values.
bool StorageManager::Space(const VolumeInfo& volume, std::filesystem::space_info& out) {
  try {
    std::error_code ec;
    out = QuerySpace(volume.mount, ec);
    if (ec) {
      KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_GENERAL, "Space")
          << "FAILED! Could not determine available disk space for " << volume.mount << " (tag=" << volume.tag
          << "), error: " << ec.message();
      return false;
    }
  } catch (const std::exception& e) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_GENERAL, "Space")
        << "Exception querying space for " << volume.mount << ": " << e.what();
    return false;
  }
  // A negative value means that no simulation is active; 0 is a valid simulated full disk.
  const int64_t available = simulated_available_.load();
  if (available >= 0) {
    const int64_t capacity = simulated_capacity_.load();
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_GENERAL, "Space")
        << "Overriding disk space, capacity=" << SizeToString(static_cast<uint64_t>(capacity), true)
        << " available=" << SizeToString(static_cast<uint64_t>(available), true);
    out.capacity = static_cast<std::uintmax_t>(capacity);
    out.free = static_cast<std::uintmax_t>(available);
    out.available = static_cast<std::uintmax_t>(available);
  }
  return true;
}

// A failed query yields 0, which GetRecordingModeModifiers then treats as a volume too small to
// record on.
uint64_t StorageManager::GetCapacity(const VolumeInfo& volume) {
  std::filesystem::space_info space{};
  return Space(volume, space) ? static_cast<uint64_t>(space.capacity) : 0;
}

void StorageManager::SetDiskInfo(int64_t available, int64_t capacity) {
  if (available < 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << "SetDiskInfo: use system info ";
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << "SetDiskInfo: simulated info, capacity="
                             << SizeToString(static_cast<uint64_t>(capacity), true)
                             << " available=" << SizeToString(static_cast<uint64_t>(available), true);
  }
  // Capacity goes first because available is the switch that Space reads first: once Space sees
  // the new available value, the capacity belonging to it is already in place.
  simulated_capacity_.store(capacity);
  simulated_available_.store(available);
}

// Derives the volume's two limits from its capacity, the configuration and the camera count.
// keep_free_limit is the space that has to stay free, and recycle_limit is the mark below which
// CheckDiskSpace asks for recycling. False means the space query failed, and the volume's earlier
// limits then stay as they were.
bool StorageManager::ConfigureLimits(VolumeInfo& volume, int num_cameras) {
  // A wrong count is only logged; the SSD branches below do not use it for the limits.
  if (volume.is_ssd && num_cameras > 0) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_GENERAL, "ConfigureLimits")
        << "Wrong num_cameras=" << num_cameras << " Should be 0 for SSD";
  }
  // A nonzero keep limit serves as the sign that the volume was configured before. An SSD is
  // worked out anew on each call.
  if (!volume.is_ssd && volume.keep_free_limit.load() != 0 && volume.num_cameras.load() == num_cameras) {
    KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "ConfigureLimits")
        << "No (re-)configuration needed for " << volume.tag;
    return true;
  }
  std::filesystem::space_info space{};
  if (!Space(volume, space)) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_GENERAL, "ConfigureLimits")
        << "FAILED! Could not get free space for " << volume.tag;
    return false;
  }
  const uint64_t capacity = space.capacity;

  // The SSD and the data volume on one file system next to a present HDD:
  // the data volume keeps two files more, so that the SSD's moves run first.
  bool shared = false;
  if ((volume.tag == "vol-data" || volume.is_ssd) && has_srv_) {
    const VolumeInfo* data = GetVolume("vol-data");
    const VolumeInfo* ssd = GetSsdVolume();
    // Sharing is recognised by equal mount strings.
    if (data != nullptr && ssd != nullptr && data->mount == ssd->mount) {
      shared = true;
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_GENERAL, "ConfigureLimits")
          << "ConfigureLimits: /data and /ssd1 share mount point " << data->mount
          << " and /srv present\u2014 adjusting limits for ordering";
    }
  }

  const std::shared_ptr<FileManagerConfig>& config = FileManagerConfig::GetInstance();
  using u128 = unsigned __int128;
  // The sums are formed in 128 bits so that large table values cannot wrap before ToLimit caps
  // them.
  u128 keep = 0;
  u128 recycle = 0;
  int32_t files = num_recycle_files_;
  if (!volume.is_ssd) {
    if (capacity < kSmallHddCapacity) {
      // Integer division makes the count rise in steps: up to 24 cameras give 4 files, 25 give 100
      // / 100 + 4 = 5, and 60 give 240 / 100 + 4 = 6.
      files = num_cameras <= 10 ? 4 : num_cameras * 4 / 100 + 4;
    }
    keep = KeepFreeBytes(config->keep_free_hdd_gb, capacity);
    // The recycle mark lies a number of whole files above the keep limit. That number must not be
    // negative, as the cast would turn -1 into 4294967295.
    recycle = keep + u128(file_size_) * static_cast<uint32_t>(files);
    if (shared) {
      keep += 2 * u128(file_size_);
      recycle += 2 * u128(file_size_);
    }
  } else if (shared) {
    // On a shared file system the SSD is measured by the HDD's keep-free table instead of its own
    // settings, so both volumes start from the same base figure.
    keep = KeepFreeBytes(config->keep_free_hdd_gb, capacity);
    files = capacity < kSmallHddCapacity ? 4 : num_recycle_files_;
    recycle = keep + u128(file_size_) * static_cast<uint32_t>(files);
  } else {
    // A capacity exactly at the threshold counts as large. Here the recycle mark is a configured
    // figure of its own and is not derived from the keep limit or the file count.
    const bool large = u128(capacity) >= u128(config->large_ssd_threshold_gb) * kGiB;
    keep = u128(large ? config->min_free_ssd_space_large_ssd_gb : config->min_free_ssd_space_gb) * kGiB;
    recycle = u128(large ? config->min_free_ssd_space_large_ssd_move_threshold_gb
                         : config->min_free_ssd_space_move_threshold_gb) *
              kGiB;
    files = num_recycle_files_;
  }

  volume.num_cameras.store(num_cameras);
  volume.keep_free_limit.store(ToLimit(keep));
  volume.recycle_limit.store(ToLimit(recycle));
  volume.num_recycle_files.store(files);
  return true;
}

// Compares the free space with the volume's limits and splits the shortage into two parts. True
// only means that the space could be read; whether there is enough shows in the two outputs. With
// keep 10, recycle limit 30, requested 5 and available 12, space_to_free is 5 + 10 - 12 = 3 and
// space_to_recycle is 30 - 12 - 3 = 15. With 20 available the results are 0 and 10.
bool StorageManager::CheckDiskSpace(VolumeInfo& volume, uint64_t requested, int64_t& space_to_recycle,
                                    int64_t& space_to_free) {
  // Cleared first so that a failed query reports nothing to free or recycle.
  space_to_recycle = 0;
  space_to_free = 0;
  std::filesystem::space_info space{};
  if (!Space(volume, space)) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_GENERAL, "CheckDiskSpace") << "FAILED! Could not get free space";
    return false;
  }
  const int64_t keep = volume.keep_free_limit.load();
  const int64_t limit = volume.recycle_limit.load();
  const int32_t files = volume.num_recycle_files.load();
  const uint64_t available = space.available;

  const char* keep_state = "ok";
  // Written as a sum because the values are unsigned: available minus requested would wrap to a
  // huge number when the request is larger than the free space.
  if (available < requested + static_cast<uint64_t>(keep)) {
    space_to_free = static_cast<int64_t>(requested + static_cast<uint64_t>(keep) - available);
    keep_state = space_to_free > 0 ? "not ok" : "ok";
  }
  const char* recycle_state = "ok";
  // A limit of 0 turns the recycling check off.
  if (limit > 0 && available < static_cast<uint64_t>(limit)) {
    // May be 0 or negative when space_to_free already covers the gap.
    space_to_recycle = limit - static_cast<int64_t>(available) - space_to_free;
    // Callers have to treat a negative amount like 0: with a request of 40 in the example above,
    // space_to_free is 38 and this becomes 30 - 12 - 38 = -20.
    recycle_state = space_to_recycle > 0 ? "not ok" : "ok";
  }
  KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_GENERAL, "CheckDiskSpace")
      << "Space: " << volume.video_path << " " << SizeToString(available, true) << "/"
      << SizeToString(space.capacity, true) << " req=" << SizeToString(requested, true)
      << " keep_free_limit=" << SizeToString(static_cast<uint64_t>(keep), true) << "(" << keep_state << ")"
      << " recycle_limit=" << SizeToString(static_cast<uint64_t>(limit), true) << "(" << recycle_state << ")"
      << " num_recycle_files=" << files;
  return true;
}

// Decides from the SRV volume's capacity and the presence of an SSD whether recording is off or
// limited to motion. The two flags are set independently: without an SSD, 80 GiB gives motion only
// and 40 GiB gives both flags; with an SSD, 80 GiB gives neither and 55 GiB gives motion only.
void StorageManager::GetRecordingModeModifiers(bool& disabled, bool& motion_only) {
  VolumeInfo* srv = GetSrvVolume();
  if (srv != nullptr && srv->is_disabled) {
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "GetRecordingModeModifiers")
        << "SRV volume is disabled, treating as absent for recording decisions";
    // Dropping the pointer sends a disabled volume through the same branches as a missing one.
    srv = nullptr;
  }
  uint64_t capacity = 0;
  if (srv != nullptr) {
    capacity = GetCapacity(*srv);
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "GetRecordingModeModifiers")
        << "SRV volume capacity=" << SizeToString(capacity, true) << " mount=" << srv->mount;
  }

  disabled = false;
  if (srv == nullptr) {
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "GetRecordingModeModifiers")
        << "Recording disabled: no " << srv_path_ << " volume";
    disabled = true;
  } else if (capacity <= kRecordingDisabledCapacity) {
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "GetRecordingModeModifiers")
        << "Recording disabled: " << srv->video_path << " total capacity " << SizeToString(capacity, true)
        << " is <= " << SizeToString(kRecordingDisabledCapacity, true);
    disabled = true;
  }

  motion_only = false;
  if (const VolumeInfo* ssd = GetSsdVolume()) {
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "GetRecordingModeModifiers")
        << "Internal SSD present: " << ssd->video_path;
    if (srv == nullptr) {
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "GetRecordingModeModifiers")
          << "Recording motion only: no usable " << srv_path_ << " volume";
      // Recording is already disabled in this case, but motion_only still matters if the
      // environment override below switches recording back on.
      motion_only = true;
    } else if (capacity <= kMotionOnlyWithSsdCapacity) {
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "GetRecordingModeModifiers")
          << "Recording motion only: " << srv->video_path << " total capacity " << SizeToString(capacity, true)
          << " is <= " << SizeToString(kMotionOnlyWithSsdCapacity, true);
      motion_only = true;
    }
  } else if (srv != nullptr && capacity >= kMotionOnlyLowCapacity && capacity <= kMotionOnlyHighCapacity) {
    // Both bounds are inclusive. Below the lower one motion_only stays false, but such a volume is
    // already disabled by its capacity.
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "GetRecordingModeModifiers")
        << "Recording motion only: no internal SSD and " << srv->video_path << " total capacity "
        << SizeToString(capacity, true) << " is within [" << SizeToString(kMotionOnlyLowCapacity, true) << ", "
        << SizeToString(kMotionOnlyHighCapacity, true) << "]";
    motion_only = true;
  }

  // Applied last so that the environment wins over the decisions above in both directions; for
  // example, "false" for the disabled flag turns recording on even without an SRV volume.
  ApplyFlagOverride("KWEL_VDK_RECORDING_MOTION_ONLY", motion_only);
  ApplyFlagOverride("KWEL_VDK_RECORDING_DISABLED", disabled);
}

}  // namespace qv
