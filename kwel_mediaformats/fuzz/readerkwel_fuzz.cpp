// libFuzzer target of the container reader: the input is read as one file,
// as two files (split in the middle) and through the fed form, with every
// reader operation a caller may run on untrusted files.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kwel_abstraction/datasource.h"
#include "kwel_mediaformats/readerkwel.h"

namespace {

using kwel::mediaformats::ReaderKWEL;

// An anonymous in-memory file the reader opens by path.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("tzrfuzz", MFD_CLOEXEC)) {
    // A short write counts as failure, so the reader never sees a truncated input; fd_ goes to -1
    // to keep the destructor from closing it again.
    if (fd_ >= 0 && size > 0 && write(fd_, data, size) != static_cast<ssize_t>(size)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  // Opening this path gives a new file position at 0, unaffected by the write above. It works only
  // while fd_ is open, so the object must outlive the path's use.
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

void TouchFrame(const kwel::media::media_frame_t& frame) {
  uint8_t head[16];
  int32_t error = 0;
  if (frame.data != nullptr && frame.size > 0) {
    // Reading the last byte exposes a size that runs past the buffer; volatile keeps the unused
    // load from being optimized away.
    volatile uint8_t sink = frame.data[frame.size - 1];
    (void)sink;
  } else if (frame.source != nullptr && frame.size > 0) {
    frame.source->PeekBuffer(head, static_cast<int64_t>(frame.offset), frame.size < 16 ? frame.size : 16, error);
  }
}

// Results are mostly ignored, since errors are a normal outcome for arbitrary bytes; the loop
// limits bound the time one input can take.
void Exercise(ReaderKWEL& reader, int64_t target) {
  int32_t result = 0;
  for (int mode = 0; mode < 4; ++mode) {
    for (int i = 0; i < 64 && reader.ReadPartition(mode, result) != nullptr; ++i) {
    }
  }
  // Frame reading starts from the front again, wherever the partition reads left the cursor.
  reader.SeekToRawOffset(0);
  for (int i = 0; i < 100000; ++i) {
    kwel::media::media_frame_t* frame = reader.ReadFrame(result);
    if (frame == nullptr) break;
    TouchFrame(*frame);
  }
  for (uint32_t snap = 0; snap < 4; ++snap) {
    if (reader.SeekToWallClock(target, snap).second == 0) {
      if (kwel::media::media_frame_t* frame = reader.ReadFrame(result)) TouchFrame(*frame);
    }
  }
  reader.SeekToWc(target);
  int64_t first = 0;
  int64_t last = 0;
  reader.GetWallClockRange(first, last);
  reader.GetStartEndTimestamps(first, last);
  std::vector<ReaderKWEL::fragment_t> fragments;
  reader.ListFragments(0, 0, fragments);
  if (reader.ReadLastPartition(result) != nullptr) {
    for (int i = 0; i < 64 && reader.ReadPreviousPartition(result) != nullptr; ++i) {
    }
  }
  reader.HasPartitionHeaderAtMinCursor();
  reader.GetRemainingSize();
  reader.GetCursor();
}

class NullObserver : public ReaderKWEL::Observer {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Targets from the input itself, so seeks land inside its wall clocks.
  int64_t target = 0;
  // Reads the last eight bytes, or fewer, as a little-endian number: an input ending its three
  // bytes with 01 02 03 gives 0x030201.
  for (size_t i = 0; i < size && i < 8; ++i) target = (target << 8) | data[size - 1 - i];
  // Keeps 47 bits, so the target is never negative.
  target &= 0x7FFFFFFFFFFFLL;

  MemoryFile whole(data, size);
  if (!whole.Ok()) return 0;
  int32_t result = 0;
  if (auto reader = ReaderKWEL::Create(nullptr, whole.Path().c_str(), 1, 0, -1, result)) {
    Exercise(*reader, target);
  }

  // Rounds down to a multiple of 4, the alignment of records: size 10 splits into 4 and 6. Below 8
  // bytes the front file is empty.
  const size_t half = (size / 2) & ~size_t{3};
  MemoryFile front(data, half);
  MemoryFile back(data + half, size - half);
  if (front.Ok() && back.Ok()) {
    // Declared before the reader, so it is destroyed after it.
    NullObserver observer;
    if (auto reader =
            ReaderKWEL::Create(&observer, std::vector<std::string>{front.Path(), back.Path()}, 1, 0, -1, result)) {
      Exercise(*reader, target);
    }
  }

  NullObserver observer;
  if (auto fed = ReaderKWEL::Create(&observer, result)) {
    // The same cut as for the two files, so data arrives in pieces that may end inside a record.
    fed->FeedData(data, half);
    fed->FeedData(data + half, size - half);
  }
  return 0;
}
