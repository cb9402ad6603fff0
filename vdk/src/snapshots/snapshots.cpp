/*
 * Turns snapshot requests into operations and schedules them under one limit. A generate or resize
 * task passes through admission twice: first as a wrapper that validates it and builds the
 * settings on a pool thread, then as the extraction or resize that does the image work. Both
 * stages enter through SnapshotOperationAdd and leave through Finish, which passes a finished
 * operation's executor to the oldest waiter. The running set and the waiting queue are the shared
 * state, touched only under the mutex, while pool calls and starts happen outside it. Results come
 * back through callbacks that complete or fail the task.
 */
#include "snapshots/snapshots.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/jpegutils.h"
#include "kwel_media/mediatypes.h"
#include "qvcommon/scalablethreadpool.h"
#include "thumbnail/operationextractframe.h"
#include "thumbnail/operationextractgif.h"
#include "thumbnail/operationextractjpg.h"
#include "thumbnail/operationresize.h"
#include "jsonvalues.h"
#include "vdk/recordingservice.h"

namespace qv::vdk {
namespace {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

#define SNAP_ENTER(level, method) KWEL_LOG(level) << "#-> Snapshots::" << method
#define SNAP_LOG(level, method) KWEL_LOG(level) << "    Snapshots::" << method

// Zero means one operation per hardware thread. The standard library may report 0 threads when it
// cannot tell, so the floor of 1 keeps the limit from refusing to run anything.
uint32_t EffectiveLimit(uint32_t configured) {
  if (configured != 0) return configured;
  return std::max(1u, std::thread::hardware_concurrency());
}

// The target with a missing dimension taken from the image's aspect ratio
// (64-bit, so that no client value can wrap).
void CompleteTarget(const qv::Image& image, const snapshot_size_t& size, uint64_t& width, uint64_t& height) {
  // A 1920x1080 image with target 640x0 gives 640x360, since 640 * 1080 / 1920 = 360; target 0x360
  // gives 640x360 as well. Division truncates: width 100 gives 56, not 56.25. With both sides
  // zero, or an image of unknown size, the missing sides stay 0, so callers must expect zeros.
  width = size.width;
  height = size.height;
  if (width == 0 && image.height != 0) width = height * image.width / image.height;
  if (height == 0 && image.height != 0 && image.width != 0) height = width * image.height / image.width;
}

// Checks only what the client wrote, crop offsets included, and ignores a size or crop that is not
// engaged. Exactly 8192 passes. A side derived from the aspect ratio is not seen here;
// ResizeSnapshot compares that one itself.
bool WithinCaps(const snapshot_size_t& size, const snapshot_crop_t& crop) {
  if (size.engaged && (size.width > kMaxSnapshotSide || size.height > kMaxSnapshotSide)) return false;
  if (crop.engaged && (crop.left > kMaxSnapshotSide || crop.top > kMaxSnapshotSide ||
                       crop.width > kMaxSnapshotSide || crop.height > kMaxSnapshotSide)) {
    return false;
  }
  return true;
}

// Image parameters of a generation: an animation target asked as a still
// image is run at its start time.
ImageParams AsImage(const GenerationParams& params) {
  if (const auto* image = dynamic_cast<const ImageParams*>(&params)) return *image;
  ImageParams image;
  // Copies just the shared base part, including the stream settings, into the new object. The time
  // stays 0 unless the source turns out to be an animation.
  static_cast<GenerationParams&>(image) = params;
  if (const auto* animation = dynamic_cast<const AnimationParams*>(&params)) image.time = animation->start;
  return image;
}

// The pool size as the recording service configured its image pool.
uint32_t ConfiguredPoolSize(const RecordingService& service) {
  int32_t size = 128;
  json::TakeInt32(service.GetConfiguration(), "image_processing_thread_pool_size", size);
  // A negative setting falls back to 128. Zero is passed on and becomes the hardware thread count
  // in EffectiveLimit.
  return size < 0 ? 128u : static_cast<uint32_t>(size);
}

}  // namespace

// The first call builds the instance and reads the recording service's configuration and
// transcoder URI through its pointer, so the service must exist by then. Later calls reuse these
// values; a changed configuration has no effect on the limits.
Snapshots& Snapshots::GetInstance() {
  static Snapshots instance(
      [] {
        // Looked up anew for each request rather than stored, so the scheduler does not keep the
        // pool alive and gets null once the service is gone.
        auto service = RecordingService::GetInstance();
        return service ? std::static_pointer_cast<qv::ThreadPool>(service->GetImageThreadPool()) : nullptr;
      },
      ConfiguredPoolSize(*RecordingService::GetInstance()), RecordingService::GetInstance()->GetTranscoderUri());
  return instance;
}

// The pending limit is computed from the member max_in_progress_, which works because that member
// is declared first in the class. Swapping the two declarations would read an uninitialised value.
Snapshots::Snapshots(PoolGetter pool, uint32_t max_in_progress, std::string transcoder_uri)
    : pool_(std::move(pool)),
      transcoder_uri_(std::move(transcoder_uri)),
      max_in_progress_(EffectiveLimit(max_in_progress)),
      max_pending_(max_in_progress_ * 8) {}

Snapshots::~Snapshots() = default;

// The count may be out of date as soon as the lock is released; do not base an admission decision
// on it.
size_t Snapshots::InProgressCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_progress_.size();
}

