// Verbose-logging switches of the "trace" configuration section, one per
// component. Filled once by RecordingService::Init; every component copies
// its value when it is constructed, so a switch is fixed for the life of the
// process. 0 is off; a component may grade its extra lines by the value.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>

namespace qv::vdk {

class TraceConfig {
 public:
  static std::shared_ptr<TraceConfig> GetInstance();

  // Reads root["trace"]; each value is taken only from a JSON integer.
  void init(const boost::json::object& root);

  int32_t trace_transcoder = 0;              // "transcoder"
  int32_t trace_stream_manager = 0;          // "stream_manager"
  int32_t trace_recording_service = 0;       // "recording_service"
  int32_t trace_camera_manager = 0;          // "camera_manager"
  int32_t trace_file_manager = 0;            // "file_manager"
  int32_t trace_db = 0;                      // "db"
  int32_t trace_heavy_task_handler = 0;      // "heavy_task_handler"
  int32_t trace_housekeeper = 0;             // "housekeeper"
  int32_t trace_request_handler = 0;         // "requesthandler"
  int32_t trace_request_dispatcher = 0;      // "requestdispatcher"
  int32_t trace_camera_stats_update = 0;     // "camera_stats_update"
  int32_t trace_lost_recordings_update = 0;  // "lost_recordings_update"
  int32_t trace_notification = 0;            // "notification"
};

}  // namespace qv::vdk
