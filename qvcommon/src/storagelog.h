// Heads of the storage code's log lines: "[context] " (when not empty), the
// trace marker, the class, "::", the operation and a blank.
//
//   KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "UnlinkFile") << "FAILED! ...";
//   KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS, context, "#-> ", "AppendFile") << ...;
//   KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "CreateDirs") << "Volume ...";
#pragma once

#include <string>

#include "kwel_abstraction/log.h"

namespace qv {

std::string StorageLineHead(const std::string& context, const char* marker, const char* owner, const char* operation);

}  // namespace qv

#define KWEL_FM_LOG_CAT(level, category, context, marker, operation) \
  KWEL_LOG_CAT(level, category) << ::qv::StorageLineHead((context), (marker), "FileManager::", (operation))
#define KWEL_FM_LOG(level, context, marker, operation) \
  KWEL_FM_LOG_CAT(level, ::kwel::abstraction::LOG_CATEGORY_GENERAL, context, marker, operation)
#define KWEL_SM_LOG(level, category, method) \
  KWEL_LOG_CAT(level, category) << ::qv::StorageLineHead(std::string(), "", "StorageManager::", (method))
