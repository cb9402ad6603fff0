// LiveTimelapseStrategy: serves one LiveTimelapse call. Process subscribes
// the strategy, through the request dispatcher, with the transcoding thread
// of the camera's request handler; that thread ("w_<n>") then delivers
// chunk lists and close events, which the strategy moves onto the call's
// strand ("ss_w_0") and streams one chunk per message, one write in flight:
// the chunk's container bytes as tzr_data and its fragmented MP4, framed
// with the codec string and the initialisation segment, as fmp4_data.
// Whenever the strategy ends the call itself it does so with CANCELLED.
//
// A client that stops reading must not cost unbounded memory: the lists
// waiting on the strand are bounded at kMaxQueuedLists lists or
// kMaxQueuedBytes of their bytes; beyond that the queue is dropped and the
// call cancelled through its server context. The transcoding thread and the
// other subscribers are not affected. What the stream holds (its lists and
// the write in flight) also counts against the process-wide
// SubscriberBudget, which ends the stream the same way when it holds the
// most of all subscribers and their sum is over the budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <grpcpp/support/async_stream.h>

#include "asyncgrpc/streaming/streamingstrategy.h"
#include "asyncgrpc/subscriberbudget.h"
#include "vdk/transcodingthread.h"

namespace qv::vdk {

struct gop_chunk_t;
struct gops_transcoded;

class LiveTimelapseStrategy : public StreamingStrategy,
                              public std::enable_shared_from_this<LiveTimelapseStrategy>,
                              public TranscodingThread::Subscriber,
                              public SubscriberBudget::Member {
 public:
  using Request = orvia::vexaron::streaming::v1::LiveTimelapseRequest;
  using Response = orvia::vexaron::streaming::v1::LiveTimelapseResponse;

  static constexpr uint8_t kRecordCodec = 0xF8;
  static constexpr uint8_t kRecordInit = 0xFA;
  static constexpr uint8_t kRecordFragment = 0xFE;
  // The length field of a record has 24 bits.
  static constexpr size_t kMaxRecordLength = (size_t{1} << 24) - 1;
  static constexpr size_t kMaxQueuedLists = 64;
  static constexpr size_t kMaxQueuedBytes = 64u * 1024 * 1024;

  LiveTimelapseStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);
  ~LiveTimelapseStrategy() override;

  // ---- StreamingStrategy (the call's strand) ----
  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override;
  void Finish() override;
  std::shared_ptr<StreamingStrategy> NewInstance() override;
  const google::protobuf::Message* GetRequest() override { return request_.get(); }
  // Ends an idle cancelled call at once; with a write in flight its
  // completion ends it.
  void OnCancelled() override;

  // ---- TranscodingThread::Subscriber (the transcoding thread) ----
  void OnChunksAvailable(std::shared_ptr<gops_transcoded> gops) override;
  void OnTranscoderClose() override;
  std::shared_ptr<const Request> GetRequest() const override { return request_; }
  void CloseWithError(int code) override;

  // ---- SubscriberBudget::Member (any thread): posts the end ----
  void EndForBudget(size_t held, size_t total, size_t limit) override;

  // Appends one fmp4_data record: type, 24-bit big-endian length, data.
  // length must not exceed kMaxRecordLength.
  static void AppendRecord(std::string& out, uint8_t type, const uint8_t* data, size_t length);
  // The message of one chunk of a list; empty when the chunk has no bytes
  // or a record would be too long for its length field. id is for the log.
  static std::shared_ptr<Response> MakeResponse(const gops_transcoded& list, const gop_chunk_t& chunk, uint32_t id);

 private:
  // Strand only, with no write in flight; false when the call is closed.
  bool SendResponse(uint32_t id);
  std::shared_ptr<Response> GenerateResponse(uint32_t id);
  void DoOnChunksAvailable(std::shared_ptr<gops_transcoded> gops);
  void DoOnTranscoderClose();
  void DoCloseWithError(int code);
  // Ends the call with one Finish(CANCELLED), marking it finished first: at
  // once, or after the write in flight has completed.
  void FinishCancelled(const std::shared_ptr<qv::ServerAsyncRpcCall>& call);
  void PopFront();
  void DoEndForBudget(size_t held, size_t total, size_t limit);
  // Drops the lists that wait and the one being sent.
  void DropWaiting();
  // Drops what waits and ends the call as the queue bound does.
  void EndOverflowed(const std::shared_ptr<qv::ServerAsyncRpcCall>& call);
  // Tells the budget what the stream holds now.
  void ReportHeld();
  static size_t ListBytes(const gops_transcoded& list);

  std::unique_ptr<grpc::ServerAsyncWriter<Response>> writer_;
  std::shared_ptr<Request> request_;
  grpc::ServerContext* context_ = nullptr;
  // Strand-owned from here on.
  std::deque<std::shared_ptr<gops_transcoded>> queue_;
  size_t queued_bytes_ = 0;
  size_t in_flight_bytes_ = 0;  // the message that gRPC holds
  SubscriberBudget::Id budget_id_ = 0;  // 0 until Process joins
  std::shared_ptr<gops_transcoded> current_;
  uint64_t cursor_ = 0;
  bool write_in_flight_ = false;
  bool finish_issued_ = false;
  bool end_pending_ = false;  // ended with a write in flight: Processing finishes
  bool overflowed_ = false;
  const bool trace_;
};

}  // namespace qv::vdk
