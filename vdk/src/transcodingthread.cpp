/*
 * Turns camera segments into timelapse files and live frames on one worker thread with an asio
 * loop. Public methods post work to the loop, where the Do methods and the transcoder callbacks
 * run one after another, so the two maps need no lock. DoTranscodeSegment finds or builds a
 * stream's transcoder and feeds it; inside that call the callbacks write GOP files for the host
 * and pass frames to subscribers. streams_ keeps entries by MAC and channel, disabled and failed
 * ones included; transcoder_params_ keeps those with a transcoder by its id, for callbacks and
 * subscriptions. Stop must precede Join.
 */
#include "vdk/transcodingthread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/platform.h"
#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "orvia/vexaron/streaming/v1/api.pb.h"
#include "qvcommon/db/camera.h"
#include "qvcommon/db/streaminfo.h"
#include "qvcommon/filemanager.h"
#include "transcoder/transcoder.h"
#include "vdk/recordingservice.h"
#include "vdk/segment.h"
#include "vdk/traceconfig.h"
#include "vdk/transcoder/gop_chunk.h"
#include "vdk/transcoder/transcoderconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

// Given to a subscriber's CloseWithError when no registered transcoder, or no opened stream of it,
// serves the requested channel.
constexpr int kNoTranscoderError = 12;
// Least time between two attempts to build a transcoder for a stream whose entry is still in
// streams_.
constexpr int64_t kRetrySpacingMillis = 5000;
constexpr int64_t kFeedStep = -4900;
constexpr uint16_t kTimelapseClientType = 1;

int Channel(qv::StreamChannel channel) { return static_cast<int>(channel); }

int64_t WallClockMillis() { return static_cast<int64_t>(getWallClockMicros() / 1000); }

std::string ErrnoText(int error) {
  char buffer[128];
  // The GNU strerror_r returns the text and may leave the buffer untouched, so the string is built
  // from the return value and not from the buffer.
  return std::string(::strerror_r(error, buffer, sizeof(buffer)));
}

// Lower-case name of a source codec as the transcoding service knows it.
std::string ServiceCodecName(kwel::media::codec_type_t codec) {
  // MJPEG is the one codec spelled out here; the others go by the name the media library gives
  // them.
  if (codec == kwel::media::CODEC_VIDEO_MJPEG) return "mjpeg";
  return kwel::media::CodecTypeToString(codec);
}

// Writes all bytes; false with errno set.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  // write may take fewer bytes than asked. With 100 bytes and a return of 60, data moves on by 60
  // and the next pass writes the remaining 40. A size of 0 succeeds without a call.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal that arrives before any byte is written is no failure, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Shared by all instances: the first thread object gets w_id 0, the next 1. Being atomic, it gives
// distinct ids even to objects built at the same time.
std::atomic<uint32_t> TranscodingThread::next_w_id_{0};

// The work guard keeps io_context_.run() from returning while the queue is empty. The thread is
// started in the body, after the initialisers, because Run uses these members at once.
TranscodingThread::TranscodingThread(std::shared_ptr<TranscodingHost> handler, const std::string& tmpfs_path)
    : w_id(next_w_id_.fetch_add(1)),
      work_(std::make_unique<WorkGuard>(io_context_.get_executor())),
      handler_(std::move(handler)),
      tmpfs_path_(tmpfs_path),
      trace_(TraceConfig::GetInstance()->trace_transcoder) {
  thread_ = std::thread([this] { Run(); });
}

// Stop has to come first: with the work guard still in place the loop would go on and the join
// would wait for it. The join must finish before the members go, since the thread works on this
// object.
TranscodingThread::~TranscodingThread() {
  Stop();
  Join();
}

// Body of the worker thread. Service settings are read here, before the loop starts, so the
// handlers find transcoder_uri_ and config_ set and need no check of their own. Without a tmpfs
// path or a config the loop is not entered and the thread goes straight to the clean-up below.
void TranscodingThread::Run() {
  setThreadName(("w_" + std::to_string(w_id)).c_str());
  const auto service = RecordingService::GetInstance();
  if (!service) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::Run w_id=" << w_id << " Fail to get the recording service";
    return;
  }
  transcoder_uri_ = service->GetTranscoderUri();
  config_ = service->GetTranscoderConfig();
  if (tmpfs_path_.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::Run w_id=" << w_id << " Failed to get tmpfs path";
  } else if (!config_) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::Run w_id=" << w_id << " Fail to get the transcoder config";
  } else {
    // Blocks until Stop and runs the posted handlers one at a time on this thread.
    io_context_.run();
  }
  // The transcoders close (and flush) when their last owner goes; the maps
  // are emptied first, so their callbacks find nothing to change.
  std::map<std::string, TranscoderParamsPtr> streams;
  std::map<uint64_t, TranscoderParamsPtr> transcoders;
  streams.swap(streams_);
  transcoders.swap(transcoder_params_);
  transcoders.clear();
  // An entry with a transcoder was in both maps, so clearing the first one did not release it;
  // this drops the second reference. It is done before handler_ and config_ are released.
  streams.clear();
  handler_.reset();
  config_.reset();
  KWEL_LOG(LOG_LEVEL_INFO) << "r_id=" << w_id << " ################## TRANSCODING THREAD # " << w_id
                           << " EXIT ##################";
}

