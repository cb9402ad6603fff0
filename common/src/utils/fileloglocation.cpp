/*
 * Writes log lines to a numbered file that is rotated by size, either directly under a mutex or
 * through a background writer. In the queued mode each logging thread has its own bounded queue
 * with one producer and one consumer, so producers neither wait for the disk nor for each other; a
 * full queue drops the line and counts it. The writer thread takes snapshots of the queue
 * registry, drains the queues in turn and is the one that touches the descriptor, the file index
 * and the byte count. Init must run before lines reach the file, and the destructor stops the
 * writer after a last drain.
 */
#include "common/fileloglocation.h"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <unordered_map>

#include "common/platform.h"
#include "kwel_abstraction/fastfileoperations.h"
#include "common/textutils.h"
#include "utils/servicegroup.h"

namespace {

bool WriteAllBytes(int fd, const void* data, size_t length) {
  return kwel::abstraction::WriteAll(fd, data, length) >= 0;
}

constexpr uint64_t kQueueCapacity = 2048;
// Bounds how long one busy thread can hold up the lines of the others within a pass.
constexpr size_t kLinesPerQueuePass = 256;
// Lets a long pass over many full queues still check whether a drop report is due.
constexpr size_t kReportEveryLines = 10000;
constexpr int64_t kRefreshNanos = 100LL * 1000 * 1000;
constexpr int64_t kReportNanos = 60LL * 1000 * 1000 * 1000;

// Ids count up, so a location created at the address of a destroyed one still gets its own key in
// the threads' maps.
std::atomic<uint32_t> g_nextLocationId{0};

// The calling thread's queues, one per location it logs to. When the thread
// ends, its queues are marked ownerless; the writer retires them once empty.
struct ThreadQueues {
  using Entry = std::pair<std::weak_ptr<QueueRegistry>, QueueRegistry::ThreadQueue*>;
  std::unordered_map<uint32_t, Entry> byLocation;
  std::vector<Entry> all;

