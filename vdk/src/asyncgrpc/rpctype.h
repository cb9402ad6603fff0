// The RPC kinds of the front end: the registry's key, their names and the
// acceptor weight of each.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::vdk {

enum class RpcType : int32_t {
  SupportedFeatures = 0,
  RecordChunk = 1,
  RecordChunkError = 2,
  RecordEvent = 3,
  DeleteRecording = 4,
  UpdateSettings = 5,
  Notification = 6,
  LiveTimelapse = 7,
  AddSavedRecording = 8,
  RemoveSavedRecording = 9,
  GenerateSnapshots = 10,
  StatsReport = 11,
  StoreSnapshots = 12,
  LoadSnapshots = 13,
  DeleteSnapshots = 14,
  RemoveSavedSnapshots = 15,
  SaveSnapshots = 16,
  ResizeSnapshots = 17,
  MigrateTzrFiles = 18,
};

// "Unknown" for a value outside the table.
std::string_view RpcTypeToString(RpcType type);
// 2 for a value outside the table.
int32_t RpcTypeWeight(RpcType type);

struct RpcTypeHash {
  size_t operator()(RpcType type) const { return static_cast<size_t>(type); }
};

}  // namespace qv::vdk
