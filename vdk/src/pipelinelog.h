// Heads of the recording pipeline's log lines: "[<stream or camera key>] "
// (when the key is not empty), the trace marker ("#-> " entry, "<-# " exit,
// "" inner line), the class, "::", the method and a blank.
//
//   KWEL_LOG(LOG_LEVEL_INFO) << PipelineHead(log_prefix_, "", "StreamManager::", "RecordSegment") << "...";
#pragma once

#include <string>

namespace qv::vdk {

inline std::string PipelineHead(const std::string& key, const char* marker, const char* owner, const char* method) {
  std::string head;
  if (!key.empty()) {
    head = "[" + key + "] ";
  }
  head += marker;
  head += owner;
  head += method;
  head += ' ';
  return head;
}

}  // namespace qv::vdk