  ~ThreadQueues() {
    for (auto& entry : all) {
      // The locked pointer keeps the registry, and with it the queue, alive during the store. A
      // queue whose flag is still set is not retired, so the raw pointer is valid. The release
      // order pairs with the acquire load in Snapshot.
      if (auto registry = entry.first.lock()) entry.second->producerAlive_.store(false, std::memory_order_release);
    }
  }
};

thread_local ThreadQueues t_queues;

std::string UtcTimestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm utc;
  const time_t seconds = tv.tv_sec;
  // The reentrant form is needed because any logging thread may get here at the same time as
  // another.
  gmtime_r(&seconds, &utc);
  return formatString("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                      utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

// A line of more than bound bytes as it is written: its first bytes, then
// "...(cut <n> bytes)". The note is given room for the digits of the whole
// length, which n never exceeds, so the result stays within bound. The cut
// moves back to the start of a UTF-8 character (at most three bytes, so a
// run of stray continuation bytes cannot take it further).
std::string CutLine(const char* text, size_t length, size_t bound) {
  // Example: for a length of 5000 and a bound of 1000 the note needs 15 + 4 = 19 bytes, so 981
  // bytes are kept and 4019 reported as cut, 1000 in total. The length must exceed the bound, and
  // the bound must exceed the room.
  const size_t room = std::string("...(cut  bytes)").size() + std::to_string(length).size();
  size_t keep = bound - room;
  for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back) --keep;
  std::string line(text, keep);
  line += "...(cut " + std::to_string(length - keep) + " bytes)";
  return line;
}

// Gives 4 for 3 and leaves 2048 as it is. A power of two lets the queue find a slot with a mask in
// place of a division.
uint64_t RoundUpPowerOfTwo(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

// ---- QueueRegistry ----

QueueRegistry::ThreadQueue::ThreadQueue(uint64_t requestedCapacity)
    : capacity_(RoundUpPowerOfTwo(requestedCapacity == 0 ? 1 : requestedCapacity)),
      mask_(capacity_ - 1),
      slots_(new std::string[capacity_]) {}

// To be called by the owning thread alone. The indices keep counting and are masked on access:
// with capacity 4, write index 5 uses slot 1. The queue is full when the indices are a whole
// capacity apart.
bool QueueRegistry::ThreadQueue::TryPush(const char* text, size_t length) {
  const uint64_t w = writeIndex_.load(std::memory_order_relaxed);
  if (w - cachedReadIndex_ >= capacity_) {
    // The reader's index is loaded again just when the cached one says full, which keeps the two
    // threads off each other's cache lines. Acquire ensures that the reader is done with a slot
    // before it is filled again.
    cachedReadIndex_ = readIndex_.load(std::memory_order_acquire);
    if (w - cachedReadIndex_ >= capacity_) return false;
  }
  slots_[w & mask_].assign(text, length);
  // Release publishes the text together with the index; stored earlier, the writer could see a
  // slot that is still being filled.
  writeIndex_.store(w + 1, std::memory_order_release);
  return true;
}

// To be called by the consuming thread alone; the mirror image of TryPush, with a cached write
// index that is refreshed when the queue looks empty.
bool QueueRegistry::ThreadQueue::TryPop(std::string& out) {
  const uint64_t r = readIndex_.load(std::memory_order_relaxed);
  if (r == cachedWriteIndex_) {
    cachedWriteIndex_ = writeIndex_.load(std::memory_order_acquire);
    if (r == cachedWriteIndex_) return false;
  }
  // Taken out and the slot left without a buffer: a slot that kept the
  // buffer of its longest line would pin, for the life of the thread, heap
  // pages from whenever that line was logged, and scattered over the heap
  // they keep freed memory resident after a burst.
  std::string& slot = slots_[r & mask_];
  out.swap(slot);
  std::string().swap(slot);
  readIndex_.store(r + 1, std::memory_order_release);
  return true;
}

// Meant for the consuming thread, which owns the read index and so may load it relaxed.
uint64_t QueueRegistry::ThreadQueue::Waiting() const {
  return writeIndex_.load(std::memory_order_acquire) - readIndex_.load(std::memory_order_relaxed);
}

// The registry keeps ownership; the returned pointer stays valid until Snapshot retires the queue
// or the registry goes away.
QueueRegistry::ThreadQueue* QueueRegistry::AddQueue() {
  auto queue = std::make_shared<ThreadQueue>(capacity_);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.emplace_back(queue.get(), queue);
  return queue.get();
}

// Retires a queue in two steps: found ownerless and empty once, it is marked but still returned;
// found so again, it is released. The caller must replace its previous list with the result, since
// that list may point to queues freed here.
std::vector<QueueRegistry::ThreadQueue*> QueueRegistry::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ThreadQueue*> result;
  std::vector<std::pair<ThreadQueue*, std::shared_ptr<ThreadQueue>>> kept;
  kept.reserve(entries_.size());
  for (auto& entry : entries_) {
    ThreadQueue* q = entry.first;
    // Alive first: the producer's last line is published before it clears the flag.
    const bool alive = q->producerAlive_.load(std::memory_order_acquire);
    const bool waiting = q->Waiting() != 0;
    if (alive || waiting) {
      q->retireMark_ = false;
    } else if (q->retireMark_) {
      continue;  // retired: released with the registry's ownership
    } else {
      q->retireMark_ = true;
    }
    result.push_back(q);
    kept.push_back(std::move(entry));
  }
  entries_.swap(kept);
  return result;
}

// ---- FileLogLocation ----

FileLogLocation::FileLogLocation(const Variant& configuration, SteadyClock clock)
    : BaseLogLocation(configuration),
      synchronous_(getenv("QV_SYNC_LOGGING") != nullptr),
      registry_(std::make_shared<QueueRegistry>(kQueueCapacity)),
      locationId_(g_nextLocationId.fetch_add(1, std::memory_order_relaxed)),
      clock_(std::move(clock)) {}

// New lines are refused first. In queued mode the join then waits for the writer's last drain, and
// the writer closes the file itself. Without a successful Init there is no writer to join.
FileLogLocation::~FileLogLocation() {
  stopping_.store(true, std::memory_order_release);
  if (synchronous_) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    CloseFile();
    return;
  }
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(waitMutex_);
      // Set under the mutex so that it cannot fall between the writer's check of its condition and
      // the start of its wait, where the notification would be lost.
      wake_.store(true, std::memory_order_release);
    }
    waitCondition_.notify_one();
    writer_.join();
  }
}

