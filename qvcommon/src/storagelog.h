// Heads of the storage code's log lines: "[context] " (when not empty), the
// trace marker, the class, "::", the operation and a blank.
//
//   KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "UnlinkFile") << "FAILED! ...";
//   KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS, context, "#-> ", "AppendFile") << ...;
//   KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "CreateDirs") << "Volume ...";
#pragma once

#include <cstdint>
#include <string>

#include "kwel_abstraction/log.h"

namespace qv {

std::string StorageLineHead(const std::string& context, const char* marker, const char* owner, const char* operation);

// A container operation's failure for a log line: the code, its text and,
// when the calling thread's error trace ends in a system error (a read
// that failed), that error's text, as in "-2146369519 (data source I/O
// error: Input/output error)". To be taken right after the failing call.
std::string ContainerFailureText(int32_t result);

}  // namespace qv

#define KWEL_FM_LOG_CAT(level, category, context, marker, operation) \
  KWEL_LOG_CAT(level, category) << ::qv::StorageLineHead((context), (marker), "FileManager::", (operation))
#define KWEL_FM_LOG(level, context, marker, operation) \
  KWEL_FM_LOG_CAT(level, ::kwel::abstraction::LOG_CATEGORY_GENERAL, context, marker, operation)
#define KWEL_SM_LOG(level, category, method) \
  KWEL_LOG_CAT(level, category) << ::qv::StorageLineHead(std::string(), "", "StorageManager::", (method))
