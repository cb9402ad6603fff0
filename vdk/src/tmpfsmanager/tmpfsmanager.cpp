#include "vdk/tmpfsmanager/tmpfsmanager.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/fastfileoperations.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/camera.h"
#include "qvcommon/storagemanager.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"

namespace qv::vdk {

namespace fs = std::filesystem;

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

#define TFM_LOG(level, method) KWEL_LOG(level) << "TmpfsManager::" method " "

const char* StateName(TmpfsManager::CameraState state) {
  switch (state) {
    case TmpfsManager::kNone:
      return "kNone";
    case TmpfsManager::kDegraded:
      return "kDegraded";
    case TmpfsManager::kCoolDown:
      return "kCoolDown";
  }
  return "kUnknown";
}

// A configured interval as a signed duration: a clock set back then gives a
// negative age, which never counts as the interval having passed.
int64_t AsSignedMillis(uint64_t interval) {
  return interval > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(interval);
}

// The end of a window of the given length from a time, ms; past the
// representable times it lasts for ever.
int64_t WindowEnd(int64_t from, int64_t window) {
  return from > std::numeric_limits<int64_t>::max() - window ? std::numeric_limits<int64_t>::max() : from + window;
}

// The text as a pattern that matches only itself.
std::string EscapeForRegex(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// File times are the system's: the recorder's simulated clock says nothing
// about when the receiver wrote a chunk.
int64_t SystemNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t ModifiedMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

constexpr std::string_view kMarkerSuffix = ".accepted";
// A marker holds one request; what is larger was not written by the recorder.
constexpr off_t kMaxMarkerBytes = 1 << 20;

// A marker as the recorder writes it: a plain file of one link, read without
// following a link or waiting on a pipe. False for anything else.
bool ReadMarkerFile(const std::string& marker, std::string& bytes) {
  const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size <= kMaxMarkerBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    ok = ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  }
  ::close(fd);
  return ok;
}

bool IsNoRoom(int error) { return error == ENOSPC || error == EDQUOT; }

// Marker names are the chunks' names with the suffix.
bool IsMarkerName(const std::string& name) { return name.ends_with(kMarkerSuffix); }

bool IsFigureUnusable(uint64_t value) { return value == 0 || value == std::numeric_limits<uint64_t>::max(); }

// Same lexical form for comparisons: absolute, normalised, symbolic links
// of existing parts resolved, no trailing separator.
fs::path Comparable(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(path, error);
  if (error) result = path.lexically_normal();
  if (!result.has_filename() && result.has_parent_path() && result != result.root_path()) {
    result = result.parent_path();
  }
  return result;
}

// parent is path or one of its ancestors.
bool IsWithin(const fs::path& path, const fs::path& parent) {
  auto p = path.begin();
  for (auto q = parent.begin(); q != parent.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

std::atomic<int64_t> TmpfsManager::simulated_available_{-1};
std::atomic<int64_t> TmpfsManager::simulated_capacity_{-1};

TmpfsManager::TmpfsManager(std::shared_ptr<TmpfsConfig> config)
    : config_(std::move(config)), file_clock_(SystemNowMillis) {}

TmpfsManager::~TmpfsManager() = default;

void TmpfsManager::SetTmpfsInfo(int64_t available, int64_t capacity) {
  if (available < 0) {
    TFM_LOG(LOG_LEVEL_INFO, "SetTmpfsInfo") << "SetTmpfsInfo: use system info";
  } else {
    TFM_LOG(LOG_LEVEL_INFO, "SetTmpfsInfo")
        << "SetTmpfsInfo: simulated info, capacity=" << SizeToString(static_cast<uint64_t>(capacity), true)
        << " available=" << SizeToString(static_cast<uint64_t>(available), true);
  }
  simulated_available_.store(available);
  simulated_capacity_.store(capacity);
}

int64_t TmpfsManager::GetDiskUsagePercent() {
  struct statvfs info {};
  if (statvfs(config_->path.c_str(), &info) != 0) {
    const int error = errno;
    TFM_LOG(LOG_LEVEL_WARNING, "GetDiskUsagePercent")
        << "Could not get space for " << config_->path << ", error=" << std::strerror(error) << ", skipping";
    return -1;
  }
  uint64_t capacity = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
  uint64_t free = static_cast<uint64_t>(info.f_bfree) * info.f_frsize;
  uint64_t available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;

  const int64_t simulated_available = simulated_available_.load();
  const int64_t simulated_capacity = simulated_capacity_.load();
  if (simulated_available >= 0) {
    TFM_LOG(LOG_LEVEL_INFO, "GetDiskUsagePercent")
        << "Overriding tmpfs space, capacity=" << SizeToString(static_cast<uint64_t>(simulated_capacity), true)
        << " available=" << SizeToString(static_cast<uint64_t>(simulated_available), true);
    capacity = static_cast<uint64_t>(simulated_capacity);
    free = available = static_cast<uint64_t>(simulated_available);
  }

  if (IsFigureUnusable(capacity) || IsFigureUnusable(free) || IsFigureUnusable(available)) return 100;
  // Simulated figures may claim more free space than capacity: nothing used.
  if (free >= capacity) return 0;
  const unsigned __int128 used = capacity - free;
  const unsigned __int128 percent = used * 100 / (used + available);
  return percent > 100 ? 100 : static_cast<int64_t>(percent);
}

std::string TmpfsManager::GetDiskUsageString() {
  const int64_t percent = GetDiskUsagePercent();
  if (percent < 0) return "N/A";
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << static_cast<double>(percent) << "%";
  return text.str();
}

bool TmpfsManager::HasDegradedCameras() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, entry] : cameras_) {
    if (entry.state != kNone) return true;
  }
  return false;
}