// Nanoseconds from the clock given to the constructor, or else from the steady clock, so that wall
// clock changes do not disturb the intervals.
int64_t FileLogLocation::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool FileLogLocation::Init() {
  BaseLogLocation::Init();
  // The file name is the one required setting; the others keep their defaults when absent or of
  // the wrong type.
  if (!configuration_.HasKeyChain(V_STR, false, 1, "fileName")) return false;
  fileName_ = static_cast<std::string>(configuration_.GetValue("fileName", false));
  if (configuration_.HasKeyChain(V_STR, false, 1, "newLineCharacters")) {
    newLineCharacters_ = static_cast<std::string>(configuration_.GetValue("newLineCharacters", false));
  }
  if (configuration_.HasKeyChain(V_NUMERIC, false, 1, "fileHistorySize")) {
    fileHistorySize_ = static_cast<uint32_t>(configuration_.GetValue("fileHistorySize", false));
  }
  if (configuration_.HasKeyChain(V_NUMERIC, false, 1, "fileLength")) {
    fileLength_ = static_cast<uint32_t>(configuration_.GetValue("fileLength", false));
  }
  if (synchronous_) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    // A failed open does not fail Init, because the next line tries to open the file again.
    OpenFile();
    return true;
  }
  // Started last, since the writer reads the settings above without a lock.
  writer_ = std::thread(&FileLogLocation::WriterThread, this);
  return true;
}

void FileLogLocation::Log(int32_t level, const char* file, uint32_t line, const char* function,
                          const std::string& message) {
  if (stopping_.load(std::memory_order_acquire)) return;
  const std::string text = formatString("%s %d %s:%u:%s - %s", UtcTimestamp().c_str(), level, file == nullptr ? "" : file,
                                        line, function == nullptr ? "" : function, message.c_str());
  WriteLine(text.data(), text.size());
}

void FileLogLocation::LogPreformatted(int32_t, const char* text, size_t length) {
  if (stopping_.load(std::memory_order_acquire)) return;
  WriteLine(text, length);
}

// The new index takes effect by closing the file, so that the next line opens one under the new
// name. In queued mode the index is stored before the flag, whose release order makes it visible
// to the writer; of several quick calls the latest index wins.
void FileLogLocation::SetFileIndex(uint32_t index) {
  if (synchronous_) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    fileIndex_ = index;
    CloseFile();
    return;
  }
  requestedIndex_.store(index, std::memory_order_relaxed);
  indexChangeRequested_.store(true, std::memory_order_release);
  wake_.store(true, std::memory_order_release);
  waitCondition_.notify_one();
}

void FileLogLocation::WriteLine(const char* text, size_t length) {
  if (stopping_.load(std::memory_order_acquire)) return;
  // Cut here, before the queue: a slot never holds more than the bound.
  std::string cut;
  if (length > kLineBound) {
    cut = CutLine(text, length, kLineBound);
    text = cut.data();
    length = cut.size();
  }
  if (synchronous_) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    WriteSyncLine(text, length);
    return;
  }
  QueueRegistry::ThreadQueue* queue = GetThreadQueue();
  if (!queue->TryPush(text, length)) {
    // Two counts: ReportDrops resets this one with each report, while the total goes on growing.
    droppedLines_.fetch_add(1, std::memory_order_relaxed);
    totalDropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // No lock on the producer path: a missed wake-up costs at most the
  // writer's 10 ms idle wait.
  wake_.store(true, std::memory_order_release);
  waitCondition_.notify_one();
}

// The usual path is one lookup in thread-local data, without a lock. The registry's mutex is taken
// when a thread logs to this location for the first time.
QueueRegistry::ThreadQueue* FileLogLocation::GetThreadQueue() {
  auto found = t_queues.byLocation.find(locationId_);
  if (found != t_queues.byLocation.end() && !found->second.first.expired()) return found->second.second;

  // Entries of destroyed locations are removed here, so a long-lived thread does not collect them
  // as locations come and go.
  for (auto it = t_queues.byLocation.begin(); it != t_queues.byLocation.end();) {
    it = it->second.first.expired() ? t_queues.byLocation.erase(it) : std::next(it);
  }
  for (auto it = t_queues.all.begin(); it != t_queues.all.end();) {
    it = it->first.expired() ? t_queues.all.erase(it) : std::next(it);
  }

  QueueRegistry::ThreadQueue* queue = registry_->AddQueue();
  t_queues.byLocation[locationId_] = {registry_, queue};
  t_queues.all.emplace_back(registry_, queue);
  // Set after the queue was added, so the writer takes a new snapshot on its next round and does
  // not wait for the 100 ms refresh.
  registryChanged_.store(true, std::memory_order_release);
  return queue;
}

