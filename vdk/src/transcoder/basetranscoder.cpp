/*
 * Connects a transcoding graph to a remote transcoder service and passes the resulting frames to
 * an observer. Init turns the URI into session settings, opens the session, builds the graph on
 * top of it and then adds the streams, in that order because each step uses the one before.
 * TranscodeFrame feeds the graph, which was given this object as its callback target, and
 * ImageTranscoder forwards the output. Close flushes and drops the graph, while the session stays
 * until destruction because the graph was given only a raw pointer to it.
 */
#include "transcoder/basetranscoder.h"

#include <arpa/inet.h>

#include <mutex>

#include "common/uri.h"
#include "kwel_abstraction/log.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {
namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

// Ids start at 0 and are not reused when a transcoder is destroyed, whereas the live count below
// goes down again. Both are atomic so that transcoders can be created and destroyed on different
// threads.
std::atomic<uint64_t> g_next_transcoder_id{0};
std::atomic<int64_t> g_live_transcoders{0};

// The session takes a bare address; a URI writes an IPv6 one in brackets.
std::string BareHost(const std::string& host) {
  // The size test comes first because front() and back() are undefined on an empty string. "[::1]"
  // has size 5, so substr(1, 3) gives "::1"; a host without both brackets is returned unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Tests literal addresses only and makes no name lookup, so a host name such as "localhost" parses
// as neither family and returns false.
bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

BaseTranscoder::BaseTranscoder() : transcoder_id_(g_next_transcoder_id.fetch_add(1)) {
  trace_level_ = TraceConfig::GetInstance()->trace_transcoder;
  // Construction and destruction are traced from level 2, while the session, flush and close
  // messages already appear at level 1.
  if (trace_level_ > 1) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> BaseTranscoder::BaseTranscoder transcoder_id=" << transcoder_id_
                              << " cnt=" << g_live_transcoders.load();
  }
  // fetch_add returns the value before the addition, so adding 1 gives the count including this
  // object: the first transcoder has id 0 and count 1.
  const int64_t count = g_live_transcoders.fetch_add(1) + 1;
  if (trace_level_ > 1) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# BaseTranscoder::BaseTranscoder transcoder_id=" << transcoder_id_
                              << " cnt=" << count;
  }
}

BaseTranscoder::~BaseTranscoder() {
  if (trace_level_ > 1) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "#-> BaseTranscoder::~BaseTranscoder transcoder_id=" << transcoder_id_
                              << " cnt=" << g_live_transcoders.load();
  }
  // A subclass closes in its own destructor so that its Flush still runs;
  // this one only finds the graph left when it did not.
  Close();
  const int64_t count = g_live_transcoders.fetch_sub(1) - 1;
  if (trace_level_ > 1) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "<-# BaseTranscoder::~BaseTranscoder transcoder_id=" << transcoder_id_
                              << " cnt=" << count;
  }
  // Order matters here: the graph uses the session through a raw pointer, so it has to go before
  // the session does.
  transcoder_.reset();
  session_.reset();
}

// Returns 0 on success, otherwise an error code. A failure part way leaves what was already
// created in place; Close releases the graph and the destructor the session.
int32_t BaseTranscoder::Init(const TranscoderOpenParams& params, const std::string& tag) {
  tag_ = tag;
  // Stored before the session is opened, because SessionSettingsFromUri takes the client type and
  // name from params_, not from an argument.
  params_ = params;
  KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "BaseTranscoder::Init transcoder_id=" << transcoder_id_
                           << " codec=" << params_.codecName;
  if (engine_ != kwel::avcodec::ENCDEC_ENGINE_REMOTE) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "BaseTranscoder::Init Only ENCDEC_ENGINE_REMOTE is supported for now";
    return kTranscoderNoSession;
  }
  int32_t err = 0;
  session_ = CreateRemoteSession(params_.uri, err);
  if (!session_) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "BaseTranscoder::Init FAILED! CreateRemoteSession failed with err=" << err
                              << " for uri=" << params_.uri;
    return err;
  }
  kwel::avcodec::transcoder_settings_t settings;
  settings.engine = kwel::avcodec::ENCDEC_ENGINE_REMOTE;
  // Only lent to the graph; session_ keeps ownership and must outlive transcoder_.
  settings.remoteSession = session_.get();
  settings.decoder.codecName = params_.codecName;
  settings.decoder.decoderFlag = 1;
  settings.decodeAllFrames = 0;
  int code = 0;
  std::unique_ptr<kwel::avcodec::Transcoder> graph = kwel::avcodec::Transcoder::Create(settings, this, &code);
  if (!graph) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "BaseTranscoder::Init FAILED! Transcoder::Create failed with err=" << code
                              << " for uri=" << params_.uri << " codec=" << params_.codecName;
    return kTranscoderGraphFailed;
  }
  // The graph has to be in place before the loop below, since ImageTranscoder::AddStream refuses
  // to work without one.
  transcoder_ = std::move(graph);
  transcoder_->SetTraceLevel(trace_level_);
  for (const stream_params_t& stream : params_.streams) {
    int32_t streamErr = 0;
    if (AddStream(stream, streamErr) < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "BaseTranscoder::Init FAILED! AddStream failed with err=" << streamErr;
      return streamErr;
    }
  }
  KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "<-# BaseTranscoder::Init OK " << transcoder_id_
                            << " codec=" << params_.codecName;
  return 0;
}

