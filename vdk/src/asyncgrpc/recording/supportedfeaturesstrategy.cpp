/*
 * Answers which optional features are on by walking a constant table of switch and flag pairs.
 * Create arms the request, and Process builds and sends the whole answer through GetFeatures
 * before it returns, so there are no callbacks and no locks of its own. The table is shared by all
 * instances; the request and responder belong to one call.
 */
#include "asyncgrpc/recording/supportedfeaturesstrategy.h"

#include <functional>
#include <vector>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "vdk/featuresconfig.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;
namespace types = orvia::vexaron::types::v1;

constexpr const char* kClass = "SupportedFeaturesStrategy::";

// Pairs a check with the flag that is reported when the check returns true.
struct FeatureRow {
  std::function<bool()> enabled;
  types::FeatureFlag flag;
};

// Each row reads its switch when a request is answered, so the table can be
// built before the configuration file is applied.
std::vector<FeatureRow> MakeFeatureTable() {
  // The shared pointer is bound into the rows, so the table keeps the configuration object alive
  // as long as it exists itself.
  const std::shared_ptr<FeaturesConfig> config = FeaturesConfig::GetInstance();
  return {
      {std::bind(&FeaturesConfig::IsCaseManagerEnabled, config), types::FEATURE_FLAG_CASE_MANAGER},
      {std::bind(&FeaturesConfig::IsSnapshotGenerationEnabled, config), types::FEATURE_FLAG_SNAPSHOT_GENERATION},
      {std::bind(&FeaturesConfig::IsSnapshotStoreEnabled, config), types::FEATURE_FLAG_SNAPSHOT_STORE},
      {std::bind(&FeaturesConfig::IsSnapshotRemoveEnabled, config), types::FEATURE_FLAG_SNAPSHOT_REMOVE},
      {std::bind(&FeaturesConfig::IsHddMigrationEnabled, config), types::FEATURE_FLAG_HDD_MIGRATION},
      {std::bind(&FeaturesConfig::IsMultipathEnabled, config), types::FEATURE_FLAG_MULTIPATH},
  };
}

// Built during static initialisation, so FeaturesConfig::GetInstance must work before main starts.
const std::vector<FeatureRow> g_feature_table = MakeFeatureTable();

}  // namespace

SupportedFeaturesStrategy::SupportedFeaturesStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "SupportedFeatures";
}

SupportedFeaturesStrategy::~SupportedFeaturesStrategy() {
  responder_.reset();
  request_.reset();
}

void SupportedFeaturesStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                       void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create" << " ";
  }
  // The call, tag, request and responder are set before arming, since the tag may be delivered on
  // another thread at once and gRPC fills the request after Create has returned.
  SetCall(std::move(call));
  tag_ = tag;
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestSupportedFeatures(context, request_.get(), responder_.get(), completion_queue_, completion_queue_,
                                     tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create" << " ";
  }
}

bool SupportedFeaturesStrategy::Process() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process" << " ";
  }
  const bool result = GetFeatures();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process" << " " << result;
  }
  return result;
}

bool SupportedFeaturesStrategy::GetFeatures() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "GetFeatures" << " client: " << escapeText(request_->client());
  }
  // With only snapshot store and multipath on, the answer holds FEATURE_FLAG_SNAPSHOT_STORE and
  // then FEATURE_FLAG_MULTIPATH. With nothing on, it is an empty list and still OK.
  Response response;
  for (const FeatureRow& row : g_feature_table) {
    if (row.enabled()) response.add_features(row.flag);
  }
  // The response may be a local, because gRPC keeps no reference to the message once Finish
  // returns.
  responder_->Finish(response, grpc::Status::OK, tag_);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "GetFeatures" << " ";
  }
  return true;
}

std::shared_ptr<RecordingStrategy> SupportedFeaturesStrategy::NewInstance() {
  return std::make_shared<SupportedFeaturesStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
