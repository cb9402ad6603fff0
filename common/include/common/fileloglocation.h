// Log location that writes lines into a size-limited, rotated text file.
//
// Logging threads never touch the file: each thread that logs to a location
// gets its own bounded single-producer queue, and one writer thread per
// location ("qv log") drains all queues into the file. A full queue drops
// the line and counts it; the writer reports the count at most once a
// minute. With QV_SYNC_LOGGING set at construction there is no writer
// thread and every line is written by its caller under a mutex.
//
// Files: "<name>.<index>.log" is current, "<name>.<index>.<n>.log" the
// rotated ones (n = 1 newest), all mode 0660 and group "orvia-streaming".
//
// A line's text takes at most kLineBound bytes: a longer one keeps its
// first bytes (never part of a UTF-8 character) and ends in
// "...(cut <n> bytes)", n the bytes cut off, all within the bound, so that
// no text a client gets into a line can make one of megabytes. The
// single-line escaping and the writer's queue marker come after the cut.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"

// The per-thread queues of one location. Queues are added by their
// producers and retired only by the writer thread (Snapshot), so the
// writer's list of pointers stays valid between snapshots.
class QueueRegistry {
 public:
  // Single-producer single-consumer ring of text lines. Each side keeps a
  // cached copy of the other's index on its own cache line and reads the
  // shared one only when the ring looks full or empty.
  struct alignas(64) ThreadQueue {
    explicit ThreadQueue(uint64_t requestedCapacity);

    // Producer side: false when the ring is full (the line is not stored).
    bool TryPush(const char* text, size_t length);
    // Consumer side.
    bool TryPop(std::string& out);
    // Lines waiting, as the consumer sees them.
    uint64_t Waiting() const;

    const uint64_t capacity_;
    const uint64_t mask_;
    std::unique_ptr<std::string[]> slots_;

    alignas(64) std::atomic<uint64_t> writeIndex_{0};
    uint64_t cachedReadIndex_ = 0;

    alignas(64) std::atomic<uint64_t> readIndex_{0};
    uint64_t cachedWriteIndex_ = 0;

    alignas(64) std::atomic<bool> producerAlive_{true};
    bool retireMark_ = false;
  };

  explicit QueueRegistry(uint64_t capacity) : capacity_(capacity) {}

  uint64_t Capacity() const { return capacity_; }
  // New queue of this registry's capacity, owned by the registry.
  ThreadQueue* AddQueue();
  // Retires queues found ownerless and empty twice in a row; returns the rest.
  std::vector<ThreadQueue*> Snapshot();

 private:
  const uint64_t capacity_;
  std::mutex mutex_;
  std::vector<std::pair<ThreadQueue*, std::shared_ptr<ThreadQueue>>> entries_;
};

class FileLogLocation : public BaseLogLocation {
 public:
  // Steady clock in nanoseconds; paces the drop reports and queue refreshes.
  using SteadyClock = std::function<int64_t()>;

  static constexpr size_t kLineBound = 16384;

  explicit FileLogLocation(const Variant& configuration, SteadyClock clock = nullptr);
  ~FileLogLocation() override;

  // Reads "fileName" (required), "newLineCharacters", "fileHistorySize" and
  // "fileLength"; opens the file (synchronous mode) or starts the writer.
  bool Init() override;
  void Log(int32_t level, const char* file, uint32_t line, const char* function, const std::string& message) override;
  void LogPreformatted(int32_t level, const char* text, size_t length) override;
  // Switches to the files of another index; the next line opens them.
  void SetFileIndex(uint32_t index) override;
  // Queues the line (or writes it in synchronous mode), cut to kLineBound.
  virtual void WriteLine(const char* text, size_t length);

  // Lines lost to full queues since construction.
  uint64_t GetTotalDroppedLines() const { return totalDropped_.load(std::memory_order_relaxed); }
  bool IsSynchronous() const { return synchronous_; }

 private:
  QueueRegistry::ThreadQueue* GetThreadQueue();
  void WriterThread();
  size_t DrainQueues(const std::vector<QueueRegistry::ThreadQueue*>& queues, size_t perQueueLimit,
                     int64_t& lastReport, size_t& passCount);
  bool WriteQueuedLine(std::string& text, uint64_t waiting);
  bool WriteSyncLine(const char* text, size_t length);
  void ReportDrops(int64_t& lastReport);
  bool OpenFile();
  void CloseFile();
  void AfterWrite(size_t bytes);
  void EscapeSingleLine(std::string& text) const;
  std::string CurrentFileName() const;
  std::string RotatedFileName(size_t n) const;
  int64_t Now() const;

  // Writer side (or, in synchronous mode, under writeMutex_).
  int fd_ = -1;
  int64_t fileLength_ = 0;
  uint64_t bytesWritten_ = 0;
  std::string fileName_;
  uint32_t fileHistorySize_ = 0;
  uint32_t fileIndex_ = 0;
  std::string newLineCharacters_ = "\n";

  std::thread writer_;
  std::atomic<bool> stopping_{false};
  const bool synchronous_;
  std::shared_ptr<QueueRegistry> registry_;
  const uint32_t locationId_;
  std::atomic<uint64_t> droppedLines_{0};
  std::atomic<uint64_t> totalDropped_{0};
  std::atomic<bool> wake_{false};
  std::mutex waitMutex_;
  std::condition_variable waitCondition_;
  std::atomic<bool> registryChanged_{false};
  std::atomic<bool> indexChangeRequested_{false};
  std::atomic<uint32_t> requestedIndex_{0};
  std::mutex writeMutex_;
  SteadyClock clock_;
};
