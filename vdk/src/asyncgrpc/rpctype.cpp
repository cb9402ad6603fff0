/*
 * Looks up the name and the acceptor weight of an RPC type in two tables indexed by the enum's
 * numeric value. UpdateSettings, for example, is 5 and gives the name at index 5 and weight 1.
 */
#include "asyncgrpc/rpctype.h"

namespace qv::vdk {

namespace {

// Entries must stand in the enum's numeric order.
constexpr std::string_view kNames[] = {
    "SupportedFeatures", "RecordChunk",     "RecordChunkError",  "RecordEvent",          "DeleteRecording",
    "UpdateSettings",    "Notification",    "LiveTimelapse",     "AddSavedRecording",    "RemoveSavedRecording",
    "GenerateSnapshots", "StatsReport",     "StoreSnapshots",    "LoadSnapshots",        "DeleteSnapshots",
    "RemoveSavedSnapshots", "SaveSnapshots", "ResizeSnapshots", "MigrateTzrFiles"};

// RecordChunk runs for every chunk of every stream; snapshot, event and
// snapshot-store RPCs are frequent; the rest are rare.
constexpr int8_t kWeights[] = {1, 8, 2, 4, 2, 1, 2, 2, 2, 2, 4, 1, 4, 4, 2, 2, 4, 4, 2};

constexpr int32_t kTypes = static_cast<int32_t>(sizeof(kWeights) / sizeof(kWeights[0]));
// Catches tables of different lengths, but neither a wrong order nor an enum value missing from
// both.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kTypes);

}  // namespace

std::string_view RpcTypeToString(RpcType type) {
  const int32_t index = static_cast<int32_t>(type);
  if (index < 0 || index >= kTypes) return "Unknown";
  return kNames[index];
}

int32_t RpcTypeWeight(RpcType type) {
  const int32_t index = static_cast<int32_t>(type);
  if (index < 0 || index >= kTypes) return 2;
  return kWeights[index];
}

}  // namespace qv::vdk
