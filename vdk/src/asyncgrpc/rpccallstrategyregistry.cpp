/*
 * Maps each RPC type to a factory that builds its strategy, with one map for recording strategies
 * and one for streaming strategies. The constructor of a file-local object fills both maps during
 * static initialisation; the Create functions then look a type up and call its factory with the
 * service and the completion queue. The maps have no lock, so a registration must not run beside a
 * lookup.
 */
#include "asyncgrpc/rpccallstrategyregistry.h"

#include "asyncgrpc/recording/addsavedrecordingstrategy.h"
#include "asyncgrpc/recording/addsavedsnapshotsstrategy.h"
#include "asyncgrpc/recording/deleterecordingstrategy.h"
#include "asyncgrpc/recording/deletesnapshotsstrategy.h"
#include "asyncgrpc/recording/generatesnapshotsstrategy.h"
#include "asyncgrpc/recording/migratetzrfilesstrategy.h"
#include "asyncgrpc/recording/notificationstrategy.h"
#include "asyncgrpc/recording/recordchunkerrorstrategy.h"
#include "asyncgrpc/recording/recordchunkstrategy.h"
#include "asyncgrpc/recording/recordeventstrategy.h"
#include "asyncgrpc/recording/removesavedrecordingstrategy.h"
#include "asyncgrpc/recording/removesavedsnapshotsstrategy.h"
#include "asyncgrpc/recording/resizesnapshotsstrategy.h"
#include "asyncgrpc/recording/storesnapshotsstrategy.h"
#include "asyncgrpc/recording/supportedfeaturesstrategy.h"
#include "asyncgrpc/recording/updatesettingsstrategy.h"
#include "asyncgrpc/streaming/livetimelapsestrategy.h"

namespace qv::vdk {

namespace {

// Constructed in this order by this file's static initialiser: the maps
// before the registry object that fills them.
RpcCallStrategyRegistry::RecordingFactories g_recording_factories = [] {
  RpcCallStrategyRegistry::RecordingFactories map;
  // Allows on average one entry per bucket before the map rehashes.
  map.max_load_factor(1.0f);
  return map;
}();
RpcCallStrategyRegistry::StreamingFactories g_streaming_factories = [] {
  RpcCallStrategyRegistry::StreamingFactories map;
  map.max_load_factor(1.0f);
  return map;
}();
// The object holds no data and exists for its constructor, which makes the registrations.
const RpcCallStrategyRegistry g_registry;

}  // namespace

// A method without a registered type is answered UNIMPLEMENTED by the
// services (see unimplementedstrategy.h) until its strategy lands here.
RpcCallStrategyRegistry::RpcCallStrategyRegistry() {
  // The template argument picks the class and the enum value is the key; nothing ties the two
  // together, so a mismatched pair would still compile. StatsReport and LoadSnapshots have no line
  // here, and both lookups return empty for them.
  RegisterRecording<RecordChunkStrategy>(RpcType::RecordChunk);
  RegisterRecording<RecordChunkErrorStrategy>(RpcType::RecordChunkError);
  RegisterRecording<RecordEventStrategy>(RpcType::RecordEvent);
  RegisterRecording<SupportedFeaturesStrategy>(RpcType::SupportedFeatures);
  RegisterRecording<DeleteRecordingStrategy>(RpcType::DeleteRecording);
  RegisterRecording<UpdateSettingsStrategy>(RpcType::UpdateSettings);
  RegisterRecording<NotificationStrategy>(RpcType::Notification);
  RegisterRecording<AddSavedRecordingStrategy>(RpcType::AddSavedRecording);
  RegisterRecording<RemoveSavedRecordingStrategy>(RpcType::RemoveSavedRecording);
  RegisterRecording<MigrateTzrFilesStrategy>(RpcType::MigrateTzrFiles);
  RegisterRecording<GenerateSnapshotsStrategy>(RpcType::GenerateSnapshots);
  RegisterRecording<StoreSnapshotsStrategy>(RpcType::StoreSnapshots);
  RegisterRecording<DeleteSnapshotsStrategy>(RpcType::DeleteSnapshots);
  RegisterRecording<RemoveSavedSnapshotsStrategy>(RpcType::RemoveSavedSnapshots);
  // The names differ here: the SaveSnapshots RPC is served by AddSavedSnapshotsStrategy.
  RegisterRecording<AddSavedSnapshotsStrategy>(RpcType::SaveSnapshots);
  RegisterRecording<ResizeSnapshotsStrategy>(RpcType::ResizeSnapshots);
  // This goes into the streaming map, so CreateRecordingStrategy returns empty for LiveTimelapse.
  RegisterStreaming<LiveTimelapseStrategy>(RpcType::LiveTimelapse);
}

void RpcCallStrategyRegistry::RegisterRecordingStrategy(RpcType type, RecordingFactory factory) {
  g_recording_factories[type] = std::move(factory);
}

void RpcCallStrategyRegistry::RegisterStreamingStrategy(RpcType type, StreamingFactory factory) {
  g_streaming_factories[type] = std::move(factory);
}

std::shared_ptr<RecordingStrategy> RpcCallStrategyRegistry::CreateRecordingStrategy(
    RecordingStrategy::AsyncService* service, grpc::ServerCompletionQueue* queue, RpcType type) {
  // Uses find because operator[] would insert an empty factory for an unknown type, changing a map
  // that is read without a lock.
  const auto found = g_recording_factories.find(type);
  if (found == g_recording_factories.end()) return {};
  return found->second(service, queue);
}

std::shared_ptr<StreamingStrategy> RpcCallStrategyRegistry::CreateStreamingStrategy(
    StreamingStrategy::AsyncService* service, grpc::ServerCompletionQueue* queue, RpcType type) {
  const auto found = g_streaming_factories.find(type);
  if (found == g_streaming_factories.end()) return {};
  return found->second(service, queue);
}

// Returns the live map and not a copy, so a later registration could rehash it and invalidate a
// caller's iterators.
const RpcCallStrategyRegistry::RecordingFactories& RpcCallStrategyRegistry::GetRecordingFactories() {
  return g_recording_factories;
}

const RpcCallStrategyRegistry::StreamingFactories& RpcCallStrategyRegistry::GetStreamingFactories() {
  return g_streaming_factories;
}

}  // namespace qv::vdk
