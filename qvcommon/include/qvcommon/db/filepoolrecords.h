// Records of the file-pool statements of qv::Db: the row of a recording file
// found on disk without one, and the start-up file-system/database sync
// map that the full listing fills.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "qvcommon/typeutils.h"

namespace qv {

// Input of Db::CreateRecoveredFile, filled by the file manager.
struct RecoveredFileRecord {
  std::string file_id;
  std::string file_name;
  std::string folder;
  std::string camera_id;  // empty writes NULL
  std::string mac;        // may be empty
  bool locked = false;
  uint64_t size = 0;  // bytes
  StreamType type = StreamType::UNDEFINED;
  StreamChannel channel = StreamChannel::INVALID;
  uint64_t start = 0;  // ms since the epoch
  uint64_t end = 0;
};

// One "recordingFiles" row as the file-system/database sync sees it.
struct FsDbSyncRecord {
  std::string file_id;
  std::string mac;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size = 0;
  bool free = false;
  bool has_path = false;
  bool seen_on_disk = false;  // set by the sync itself; the listing leaves it false
  // Set by the sync itself: one of the newest non-free rows of its stream,
  // the file the stream takes over after the start or the one it closed
  // last: rows whose end may be behind, or past, what the file holds.
  bool recent = false;
};

// File path -> its row, as Db::QueryAllFiles fills it.
using FsDbSyncMap = std::map<std::string, FsDbSyncRecord>;

}  // namespace qv
