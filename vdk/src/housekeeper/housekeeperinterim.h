// One error line per step of the housekeeper that is not built yet.
// Interim: goes when milestones 12 (start-up sequence, camera settings) and
// 14 (retention, recycling, migration and defragmentation scheduling) replace
// the last of those steps.
#pragma once

#include <atomic>

#include "kwel_abstraction/log.h"

#define HK_NOT_BUILT(name)                                                                              \
  do {                                                                                                  \
    static std::atomic<bool> logged{false};                                                             \
    if (!logged.exchange(true)) {                                                                       \
      KWEL_LOG(::kwel::abstraction::LOG_LEVEL_ERROR) << "Housekeeper::" name " " name " not built yet"; \
    }                                                                                                   \
  } while (0)