// Sets the flag before stopping the loop, so a handler that is still running sees its callbacks
// return early. Handlers still queued are not run once the io_context has stopped. A second call,
// such as the one from the destructor after an explicit Stop, changes nothing.
void TranscodingThread::Stop() {
  KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::Stop w_id=" << w_id;
  stopping_.store(true);
  {
    // Resetting a unique_ptr from two threads at once is a data race, so calls to Stop take turns
    // here.
    std::lock_guard<std::mutex> lock(work_mutex_);
    work_.reset();
  }
  io_context_.stop();
}

// Waits for the worker to end but does not end the loop itself; Stop does that. A repeated call
// finds the thread no longer joinable and returns at once.
void TranscodingThread::Join() {
  stopping_.store(true);
  if (thread_.joinable()) {
    queue_size_.store(0);
    thread_.join();
  }
}

// Entry point for other threads: it filters the segment and posts the rest of the work. A segment
// turned away here is merely released by this method, and the caller gets no result.
void TranscodingThread::TranscodeSegment(std::shared_ptr<Segment> segment) {
  if (!segment) return;
  if (stopping_.load()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::TranscodeSegment w_id=" << w_id << " exiting";
    return;
  }
  const uint32_t pending = queue_size_.load();
  // Keeps a slow transcoder from piling up segments without bound. Close requests raise the same
  // counter but are not turned away by it; subscriptions are not counted.
  if (pending >= kQueueLimit) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "TranscodingThread::TranscodeSegment w_id=" << w_id
                                << " rejecting segment due to queue saturation queue_size_=" << pending
                                << " limit=" << kQueueLimit << " segment=" << segment->path_;
    return;
  }
  if (pending > 10) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::TranscodeSegment w_id=" << w_id << " queue_size_=" << pending;
  }
  // Timelapse files made by OnGopsAvailable carry the type TIMELAPSE, so one that came back
  // through this method would stop here and not be transcoded again.
  if (segment->stream_info_.type != qv::StreamType::ROTATING) {
    if (trace_ != 0) {
      KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::TranscodeSegment No transcoding done for stream mac="
                               << escapeText(segment->stream_info_.mac)
                               << " source_channel=" << Channel(segment->stream_info_.channel)
                               << " type=" << static_cast<int>(segment->stream_info_.type);
    }
    return;
  }
  // Counted before the post: the worker may run the handler at once, and its decrement must not
  // come before this increment.
  queue_size_.fetch_add(1);
  // The closure holds the segment while it waits in the queue; mutable lets the handler move it
  // out again.
  boost::asio::post(io_context_, [this, segment = std::move(segment)]() mutable {
    DoTranscodeSegment(std::move(segment));
  });
}