size_t Snapshots::PendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

void Snapshots::GenerateSnapshots(const std::vector<std::shared_ptr<GenerateSnapshotTask>>& tasks) {
  SNAP_ENTER(LOG_LEVEL_INFO, "GenerateSnapshots") << " tasks=" << tasks.size();
  for (const auto& task : tasks) {
    // The wrapper holds a raw pointer to this object, which must therefore outlive its operations,
    // and shares ownership of the task. Its work ends by submitting a second operation, so with a
    // limit of 1 that one waits in the queue while the wrapper still occupies the slot.
    auto operation = std::make_shared<OperationCallback>(this, [this, task] { GenerateSnapshot(task); });
    if (!SnapshotOperationAdd(operation)) {
      SNAP_LOG(LOG_LEVEL_WARNING, "GenerateSnapshots") << " Could not add operation";
      // A refused task is failed right here on the calling thread, and the loop goes on with the
      // remaining tasks.
      task->Fail();
    }
  }
}

void Snapshots::ResizeSnapshots(const std::vector<std::shared_ptr<ResizeSnapshotTask>>& tasks) {
  SNAP_ENTER(LOG_LEVEL_INFO, "ResizeSnapshots") << " tasks=" << tasks.size();
  for (const auto& task : tasks) {
    auto operation = std::make_shared<OperationCallback>(this, [this, task] { ResizeSnapshot(task); });
    if (!SnapshotOperationAdd(operation)) {
      SNAP_LOG(LOG_LEVEL_WARNING, "ResizeSnapshots") << " Could not add operation";
      task->Fail();
    }
  }
}