bool TmpfsManager::IsCameraDegraded(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = cameras_.find(camera_id);
  if (it == cameras_.end()) {
    TFM_LOG(LOG_LEVEL_WARNING, "IsCameraDegraded") << "Requesting degradation state for non-added camera "
                                                   << camera_id;
    return false;
  }
  return it->second.state == kDegraded || it->second.state == kCoolDown;
}

void TmpfsManager::AddCamera(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  cameras_.emplace(camera_id, CameraEntry{});
}

void TmpfsManager::RemoveCamera(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  cameras_.erase(camera_id);
}

void TmpfsManager::Tick() {
  SweepSparedFiles();
  const double percent = static_cast<double>(GetDiskUsagePercent());
  TFM_LOG(LOG_LEVEL_INFO, "Tick") << "Tmpfs usage: " << percent << "% full, upper_limit_: " << config_->upper_limit
                                  << ", lower_limit_: " << config_->lower_limit;
  const int64_t now = GetTimeMillis();
  if (percent >= static_cast<double>(config_->upper_limit)) {
    if (now - last_degrade_ >= AsSignedMillis(config_->degrade_cameras_interval)) {
      DegradeStep();
      last_degrade_ = now;
    }
  } else if (percent >= static_cast<double>(config_->lower_limit)) {
    PromoteStep();
  } else {
    // An unreadable area (-1) lands here: it counts as low usage.
    ResetStep();
  }
}

int64_t TmpfsManager::CamerasPerStep() const {
  const auto n = static_cast<int64_t>(static_cast<double>(config_->degrade_cameras_percent) / 100.0 *
                                      static_cast<double>(cameras_.size()));
  return n <= 0 ? 1 : n;
}

void TmpfsManager::DegradeStep() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = GetTimeMillis();
  const int64_t n = CamerasPerStep();
  int64_t changed = 0;
  for (auto& [id, entry] : cameras_) {
    if (entry.state != kNone) continue;
    entry.state = kDegraded;
    entry.last_change = now;
    TFM_LOG(LOG_LEVEL_INFO, "DegradeStep")
        << "Camera (" << id << ") [" << changed << "/" << n << "] state change: kNone -> kDegraded";
    if (++changed >= n) break;
  }
}

void TmpfsManager::PromoteStep() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = GetTimeMillis();
  const int64_t n = CamerasPerStep();
  const int64_t interval = AsSignedMillis(config_->degrade_cameras_interval);
  int64_t changed = 0;
  for (auto& [id, entry] : cameras_) {
    if (entry.state == kNone || now - entry.last_change < interval) continue;
    const CameraState next = entry.state == kCoolDown ? kNone : kCoolDown;
    TFM_LOG(LOG_LEVEL_INFO, "PromoteStep") << "Camera (" << id << ") [" << changed << "/" << n
                                           << "] state change: " << StateName(entry.state) << " -> "
                                           << StateName(next);
    entry.state = next;
    entry.last_change = now;
    if (++changed >= n) break;
  }
}

void TmpfsManager::ResetStep() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = GetTimeMillis();
  const int64_t interval = AsSignedMillis(config_->reset_cameras_interval);
  for (auto& [id, entry] : cameras_) {
    if (entry.state == kNone || now - entry.last_change < interval) continue;
    TFM_LOG(LOG_LEVEL_INFO, "ResetStep") << "Camera (" << id << ") state change: " << StateName(entry.state)
                                         << "-> kNone";
    entry.state = kNone;
    entry.last_change = now;
  }
}

