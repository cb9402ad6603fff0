#pragma once

// Helpers of the container tests: an in-memory writer output, a temporary
// directory, a hand encoder for records the writer never produces, and the
// content-length patch that closes partitions as the appender does.

#include <cstdint>
#include <string>
#include <vector>

#include "kwel_mediaformats/writerkwel.h"

namespace kwel::mediaformats::testing {

using Bytes = std::vector<uint8_t>;

// Collects every record the writer emits; refuses from call `refuseFrom` on.
class MemorySink : public WriterKWEL::Observer {
 public:
  bool WriteKWELData(const io_list_t& list) override;

  Bytes bytes;
  int calls = 0;
  int refuseFrom = -1;
};

// A directory under the system's temporary directory, removed with its files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes the bytes to a file of that name and returns its path.
  std::string Write(const std::string& name, const Bytes& bytes) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Fields of a hand-made record; the flags decide which optional fields go in.
struct record_spec_t {
  uint16_t tid = 7;
  uint16_t flags = 0xC100;
  uint16_t seq = 0;
  uint32_t clockRate = 0;  // written when the clock code is 1
  uint64_t dts = 0;
  uint32_t cts = 0;
  uint32_t totalSize = 0;  // written in a first chunk that is not last
  Bytes payload;
  uint8_t marker = 0xA0;
  bool badCheckByte = false;
};

Bytes MakeRecord(const record_spec_t& spec);

void Append(Bytes& to, const Bytes& from);

// Writes into each partition header the content length that its footer
// holds, as the appender does once a partition is closed in a container
// file. With keepLastOpen the last partition keeps content length 0.
void CloseOpenPartitions(Bytes& data, bool keepLastOpen);

}  // namespace kwel::mediaformats::testing