// Returns true when the operation was started or parked, and false when the caller still has to
// fail its task. With a limit of 4, four operations run, 32 wait and the next is refused.
bool Snapshots::SnapshotOperationAdd(std::shared_ptr<Operation> operation) {
  if (!operation) {
    SNAP_LOG(LOG_LEVEL_ERROR, "SnapshotOperationAdd") << " No operation.";
    return false;
  }
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_progress_.size() >= max_in_progress_) {
      if (pending_.size() < max_pending_) {
        // A parked operation takes no executor now; Finish gives it one when a running operation
        // ends.
        pending_.push_back(operation);
        SNAP_LOG(LOG_LEVEL_WARNING, "SnapshotOperationAdd")
            << " queue is full (" << in_progress_.size() << " in progress). Operation added to pending list ("
            << pending_.size() << " pending)";
        return true;
      }
      SNAP_LOG(LOG_LEVEL_WARNING, "SnapshotOperationAdd")
          << " pending queue is full (" << pending_.size()
          << " pending). Rejecting operation to apply backpressure.";
      return false;
    }
    // The slot is reserved under the same lock as the check, before an executor is requested.
    // Otherwise two threads could both see the last free slot and exceed the limit.
    in_progress_.insert(operation);
    count = in_progress_.size();
  }
  // From here on the mutex is free. It is not recursive and Finish locks it, so a start that ended
  // in Finish on this thread would deadlock if the lock were still held.
  std::shared_ptr<qv::ThreadPool> pool = pool_ ? pool_() : nullptr;
  std::shared_ptr<qv::IOService> executor;
  if (!pool) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Could not get thread pool";
  } else {
    executor = pool->GetIOService();
    if (!executor) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "Could not get service";
    }
  }
  if (!executor) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives back the slot reserved above, as no executor was obtained and so there is none to
    // return to the pool.
    in_progress_.erase(operation);
    return false;
  }
  try {
    operation->Start(executor);
  } catch (const std::exception& e) {
    SNAP_LOG(LOG_LEVEL_ERROR, "SnapshotOperationAdd") << " Failed to start. e=" << e.what();
    // The operation may not have kept the executor; free the one it was given.
    Finish(operation, executor);
    return false;
  }
  SNAP_LOG(LOG_LEVEL_INFO, "SnapshotOperationAdd") << " in_progress size=" << count;
  return true;
}

void Snapshots::OperationDone(std::shared_ptr<Operation> operation) { Finish(operation, operation->Executor()); }

// The executor is a separate argument because after a failed start the operation may not hold the
// one it was given.
void Snapshots::Finish(const std::shared_ptr<Operation>& operation, std::shared_ptr<qv::IOService> executor) {
  std::shared_ptr<Operation> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_progress_.erase(operation);
    // Freeing the slot and filling it from the front of the queue happen under one lock, so a
    // newly submitted operation cannot slip in ahead of the oldest waiter.
    if (in_progress_.size() < max_in_progress_ && !pending_.empty()) {
      next = pending_.front();
      pending_.pop_front();
      in_progress_.insert(next);
    }
    if (in_progress_.size() > max_in_progress_) {
      SNAP_LOG(LOG_LEVEL_WARNING, "OperationDone") << " Too many operations in progress, should never happen";
    }
  }
  if (next && executor) {
    // The finished operation hands its executor over.
    try {
      next->Start(executor);
    } catch (const std::exception& e) {
      SNAP_LOG(LOG_LEVEL_ERROR, "OperationDone") << " Failed to start. e=" << e.what();
      // Frees the failed waiter's slot and tries the following one with the same executor. Each
      // round removes one entry from the queue, so the recursion ends at the first successful
      // start or when the queue is empty.
      Finish(next, executor);
    }
    return;
  }
  if (!executor) return;  // never started: it holds no executor
  std::shared_ptr<qv::ThreadPool> pool = pool_ ? pool_() : nullptr;
  if (!pool) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "The threadpool that is operating the thread has disaperaed";
    return;
  }
  // Reached only when no waiter took the executor over; until then it moves from operation to
  // operation without passing through the pool.
  pool->ReleaseIOService(executor);
}

