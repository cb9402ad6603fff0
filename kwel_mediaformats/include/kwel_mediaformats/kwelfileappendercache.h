#pragma once

// Process-wide cache of open container-file appenders, at most one per file
// (keyed by device and inode), so consecutive appends to a stream's active
// file reuse its descriptor and known bounds. An entry without an appender is
// a lock: in-place edits (clear, content deletion, recovery, checks) take it
// with EvictAndLock and release it with Remove, and no appender is created
// meanwhile. Idle appenders (held only by the cache) are evicted after 600
// seconds, measured on a monotonic clock that tests may replace. Every
// operation holds the cache mutex for its whole duration.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "kwel_abstraction/fileid.h"

namespace kwel::mediaformats::internal {

class KWELFileAppender;

class KWELFileAppenderCache {
 public:
  using Clock = std::function<int64_t()>;  // monotonic seconds
  static constexpr int64_t kIdleSeconds = 600;

  static KWELFileAppenderCache& GetInstance();

  // Empty pointer and 0 when there is no entry; 0x800C0020 for an entry of
  // another path on the same file, 0x800C001F when the appender is in use
  // (also while it is still being made);
  // else the entry's appender (empty for a lock).
  std::shared_ptr<KWELFileAppender> Lookup(const kwel::abstraction::file_id_t& id, int32_t& result);
  // 0x800C0010 for an empty pointer, 0x800C0021 when the file has an entry.
  int32_t Insert(const std::shared_ptr<KWELFileAppender>& appender);
  // Erases the file's entry (0 when none; 0x800C0020 for another path).
  int32_t Remove(const kwel::abstraction::file_id_t& id);
  // Erases the entry only while it holds this appender (a lock or a newer
  // appender of the file stays); 0.
  int32_t Remove(const std::shared_ptr<KWELFileAppender>& appender);
  // Drops an idle appender and leaves a lock; 0x800C0021 when the appender is
  // in use or the file is already locked.
  int32_t EvictAndLock(const kwel::abstraction::file_id_t& id);
  // Evicts appenders idle for more than `seconds`.
  void EvictIdle(int64_t seconds);

  size_t Size();
  int64_t Now();
  // Replaces the clock (null: the steady clock again).
  void SetClock(Clock clock);

 private:
  struct key_less_t {
    bool operator()(const kwel::abstraction::file_id_t& a, const kwel::abstraction::file_id_t& b) const {
      return a.device != b.device ? a.device < b.device : a.inode < b.inode;
    }
  };
  struct entry_t {
    std::string path;
    std::shared_ptr<KWELFileAppender> appender;
  };

  void EvictIdleLocked(int64_t seconds);
  int32_t PathMismatch(const entry_t& entry, const kwel::abstraction::file_id_t& id) const;

  std::mutex mutex_;
  std::map<kwel::abstraction::file_id_t, entry_t, key_less_t> entries_;
  std::mutex clockMutex_;
  Clock clock_;
};

}  // namespace kwel::mediaformats::internal
