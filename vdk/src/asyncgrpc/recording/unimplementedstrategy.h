// The strategy of a RecordingAPI or StreamingAPI method that no registered
// strategy serves: it answers every call UNIMPLEMENTED "method not
// implemented" at once, so that no client call of such a method waits until
// its deadline. The services arm one acceptor of it per such method
// (ReserveSpace and LoadSnapshots have no strategy at all).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"
#include "asyncgrpc/rpctype.h"
#include "asyncgrpc/streaming/streamingstrategy.h"

namespace qv::vdk {

inline grpc::Status UnimplementedStatus() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method not implemented");
}

// Unary (Writer = ServerAsyncResponseWriter) or server-streaming (Writer =
// ServerAsyncWriter) method of the service Base, requested through Request.
template <class Base, class Request, class Writer, auto RequestMethod>
class UnimplementedStrategy : public Base {
 public:
  UnimplementedStrategy(typename Base::AsyncService* service, grpc::ServerCompletionQueue* queue)
      : Base(service, queue) {}

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override {
    this->SetCall(std::move(call));
    this->tag_ = tag;
    request_ = std::make_shared<Request>();
    writer_ = std::make_shared<Writer>(context);
    (this->service_->*RequestMethod)(context, request_.get(), writer_.get(), this->completion_queue_,
                                     this->completion_queue_, tag);
  }
  bool Process() override {
    if constexpr (requires(Writer& w) { w.FinishWithError(UnimplementedStatus(), nullptr); }) {
      writer_->FinishWithError(UnimplementedStatus(), this->tag_);
    } else {
      writer_->Finish(UnimplementedStatus(), this->tag_);
    }
    return true;
  }
  bool Processing() override { return false; }
  void Finish() override { this->ReleaseCall(); }

 protected:
  std::shared_ptr<Request> request_;
  std::shared_ptr<Writer> writer_;
};

template <class Request, class Writer, auto RequestMethod>
class UnimplementedRecordingStrategy final
    : public UnimplementedStrategy<RecordingStrategy, Request, Writer, RequestMethod> {
 public:
  using UnimplementedStrategy<RecordingStrategy, Request, Writer, RequestMethod>::UnimplementedStrategy;
  std::shared_ptr<RecordingStrategy> NewInstance() override {
    return std::make_shared<UnimplementedRecordingStrategy>(this->service_, this->completion_queue_);
  }
  bool IsStreaming() override { return false; }
};

template <class Request, class Writer, auto RequestMethod>
class UnimplementedStreamingStrategy final
    : public UnimplementedStrategy<StreamingStrategy, Request, Writer, RequestMethod> {
 public:
  using UnimplementedStrategy<StreamingStrategy, Request, Writer, RequestMethod>::UnimplementedStrategy;
  std::shared_ptr<StreamingStrategy> NewInstance() override {
    return std::make_shared<UnimplementedStreamingStrategy>(this->service_, this->completion_queue_);
  }
  const google::protobuf::Message* GetRequest() override { return this->request_.get(); }
};

// One method of a service: its name, the RPC type that serves it when a
// strategy is registered for that type, and its unimplemented strategy.
template <class Strategy>
struct ServiceMethod {
  std::string name;
  std::optional<RpcType> type;
  std::shared_ptr<Strategy> (*unimplemented)(typename Strategy::AsyncService*, grpc::ServerCompletionQueue*);
};

// Every RecordingAPI method, in the schema's order.
const std::vector<ServiceMethod<RecordingStrategy>>& RecordingApiMethods();
// Every StreamingAPI method.
const std::vector<ServiceMethod<StreamingStrategy>>& StreamingApiMethods();

}  // namespace qv::vdk