// Runs inside the wrapper operation. Each early return must fail the task first, or its requester
// would get no answer.
void Snapshots::GenerateSnapshot(std::shared_ptr<GenerateSnapshotTask> task) {
  if (task->camera_id.empty()) {
    SNAP_LOG(LOG_LEVEL_ERROR, "GenerateSnapshot") << " FAILED! No camera id.";
    task->Fail();
    return;
  }
  if (!WithinCaps(task->target_size, task->crop)) {
    SNAP_LOG(LOG_LEVEL_ERROR, "GenerateSnapshot") << " FAILED! Requested size exceeds 8192 pixels per side";
    task->Fail();
    return;
  }
  kwel::avcodec::transcoded_stream_settings_t settings;
  settings.encoder.codecName = task->format;
  // An empty format is valid: it asks for a single extracted frame, and MakeExtractionOperation
  // later selects the operation by this same empty codec name.
  if (task->format.empty()) {
    settings.encoder.gopSize = 1;
  } else if (task->format == "gif") {
    settings.encoder.gifSpeedupFactor = task->speed_up_factor;
  } else if (task->format != "jpg") {
    SNAP_LOG(LOG_LEVEL_ERROR, "GenerateSnapshot") << " FAILED! Unsupported format. codec=" << escapeText(task->format);
    task->Fail();
    return;
  }
  if (task->target_size.engaged) {
    // GIF pictures hold at most 256 colours, hence the 8-bit RGB format; the others use planar
    // YUV. A zero side is passed on as it is, because the recording's dimensions are not known
    // here.
    settings.rescaler.targetFormatName = task->format == "gif" ? "rgb8" : "yuv420p";
    settings.rescaler.targetResolution = {task->target_size.width, task->target_size.height};
  }
  if (task->crop.engaged) {
    settings.rescaler.crop = {task->crop.left, task->crop.top, task->crop.width, task->crop.height};
  }
  stream_params_t stream;
  stream.settings = settings;

  std::unique_ptr<GenerationParams> params;
  // The image flag wins when both flags are set.
  if (task->is_image) {
    if (task->format == "gif") {
      SNAP_LOG(LOG_LEVEL_ERROR, "GenerateSnapshot") << " FAILED! GIF needs an animation target.";
      task->Fail();
      return;
    }
    auto image = std::make_unique<ImageParams>();
    image->time = static_cast<int64_t>(task->timestamp);
    // Camera "cam1" at time 1000 gives the name "cam1-1000".
    image->clientName = task->camera_id + "-" + std::to_string(image->time);
    params = std::move(image);
  } else if (task->is_animation) {
    auto animation = std::make_unique<AnimationParams>();
    animation->start = static_cast<int64_t>(task->timestamp);
    animation->end = static_cast<int64_t>(task->end_timestamp);
    animation->key_frames_only = task->key_frames_only;
    animation->clientName = task->camera_id + "-" + std::to_string(animation->start);
    params = std::move(animation);
  }
  if (!params) {
    // Neither an image nor an animation target: nothing to run.
    SnapshotOperationAdd(nullptr);
    SNAP_LOG(LOG_LEVEL_INFO, "GenerateSnapshot") << " FAILED! Could not add operation.";
    task->Fail();
    return;
  }
  params->uri = transcoder_uri_;
  params->camera_id = task->camera_id;
  params->channel = task->channel;
  params->stream_type = task->stream_type;
  // Exactly one stream may be added; MakeExtractionOperation returns null for any other number.
  params->streams.push_back(stream);
  params->clientType = 2;

  // The callback shares ownership of the task, keeping it alive while the operation waits or runs.
  auto operation = MakeExtractionOperation(
      *params, [this, task](std::shared_ptr<IOBuffer> bytes, ErrorCode code, uint16_t width, uint16_t height) {
        GenerateSnapshotDone(task, std::move(bytes), code, width, height);
      });
  if (!operation || !SnapshotOperationAdd(operation)) {
    SNAP_LOG(LOG_LEVEL_INFO, "GenerateSnapshot") << " FAILED! Could not add operation.";
    task->Fail();
  }
}

// Only builds the operation; it does not run until it is given to SnapshotOperationAdd. A still
// format accepts either kind of parameters, while "gif" needs AnimationParams and yields null
// without them.
std::shared_ptr<Operation> Snapshots::MakeExtractionOperation(const GenerationParams& params,
                                                              ExtractionCallback callback) {
  if (params.streams.size() != 1) return nullptr;
  const std::string& codec = params.streams[0].settings.encoder.codecName;
  if (codec == "jpg") return std::make_shared<OperationExtractJpg>(this, AsImage(params), std::move(callback));
  if (codec.empty()) return std::make_shared<OperationExtractFrame>(this, AsImage(params), std::move(callback));
  if (codec == "gif") {
    const auto* animation = dynamic_cast<const AnimationParams*>(&params);
    if (animation == nullptr) return nullptr;
    return std::make_shared<OperationExtractGif>(this, *animation, std::move(callback));
  }
  return nullptr;
}

