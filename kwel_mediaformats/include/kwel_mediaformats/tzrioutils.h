#pragma once

// Wall-clock span of a TZR container file, read through the in-place editing
// layer from record headers, clock-sync payloads and seek tables only; never
// writes.

#include <cstdint>
#include <string>

namespace kwel::mediaformats {

class TzrIoUtils {
 public:
  // First recorded instant and last recorded frame of the file, in epoch
  // milliseconds. 0, or a module-12 code with the outputs untouched:
  // 0x800C0002 empty file, 0x800C0007 no partitions, 0x800C0005 corrupt,
  // 0x800C000E no clock sync or seek points, 0x800C0011 other failures. With
  // prelocked set no shared flock is taken.
  static int32_t GetRange(const std::string& path, int64_t& firstMillis, int64_t& lastMillis, bool prelocked);
};

}  // namespace kwel::mediaformats