// Finds the stream's entry, replaces its transcoder when there is none or the codec has changed,
// and feeds it the segment. The transcoder's callbacks run inside Transcode, so files and live
// frames are handed on before this returns. A failed segment gets one more try with a fresh
// transcoder.
void TranscodingThread::DoTranscodeSegment(std::shared_ptr<Segment> segment) {
  queue_size_.fetch_sub(1);
  // Durations only: the monotonic clock.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string& mac = segment->stream_info_.mac;
  const int channel = Channel(segment->stream_info_.channel);
  struct stat st {};
  // Checked before the entry is touched, so a file that disappeared while the segment was queued
  // neither creates nor resets a transcoder.
  if (::stat(segment->path_.c_str(), &st) != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::DoTranscodeSegment Segment file not found " << segment->path_
                              << " error:" << ErrnoText(errno);
    return;
  }
  // Has to be built exactly as entry->name in InitTranscoder, or the lookup would miss: the MAC,
  // an underscore and the channel number, so channel 1 gives the MAC followed by "_1".
  const std::string name = mac + "_" + std::to_string(channel);
  TranscoderParamsPtr entry;
  if (auto it = streams_.find(name); it != streams_.end()) {
    entry = it->second;
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoTranscodeSegment stream_name=" << escapeText(name)
                             << " not found";
  }
  // The disabled entry stays in streams_ as a remembered answer, so later segments of the stream
  // end here without asking the config again, until DoCloseTranscoders removes the entry.
  if (entry && !entry->enabled) {
    if (trace_ != 0) {
      KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoTranscodeSegment Transcoding disabled for stream mac="
                               << escapeText(mac) << " source_channel=" << channel;
    }
    return;
  }
  if (entry && entry->codec != segment->stream_info_.codec) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoTranscodeSegment Camera video codec changed for stream mac="
                             << escapeText(mac) << " source_channel=" << channel << " from "
                             << kwel::media::CodecTypeToString(entry->codec) << " to "
                             << kwel::media::CodecTypeToString(segment->stream_info_.codec);
    // This leaves entry->transcoder null, which leads into the block below, where a transcoder for
    // the new codec is built, subject to the same retry spacing.
    CloseTranscoder(*entry);
    // Their stream ends with the old codec's transcoder.
    TellObserversClosed(*entry, "DoTranscodeSegment");
  }
  if (!entry || !entry->transcoder) {
    const int64_t now = WallClockMillis();
    // An entry created at 10000 is left alone up to 14999 (4999 <= 4999) and replaced from 15000
    // on. If the wall clock was set back, the negative difference becomes a huge unsigned number,
    // so the attempt is made at once instead of waiting for the clock to catch up.
    if (entry && entry->creation_time != 0 &&
        static_cast<uint64_t>(now - entry->creation_time) <= static_cast<uint64_t>(kRetrySpacingMillis - 1)) {
      KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoTranscodeSegment Transcoder last connection attempt less than "
                               << kRetrySpacingMillis << " ms ago. Skipping";
      return;
    }
    entry = InitTranscoder(segment);
    // InitTranscoder does not return null, but its entry may be disabled, or enabled without a
    // transcoder when Init failed. A disabled entry has no transcoder either, so this test comes
    // first; otherwise an unconfigured stream would be logged as an error.
    if (!entry->enabled) {
      if (trace_ != 0) {
        KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoTranscodeSegment Transcoding disabled for stream mac="
                                 << escapeText(mac) << " source_channel=" << channel;
      }
      return;
    }
    if (!entry->transcoder) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::DoTranscodeSegment Failed to init transcoder for stream mac="
                                << escapeText(mac) << " source_channel=" << channel;
      return;
    }
  }
  TranscoderFeedParams feed;
  // Without a wall-clock start the feed keeps its default values. With a start but no end, end is
  // set to -1.
  if (segment->start_ts_wc_ > 0) {
    feed.start = segment->start_ts_wc_;
    feed.end = segment->end_ts_wc_ > 0 ? segment->end_ts_wc_ : -1;
    feed.step = kFeedStep;
  }
  uint32_t rc = entry->transcoder->Transcode(segment, feed);
  if (rc != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::DoTranscodeSegment Failed to transcode segment: "
                              << segment->path_ << " error: " << rc << " Resetting transcoder";
    // The failed transcoder is closed and the same segment is given to a new one. InitTranscoder
    // puts a new entry in streams_ and tells the subscribers of the old one that it has closed, so
    // they do not move over to the new one.
    CloseTranscoder(*entry);
    entry = InitTranscoder(segment);
    if (entry->transcoder) {
      rc = entry->transcoder->Transcode(segment, feed);
      if (rc != 0) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::DoTranscodeSegment Retry failed for segment: "
                                  << segment->path_ << " error: " << rc;
        CloseTranscoder(*entry);
      }
    }
    // When the rebuild gave no transcoder, rc still holds the error of the first attempt. Erasing
    // the entry also drops its creation_time, on which the retry spacing rests; the failed Init
    // further up keeps its entry and so does wait.
    if (rc != 0 || !entry->transcoder) {
      rc = rc != 0 ? rc : kTranscodeNoGraph;
      // The next segment of the stream starts afresh, without waiting.
      streams_.erase(name);
    }
  }
  // Set on success alone, whether at the first try or the second; after a failure the segment
  // keeps the value it had.
  if (rc == 0) segment->transcode_end_ts_ = static_cast<uint64_t>(GetTimeMillis());
  if (trace_ != 0) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    KWEL_LOG(LOG_LEVEL_DEBUG) << "TranscodingThread::DoTranscodeSegment segment=" << segment->path_ << " in " << ms
                              << " ms";
  }
}