void Snapshots::GenerateSnapshotDone(const std::shared_ptr<GenerateSnapshotTask>& task,
                                     std::shared_ptr<IOBuffer> bytes, ErrorCode code, uint16_t width,
                                     uint16_t height) {
  if (code != kOk) {
    SNAP_LOG(LOG_LEVEL_INFO, "GenerateSnapshotDone") << " Generation failed.";
    task->Fail();
    return;
  }
  // A missing buffer counts as zero bytes, so a success code without data still fails the task.
  const uint32_t size = bytes ? bytes->GetAvailableBytesCount() : 0;
  if (size == 0) {
    SNAP_LOG(LOG_LEVEL_INFO, "GenerateSnapshotDone") << " Generation failed. size=" << size;
    task->Fail();
    return;
  }
  SNAP_LOG(LOG_LEVEL_INFO, "GenerateSnapshotDone")
      << " Success. size=" << size << " width=" << width << " height=" << height;
  std::string image;
  if (!task->detected_objects.empty()) {
    image = EmbedDetectedObjectsExif(*task, bytes->GetPointer(), size, width, height);
  } else {
    image.assign(reinterpret_cast<const char*>(bytes->GetPointer()), size);
  }
  task->Done(qv::CreateImage(std::move(image), width, height));
}

// Embedding is best effort: each obstacle returns the image bytes as they came, so a snapshot is
// never lost over its metadata.
std::string Snapshots::EmbedDetectedObjectsExif(const GenerateSnapshotTask& task, const uint8_t* data, size_t size,
                                                uint16_t width, uint16_t height) {
  const std::string unchanged(reinterpret_cast<const char*>(data), size);
  if (task.format != "jpg") {
    SNAP_LOG(LOG_LEVEL_WARNING, "EmbedDetectedObjectsExif") << " EXIF requested for non-jpg codec, skipping";
    return unchanged;
  }
  kwel::media::reference_frame_t region;
  // The region is the part of the source frame that the output shows, and the boxes are mapped
  // from it to the output size. A crop gives it directly, even when combined with a resize. A
  // resize alone leaves the source size unknown, so no scale can be worked out.
  if (task.crop.engaged) {
    region = {static_cast<int32_t>(task.crop.left), static_cast<int32_t>(task.crop.top),
              static_cast<int32_t>(task.crop.width), static_cast<int32_t>(task.crop.height)};
  } else if (task.target_size.engaged && (task.target_size.width != 0 || task.target_size.height != 0)) {
    SNAP_LOG(LOG_LEVEL_WARNING, "EmbedDetectedObjectsExif")
        << " EXIF requested with a resize but no crop, cannot map the bounding box, skipping";
    return unchanged;
  } else {
    // Without crop or resize the output is the whole frame, so region and output have equal size
    // and the scale is 1.
    region = {0, 0, width, height};
  }
  std::vector<kwel::media::detection_t> kept;
  for (const detected_object_t& object : task.detected_objects) {
    const kwel::media::bounding_box_t box = kwel::media::ScaleBoundingBox(
        {static_cast<int32_t>(object.left), static_cast<int32_t>(object.top), static_cast<int32_t>(object.width),
         static_cast<int32_t>(object.height)},
        region, width, height);
    // Only this object is dropped; the others are still embedded.
    if (box.width <= 0 || box.height <= 0) {
      SNAP_LOG(LOG_LEVEL_WARNING, "EmbedDetectedObjectsExif") << " EXIF bbox maps outside the output image, dropping object";
      continue;
    }
    kept.push_back({object.object_class, object.confidence, box.x, box.y, box.width, box.height});
  }
  if (kept.empty()) return unchanged;
  const std::string text = kwel::media::DetectionsToJson(kept);
  const std::vector<uint8_t> segment =
      kwel::media::BuildExifUserComment(text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  // A JPEG segment stores its length in 16 bits, so a long list of detections may not fit; an
  // empty result signals that.
  if (segment.empty()) {
    SNAP_LOG(LOG_LEVEL_WARNING, "EmbedDetectedObjectsExif") << " EXIF payload too large for APP1, skipping";
    return unchanged;
  }
  std::string out;
  if (!kwel::media::InsertJpegSegment(data, size, segment, out)) {
    SNAP_LOG(LOG_LEVEL_WARNING, "EmbedDetectedObjectsExif") << " Generated snapshot is not a JPEG, skipping EXIF";
    return unchanged;
  }
  return out;
}

// A crop always counts as a change, even one covering the whole image. A 1920x1080 image with
// target 1920x0 completes to 1920x1080 and needs nothing. When the image's own size is unknown, a
// non-zero target counts as a change, since equality cannot be shown.
bool Snapshots::NeedResize(const qv::Image& image, const snapshot_size_t& size, const snapshot_crop_t& crop) {
  if (crop.engaged) return true;
  if (!size.engaged) return false;
  if (size.width == 0 && size.height == 0) return false;
  if (image.width != 0 && image.height != 0) {
    uint64_t width = 0, height = 0;
    CompleteTarget(image, size, width, height);
    if (width == image.width && height == image.height) return false;
  }
  return true;
}

void Snapshots::ResizeSnapshot(std::shared_ptr<ResizeSnapshotTask> task) {
  if (!task->image) {
    task->Fail();
    return;
  }
  const qv::Image& image = *task->image;
  uint64_t width = 0, height = 0;
  // Completed before the cap check because a permitted side can derive a forbidden one: a
  // 1000x2000 image with target width 8000 needs height 16000, above 8192.
  if (task->target_size.engaged) CompleteTarget(image, task->target_size, width, height);
  if (!WithinCaps(task->target_size, task->crop) || width > kMaxSnapshotSide || height > kMaxSnapshotSide) {
    SNAP_LOG(LOG_LEVEL_ERROR, "ResizeSnapshot") << " FAILED! Requested size exceeds 8192 pixels per side";
    task->Fail();
    return;
  }
  if (!NeedResize(image, task->target_size, task->crop)) {
    // Hands back the same image object, with no decoding or re-encoding.
    task->Done(task->image);
    return;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "Snapshots::ResizeSnapshot Need to resize.";
  stream_params_t stream;
  stream.settings.encoder.codecName = "mjpeg";
  stream.settings.rescaler.targetFormatName = "yuv420p";
  if (task->target_size.engaged) {
    // The narrowing is lossless, as both sides were checked against 8192 above.
    stream.settings.rescaler.targetResolution = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  }
  if (task->crop.engaged) {
    stream.settings.rescaler.crop = {task->crop.left, task->crop.top, task->crop.width, task->crop.height};
  }
  ImageParams params;
  params.codecName = "mjpeg";
  params.codecType = kwel::media::CodecTypeFromString("mjpeg");
  params.time = 0;
  params.uri = transcoder_uri_;
  params.streams.push_back(stream);
  params.clientType = 3;
  // A null result is the operation's failure signal. The lambda captures the task alone and needs
  // nothing from the scheduler.
  auto operation = std::make_shared<OperationResize>(this, task->image, params, [task](std::shared_ptr<qv::Image> out) {
    if (out) {
      task->Done(std::move(out));
    } else {
      task->Fail();
    }
  });
  if (!SnapshotOperationAdd(operation)) {
    SNAP_LOG(LOG_LEVEL_WARNING, "ResizeSnapshot") << " Could not add operation";
    task->Fail();
  }
}

}  // namespace qv::vdk
