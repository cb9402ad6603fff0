// Snapshot tasks: the units of work the snapshot RPCs hand to the rest of
// the recorder (generate one image from a recording, resize one image,
// store the images of one camera). The strategies create and fill them on
// their thread; the dispatcher routes them; Snapshots (image-pool threads)
// or the camera's request handler completes them.
//
// A task completes exactly once: the first completion, from whichever
// thread, wins the atomic exchange and runs the callback on that thread;
// every later attempt is refused and logged. Held by shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvcommon/image.h"
#include "qvcommon/typeutils.h"

namespace qv::vdk {

struct snapshot_crop_t {
  bool engaged = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t left = 0;
  uint32_t top = 0;
};

struct snapshot_size_t {
  bool engaged = false;
  uint32_t width = 0;
  uint32_t height = 0;
};

// An object to embed as EXIF metadata into a JPEG image.
struct detected_object_t {
  std::string object_class;
  float confidence = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t left = 0;
  uint32_t top = 0;
};

class Task {
 public:
  Task() = default;
  // Logs an error when the task was never completed; runs nothing.
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Completes the task without a result; runs the callback if this call won.
  virtual void Fail() = 0;

  // True for the first call on this task, false (with a warning) after.
  bool Complete();

 private:
  std::atomic<bool> completed_{false};
};

// One parameter of a GenerateSnapshots request.
class GenerateSnapshotTask : public Task {
 public:
  using Callback = std::function<void(std::shared_ptr<qv::Image>)>;

  // A stream type of 0 (unspecified) is taken as rotating.
  GenerateSnapshotTask(std::string format, std::string camera_id, qv::StreamChannel channel,
                       qv::StreamType stream_type, Callback callback);

  void Done(std::shared_ptr<qv::Image> image);
  void Fail() override;

  Callback callback;
  std::string format;  // "jpg", "gif", or empty for the recorded frame itself
  std::string camera_id;
  qv::StreamChannel channel;
  qv::StreamType stream_type;
  bool is_image = false;      // one image at timestamp
  bool is_animation = false;  // an animation over [timestamp, end_timestamp]
  uint64_t timestamp = 0;     // wall-clock ms
  uint64_t end_timestamp = 0;
  double speed_up_factor = 1.0;
  bool key_frames_only = false;
  snapshot_crop_t crop;
  snapshot_size_t target_size;
  std::vector<detected_object_t> detected_objects;
};

// One image to resize or crop.
class ResizeSnapshotTask : public Task {
 public:
  using Callback = std::function<void(std::shared_ptr<qv::Image>)>;

  ResizeSnapshotTask(std::shared_ptr<qv::Image> image, Callback callback);

  void Done(std::shared_ptr<qv::Image> image);
  void Fail() override;

  std::shared_ptr<qv::Image> image;
  Callback callback;
  snapshot_size_t target_size;
  snapshot_crop_t crop;
};

// The images of one camera to store. Its completer sets the tsids, calls
// Complete and, only when that returns true, runs the callback with images.
class StoreSnapshotTask : public Task {
 public:
  struct StoreImage {
    int32_t index = 0;                  // position in the RPC request
    std::shared_ptr<qv::Image> image;   // empty when the image failed to decode
    uint64_t tsid = 0;                  // stored snapshot's time-stamp id; 0: not stored
  };
  using Callback = std::function<void(const std::vector<StoreImage>&)>;

  StoreSnapshotTask(std::string mac, Callback callback);

  // Every tsid becomes 0, whether or not this call wins the completion.
  void Fail() override;

  std::string mac;
  std::vector<StoreImage> images;
  Callback callback;
};

}  // namespace qv::vdk
