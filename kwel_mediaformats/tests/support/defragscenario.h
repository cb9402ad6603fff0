#pragma once

// The saved-snapshot scenario of the defragmenter tests: preallocated
// container files of ffmpeg-made JPEGs appended as several partitions with
// holes cut by content deletion, and what the files hold afterwards.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/snapshotfiles.h"

namespace kwel::mediaformats::testing {

// 300 distinct snapshots one second apart (made once per process).
const std::vector<snapshot_t>& ScenarioSnapshots();

struct scenario_file_t {
  std::string id;
  std::string path;
};

// A container of `size` bytes holding snapshots [from, to) appended in
// `partitions` partitions; with holes, every third interval of five
// snapshots is deleted again.
void MakeSnapshotFile(const std::string& path, int64_t size, size_t from, size_t to, int partitions, bool holes);

// Where each JPEG is: md5 -> (index of the file, wall clock) for every copy.
using jpeg_places_t = std::map<std::string, std::vector<std::pair<size_t, int64_t>>>;
// Reads every file; `problems` collects files the reader or the structural
// walk refuses.
jpeg_places_t FindJpegs(const std::vector<std::string>& paths, std::vector<std::string>& problems);

}  // namespace kwel::mediaformats::testing
