/*
 * Answers the test RPCs by passing each request to the dispatcher once the caller's address has
 * been accepted. Each handler logs its entry, runs CheckPeer and returns the refusal unchanged, so
 * a refused call has no effect on the dispatcher. The four setters also log the peer and the
 * requested values as a warning before they forward. The dispatcher pointer is the one piece of
 * state; it is borrowed, so the dispatcher must outlive the service.
 */
#include "testserviceimpl.h"

#include "common/crypto.h"
#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "vdk/requestdispatcher.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
namespace rec = orvia::vexaron::recording::v1;

// Searching backwards from position 0 can match at the start alone, so a prefix found later in the
// text does not count.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool IsLocalPeer(const std::string& text) {
  // A socket path may hold any byte, "%" included.
  if (StartsWith(text, "unix:")) return true;
  // gRPC percent-encodes the address ("ipv6:%5B::1%5D:port"); decoded once,
  // a malformed escape is no peer gRPC would name.
  std::string peer;
  if (!urlDecodeQuiet(text, peer)) return false;
  // The last character of each prefix matters: the dot keeps "ipv4:1270" out, and the bracket
  // keeps "[::1234]" out. For example "ipv6:%5B::1%5D:5000" decodes to "ipv6:[::1]:5000" and
  // passes.
  return StartsWith(peer, "ipv4:127.") || StartsWith(peer, "ipv6:[::1]") || StartsWith(peer, "ipv6:[::ffff:127.");
}

grpc::Status TestServiceImpl::CheckPeer(Context* context, const char* method) {
  const std::string peer = context->peer();
  if (IsLocalPeer(peer)) return grpc::Status::OK;
  // The name passed as method serves this log line alone; the decision rests on the address. The
  // peer is logged in its undecoded form.
  KWEL_LOG(LOG_LEVEL_WARNING) << "TestImpl::" << method << " refused for peer " << escapeText(peer);
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "TestAPI answers local peers only");
}

grpc::Status TestServiceImpl::Status(Context* context, const rec::StatusRequest* request,
                                     rec::StatusResponse* response) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> TestImpl::" << "Status";
  const grpc::Status peer = CheckPeer(context, "Status");
  if (!peer.ok()) return peer;
  // Of the five handlers, this one alone fills its response; the setters leave theirs at the
  // defaults.
  dispatcher_->Status(*request, response);
  return grpc::Status::OK;
}

grpc::Status TestServiceImpl::SetTime(Context* context, const rec::SetTimeRequest* request, rec::SetTimeResponse*) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> TestImpl::" << "SetTime";
  const grpc::Status peer = CheckPeer(context, "SetTime");
  if (!peer.ok()) return peer;
  // Logged ahead of the dispatcher call, so a timestamp that is then rejected still leaves its
  // value in the log.
  KWEL_LOG(LOG_LEVEL_WARNING) << "TestImpl::SetTime peer " << escapeText(context->peer())
                              << " mode=" << static_cast<int>(request->mode()) << " timestamp=" << request->timestamp();
  // The one dispatcher result that decides the status: false becomes INVALID_ARGUMENT for the
  // client.
  if (!dispatcher_->SetTime(*request)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "timestamp out of range");
  }
  return grpc::Status::OK;
}

grpc::Status TestServiceImpl::SetDiskInfo(Context* context, const rec::SetDiskInfoRequest* request,
                                          rec::SetDiskInfoResponse*) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> TestImpl::" << "SetDiskInfo";
  const grpc::Status peer = CheckPeer(context, "SetDiskInfo");
  if (!peer.ok()) return peer;
  KWEL_LOG(LOG_LEVEL_WARNING) << "TestImpl::SetDiskInfo peer " << escapeText(context->peer())
                              << " available=" << request->available() << " capacity=" << request->capacity();
  dispatcher_->SetDiskInfo(*request);
  return grpc::Status::OK;
}

grpc::Status TestServiceImpl::SetTmpfsInfo(Context* context, const rec::SetTmpfsInfoRequest* request,
                                           rec::SetTmpfsInfoResponse*) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> TestImpl::" << "SetTmpfsInfo";
  const grpc::Status peer = CheckPeer(context, "SetTmpfsInfo");
  if (!peer.ok()) return peer;
  KWEL_LOG(LOG_LEVEL_WARNING) << "TestImpl::SetTmpfsInfo peer " << escapeText(context->peer())
                              << " available=" << request->available() << " capacity=" << request->capacity();
  dispatcher_->SetTmpfsInfo(*request);
  return grpc::Status::OK;
}

grpc::Status TestServiceImpl::SetLogging(Context* context, const rec::SetLoggingRequest* request,
                                         rec::SetLoggingResponse*) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> TestImpl::" << "SetLogging";
  const grpc::Status peer = CheckPeer(context, "SetLogging");
  if (!peer.ok()) return peer;
  // The config is free text from the client, so it is escaped like the peer.
  KWEL_LOG(LOG_LEVEL_WARNING) << "TestImpl::SetLogging peer " << escapeText(context->peer())
                              << " config=" << escapeText(request->config());
  dispatcher_->SetLogging(*request);
  return grpc::Status::OK;
}

}  // namespace qv::vdk