// Builds a new entry for the segment's stream, puts it in streams_ in place of an older one and
// tries to start a transcoder for it. The entry is returned and stays in streams_ on failure too:
// enabled == false means there is nothing to transcode, a null transcoder on an enabled entry
// means that Init failed.
TranscodingThread::TranscoderParamsPtr TranscodingThread::InitTranscoder(const std::shared_ptr<Segment>& segment) {
  const qv::StreamInfo& info = segment->stream_info_;
  const std::string mac_text = escapeText(info.mac);
  const int channel = Channel(info.channel);
  const std::string codec_text = kwel::media::CodecTypeToString(info.codec);
  if (trace_ != 0) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "TranscodingThread::InitTranscoder name=" << mac_text << " source_channel=" << channel
                              << " type=" << static_cast<int>(info.type) << " codec=" << codec_text;
  }
  auto entry = std::make_shared<TranscoderParams>();
  entry->name = info.mac + "_" + std::to_string(channel);
  entry->camera_id = info.camera_id;
  entry->mac = info.mac;
  entry->codec = info.codec;
  entry->source_channel = info.channel;
  // Taken before the outcome is known, so failed attempts count for the retry spacing as well.
  entry->creation_time = WallClockMillis();
  // The entry replaced here takes its subscribers along: they are told
  // rather than left waiting on a stream that no longer feeds them.
  if (auto it = streams_.find(entry->name); it != streams_.end()) {
    TranscoderParamsPtr old = it->second;
    // Has to happen while the old entry can still be found by its transcoder id, because GOPs
    // flushed during the close are stored through that lookup.
    if (old->transcoder) CloseTranscoder(*old);
    TellObserversClosed(*old, "InitTranscoder");
  }
  // Stored before the checks below, so that a refusal is remembered and the next segment need not
  // repeat them.
  streams_[entry->name] = entry;
  // The MAC names the timelapse files: a value that is no camera MAC never
  // becomes part of a path.
  if (!qv::IsCameraMac(info.mac)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::InitTranscoder FAILED! Invalid MAC for timelapse file: "
                              << mac_text;
    entry->enabled = false;
    return entry;
  }
  // The outputs depend on both the source codec and the source channel. An empty list means that
  // nothing is configured for the pair, which disables the stream and is no error.
  std::vector<stream_params_t> streams = config_->GetStreamParams(info.codec, info.channel);
  if (streams.empty()) {
    if (trace_ != 0) {
      KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::InitTranscoder No transcoding configured for stream mac="
                               << mac_text << " source_channel=" << channel << " codec=" << codec_text;
    }
    entry->enabled = false;
    return entry;
  }
  auto transcoder = std::make_shared<Transcoder>();
  entry->transcoder = transcoder;
  // Registered before Init, so that a callback raised while Init runs finds the entry by its id.
  // Init failing undoes this below.
  transcoder_params_[transcoder->TranscoderId()] = entry;
  for (stream_params_t& stream : streams) {
    if (trace_ != 0) {
      KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::InitTranscoder Stream: " << stream.ToString();
    }
    // Copied out for the lambdas: they outlive this loop, and the stream itself is moved into the
    // open parameters afterwards. They also hold a plain this, which stays valid because the
    // destructor joins the worker first.
    const qv::StreamChannel dest = stream.dest_channel;
    // Called synchronously by the transcoder on this thread.
    stream.on_stream_opened = [this, dest](uint64_t transcoder_id, uint64_t stream_id) {
      OnStreamOpened(dest, transcoder_id, stream_id);
    };
    stream.on_frames_available = [this, dest](uint64_t transcoder_id, uint64_t stream_id,
                                              std::shared_ptr<gops_transcoded> gops) {
      OnFramesAvailable(dest, transcoder_id, stream_id, std::move(gops));
    };
    stream.on_gops_available = [this, dest](uint64_t transcoder_id, uint64_t stream_id, bool flush,
                                            std::shared_ptr<gops_transcoded> gops) {
      OnGopsAvailable(dest, transcoder_id, stream_id, flush, std::move(gops));
    };
  }
  TranscoderOpenParams open;
  open.uri = transcoder_uri_;
  open.codecType = info.codec;
  open.codecName = ServiceCodecName(info.codec);
  // Leaves the local list empty, so the callbacks must be in place by now.
  open.streams = std::move(streams);
  open.clientType = kTimelapseClientType;
  open.clientName = info.mac;
  const std::string tag = info.mac + "-" + std::to_string(static_cast<uint32_t>(channel)) + "-t";
  const int32_t rc = transcoder->Init(open, tag);
  if (rc != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::InitTranscoder FAILED! Could not init Transcoder for name="
                              << mac_text << " source_channel=" << channel << " type=" << static_cast<int>(info.type)
                              << " codec=" << codec_text;
    // The id is unregistered but the entry stays in streams_, enabled and without a transcoder.
    // Later segments of the stream then wait out the retry spacing counted from its creation_time.
    transcoder_params_.erase(transcoder->TranscoderId());
    entry->transcoder.reset();
    return entry;
  }
  if (trace_ != 0) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "TranscodingThread::InitTranscoder name=" << mac_text << " source_channel=" << channel
                              << " OK";
  }
  return entry;
}

