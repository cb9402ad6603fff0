// Log-line prefixes of the housekeeper's sources.
#pragma once

#include "kwel_abstraction/log.h"

// The method argument has to be a string literal, because it is joined to its neighbours at
// compile time; callers append with <<.
#define HK_LOG(level, method) KWEL_LOG(level) << "Housekeeper::" method " "
#define HK_LOG_STARTUP(level, method) \
  KWEL_LOG_CAT(level, kwel::abstraction::LOG_CATEGORY_STARTUP) << "Housekeeper::" method " "
#define HK_LOG_FS(level, method) \
  KWEL_LOG_CAT(level, kwel::abstraction::LOG_CATEGORY_FS) << "Housekeeper::" method " "
