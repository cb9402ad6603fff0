// The process-wide scheduler of the recorder's image work: every generate
// or resize task becomes one operation on the image thread pool. At most as
// many operations run as the pool has executors, at most eight times as
// many wait, and further ones are refused so that clients feel the load.
// GenerateSnapshots and ResizeSnapshots are called on RPC threads and
// return at once; every task is completed once, from a pool thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "common/iobuffer.h"
#include "qvcommon/image.h"
#include "qvcommon/threadpool.h"
#include "snapshots/snapshotparams.h"
#include "thumbnail/operation.h"
#include "vdk/errorcode.h"
#include "vdk/snapshottasks.h"

namespace qv::vdk {

class Snapshots : public Operation::OperationObserver {
 public:
  using ExtractionCallback =
      std::function<void(std::shared_ptr<IOBuffer> bytes, ErrorCode code, uint16_t width, uint16_t height)>;
  using PoolGetter = std::function<std::shared_ptr<qv::ThreadPool>()>;

  // Over the recorder's image pool and transcoder URI.
  static Snapshots& GetInstance();

  // For tests: the pool and the number of operations that may run at once
  // (0: the number of hardware threads).
  Snapshots(PoolGetter pool, uint32_t max_in_progress, std::string transcoder_uri);
  ~Snapshots() override;

  void GenerateSnapshots(const std::vector<std::shared_ptr<GenerateSnapshotTask>>& tasks);
  void ResizeSnapshots(const std::vector<std::shared_ptr<ResizeSnapshotTask>>& tasks);

  // Starts or queues the operation; false when refused.
  bool SnapshotOperationAdd(std::shared_ptr<Operation> operation);
  void OperationDone(std::shared_ptr<Operation> operation) override;

  void GenerateSnapshot(std::shared_ptr<GenerateSnapshotTask> task);
  void ResizeSnapshot(std::shared_ptr<ResizeSnapshotTask> task);
  void GenerateSnapshotDone(const std::shared_ptr<GenerateSnapshotTask>& task, std::shared_ptr<IOBuffer> bytes,
                            ErrorCode code, uint16_t width, uint16_t height);

  // Whether the image must change; false also when the size would exceed
  // kMaxSnapshotSide (the caller checks that first).
  static bool NeedResize(const qv::Image& image, const snapshot_size_t& size, const snapshot_crop_t& crop);
  // The JPEG with the task's detections as EXIF comment, or the bytes as
  // they are when nothing can be embedded.
  static std::string EmbedDetectedObjectsExif(const GenerateSnapshotTask& task, const uint8_t* data, size_t size,
                                              uint16_t width, uint16_t height);
  std::shared_ptr<Operation> MakeExtractionOperation(const GenerationParams& params, ExtractionCallback callback);

  uint32_t MaxInProgress() const { return max_in_progress_; }
  uint32_t MaxPending() const { return max_pending_; }
  size_t InProgressCount();
  size_t PendingCount();

 private:
  // The completion path: frees the slot and hands the executor to the
  // first waiting operation, or back to the pool.
  void Finish(const std::shared_ptr<Operation>& operation, std::shared_ptr<qv::IOService> executor);

  PoolGetter pool_;
  std::string transcoder_uri_;
  std::mutex mutex_;  // guards the set and the queue
  uint32_t max_in_progress_;
  uint32_t max_pending_;
  std::unordered_set<std::shared_ptr<Operation>> in_progress_;
  std::deque<std::shared_ptr<Operation>> pending_;
};

}  // namespace qv::vdk