// Closes the entry's transcoder, if it has one, and unregisters it; a second call does nothing.
// The erase drops a reference to the entry, so the caller must hold a shared pointer of its own
// while passing it by reference.
void TranscodingThread::CloseTranscoder(TranscoderParams& entry) {
  std::shared_ptr<Transcoder> transcoder = std::move(entry.transcoder);
  if (!transcoder) return;
  // Close comes before the erase: it flushes, and OnGopsAvailable needs the id still registered to
  // store the last GOPs. The local pointer keeps the transcoder alive for the TranscoderId call
  // that follows.
  transcoder->Close();
  transcoder_params_.erase(transcoder->TranscoderId());
}

void TranscodingThread::TellObserversClosed(TranscoderParams& entry, const char* caller) {
  std::map<uint32_t, TranscoderParams::ObserverEntry> observers;
  // Emptied before anyone is called, so each subscriber is told once and a call that leads back to
  // the entry cannot disturb the loop.
  observers.swap(entry.observers);
  for (auto& [id, observer] : observers) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::" << caller << " Closing rpc_stream_id=" << id;
    if (observer.observer) observer.observer->OnTranscoderClose();
  }
}

// The id is copied into the handler, since the caller's string may be gone by the time it runs.
void TranscodingThread::CloseTranscoders(const std::string& camera_id) {
  KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::CloseTranscoders w_id=" << w_id
                           << " camera_id=" << escapeText(camera_id);
  queue_size_.fetch_add(1);
  boost::asio::post(io_context_, [this, camera_id] { DoCloseTranscoders(camera_id); });
}

// Removes the camera's entries altogether, disabled ones included, so its next segment reads the
// configuration again and does not wait for the retry spacing.
void TranscodingThread::DoCloseTranscoders(const std::string& camera_id) {
  queue_size_.fetch_sub(1);
  // Names are collected first because erasing from streams_ inside the loop over it would
  // invalidate the iterator. A camera can have several entries, one for each source channel.
  std::vector<std::string> names;
  for (const auto& [name, entry] : streams_) {
    if (entry->camera_id == camera_id) names.push_back(name);
  }
  for (const std::string& name : names) {
    // This copy keeps the entry alive after both maps have let go of it.
    TranscoderParamsPtr entry = streams_[name];
    TellObserversClosed(*entry, "DoCloseTranscoders");
    // Closed while still registered: its last GOPs are stored.
    CloseTranscoder(*entry);
    streams_.erase(name);
  }
}