// Fills settings for either a Unix socket or an IP address and port, clearing the fields of the
// other kind. On failure err is set and false returned.
bool BaseTranscoder::SessionSettingsFromUri(const std::string& uri,
                                            kwel::avcodec::remote_session_settings_t& settings,
                                            int32_t& err) const {
  URI parsed;
  if (!URI::FromString(uri, false, parsed)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "BaseTranscoder::CreateRemoteSession transcoder_id=" << transcoder_id_
                              << " FAILED! URI::FromString failed for uri=" << uri;
    err = kTranscoderNoSession;
    return false;
  }
  if (parsed.IsFileScheme()) {
    settings.ip.clear();
    settings.port = 0;
    settings.unixSocketPath = parsed.FullDocumentPath();
  } else {
    // No default port is assumed from the scheme, so a network URI without one is rejected.
    if (!parsed.PortSpecified()) {
      KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "BaseTranscoder::CreateRemoteSession Port not specified in uri=" << uri;
      err = kTranscoderNoSession;
      return false;
    }
    settings.ip = BareHost(parsed.Host());
    settings.port = parsed.Port();
    settings.unixSocketPath.clear();
    // Frames travel in the clear; say so once when they leave the machine.
    if (!IsLoopback(settings.ip)) {
      // The flag is static and thus shared by all transcoders: after the first warning, a second
      // transcoder with a different remote address logs nothing.
      static std::once_flag warned;
      std::call_once(warned, [&] {
        KWEL_LOG(LOG_LEVEL_WARNING) << "transcoder URI " << uri
                                    << " is not a loopback address; recorded video is sent to it unencrypted";
      });
    }
  }
  settings.clientType = params_.clientType;
  settings.clientName = params_.clientName;
  return true;
}

// Returns null with err set on failure; on success err is left untouched, so the caller should
// test the pointer.
std::unique_ptr<kwel::avcodec::RemoteSession> BaseTranscoder::CreateRemoteSession(const std::string& uri,
                                                                                  int32_t& err) {
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "#-> BaseTranscoder::CreateRemoteSession transcoder_id="
                              << transcoder_id_ << " uri=" << uri;
  }
  kwel::avcodec::remote_session_settings_t settings;
  if (!SessionSettingsFromUri(uri, settings, err)) return nullptr;
  int32_t code = 0;
  std::unique_ptr<kwel::avcodec::RemoteSession> session = kwel::avcodec::RemoteSession::Create(settings, &code);
  if (!session) {
    err = kTranscoderNoSession;
    return nullptr;
  }
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "<-# BaseTranscoder::CreateRemoteSession transcoder_id="
                              << transcoder_id_ << " uri=" << uri << " OK";
  }
  return session;
}

int32_t BaseTranscoder::TranscodeFrame(const void* data, size_t size, const kwel::media::dts_cts_t& ts,
                                       bool forceKeyFrame) {
  // There is no graph before Init has built one or after Close, and the frame is then refused with
  // -1.
  if (!transcoder_) return -1;
  return transcoder_->Transcode(data, size, &ts, forceKeyFrame);
}

// Having no graph counts as success, as there is nothing to flush.
int32_t BaseTranscoder::Flush() {
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "BaseTranscoder::Flush #-> Transcoder::Flush transcoder_id="
                             << transcoder_id_ << " cnt=" << g_live_transcoders.load();
  }
  if (transcoder_) {
    const int code = transcoder_->Flush();
    if (code != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "<-# Transcoder::Flush transcoder_id=" << transcoder_id_
                                << " FAILED! Transcoder::Flush failed with err=" << code;
      return kTranscoderFlushFailed;
    }
  }
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "BaseTranscoder::Flush <-# Transcoder::Flush transcoder_id="
                             << transcoder_id_ << " cnt=" << g_live_transcoders.load();
  }
  return 0;
}

// Can be called repeatedly: the first call drops the graph, so later ones skip the flush. A failed
// flush does not stop the release, and the result is 0 either way.
int32_t BaseTranscoder::Close() {
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "#-> BaseTranscoder::Close transcoder_id=" << transcoder_id_
                              << " cnt=" << g_live_transcoders.load();
  }
  if (transcoder_) {
    Flush();
    transcoder_.reset();
  }
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "<-# BaseTranscoder::Close transcoder_id=" << transcoder_id_
                              << " cnt=" << g_live_transcoders.load();
  }
  return 0;
}

ImageTranscoder::~ImageTranscoder() {
  // Closing flushes; outputs held in the service still reach the observer.
  Close();
}

// Called back by the graph. Without an observer the frame is dropped and 0 returned; otherwise the
// observer's result goes back to the graph. ts is dereferenced, so it must not be null when an
// observer is set.
int ImageTranscoder::SignalTranscodedFrame(const void*, uint16_t width, uint16_t height, const void* data,
                                           uint32_t dataSize, uint32_t, const kwel::media::dts_cts_t* ts) {
  if (observer_ == nullptr) return 0;
  return observer_->OnTranscodedFrame(width, height, static_cast<const char*>(data), dataSize, *ts);
}

int64_t ImageTranscoder::AddStream(const stream_params_t& params, int32_t& err) {
  if (!transcoder_) {
    err = kTranscoderNoGraph;
    return -1;
  }
  // The graph gets a pointer to this local copy, which keeps the caller's const params out of its
  // reach.
  kwel::avcodec::transcoded_stream_settings_t settings = params.settings;
  const int result = transcoder_->AddStream(&settings);
  // A negative result means failure and is still returned, which is what Init tests for; zero or
  // above clears err.
  err = result < 0 ? kTranscoderGraphFailed : 0;
  return result;
}

}  // namespace qv::vdk