int TmpfsManager::CreateTmpFile(std::string& path) {
  char name[4096];
  const int length = std::snprintf(name, sizeof(name), "%s/XXXXXX", config_->path.c_str());
  if (length < 0) return -1;
  // A truncated name no longer ends in the six X, and mkostemp refuses it.
  const int fd = mkostemp(name, O_CLOEXEC);
  if (fd >= 0) path = name;
  return fd;
}

std::vector<std::string> TmpfsManager::ListFiles(const std::regex& pattern) {
  std::vector<std::string> names;
  const fs::path base(config_->path);
  std::error_code error;
  fs::recursive_directory_iterator it(base, error);
  if (error) {
    TFM_LOG(LOG_LEVEL_WARNING, "ListFiles")
        << "Could not iterate through " << config_->path << ", error=" << error.message() << ", skipping";
    return names;
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::string file_name = it->path().filename().string();
    if (std::regex_search(file_name, pattern)) names.push_back(it->path().lexically_relative(base).string());
  }
  return names;
}

void TmpfsManager::UnlinkFiles(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const fs::path relative(name);
    bool escapes = relative.empty() || relative.is_absolute();
    for (const auto& part : relative) escapes = escapes || part == "..";
    if (escapes) {
      TFM_LOG(LOG_LEVEL_WARNING, "UnlinkFiles") << "Refusing to unlink " << std::quoted(name)
                                                << ", not a path inside " << config_->path;
      continue;
    }
    const std::string path = config_->path + "/" + name;
    unlink(path.c_str());
    TFM_LOG(LOG_LEVEL_DEBUG, "UnlinkFiles") << "Unlinked " << path;
  }
  TFM_LOG(LOG_LEVEL_DEBUG, "UnlinkFiles") << "Unlinked " << names.size() << " files.";
}

// The area is emptied recursively at start-up; a mistaken path (the root,
// a relative one, one that holds or lies in the recordings) would destroy
// data, so those are refused.
bool TmpfsManager::IsSafeToEmpty() {
  const fs::path configured(config_->path);
  if (config_->path.empty() || !configured.is_absolute()) return false;
  const fs::path area = Comparable(configured);
  if (area == area.root_path()) return false;
  for (const auto& video_path : StorageManager::GetInstance()->GetVideoPaths()) {
    if (video_path.empty()) continue;
    const fs::path video = Comparable(fs::path(video_path));
    if (IsWithin(area, video) || IsWithin(video, area)) return false;
  }
  return true;
}