void TranscodingThread::OnStreamOpened(qv::StreamChannel dest_channel, uint64_t transcoder_id, uint64_t stream_id) {
  if (stopping_.load()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::OnStreamOpened w_id=" << w_id << " exiting";
    return;
  }
  const auto it = transcoder_params_.find(transcoder_id);
  if (it == transcoder_params_.end()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::OnStreamOpened transcoder_id=" << transcoder_id
                              << " not found for dest_channel " << Channel(dest_channel) << " stream_id=" << stream_id;
    return;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::OnStreamOpened transcoder_id=" << transcoder_id
                           << " found. Set stream_id=" << stream_id << " for dest_channel " << Channel(dest_channel);
  // DoLiveTimelapseSubscribe looks up this id to ask the transcoder for the GOP in progress. If
  // two streams have the same destination channel, the later one replaces the earlier.
  it->second->stream_ids[dest_channel] = stream_id;
}

// Every complete GOP (and, when flushing, the one in progress) becomes a
// timelapse file in the chunk area that the request handler records like a
// chunk; the segment owns the file from then on and deletes it when done.
void TranscodingThread::OnGopsAvailable(qv::StreamChannel dest_channel, uint64_t transcoder_id, uint64_t stream_id,
                                        bool flush, std::shared_ptr<gops_transcoded> gops) {
  if (stopping_.load()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::OnGopsAvailable w_id=" << w_id << " exiting";
    return;
  }
  if (!gops) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::OnGopsAvailable No gops buffer";
    return;
  }
  const int dest = Channel(dest_channel);
  KWEL_LOG(LOG_LEVEL_DEBUG) << "TranscodingThread::OnGopsAvailable transcoder_id=" << transcoder_id
                            << " stream_id=" << stream_id << " flash=" << (flush ? 1 : 0)
                            << " gops_size=" << gops->gops.size();
  const auto found = transcoder_params_.find(transcoder_id);
  if (found == transcoder_params_.end()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::OnGopsAvailable transcoder_id=" << transcoder_id
                              << " not found in transcoder_params_ for dest_channel=" << dest
                              << " stream_id=" << stream_id;
    return;
  }
  const TranscoderParams& entry = *found->second;
  const size_t n = gops->gops.size();
  for (size_t k = 1; k <= n; ++k) {
    const std::string prefix = "TranscodingThread::OnGopsAvailable GOP[" + std::to_string(k) + "/" + std::to_string(n);
    const std::shared_ptr<gop_chunk_t>& chunk = gops->gops[k - 1];
    if (!chunk) {
      KWEL_LOG(LOG_LEVEL_ERROR) << prefix << "] is null. Skipping";
      continue;
    }
    // The GOP in progress is stored only on a flush, when no further frames will complete it.
    // Null, unfinished and empty GOPs are passed over, whereas a failure to create, write or stat
    // a file below ends the whole delivery.
    if (!chunk->complete_gop_ && !flush) {
      KWEL_LOG(LOG_LEVEL_INFO) << prefix << "] is incomplete and no flash. Skipping";
      continue;
    }
    if (chunk->frames_count_ == 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << prefix << "] has no frames. Skipping";
      continue;
    }
    // A GOP from 1000 to 61000 for channel 2 is named "timelapse_", the MAC, then
    // "_2_1000_61000.tzr". The MAC has passed IsCameraMac, as InitTranscoder creates no transcoder
    // without that check.
    const std::string path = tmpfs_path_ + "/timelapse_" + entry.mac + "_" + std::to_string(dest) + "_" +
                             std::to_string(chunk->start_ts_) + "_" + std::to_string(chunk->end_ts_) + ".tzr";
    // The file gets the TZR bytes alone; the GIF and fMP4 sizes are merely logged.
    const uint32_t size = chunk->tzr_buffer_.GetAvailableBytesCount();
    KWEL_LOG(LOG_LEVEL_INFO) << "############# GOP[" << k << "/" << n << "]: [" << chunk->start_ts_ << " - "
                             << chunk->end_ts_ << "] frames=" << chunk->frames_count_
                             << " complete=" << (chunk->complete_gop_ ? 1 : 0) << " fmp4Codec=" << chunk->fmp4Codec
                             << " tzr=" << size << " gif=" << chunk->gif_buffer_.GetAvailableBytesCount()
                             << " fmp4=" << chunk->fmp4_buffer_.GetAvailableBytesCount() << " path=" << path
                             << " seq_num=0 dest_channel=" << dest << " size=" << size;
    qv::StreamInfo key(entry.camera_id, dest_channel, qv::StreamType::TIMELAPSE,
                       entry.mac + "_" + std::to_string(dest), entry.mac);
    // The chunk area is shared and the name can be foreseen: a name that is
    // taken (a planted link above all) is never followed nor replaced.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << prefix << "] Error opening file for writing " << path
                                << " error=" << ErrnoText(errno);
      return;
    }
    if (!WriteAll(fd, chunk->tzr_buffer_.GetPointer(), size)) {
      // Saved first because close may overwrite errno before it is logged.
      const int error = errno;
      ::close(fd);
      KWEL_LOG(LOG_LEVEL_ERROR) << prefix << "] Error writing to file " << path << " size=" << size
                                << " error=" << ErrnoText(error);
      // A partial file is no chunk: nobody would ever delete it.
      qv::FileManager::UnlinkFile(path, false, "OnGopsAvailable");
      return;
    }
    // Through the descriptor: the name may be replaced by now.
    if (!setSharedFileAccess(fd)) {
      KWEL_LOG(LOG_LEVEL_ERROR) << prefix << "] Error setting file group access for " << path
                                << " error=" << ErrnoText(errno);
    }
    ::close(fd);
    const auto received = static_cast<uint64_t>(GetTimeMillis());
    std::string error;
    const int64_t modified = qv::FileManager::GetModificationTime(path, error);
    // Zero stands for failure here. No Segment owns the file yet, so it has to be removed by hand.
    if (modified == 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "TranscodingThread::OnGopsAvailable Failed to get creation time (" << error
                                  << "), dropping the segment " << path;
      qv::FileManager::UnlinkFile(path, false, "OnGopsAvailable");
      return;
    }
    // From here the file belongs to the segment. With a null handler_ it gets no file manager and
    // is released at the end of this pass, as nobody else takes it.
    auto segment = std::make_shared<Segment>(key, path, 0, chunk->start_ts_, chunk->end_ts_, chunk->start_ts_,
                                             chunk->end_ts_, received, handler_ ? handler_->GetFileManager() : nullptr,
                                             static_cast<uint64_t>(modified));
    if (handler_) handler_->ProcessSegment(segment);
    KWEL_LOG(LOG_LEVEL_INFO) << prefix << "] " << path << " processed";
  }
}