void FileLogLocation::WriterThread() {
  setThreadName("qv log");
  OpenFile();
  std::vector<QueueRegistry::ThreadQueue*> queues;
  int64_t lastRefresh = Now();
  int64_t lastReport = lastRefresh;
  for (;;) {
    // Handled between drains, so a pass is not split by an index change; lines still queued at
    // this point go to the new file.
    if (indexChangeRequested_.exchange(false, std::memory_order_acq_rel)) {
      fileIndex_ = requestedIndex_.load(std::memory_order_relaxed);
      CloseFile();
    }
    const int64_t now = Now();
    const bool changed = registryChanged_.exchange(false, std::memory_order_acq_rel);
    if (now - lastRefresh >= kRefreshNanos || queues.empty() || changed) {
      queues = registry_->Snapshot();
      lastRefresh = now;
    }
    size_t passCount = 0;
    const size_t written = DrainQueues(queues, kLinesPerQueuePass, lastReport, passCount);
    ReportDrops(lastReport);
    if (stopping_.load(std::memory_order_acquire)) break;
    // While there was something to write, the loop goes round again without sleeping.
    if (written > 0) continue;
    std::unique_lock<std::mutex> lock(waitMutex_);
    waitCondition_.wait_for(lock, std::chrono::milliseconds(10), [this] {
      return wake_.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire);
    });
    // Cleared before the next drain: a line pushed earlier is picked up by that drain, and one
    // pushed later sets the flag again.
    wake_.store(false, std::memory_order_release);
  }
  // A thread that passed the stopping_ check just before it was set may still push a line.
  // Repeated passes with fresh snapshots pick up such latecomers, and an empty pass ends the loop
  // early.
  for (int pass = 0; pass < 3; ++pass) {
    size_t passCount = 0;
    int64_t noReport = std::numeric_limits<int64_t>::max();  // the final drain writes no drop report
    if (DrainQueues(registry_->Snapshot(), std::numeric_limits<size_t>::max(), noReport, passCount) == 0) break;
  }
  CloseFile();
}

// Keeps the order of lines within a thread, not between threads. With a limit of 256 and three
// queues of 300 lines, a pass writes 768 and leaves 44 in each. Lines count as handled even when
// writing them fails.
size_t FileLogLocation::DrainQueues(const std::vector<QueueRegistry::ThreadQueue*>& queues, size_t perQueueLimit,
                                    int64_t& lastReport, size_t& passCount) {
  size_t total = 0;
  std::string line;
  for (QueueRegistry::ThreadQueue* queue : queues) {
    for (size_t n = 0; n < perQueueLimit && queue->TryPop(line); ++n) {
      WriteQueuedLine(line, queue->Waiting());
      ++total;
      if (++passCount % kReportEveryLines == 0 && lastReport != std::numeric_limits<int64_t>::max()) {
        ReportDrops(lastReport);
      }
    }
  }
  return total;
}

// In single-line mode a line break becomes a visible backslash sequence, so one message stays one
// line. This runs after the cut, so the written text can be longer than kLineBound.
void FileLogLocation::EscapeSingleLine(std::string& text) const {
  if (!singleLine_) return;
  replaceAll(text, "\r", "\\r");
  replaceAll(text, "\n", "\\n");
}

bool FileLogLocation::WriteQueuedLine(std::string& text, uint64_t waiting) {
  if (fd_ < 0 && !OpenFile()) return false;
  EscapeSingleLine(text);
  char suffix[32];
  // The number of lines still queued behind this one, such as " [3] ", shows how far the writer
  // lags. Even a 20-digit count fits the buffer.
  const int suffixLength = snprintf(suffix, sizeof(suffix), " [%zu] ", static_cast<size_t>(waiting));
  struct iovec parts[3];
  parts[0].iov_base = text.data();
  parts[0].iov_len = text.size();
  parts[1].iov_base = suffix;
  parts[1].iov_len = static_cast<size_t>(suffixLength);
  parts[2].iov_base = const_cast<char*>("\n");
  parts[2].iov_len = 1;
  const size_t expected = text.size() + static_cast<size_t>(suffixLength) + 1;
  ssize_t n;
  do {
    // One call for text, suffix and line end avoids copying them together. An interrupted call is
    // repeated; a short write is treated as a failure.
    n = ::writev(fd_, parts, 3);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != expected) {
    ::close(fd_);  // no sync: the next line reopens and rotates the partial file away
    fd_ = -1;
    bytesWritten_ = 0;
    return false;
  }
  AfterWrite(static_cast<size_t>(n));
  return true;
}

