/*
 * Runs queued jobs one after another on a thread owned by the handler, using an io_context as the
 * queue. Start launches Run, which builds the database and file helpers and then serves the loop.
 * Post counts a job and queues it, and the job's body ends with JobDone to take the count back.
 * Stop ends the loop without waiting, and Join waits for the thread, so an owner calls Stop before
 * Join or destruction.
 */
#include "vdk/heavytaskhandler.h"

#include <boost/asio/post.hpp>

#include <utility>

#include "common/platform.h"
#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcherif.h"
#include "vdk/traceconfig.h"
#include "heavytaskhandler/heavytasklog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;

// A missing trace configuration counts as tracing off. The constructor stores the answer, so later
// changes to the setting do not reach an existing handler.
bool HeavyTaskTrace() {
  const auto trace = TraceConfig::GetInstance();
  return trace && trace->trace_heavy_task_handler != 0;
}

}  // namespace

// Shared by all handlers: fetch_add returns the old value, so the first handler gets r_id 0 and
// the next gets 1.
std::atomic<uint32_t> HeavyTaskHandler::next_r_id_{0};
std::mutex HeavyTaskHandler::saved_snapshots_mutex_;

HeavyTaskHandler::HeavyTaskHandler(RequestDispatcherIf* dispatcher)
    : r_id(next_r_id_.fetch_add(1)), dispatcher_(dispatcher), trace_(HeavyTaskTrace()) {}

// Only waits. While the work guard is held the loop does not end by itself, so without an earlier
// Stop this would block.
HeavyTaskHandler::~HeavyTaskHandler() { Join(); }

// The previous thread must have been joined before another Start, since assigning over a joinable
// std::thread terminates the process.
void HeavyTaskHandler::Start() { thread_ = std::thread([this] { Run(); }); }

void HeavyTaskHandler::Stop() {
  {
    // Run sets the guard on its own thread, so both sides take the mutex.
    std::lock_guard<std::mutex> lock(work_guard_mutex_);
    work_guard_.reset();
  }
  // Dropping the guard alone would let the queue drain first; stop makes run return as soon as the
  // current job ends, leaving queued jobs unrun.
  io_context_.stop();
}

void HeavyTaskHandler::Join() {
  if (thread_.joinable()) {
    thread_.join();
    // After the join: a job still running at Stop counts itself down when it
    // ends, which would leave the count below 0.
    queue_size_.store(0);
  }
}

int HeavyTaskHandler::GetQueueSize() {
  // Includes the job now running, since the count drops only in JobDone: with one running and two
  // waiting it is 3.
  const int32_t size = queue_size_.load();
  if (trace_) {
    HTH_LOG(LOG_LEVEL_INFO, "GetQueueSize") << "queue_size=" << size;
  }
  return size;
}

void HeavyTaskHandler::Run() {
  HTH_LOG(LOG_LEVEL_INFO, "Run") << "r_id=" << r_id;
  setThreadName(("hth_" + std::to_string(r_id)).c_str());

  const auto service = RecordingService::GetInstance();
  const auto trace = TraceConfig::GetInstance();
  db_ = std::make_shared<qv::Db>(service->GetConnectionPool());
  db_->SetTrace(trace->trace_db != 0);
  file_manager_ = std::make_shared<qv::FileManager>(db_, static_cast<int64_t>(service->GetTzrFileSize()),
                                                    dispatcher_, dispatcher_);
  file_manager_->SetTrace(static_cast<uint32_t>(trace->trace_file_manager));
  tmpfs_manager_ = service->GetTmpfsManager();

  {
    // The guard keeps run from returning when the queue is empty. Jobs posted before this point
    // simply wait in the io_context.
    std::lock_guard<std::mutex> lock(work_guard_mutex_);
    // A Stop that came first has stopped the loop already; run returns at once.
    work_guard_ = std::make_shared<WorkGuard>(io_context_.get_executor());
  }
  io_context_.run();

  // Released on this thread, after the loop has ended and no job body can be using them.
  db_.reset();
  file_manager_.reset();
  tmpfs_manager_.reset();
  HTH_LOG(LOG_LEVEL_INFO, "Run") << "r_id=" << r_id << " ################## HEAVY TASK THREAD # " << r_id
                                 << " EXIT ##################";
}

void HeavyTaskHandler::Post(std::function<void()> body) {
  // Counted before posting; otherwise a quick job could count itself down first and show -1.
  queue_size_.fetch_add(1);
  boost::asio::post(io_context_, std::move(body));
}

void HeavyTaskHandler::JobDone(const char* method) {
  queue_size_.fetch_sub(1);
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# HeavyTaskHandler::" << method << " ";
}

void HeavyTaskHandler::Ping() {
  HTH_ENTER("Ping") << "queue_size_=" << queue_size_.load();
  Post([this] { DoPing(); });
  HTH_EXIT("Ping") << "queue_size_=" << queue_size_.load();
}

// Waits behind every job posted before it, so an answer tells the
// housekeeper that this handler's queue moves.
void HeavyTaskHandler::DoPing() {
  HTH_ENTER("DoPing") << "queue_size_=" << queue_size_.load();
  dispatcher_->HthPong();
  JobDone("DoPing");
}

void HeavyTaskHandler::LogStats(const std::string& camera, const std::string& stream, const std::string& suffix,
                                uint64_t size, uint64_t locked_size, uint64_t start, uint64_t end,
                                uint64_t duration) {
  KWEL_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP)
      << "HeavyTaskHandler::LogStats Initial stats: camera_id=" << camera << " " << stream
      << " size=" << SizeToString(size, true) << " locked_size=" << SizeToString(locked_size, true)
      << " start=" << DateTimeToString(static_cast<int64_t>(start), true, false, true)
      << " end=" << DateTimeToString(static_cast<int64_t>(end), true, false, true)
      << " duration=" << DurationToString(static_cast<int64_t>(duration), true)
      << (suffix.empty() ? std::string() : " " + suffix);
}

// Prefers the uuid, then the tag, and falls back to the path itself when no volume matches it.
std::string HeavyTaskHandler::VolumeName(const std::string& video_path) {
  if (const VolumeInfo* volume = StorageManager::GetInstance()->GetVolumeByPath(video_path)) {
    return volume->uuid.empty() ? volume->tag : volume->uuid;
  }
  return video_path;
}

void HeavyTaskHandler::LogStatsByVolume(const std::string& camera, const std::string& stream,
                                        const qv::StreamStats& stats, uint64_t duration) {
  LogStats(camera, stream, "total", stats.size, stats.locked_size, stats.start, stats.end, duration);
  for (const auto& [path, volume_stats] : stats.volumes) {
    // The total line uses the duration passed in, while a volume line uses its span: start 100 and
    // end 160 give 60, whatever gaps lie between.
    LogStats(camera, stream, "v=" + VolumeName(path), volume_stats.size, volume_stats.locked_size, volume_stats.start,
             volume_stats.end, volume_stats.end - volume_stats.start);
  }
}

}  // namespace qv::vdk