// Passes the frames made since the last trigger to the subscribers of one destination channel. The
// checks go from cheap to costly, so the frames are copied only once it is known that somebody
// wants them.
void TranscodingThread::OnFramesAvailable(qv::StreamChannel dest_channel, uint64_t transcoder_id, uint64_t stream_id,
                                          std::shared_ptr<gops_transcoded> gops) {
  if (stopping_.load()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::OnFramesAvailable w_id=" << w_id << " exiting";
    return;
  }
  if (!gops) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::OnFramesAvailable FAILED! No frames buffer";
    return;
  }
  if (gops->gops.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::OnFramesAvailable FAILED! No frames in buffer";
    return;
  }
  const int dest = Channel(dest_channel);
  KWEL_LOG(LOG_LEVEL_DEBUG) << "TranscodingThread::OnFramesAvailable transcoder_id=" << transcoder_id
                            << " stream_id=" << stream_id << " dest=" << gops->gops.size()
                            << " frames=" << (gops->gops[0] ? gops->gops[0]->frames_count_ : 0);
  const auto found = transcoder_params_.find(transcoder_id);
  if (found == transcoder_params_.end()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::OnFramesAvailable transcoder_id=" << transcoder_id
                              << " not found";
    return;
  }
  TranscoderParams& entry = *found->second;
  if (entry.observers.empty()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::OnFramesAvailable No observers for transcoder_id="
                             << transcoder_id;
    return;
  }
  bool attached = false;
  // The entry's subscribers may be watching different destination channels, so a non-empty list
  // does not yet mean that this one has a receiver.
  for (const auto& [id, observer] : entry.observers) attached = attached || observer.dest_channel == dest_channel;
  if (!attached) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::OnFramesAvailable No observers for dest_channel=" << dest;
    return;
  }
  if (!gops->gops[0] || gops->gops[0]->IsEmpty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::OnFramesAvailable No data to be sent...";
    return;
  }
  // The transcoder reuses its chunk after this call; the subscribers keep
  // one copy, shared by all of them.
  auto copy = std::make_shared<gop_chunk_t>();
  copy->CopyFrom(*gops->gops[0]);
  // With a single chunk in the list this swaps the transcoder's chunk for the copy, so no
  // subscriber is left holding the chunk that is emptied after the callback.
  gops->gops.erase(gops->gops.begin());
  gops->gops.push_back(copy);
  for (const auto& [id, observer] : entry.observers) {
    if (observer.dest_channel != dest_channel || !observer.observer) continue;
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::OnFramesAvailable Stream id=" << stream_id
                             << " dest_channel=" << dest << " Send " << gops->gops.size() << " frames to observer";
    // The receivers get the same object, so a change made by one would be seen by the others.
    observer.observer->OnChunksAvailable(gops);
  }
}

// Needs a subscriber with a request, since the handler reads the camera and channel from it. The
// subscriber is moved into the posted handler, which keeps it alive until it is registered.
void TranscodingThread::LiveTimelapseSubscribe(uint32_t subscription_id, std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber || !subscriber->GetRequest()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::LiveTimelapseSubscribe Stream or request is null";
    return;
  }
  if (stopping_.load()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::LiveTimelapseSubscribe w_id=" << w_id << " exiting";
    return;
  }
  boost::asio::post(io_context_, [this, subscription_id, subscriber = std::move(subscriber)]() mutable {
    DoLiveTimelapseSubscribe(subscription_id, std::move(subscriber));
  });
}

// Finds the entry whose source channel feeds the wanted destination channel. It searches
// transcoder_params_, so disabled streams and those whose Init failed are not found. The result is
// null if nothing matches.
TranscodingThread::TranscoderParamsPtr TranscodingThread::FindForSubscription(const std::string& camera_id,
                                                                              qv::StreamChannel dest_channel) const {
  for (const auto& [id, entry] : transcoder_params_) {
    // The mapping depends on the codec, so it is asked for with the codec of the entry being
    // looked at, and the same destination may come from different source channels for different
    // codecs.
    if (entry->camera_id == camera_id && entry->source_channel == config_->GetSourceChannel(entry->codec, dest_channel)) {
      return entry;
    }
  }
  return nullptr;
}

