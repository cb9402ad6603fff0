/*
 * Loads trace levels from the "trace" section of a JSON configuration into one object shared by
 * the whole process. GetInstance hands out that object and init fills its fields. Call init before
 * building the objects that read a level: BaseTranscoder, for one, copies trace_transcoder in its
 * constructor, so a later init does not change that copy.
 */
#include "vdk/traceconfig.h"

#include <string>

#include "jsonvalues.h"
#include "kwel_abstraction/log.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_INFO;

// Built during static initialization, so init must not be called from another source file's static
// initializer, where these strings may not exist yet.
const std::string kTraceKey = "trace";
const std::string kTranscoderKey = "transcoder";
const std::string kStreamManagerKey = "stream_manager";
const std::string kRecordingServiceKey = "recording_service";
const std::string kCameraManagerKey = "camera_manager";
const std::string kFileManagerKey = "file_manager";
const std::string kDbKey = "db";
const std::string kHeavyTaskHandlerKey = "heavy_task_handler";
const std::string kHousekeeperKey = "housekeeper";
// This key and the next have no underscore, unlike the fields they fill; a configuration has to
// use this exact spelling.
const std::string kRequestHandlerKey = "requesthandler";
const std::string kRequestDispatcherKey = "requestdispatcher";
const std::string kCameraStatsUpdateKey = "camera_stats_update";
const std::string kLostRecordingsUpdateKey = "lost_recordings_update";
const std::string kNotificationKey = "notification";

}  // namespace

// The local static is created on the first call, and C++ makes that creation thread-safe. Callers
// share ownership through the returned pointer.
std::shared_ptr<TraceConfig> TraceConfig::GetInstance() {
  static std::shared_ptr<TraceConfig> instance = std::make_shared<TraceConfig>();
  return instance;
}

// Without a "trace" section the fields keep the values they had, and the missing section is logged
// as information, not as an error.
void TraceConfig::init(const boost::json::object& root) {
  const boost::json::object* found = json::Section(root, kTraceKey.c_str());
  if (found == nullptr) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TraceConfig::init Configuration not found in json object.";
    return;
  }
  const boost::json::object section = *found;
  // A new setting needs a key constant, a call here and an entry in the log line below.
  json::TakeInt32(section, kTranscoderKey.c_str(), trace_transcoder);
  json::TakeInt32(section, kStreamManagerKey.c_str(), trace_stream_manager);
  json::TakeInt32(section, kRecordingServiceKey.c_str(), trace_recording_service);
  json::TakeInt32(section, kCameraManagerKey.c_str(), trace_camera_manager);
  json::TakeInt32(section, kFileManagerKey.c_str(), trace_file_manager);
  json::TakeInt32(section, kDbKey.c_str(), trace_db);
  json::TakeInt32(section, kHeavyTaskHandlerKey.c_str(), trace_heavy_task_handler);
  json::TakeInt32(section, kHousekeeperKey.c_str(), trace_housekeeper);
  json::TakeInt32(section, kRequestHandlerKey.c_str(), trace_request_handler);
  json::TakeInt32(section, kRequestDispatcherKey.c_str(), trace_request_dispatcher);
  json::TakeInt32(section, kCameraStatsUpdateKey.c_str(), trace_camera_stats_update);
  json::TakeInt32(section, kLostRecordingsUpdateKey.c_str(), trace_lost_recordings_update);
  json::TakeInt32(section, kNotificationKey.c_str(), trace_notification);
  // Logs the fields as they stand after loading, so the output shows the levels in effect.
  KWEL_LOG(LOG_LEVEL_INFO) << "TraceConfig::init trace_transcoder=" << trace_transcoder
                           << " trace_stream_manager=" << trace_stream_manager
                           << " trace_recording_service=" << trace_recording_service
                           << " trace_camera_manager=" << trace_camera_manager
                           << " trace_file_manager=" << trace_file_manager << " trace_db=" << trace_db
                           << " trace_heavy_task_handler=" << trace_heavy_task_handler
                           << " trace_housekeeper=" << trace_housekeeper
                           << " trace_request_handler=" << trace_request_handler
                           << " trace_request_dispatcher=" << trace_request_dispatcher
                           << " trace_camera_stats_update=" << trace_camera_stats_update
                           << " trace_lost_recordings_update=" << trace_lost_recordings_update
                           << " trace_notification=" << trace_notification;
}

}  // namespace qv::vdk