// The caller must hold writeMutex_. Unlike queued lines, these carry no waiting count.
bool FileLogLocation::WriteSyncLine(const char* text, size_t length) {
  if (fd_ < 0 && !OpenFile()) return false;
  std::string line(text, length);
  EscapeSingleLine(line);
  if (!WriteAllBytes(fd_, line.data(), line.size()) || !WriteAllBytes(fd_, "\n", 1)) {
    ::close(fd_);
    fd_ = -1;
    bytesWritten_ = 0;
    return false;
  }
  AfterWrite(line.size() + 1);
  return true;
}

void FileLogLocation::AfterWrite(size_t bytes) {
  bytesWritten_ += bytes;
  // Checked after the write, so a line is not split between files: with a limit of 1000, a 20-byte
  // line at 990 ends the file at 1010. Closing is enough, because the next line's OpenFile does
  // the renaming. A history size of 0 turns this off.
  if (fileLength_ > 0 && fileHistorySize_ != 0 && bytesWritten_ >= static_cast<uint64_t>(fileLength_)) CloseFile();
}

void FileLogLocation::ReportDrops(int64_t& lastReport) {
  const int64_t now = Now();
  // Without an open file lastReport stays as it is, so the report is tried again on a later round.
  if (now - lastReport < kReportNanos || fd_ < 0) return;
  // Reading and resetting in one step keeps drops that happen meanwhile for the next report.
  const uint64_t count = droppedLines_.exchange(0, std::memory_order_acq_rel);
  if (count != 0) {
    const std::string text = formatString("%s Dropped %lu messages due to bounded queue limit (%zu per thread)\n",
                                          UtcTimestamp().c_str(), count, static_cast<size_t>(registry_->Capacity()));
    ssize_t n;
    do {
      n = ::write(fd_, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) == text.size()) {
      AfterWrite(text.size());
    } else {
      ::close(fd_);
      fd_ = -1;
      bytesWritten_ = 0;
    }
  }
  lastReport = now;
}

// For the name "app" and index 3 this gives app.03.log, and the rotated file number 1 is
// app.03.00000001.log.
std::string FileLogLocation::CurrentFileName() const {
  return formatString("%s.%02u.log", fileName_.c_str(), fileIndex_);
}

std::string FileLogLocation::RotatedFileName(size_t n) const {
  return formatString("%s.%02u.%08zu.log", fileName_.c_str(), fileIndex_, n);
}

bool FileLogLocation::OpenFile() {
  CloseFile();
  const std::string current = CurrentFileName();
  if (fileLength_ > 0) {
    // Goes from the oldest file to the newest so that no file is overwritten before it has moved.
    // With a history of 3, file 2 replaces 3, 1 becomes 2 and the current file becomes 1. Renames
    // of files that do not exist yet fail without effect.
    for (int64_t n = static_cast<int64_t>(fileHistorySize_) - 1; n >= 0; --n) {
      const std::string from = n == 0 ? current : RotatedFileName(static_cast<size_t>(n));
      ::rename(from.c_str(), RotatedFileName(static_cast<size_t>(n + 1)).c_str());
    }
  }
  // Truncation matters when no rotation took place: the old content is then discarded. O_CLOEXEC
  // keeps programs started by this process from inheriting the descriptor.
  fd_ = ::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd_ < 0) {
    CloseFile();
    return false;
  }
  gid_t gid;
  // The owner stays unchanged, as -1 asks. A failed group change is reported on stderr, and
  // logging goes on with the file as it is.
  if (LookupServiceGroup(gid) && ::fchown(fd_, static_cast<uid_t>(-1), gid) != 0) {
    const std::string message =
        formatString("Failed to change group ownership of %s to %s\n", current.c_str(), kServiceGroupName);
    WriteAllBytes(STDERR_FILENO, message.data(), message.size());
  }
  const std::string header = formatString(
      "PID: %lu; SERVER TIMESTAMP: %zu; FILE TIMESTAMP: %zu; %s%s%s", static_cast<unsigned long>(getpid()),
      static_cast<size_t>(0), static_cast<size_t>(time(nullptr)), newLineCharacters_.c_str(),
      GetBuildBanner().c_str(), newLineCharacters_.c_str());
  if (!WriteAllBytes(fd_, header.data(), header.size())) {
    CloseFile();
    return false;
  }
  // The header counts towards the length limit. The configured newline characters shape this
  // header; the log lines themselves end in "\n".
  bytesWritten_ += header.size();
  return true;
}

// Can be called with no file open. The sync forces the data to disk before the descriptor goes, so
// each rotation waits for the disk.
void FileLogLocation::CloseFile() {
  if (fd_ >= 0) {
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  bytesWritten_ = 0;
}