// Registers the subscriber with the matching entry, then sends it the GOP in progress. Both steps
// run in one handler on the worker thread, so no frames can be delivered in between.
void TranscodingThread::DoLiveTimelapseSubscribe(uint32_t subscription_id, std::shared_ptr<Subscriber> subscriber) {
  auto request = subscriber ? subscriber->GetRequest() : nullptr;
  if (!request) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::DoLiveTimelapseSubscribe Stream or request is null";
    return;
  }
  if (stopping_.load()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoLiveTimelapseSubscribe w_id=" << w_id << " exiting";
    return;
  }
  const std::string& camera_id = request->camera_id();
  const std::string camera_text = escapeText(camera_id);
  const qv::StreamChannel dest_channel = qv::FromProtoStreamChannel(request->channel());
  const int dest = Channel(dest_channel);
  KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoLiveTimelapseSubscribe camera_id=" << camera_text
                           << " dest_channel=" << dest;
  TranscoderParamsPtr entry = FindForSubscription(camera_id, dest_channel);
  if (!entry) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::DoLiveTimelapseSubscribe TranscoderParams not found for camera_id="
                              << camera_text << " dest_channel=" << dest;
    subscriber->CloseWithError(kNoTranscoderError);
    return;
  }
  // Filled by OnStreamOpened, so a channel is missing here until the transcoder has reported its
  // stream as opened.
  const auto stream = entry->stream_ids.find(dest_channel);
  if (stream == entry->stream_ids.end()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::DoLiveTimelapseSubscribe Stream channel id not found for camera_id="
                              << camera_text << " dest_channel=" << dest;
    subscriber->CloseWithError(kNoTranscoderError);
    return;
  }
  const uint64_t stream_id = stream->second;
  KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoLiveTimelapseSubscribe camera_id=" << camera_text
                           << " stream id=" << stream_id << " r_id=" << subscription_id << " dest_channel=" << dest;
  // A second subscription with the same id replaces the first.
  entry->observers[subscription_id] = {dest_channel, subscriber};
  if (!entry->transcoder) return;
  auto gops = std::make_shared<gops_transcoded>();
  auto chunk = std::make_shared<gop_chunk_t>();
  const int32_t rc = entry->transcoder->GetPartialGop(stream_id, gops->fmp4_init, gops->gif_header, *chunk);
  // The subscriber stays registered in spite of the error and still gets the frames of later
  // triggers.
  if (rc != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::DoLiveTimelapseSubscribe FAILED! GetPartialGop() failed stream id="
                              << stream_id << " r_id=" << subscription_id << " dest_channel=" << dest
                              << " err = " << rc << " gop empty=" << (chunk->IsEmpty() ? 1 : 0);
    return;
  }
  // With no GOP under way there is nothing to catch up on; the subscriber is already registered
  // and receives its first data from OnFramesAvailable.
  if (chunk->IsEmpty()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoLiveTimelapseSubscribe GetPartialGop() returned empty GOP for "
                             << "stream id=" << stream_id << " r_id=" << subscription_id << " dest_channel=" << dest
                             << " err = 0 gop empty=1";
    return;
  }
  // A subscriber joining mid-GOP starts with the GOP in progress.
  gops->gops.push_back(chunk);
  subscriber->OnChunksAvailable(gops);
}

// The channel and camera are passed along because subscriptions are kept per entry, and the
// handler has to find that entry again. The arguments are copied, as the handler runs after this
// returns.
void TranscodingThread::LiveTimelapseUnSubscribe(uint32_t subscription_id, const std::string& camera_id,
                                                 qv::StreamChannel dest_channel) {
  if (stopping_.load()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::LiveTimelapseUnSubscribe w_id=" << w_id << " exiting";
    return;
  }
  boost::asio::post(io_context_, [this, subscription_id, camera_id, dest_channel] {
    DoLiveTimelapseUnSubscribe(subscription_id, camera_id, dest_channel);
  });
}

// Looks up the entry the same way as the subscription did. If it has gone or was replaced in the
// meantime, its subscribers were dropped with it, so finding no entry is logged and ends the
// matter.
void TranscodingThread::DoLiveTimelapseUnSubscribe(uint32_t subscription_id, const std::string& camera_id,
                                                   qv::StreamChannel dest_channel) {
  KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoLiveTimelapseUnSubscribe camera_id=" << escapeText(camera_id)
                           << " dest_channel=" << Channel(dest_channel);
  TranscoderParamsPtr entry = FindForSubscription(camera_id, dest_channel);
  if (!entry) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::DoLiveTimelapseUnSubscribe TranscoderParams not found for "
                              << "camera_id=" << escapeText(camera_id) << " dest_channel=" << Channel(dest_channel);
    return;
  }
  // Erasing an id that is not in the map does nothing, so repeated requests do no harm.
  entry->observers.erase(subscription_id);
}

}  // namespace qv::vdk
