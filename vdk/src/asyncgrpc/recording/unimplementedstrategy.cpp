/*
 * Lists the methods of both APIs in tables that join a method's name and RPC type to a factory for
 * its fallback strategy. The tables hold only function pointers, so no strategy exists until a
 * caller runs a factory, and the result takes no calls until its Create has armed it.
 */
#include "asyncgrpc/recording/unimplementedstrategy.h"

namespace qv::vdk {

namespace {

namespace rec = orvia::vexaron::recording::v1;
namespace str = orvia::vexaron::streaming::v1;
using RecService = rec::RecordingAPI::AsyncService;
using StrService = str::StreamingAPI::AsyncService;

// The request method is a template argument, not a parameter, so each method gets its own function
// whose plain address fits ServiceMethod::unimplemented.
template <class Request, class Response, auto RequestMethod>
std::shared_ptr<RecordingStrategy> MakeUnary(RecService* service, grpc::ServerCompletionQueue* queue) {
  return std::make_shared<
      UnimplementedRecordingStrategy<Request, grpc::ServerAsyncResponseWriter<Response>, RequestMethod>>(service,
                                                                                                        queue);
}

// ServerAsyncWriter has no FinishWithError, so Process of this strategy takes its Finish branch.
template <class Request, class Response, auto RequestMethod>
std::shared_ptr<RecordingStrategy> MakeServerStream(RecService* service, grpc::ServerCompletionQueue* queue) {
  return std::make_shared<UnimplementedRecordingStrategy<Request, grpc::ServerAsyncWriter<Response>, RequestMethod>>(
      service, queue);
}

// KWEL_UNARY(RecordChunk, ...) expands to the name "RecordChunk", rec::RecordChunkRequest,
// rec::RecordChunkResponse and RecService::RequestRecordChunk. The type is passed separately
// because its name can differ: AddSavedSnapshots goes with RpcType::SaveSnapshots.
#define KWEL_UNARY(Method, Type)                                                                              \
  ServiceMethod<RecordingStrategy> {                                                                          \
    #Method, Type, &MakeUnary<rec::Method##Request, rec::Method##Response, &RecService::Request##Method> \
  }

}  // namespace

// The table is built on the first call, which C++ makes thread-safe, and the reference stays valid
// until static destruction. ReserveSpace has no RPC type, hence nullopt; Notifications is written
// out because it streams and the macro covers unary methods only.
const std::vector<ServiceMethod<RecordingStrategy>>& RecordingApiMethods() {
  static const std::vector<ServiceMethod<RecordingStrategy>> methods = {
      KWEL_UNARY(RecordChunk, RpcType::RecordChunk),
      KWEL_UNARY(ReserveSpace, std::nullopt),
      KWEL_UNARY(RecordChunkError, RpcType::RecordChunkError),
      KWEL_UNARY(UpdateSettings, RpcType::UpdateSettings),
      KWEL_UNARY(RecordEvent, RpcType::RecordEvent),
      KWEL_UNARY(DeleteRecording, RpcType::DeleteRecording),
      KWEL_UNARY(AddSavedRecording, RpcType::AddSavedRecording),
      KWEL_UNARY(RemoveSavedRecording, RpcType::RemoveSavedRecording),
      ServiceMethod<RecordingStrategy>{
          "Notifications", RpcType::Notification,
          &MakeServerStream<rec::NotificationsRequest, rec::NotificationsResponse, &RecService::RequestNotifications>},
      KWEL_UNARY(GenerateSnapshots, RpcType::GenerateSnapshots),
      KWEL_UNARY(StoreSnapshots, RpcType::StoreSnapshots),
      KWEL_UNARY(LoadSnapshots, RpcType::LoadSnapshots),
      KWEL_UNARY(DeleteSnapshots, RpcType::DeleteSnapshots),
      KWEL_UNARY(AddSavedSnapshots, RpcType::SaveSnapshots),
      KWEL_UNARY(RemoveSavedSnapshots, RpcType::RemoveSavedSnapshots),
      KWEL_UNARY(SupportedFeatures, RpcType::SupportedFeatures),
      KWEL_UNARY(ResizeSnapshots, RpcType::ResizeSnapshots),
      KWEL_UNARY(MigrateTzrFilesToExternal, RpcType::MigrateTzrFiles),
  };
  return methods;
}

#undef KWEL_UNARY

// The lambda must stay without captures, or it no longer converts to the function pointer in
// ServiceMethod.
const std::vector<ServiceMethod<StreamingStrategy>>& StreamingApiMethods() {
  static const std::vector<ServiceMethod<StreamingStrategy>> methods = {
      {"LiveTimelapse", RpcType::LiveTimelapse,
       [](StrService* service, grpc::ServerCompletionQueue* queue) -> std::shared_ptr<StreamingStrategy> {
         return std::make_shared<
             UnimplementedStreamingStrategy<str::LiveTimelapseRequest,
                                            grpc::ServerAsyncWriter<str::LiveTimelapseResponse>,
                                            &StrService::RequestLiveTimelapse>>(service, queue);
       }},
  };
  return methods;
}

}  // namespace qv::vdk
