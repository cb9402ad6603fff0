/*
 * Fills preallocated TZR container files from one shared series of JPEG snapshots and reads such
 * files back into a map keyed by MD5. Filling and hole cutting both index into that series, so an
 * index fixes the image and its wall clock. Failures while building a file throw, while failures
 * found when reading back are collected as text so the remaining files are still examined.
 */
#include "defragscenario.h"

#include <filesystem>
#include <stdexcept>

#include "kwel_mediaformats/kwelfileutils.h"
#include "tzrstructurewalk.h"
#include "tzrtestsupport.h"

namespace kwel::mediaformats::testing {

namespace {
constexpr int64_t kWall0 = 1765400000000;
}

const std::vector<snapshot_t>& ScenarioSnapshots() {
  static const std::vector<snapshot_t> snapshots = [] {
    TempDir dir;
    const std::vector<Bytes> jpegs = MakeJpegs(dir.Path(), 300);
    std::vector<snapshot_t> out;
    for (size_t i = 0; i < jpegs.size(); ++i) {
      snapshot_t s;
      // Wall clocks count milliseconds: snapshot 7 is stamped kWall0 + 7000.
      s.wallClock = kWall0 + static_cast<int64_t>(i) * 1000;
      s.jpeg = jpegs[i];
      s.md5 = Md5Hex(jpegs[i]);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return snapshots;
}

void MakeSnapshotFile(const std::string& path, int64_t size, size_t from, size_t to, int partitions, bool holes) {
  const auto& snapshots = ScenarioSnapshots();
  if (TZRFileCreate(path, size, 0666) != 0) {
    throw std::runtime_error("cannot create " + path);
  }
  const std::string scratch = std::filesystem::path(path).parent_path().string();
  // Rounded up, so the appends never exceed `partitions`, though they can be fewer: 300 snapshots
  // in 7 partitions make six of 43 and one of 42, but 10 in 6 make five of 2.
  const size_t per = (to - from + static_cast<size_t>(partitions) - 1) / static_cast<size_t>(partitions);
  for (size_t a = from; a < to; a += per) {
    if (AppendSnapshots(path, scratch, snapshots, a, std::min(to, a + per)) < 0) {
      throw std::runtime_error("cannot append to " + path);
    }
  }
  if (!holes) {
    return;
  }
  // Groups 0, 3, 6 and so on are deleted, and a tail shorter than five is left alone. With from =
  // 0 the holes are snapshots 0-4, 15-19 and 30-34.
  for (size_t a = from, k = 0; a + 5 <= to; a += 5, ++k) {
    if (k % 3 == 0 &&
        TZRFileDeleteContent(path, snapshots[a].wallClock, snapshots[a + 4].wallClock, false) != 0) {
      throw std::runtime_error("cannot delete from " + path);
    }
  }
}

jpeg_places_t FindJpegs(const std::vector<std::string>& paths, std::vector<std::string>& problems) {
  jpeg_places_t places;
  for (size_t i = 0; i < paths.size(); ++i) {
    int32_t failure = 0;
    for (const auto& j : ReadJpegs(paths[i], failure)) {
      places[j.md5].emplace_back(i, j.wallClock);
    }
    // Images returned before a failure stay in `places`, and the structural walk still runs, so
    // one file can add two problems.
    if (failure != 0) {
      problems.push_back(paths[i] + ": reader failed with " + std::to_string(failure));
    }
    const walk_result_t walk = WalkTzrFile(paths[i]);
    if (!walk.ok) {
      problems.push_back(paths[i] + ": " + walk.error);
    }
  }
  return places;
}

}  // namespace kwel::mediaformats::testing
