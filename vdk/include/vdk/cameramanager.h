// CameraManager: the recorder's state for one camera. It keeps the camera
// record and the camera's effective recording settings, turns the weekly
// schedule into absolute intervals, computes the keep window the stream
// managers use for event padding, decides the recording mode of each
// segment, and owns one StreamManager per (channel, stream type). Segments,
// events, chunk errors, file events, statistics and lost-recording
// collection and saved-recording sizes all pass through it to the right
// stream.
//
// Created and used on the request-handler thread the camera is pinned to;
// never locked.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/timemanager.h"
#include "qvcommon/db/camera.h"
#include "qvcommon/db/savedrecordinginfo.h"
#include "qvcommon/db/streaminfo.h"
#include "qvcommon/db/streamstats.h"
#include "qvcommon/fileinfo.h"
#include "qvcommon/typeutils.h"
#include "vdk/lostrecordinginfo.h"
#include "vdk/streammanager.h"

namespace qv {
class Db;
class FileManager;
}  // namespace qv

namespace qv::vdk {

class CameraHost;
class Segment;

class CameraManager : public std::enable_shared_from_this<CameraManager> {
 public:
  // initial_stats: the camera's statistics read at start-up, or null. host
  // may be empty.
  CameraManager(std::shared_ptr<qv::Camera> camera, const qv::RecordingSettings& settings,
                const std::list<qv::StreamStats>* initial_stats, std::shared_ptr<qv::FileManager> file_manager,
                std::shared_ptr<qv::Db> db, std::shared_ptr<CameraHost> host);
  ~CameraManager();
  CameraManager(const CameraManager&) = delete;
  CameraManager& operator=(const CameraManager&) = delete;

  void SetupCamera(const qv::RecordingSettings& settings, const std::list<qv::StreamStats>* initial_stats);
  void UpdateSchedules();
  // Appends the weekly intervals (seconds from Monday 00:00) of one entry.
  void ConvertToScheduleIntervals(std::vector<schedule_interval_t>& out, const qv::ScheduleEntry& entry);
  qv::RecordingMode GetRecordingMode(const std::shared_ptr<Segment>& segment);
  void ProcessSegment(const std::shared_ptr<Segment>& segment);
  // Empty when absent and not created.
  std::shared_ptr<StreamManager> GetStreamManager(qv::StreamChannel channel, qv::StreamType type,
                                                  const qv::StreamStats* initial_stats, bool create);
  void RecordEvent(const RecordingEvent& event);
  void HandleRecordChunkError(const qv::StreamInfo& stream);
  // A chunk of the stream dropped before it reached the stream: its range
  // is lost (StreamManager::AddLostChunk).
  void AddLostRecording(qv::StreamChannel channel, qv::StreamType type, int64_t start, int64_t end);
  void GetCameraStats(std::vector<qv::StreamStats>& out);
  void GetLostRecordings(std::list<LostRecordingInfo>& out);
  void RecycleFileDone(const qv::FileInfoEx& file);
  void ApplyContentIntervalDeletion(qv::StreamChannel channel, qv::StreamType type, const qv::FileInfoEx& file,
                                    uint64_t start, uint64_t end);
  // quality: 0 every stream, 1 HQ, 2 LQ.
  void OnContentDeletionDone(qv::StreamQuality quality, uint64_t start, uint64_t end);
  bool AddSavedRecording(const std::string& document_id, const std::string& event_id, int64_t start, int64_t end);
  // Sizes released by a removed saved recording, per stream and volume.
  void ApplyUnlockedSizes(const std::list<qv::StreamVolumeSize>& records);
  void CloseTranscoder();
  std::string GetMac() const;
  void ClearStreams();
  // Writes every stream's pending end times; a row that refuses its end
  // does not keep the others from theirs. Stops when the database cannot
  // be reached (the next start-up sets the ends from the files): false
  // then.
  bool FlushEndTimes();
  // The camera was deleted: its queued segments go with it.
  void SettleStreams(const char* status);

  bool GetTranscoding() const { return transcoding_; }
  const std::shared_ptr<CameraHost>& GetHost() const { return host_; }
  int32_t GetKeepWindow() const { return keep_window_; }
  const std::vector<schedule_interval_t>& GetWeeklySchedule() const { return weekly_schedule_; }
  const std::vector<schedule_interval_t>& GetScheduleIntervals() const { return schedule_intervals_; }
  const std::map<std::string, std::shared_ptr<StreamManager>>& GetStreams() const { return stream_map_; }
  const std::shared_ptr<qv::Camera>& GetCamera() const { return camera_; }

 private:
  // The locked sizes of the records move by sign x size.
  void ApplyLockedSizes(const std::list<qv::StreamVolumeSize>& records, int64_t sign, const char* method);

  std::string log_prefix_;
  int32_t trace_ = 0;
  int32_t stats_trace_ = 0;
  int32_t lost_trace_ = 0;
  std::shared_ptr<qv::Camera> camera_;
  int64_t pre_padding_secs_ = -1;
  int64_t smart_detect_pre_padding_secs_ = -1;
  int64_t min_motion_event_trigger_ = -1;
  int32_t mode_ = 100;
  int32_t out_schedule_mode_ = 100;
  int32_t in_schedule_mode_ = 100;
  std::vector<schedule_interval_t> weekly_schedule_;
  std::vector<schedule_interval_t> schedule_intervals_;
  int32_t keep_window_ = -1;
  std::shared_ptr<qv::FileManager> file_manager_;
  std::shared_ptr<qv::Db> db_;
  std::shared_ptr<CameraHost> host_;
  std::map<std::string, std::shared_ptr<StreamManager>> stream_map_;
  // The camera's recent events, handed to a rotating stream made after they
  // came (the first chunk of a stream follows its event often enough).
  std::map<std::string, StreamManager::EventInterval> recent_events_;
  bool transcoding_ = true;
  int64_t hq_retention_ = -1;
  int64_t lq_retention_ = -1;
};

}  // namespace qv::vdk
