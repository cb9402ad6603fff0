// Log-line prefixes of the heavy-task handler's sources.
#pragma once

#include "kwel_abstraction/log.h"

// The method argument is joined to the prefix by literal concatenation, so it must be a string
// literal; the stream stays open for further << output.
#define HTH_LOG(level, method) KWEL_LOG(level) << "HeavyTaskHandler::" method " "
#define HTH_LOG_STARTUP(level, method) \
  KWEL_LOG_CAT(level, kwel::abstraction::LOG_CATEGORY_STARTUP) << "HeavyTaskHandler::" method " "
// Enter and exit lines differ only in their arrow, so the pair around one job can be matched in
// the log.
#define HTH_ENTER(method) KWEL_LOG(kwel::abstraction::LOG_LEVEL_DEBUG) << "#-> HeavyTaskHandler::" method " "
#define HTH_EXIT(method) KWEL_LOG(kwel::abstraction::LOG_LEVEL_DEBUG) << "<-# HeavyTaskHandler::" method " "
