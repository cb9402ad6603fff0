// What the product's application has configured for recording, as the
// database layer reads it from the "cameras" and "nvrs" tables: the weekly
// schedule entry, the recording settings of a camera or of the NVR, and the
// camera record. The housekeeper builds them every settings pass and hands
// copies (settings) or shared pointers (cameras) to the request handlers.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "qvcommon/typeutils.h"

namespace qv {

// Codec tag of H.264 video, the codec a camera records unless it says
// otherwise.
inline constexpr uint64_t kRecordingDefaultVideoCodec = 0x5648323634000000ULL;

// One weekly recording interval. Values are kept as stored, without range
// checks; the camera manager turns them into minutes of the week.
struct ScheduleEntry {
  int32_t start_hour = 0;
  int32_t start_minute = 0;
  int32_t duration_minutes = 0;
  // Index 0 Monday ... 6 Sunday: the days on which the interval starts.
  std::array<bool, 7> days{};
};

// Recording settings of one camera, or the NVR's global ones. A plain value,
// copied between threads.
struct RecordingSettings {
  int64_t pre_padding_secs = 2;
  int64_t smart_detect_pre_padding_secs = 2;
  int64_t min_motion_event_trigger = 1000;  // milliseconds
  RecordingMode mode = RecordingMode::ALWAYS;
  RecordingMode out_schedule_mode = RecordingMode::ALWAYS;  // outside the schedule when mode is SCHEDULE
  RecordingMode in_schedule_mode = RecordingMode::ALWAYS;
  // Alternates applied when the storage allows only event recording.
  RecordingMode event_only_mode = RecordingMode::ALWAYS;
  RecordingMode event_only_out_schedule_mode = RecordingMode::ALWAYS;
  RecordingMode event_only_in_schedule_mode = RecordingMode::ALWAYS;
  int64_t retention_duration = -1;     // milliseconds; -1 none
  int64_t retention_duration_lq = -1;  // milliseconds; -1 none
  std::list<ScheduleEntry> schedules;
  uint64_t video_codec = kRecordingDefaultVideoCodec;  // codec tag
  // Set by the housekeeper from the NVR; empty counts as enabled.
  std::optional<bool> timelapse_enabled;
  std::string recording_path;
  bool recordings_paused = false;
  std::string recordings_paused_reason;
  bool has_channel_hq = false;
  bool has_channel_lq = false;
  bool has_channel_aq = false;
};

// One camera row: its settings followed by its identity. Always created with
// std::make_shared and shared between the housekeeper and the request
// handler that records the camera.
struct Camera : RecordingSettings {
  std::string id;
  std::string mac;
  bool use_global = false;  // follows the NVR's global settings
  std::string volume_tag;   // filled by the camera manager
  int64_t auto_retention = -1;
  int64_t auto_retention_lq = -1;
};

// True when mac is a camera MAC as the database holds it: twelve hexadecimal
// digits, optionally followed by "-" and a decimal number. Values that fail
// belong to re-adopted camera records and are never used, neither as
// results nor in partition names.
bool IsCameraMac(const std::string& mac);

}  // namespace qv