// Runs at every start-up before recording begins. What the area holds then
// was left by an earlier process (or an earlier run of the start-up), and
// two kinds of it are still owed a recording: chunks answered OK (their
// markers say so) and chunks the receiver wrote while nobody recorded,
// which it sends again within its retry window. Everything else goes.
void TmpfsManager::DeleteAllFiles() {
  if (!IsSafeToEmpty()) {
    TFM_LOG(LOG_LEVEL_ERROR, "DeleteAllFiles")
        << "Refusing to delete the files below " << std::quoted(config_->path)
        << ": not an absolute tmpfs folder apart from the root and the video paths";
    return;
  }
  std::error_code error;
  fs::recursive_directory_iterator it(fs::path(config_->path), error);
  if (error) {
    TFM_LOG(LOG_LEVEL_WARNING, "DeleteAllFiles")
        << "Could not iterate through " << config_->path << ", error=" << error.message() << ", skipping";
    return;
  }
  const int64_t now = file_clock_();
  const int64_t window = AsSignedMillis(config_->chunk_retry_window);
  const int64_t keep_since = now > std::numeric_limits<int64_t>::min() + window ? now - window : now;
  const int64_t window_end = WindowEnd(now, window);
  // Plain files directly in the area, the only ones a call can name, by
  // name with their change time; the rest goes at once.
  std::map<std::string, int64_t> candidates;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    // A link goes itself; what it points to may lie outside the area.
    std::error_code status_error;
    const bool is_link = it->is_symlink(status_error);
    if (!is_link && !it->is_regular_file(status_error)) continue;
    struct stat st;
    if (!is_link && it.depth() == 0 && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      candidates[it->path().filename().string()] = ModifiedMillis(st);
      continue;
    }
    TFM_LOG(LOG_LEVEL_DEBUG, "DeleteAllFiles") << "Removing " << std::quoted(it->path().string());
    unlink(it->path().c_str());
  }
  auto remove = [this](const std::string& name) {
    const std::string path = config_->path + "/" + name;
    TFM_LOG(LOG_LEVEL_DEBUG, "DeleteAllFiles") << "Removing " << std::quoted(path);
    unlink(path.c_str());
  };
  std::map<std::string, Kept> kept;
  std::vector<std::pair<std::string, std::string>> accepted;
  // Calls answered "not recording yet" may have named files before this
  // run (SpareNamedFile) and go on doing so: the lock makes their spares
  // and this rebuild of the kept set one after the other, so that none is
  // lost or removed under a call.
  std::lock_guard<std::mutex> lock(kept_mutex_);
  for (const auto& [name, modified] : candidates) {
    if (IsMarkerName(name)) {
      // Without its chunk a marker is nothing; with it, it is read there.
      if (candidates.count(name.substr(0, name.size() - kMarkerSuffix.size())) == 0) remove(name);
      continue;
    }
    const std::string path = config_->path + "/" + name;
    if (candidates.count(AcceptedMarker(name)) != 0) {
      std::ifstream in(AcceptedMarker(path), std::ios::binary);
      std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!request.empty()) {
        TFM_LOG(LOG_LEVEL_INFO, "DeleteAllFiles")
            << "Keeping " << std::quoted(path) << ": answered OK and not recorded yet";
        kept[name] = Kept{modified, window_end, true, false};
        accepted.emplace_back(path, std::move(request));
        continue;
      }
      remove(AcceptedMarker(name));
    }
    // A call may have named it since the last change (SpareNamedFile): its
    // window then runs from that call.
    const auto earlier = kept_.find(name);
    const bool named = earlier != kept_.end() && earlier->second.named && earlier->second.modified == modified &&
                       earlier->second.remove_at > now;
    const bool recent = modified >= keep_since;
    if (recent || named) {
      int64_t remove_at = named ? earlier->second.remove_at : std::numeric_limits<int64_t>::min();
      if (recent) {
        // Its window runs from its last change; a time ahead of the clock
        // counts from now.
        const int64_t from = std::min(modified, now);
        remove_at = std::max(remove_at, WindowEnd(from, window));
        TFM_LOG(LOG_LEVEL_INFO, "DeleteAllFiles")
            << "Sparing " << std::quoted(path) << ", changed " << now - modified
            << " ms ago: the receiver may send it again";
      } else {
        TFM_LOG(LOG_LEVEL_INFO, "DeleteAllFiles")
            << "Sparing " << std::quoted(path) << ": a call named it less than " << window
            << " ms ago, the receiver may send it again";
      }
      kept[name] = Kept{modified, remove_at, false, named};
      continue;
    }
    remove(name);
  }
  kept_ = std::move(kept);
  accepted_ = std::move(accepted);
  has_kept_.store(!kept_.empty(), std::memory_order_release);
  if (!kept_.empty()) {
    TFM_LOG(LOG_LEVEL_INFO, "DeleteAllFiles")
        << "Kept " << accepted_.size() << " chunk file(s) answered OK and " << kept_.size() - accepted_.size()
        << " changed less than " << window << " ms ago for the receiver's retries";
  }
}

std::string TmpfsManager::AcceptedMarker(const std::string& chunk_path) {
  return std::string(chunk_path).append(kMarkerSuffix);
}

bool TmpfsManager::IsMarkableChunkName(const std::string& name) {
  return !IsMarkerName(name) && name.size() + kMarkerSuffix.size() <= NAME_MAX;
}

TmpfsManager::Marking TmpfsManager::MarkAccepted(const std::string& chunk_path, const std::string& request,
                                                 std::string* existing) {
  const std::string marker = AcceptedMarker(chunk_path);
  // Exclusive: one marker, so one segment, per chunk however often it is
  // named meanwhile.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) {
    const int error = errno;
    if (error != EEXIST) return IsNoRoom(error) ? Marking::kNoRoom : Marking::kFailed;
    std::string found;
    if (!ReadMarkerFile(marker, found)) return Marking::kFailed;
    if (existing != nullptr) *existing = std::move(found);
    return Marking::kAlreadyMarked;
  }
  const bool written = kwel::abstraction::WriteAll(fd, request.data(), request.size()) >= 0;
  const int error = errno;
  ::close(fd);
  if (written) return Marking::kMarked;
  // A marker cut short would hold no request: none at all is clearer.
  ::unlink(marker.c_str());
  return IsNoRoom(error) ? Marking::kNoRoom : Marking::kFailed;
}

