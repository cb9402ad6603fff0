/*
 * Keeps one process-wide map from file identity to an open appender, so that a later append to the
 * same file can pick up the appender already there. Lookup and Insert serve appending, the two
 * Remove forms drop entries, and EvictAndLock leaves an entry with no appender, which holds the id
 * until Remove is called with that id and path. Use is judged by shared_ptr reference counts, so a
 * caller that keeps its pointer keeps the entry busy. Eviction calls Now while holding mutex_, so
 * clockMutex_ is always taken second and must not be held while taking mutex_.
 */
#include "kwel_mediaformats/kwelfileappendercache.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/kwelfileappender.h"

namespace kwel::mediaformats::internal {

namespace errors = kwel::errors;
using kwel::abstraction::file_id_t;

namespace {

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
  return text;
}

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

KWELFileAppenderCache& KWELFileAppenderCache::GetInstance() {
  static KWELFileAppenderCache instance;
  return instance;
}

int64_t KWELFileAppenderCache::Now() {
  std::lock_guard<std::mutex> lock(clockMutex_);
  // The clock callback runs with clockMutex_ held, and during eviction with mutex_ too, so it must
  // not call back into the cache.
  return clock_ ? clock_() : SteadySeconds();
}

void KWELFileAppenderCache::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(clockMutex_);
  clock_ = std::move(clock);
}

int32_t KWELFileAppenderCache::PathMismatch(const entry_t& entry, const file_id_t& id) const {
  const int32_t code = KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_APPENDER_PATH_MISMATCH);
  errors::AddErrorInfo("existingPath", entry.path);
  errors::AddErrorInfo("newPath", id.path);
  errors::AddErrorInfo("dev", Hex(id.device));
  errors::AddErrorInfo("inode", Hex(id.inode));
  return code;
}

std::shared_ptr<KWELFileAppender> KWELFileAppenderCache::Lookup(const file_id_t& id, int32_t& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  result = 0;
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    // A miss gives null with result 0. An id held by EvictAndLock looks the same here and is
    // refused later by Insert.
    return nullptr;
  }
  if (it->second.path != id.path) {
    result = PathMismatch(it->second, id);
    return nullptr;
  }
  std::shared_ptr<KWELFileAppender> appender = it->second.appender;
  // The cache holds one reference and this copy another; a third means the
  // appender is in use elsewhere.
  if (appender && appender.use_count() >= 3) {
    result = KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_SIMULTANEOUS_APPEND);
    return nullptr;
  }
  return appender;
}

int32_t KWELFileAppenderCache::Insert(const std::shared_ptr<KWELFileAppender>& appender) {
  if (!appender) {
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const file_id_t& id = appender->FileId();
  if (entries_.count(id) != 0) {
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_FILE_LOCKED);
  }
  // The duplicate test comes before the sweep, so even an idle entry for the same id makes Insert
  // fail.
  EvictIdleLocked(kIdleSeconds);
  entries_.emplace(id, entry_t{id.path, appender});
  return 0;
}

int32_t KWELFileAppenderCache::Remove(const file_id_t& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int32_t result = 0;
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    if (it->second.path != id.path) {
      result = PathMismatch(it->second, id);
    } else {
      entries_.erase(it);
    }
  }
  EvictIdleLocked(kIdleSeconds);
  return result;
}

int32_t KWELFileAppenderCache::Remove(const std::shared_ptr<KWELFileAppender>& appender) {
  if (!appender) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(appender->FileId());
  // The id may by now map to another appender or to a lock entry without one; comparing pointers
  // leaves those in place.
  if (it != entries_.end() && it->second.appender == appender) {
    entries_.erase(it);
  }
  EvictIdleLocked(kIdleSeconds);
  return 0;
}

int32_t KWELFileAppenderCache::EvictAndLock(const file_id_t& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    entries_.emplace(id, entry_t{id.path, nullptr});
    return 0;
  }
  // The count is 0 for an id already locked and 2 or more for an appender held elsewhere; both are
  // refused.
  if (it->second.appender.use_count() != 1) {
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_FILE_LOCKED);
  }
  it->second.appender.reset();
  it->second.path = id.path;
  return 0;
}

void KWELFileAppenderCache::EvictIdle(int64_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  EvictIdleLocked(seconds);
}

void KWELFileAppenderCache::EvictIdleLocked(int64_t seconds) {
  const int64_t now = Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& appender = it->second.appender;
    // With a limit of 10, an appender last used at 100 stays at 110 and goes at 111. Lock entries
    // have no appender, so they never expire.
    if (appender && appender.use_count() == 1 && now - appender->LastUseSeconds() > seconds) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t KWELFileAppenderCache::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace kwel::mediaformats::internal