bool TmpfsManager::HasMarker(const std::string& chunk_path) {
  struct stat st;
  return ::lstat(AcceptedMarker(chunk_path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool TmpfsManager::ReadMarker(const std::string& chunk_path, std::string& request) {
  return ReadMarkerFile(AcceptedMarker(chunk_path), request);
}

std::vector<std::pair<std::string, std::string>> TmpfsManager::TakeAcceptedChunks() {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  return std::move(accepted_);
}

void TmpfsManager::HoldAccepted(const std::string& chunk_path, std::string request) {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  accepted_.emplace_back(chunk_path, std::move(request));
}

TmpfsManager::KeptFile TmpfsManager::ClaimKeptFile(const std::string& path) {
  KeptFile claim;
  if (!has_kept_.load(std::memory_order_acquire)) return claim;
  const std::string name = fs::path(path).filename().string();
  std::lock_guard<std::mutex> lock(kept_mutex_);
  const auto found = kept_.find(name);
  if (found == kept_.end()) return claim;
  claim.remove_at = found->second.remove_at;
  if (found->second.accepted) {
    claim.kind = KeptFile::kAccepted;
    return claim;
  }
  claim.kind = KeptFile::kSpared;
  kept_.erase(found);
  has_kept_.store(!kept_.empty(), std::memory_order_release);
  return claim;
}

bool TmpfsManager::IsKeptAccepted(const std::string& path) {
  if (!has_kept_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(kept_mutex_);
  const auto found = kept_.find(fs::path(path).filename().string());
  return found != kept_.end() && found->second.accepted;
}

void TmpfsManager::ReturnSparedFile(const std::string& path, int64_t remove_at) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(kept_mutex_);
  kept_[fs::path(path).filename().string()] = Kept{ModifiedMillis(st), remove_at, false, false};
  has_kept_.store(true, std::memory_order_release);
}

void TmpfsManager::SpareNamedFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // With a marker it was answered OK: the pipeline's or the next
  // start-up's, never given up by the receiver.
  struct stat marker;
  if (::lstat(AcceptedMarker(path).c_str(), &marker) == 0) return;
  const int64_t now = file_clock_();
  const int64_t window = AsSignedMillis(config_->chunk_retry_window);
  const int64_t remove_at = WindowEnd(now, window);
  std::lock_guard<std::mutex> lock(kept_mutex_);
  Kept& entry = kept_[fs::path(path).filename().string()];
  if (entry.accepted) return;
  entry = Kept{ModifiedMillis(st), remove_at, false, true};
  has_kept_.store(true, std::memory_order_release);
}

void TmpfsManager::SweepSparedFiles() {
  if (!has_kept_.load(std::memory_order_acquire)) return;
  const int64_t now = file_clock_();
  std::lock_guard<std::mutex> lock(kept_mutex_);
  for (auto entry = kept_.begin(); entry != kept_.end();) {
    if (entry->second.remove_at > now) {
      ++entry;
      continue;
    }
    // An accepted chunk is the pipeline's: only the name is forgotten.
    const std::string path = config_->path + "/" + entry->first;
    struct stat st;
    // A file the receiver has written anew under the name is its own again;
    // one with a marker was answered OK since it was spared (a call that
    // overlapped its repeat).
    struct stat marker;
    if (!entry->second.accepted && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ModifiedMillis(st) == entry->second.modified && ::lstat(AcceptedMarker(path).c_str(), &marker) != 0) {
      TFM_LOG(LOG_LEVEL_INFO, "SweepSparedFiles")
          << "Removing " << std::quoted(path)
          << (entry->second.named ? ": left for the receiver's retry, and no call named it again within "
                                  : ": spared at the start-up, and no call named it within ")
          << config_->chunk_retry_window << " ms";
      unlink(path.c_str());
    }
    entry = kept_.erase(entry);
  }
  has_kept_.store(!kept_.empty(), std::memory_order_release);
}

size_t TmpfsManager::KeptFileCount() {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  return kept_.size();
}

void TmpfsManager::DeleteFilesForCameraChannel(const std::string& mac, int channel) {
  // The MAC becomes part of a pattern: only a well-formed one is accepted.
  if (!qv::IsCameraMac(mac) || channel < 0 || channel > 3) {
    TFM_LOG(LOG_LEVEL_WARNING, "DeleteFilesForCameraChannel")
        << "Not deleting segments for mac=" << std::quoted(mac) << " channel=" << channel
        << ": not a camera MAC and channel";
    return;
  }
  const std::string prefix = mac + "_" + std::to_string(channel);
  TFM_LOG(LOG_LEVEL_WARNING, "DeleteFilesForCameraChannel") << "Deleting segments for " << prefix;
  // The whole name must match: a timelapse file or any other name that
  // merely contains the prefix stays.
  const std::regex pattern("^" + EscapeForRegex(prefix) + "_[0-9A-Za-z_]+\\.tzr$", std::regex::ECMAScript);
  UnlinkFiles(ListFiles(pattern));
}

}  // namespace qv::vdk
