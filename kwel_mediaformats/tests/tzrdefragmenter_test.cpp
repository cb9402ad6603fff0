// The defragmenter on saved-snapshot container files: the three-file
// scenario (packing, merging, moves between files, reports), the order of
// files, budgets, the fragmentation gate, a file registered twice, a stop
// request during a pass and a source whose partition list went stale.

#include "kwel_mediaformats/tzrdefragmenter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kwel_mediaformats/defragfiles.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/tzriofile.h"
#include "support/defragscenario.h"
#include "support/kwellogcapture.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"
#include "tzriotestutil.h"

namespace kwel::mediaformats {
namespace {

using internal::TzrDefragmenter;
using kwel::testsupport::LogContains;
using testing::jpeg_places_t;

// All 64 bits set, the largest uint64_t, so no pass here can write enough to reach the limit.
// TraceSwitchAndDump finds the same value printed in the dump as 18446744073709551615.
constexpr uint64_t kNoBudget = ~uint64_t{0};

// One DefragMovedRange report. The id names the file that received the content, and both ends are
// wall clocks of snapshots that moved, so a check against the range includes first and last.
struct moved_t {
  std::string id;
  int64_t first;
  int64_t last;
};

// The callbacks append under the mutex because a pass may run on another thread. The tests read
// the lists without it, which holds only once RunDefragmentation has returned or its thread is
// joined. The two switches, removeOnClear and onMoved, are set before a pass starts for the same
// reason.
class RecordingObserver : public DefragFiles::Observer {
 public:
  void DefragClearedFile(const std::string& fileId, const std::string& path) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      cleared.emplace_back(fileId, path);
    }
    // Allowed here: the pass released its mutex before reporting.
    if (removeOnClear) DefragFiles::RemoveFile(path);
  }
  void DefragMovedRange(const std::string& fileId, int64_t first, int64_t last) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      moved.push_back({fileId, first, last});
    }
    // Called after the inner scope has released the mutex: the stop test blocks in here for as
    // long as it likes, and the lists must not stay locked meanwhile.
    if (onMoved) onMoved();
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> cleared;
  std::vector<moved_t> moved;
  bool removeOnClear = false;
  std::function<void()> onMoved;
};

// DefragFiles and TzrDefragmenter::GetInstance() are shared by the whole process, so each test
// starts with an empty file list and its own observer, and takes both away again at the end.
class DefragmenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ScenarioSnapshots(); }

  void SetUp() override {
    kwel::testsupport::InstallLogCapture();
    DefragFiles::ClearFiles();
    DefragFiles::SetObserver(&observer_);
  }
  void TearDown() override {
    // The observer is a member of the fixture and dies with it; the static pointer has to be
    // dropped first.
    DefragFiles::SetObserver(nullptr);
    DefragFiles::ClearFiles();
    // A hook may capture locals of the test body by reference, as the stale partition test does
    // with its counter, so it must not outlive the test.
    TzrDefragmenter::GetInstance().SetSourceLookupHook(nullptr);
  }

  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  // Registers files under their names as ids.
  std::vector<std::string> Register(const std::vector<std::string>& names) {
    // The paths come back in the order of the names. FindJpegs reports places by index into this
    // list, so index 0 is the first name given, whatever order the defragmenter puts the files in.
    // The helper uses EXPECT since ASSERT needs a function returning void.
    std::vector<std::string> paths;
    for (const auto& n : names) {
      paths.push_back(Path(n));
      EXPECT_TRUE(DefragFiles::AddFile(n, Path(n)));
    }
    return paths;
  }

  // Counts places, not distinct pictures: a JPEG found in two files is one map entry but adds 2. A
  // result equal to places.size() therefore means that no snapshot is stored twice.
  static size_t Copies(const jpeg_places_t& places) {
    size_t n = 0;
    for (const auto& [md5, where] : places) n += where.size();
    return n;
  }

  testing::TempDir dir_;
  RecordingObserver observer_;
};

TEST_F(DefragmenterTest, ThreeFilesArePackedIntoTheFirstAndTheOthersEmptied) {
  testing::MakeSnapshotFile(Path("a"), 4 << 20, 0, 100, 4, true);
  testing::MakeSnapshotFile(Path("b"), 1 << 20, 100, 200, 4, true);
  testing::MakeSnapshotFile(Path("c"), 1 << 20, 200, 300, 3, true);
  const std::vector<std::string> paths = Register({"a", "b", "c"});
  std::vector<std::string> problems;
  const jpeg_places_t before = testing::FindJpegs(paths, problems);
  ASSERT_TRUE(problems.empty()) << problems.front();
  // The three files draw on 300 snapshots, but gaps are wanted for the pass to close. The bounds
  // make sure that a good part is missing and that enough is left to move.
  ASSERT_GT(before.size(), 150u);
  ASSERT_LT(before.size(), 250u);
  // The scenario has to start without duplicates, or the single-copy check after the pass would
  // blame the defragmenter for them.
  ASSERT_EQ(Copies(before), before.size());

  const int64_t bytes = DefragFiles::RunDefragmentation(kNoBudget, 10);
  EXPECT_GT(bytes, 0);

  const jpeg_places_t after = testing::FindJpegs(paths, problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(after.size(), before.size());
  const std::vector<std::string> ids = {"a", "b", "c"};
  for (const auto& [md5, was] : before) {
    const auto it = after.find(md5);
    ASSERT_NE(it, after.end()) << md5;
    ASSERT_EQ(it->second.size(), 1u) << md5 << " found more than once";
    const auto [file, wallClock] = it->second.front();
    EXPECT_EQ(wallClock, was.front().second);
    EXPECT_EQ(file, 0u) << "snapshot at " << wallClock << " not moved into the first file";
    // Only a change of file must be reported. A snapshot from b has index 1 before and 0 after, so
    // some report with id "a" has to span its wall clock; one that was in a from the start needs
    // none.
    if (file != was.front().first) {
      bool reported = false;
      for (const auto& m : observer_.moved) {
        reported = reported || (m.id == ids[file] && m.first <= wallClock && wallClock <= m.last);
      }
      EXPECT_TRUE(reported) << "move of " << wallClock << " not reported";
    }
  }
  // One report per emptied file, in the order the pass handles them, with the id first and the
  // path second.
  ASSERT_EQ(observer_.cleared.size(), 2u);
  EXPECT_EQ(observer_.cleared[0], std::make_pair(std::string("b"), paths[1]));
  EXPECT_EQ(observer_.cleared[1], std::make_pair(std::string("c"), paths[2]));
  const auto walk = testing::WalkTzrFile(paths[0]);
  ASSERT_TRUE(walk.ok);
  EXPECT_EQ(walk.partitions.size(), 1u);
  for (size_t i = 1; i < 3; ++i) EXPECT_TRUE(testing::WalkTzrFile(paths[i]).partitions.empty());

  // Unchanged files: nothing to do, emptied files reported again.
  observer_.moved.clear();
  observer_.cleared.clear();
  // The hash shows that the second pass writes nothing at all, which a byte count of 0 alone would
  // not prove.
  const uint64_t hash = tzriotest::FileHash(paths[0]);
  EXPECT_EQ(DefragFiles::RunDefragmentation(kNoBudget, 10), 0);
  EXPECT_TRUE(observer_.moved.empty());
  EXPECT_EQ(observer_.cleared.size(), 2u);
  EXPECT_EQ(tzriotest::FileHash(paths[0]), hash);

  // An observer that removes the emptied files from the list while told.
  observer_.cleared.clear();
  observer_.removeOnClear = true;
  EXPECT_EQ(DefragFiles::RunDefragmentation(kNoBudget, 10), 0);
  EXPECT_EQ(observer_.cleared.size(), 2u);
  observer_.cleared.clear();
  // Only a is still registered now. The earlier repeat pass reported b and c again because they
  // were still in the list, so silence here shows that the removal from inside the callback took
  // effect.
  EXPECT_EQ(DefragFiles::RunDefragmentation(kNoBudget, 10), 0);
  EXPECT_TRUE(observer_.cleared.empty());
}

// Registration order is late, early, blank, the reverse of what the pass must use. The blank file
// has no partition and so no valid start time, which sorts it to the front.
TEST_F(DefragmenterTest, InvalidStartTimesComeFirstAndContentMovesOnlyToEarlierFiles) {
  testing::MakeSnapshotFile(Path("late"), 1 << 20, 200, 230, 2, false);
  testing::MakeSnapshotFile(Path("early"), 2 << 20, 0, 30, 1, false);
  ASSERT_EQ(TZRFileCreate(Path("blank"), 1 << 20, 0666), 0);
  const std::vector<std::string> paths = Register({"late", "early", "blank"});
  std::vector<std::string> problems;
  const jpeg_places_t before = testing::FindJpegs(paths, problems);
  ASSERT_GE(DefragFiles::RunDefragmentation(kNoBudget, 10), 0);
  const std::string dump = TzrDefragmenter::GetInstance().Dump();
  // The dump lists the files in the order of the pass, so comparing the text positions of their
  // entries checks the sorting.
  const size_t blank = dump.find("File(" + paths[2]), early = dump.find("File(" + paths[1]),
               late = dump.find("File(" + paths[0]);
  ASSERT_NE(blank, std::string::npos);
  EXPECT_LT(blank, early);
  EXPECT_LT(early, late);
  const jpeg_places_t after = testing::FindJpegs(paths, problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [md5, where] : after) {
    ASSERT_EQ(where.size(), 1u);
    // Index 1 is "early" in the registration order. Blank sorts before it but receives nothing, so
    // the first file with content is the destination.
    EXPECT_EQ(where.front().first, 1u) << "snapshot at " << where.front().second << " not in the earliest file";
  }
  ASSERT_EQ(observer_.cleared.size(), 2u);
  EXPECT_EQ(observer_.cleared[0].first, "blank");
  EXPECT_EQ(observer_.cleared[1].first, "late");
  // The two partitions of "late" end up in one report: the moved range is collected per source
  // file, not per partition.
  ASSERT_EQ(observer_.moved.size(), 1u);
  EXPECT_EQ(observer_.moved[0].id, "early");
}

TEST_F(DefragmenterTest, SingleFileIsOnlyPackedIntoOnePartition) {
  testing::MakeSnapshotFile(Path("one"), 2 << 20, 0, 100, 4, true);
  const std::vector<std::string> paths = Register({"one"});
  std::vector<std::string> problems;
  const jpeg_places_t before = testing::FindJpegs(paths, problems);
  ASSERT_EQ(testing::WalkTzrFile(paths[0]).partitions.size(), 4u);
  EXPECT_GT(DefragFiles::RunDefragmentation(kNoBudget, 0), 0);
  // Comparing the whole maps covers the file index, the wall clock and the number of copies of
  // each snapshot at once.
  EXPECT_EQ(testing::FindJpegs(paths, problems), before);
  EXPECT_TRUE(problems.empty()) << problems.front();
  const auto walk = testing::WalkTzrFile(paths[0]);
  ASSERT_EQ(walk.partitions.size(), 1u);
  // Each snapshot has its own seek point, so after merging four partitions the single footer must
  // index as many entries as there are snapshots.
  EXPECT_EQ(walk.partitions[0].seekPoints.size(), before.size());
  // Packing inside a file changes no snapshot's file, so it gives no moved range, however many
  // bytes it writes.
  EXPECT_TRUE(observer_.moved.empty());
  EXPECT_TRUE(observer_.cleared.empty());
}

// A middle partition has no room behind it for a merged footer: its blocks
// are appended to the first partition, whose slot then absorbs it; the last
// partition, with the file's free space behind it, merges directly.
TEST_F(DefragmenterTest, MiddlePartitionWithoutRoomIsAppendedAndAbsorbed) {
  const auto& s = testing::ScenarioSnapshots();
  ASSERT_EQ(TZRFileCreate(Path("m"), 2 << 20, 0666), 0);
  // Each append call makes a partition of its own: snapshots 0 to 29, 30 to 39 and 40 to 49. The
  // middle one is closed in by its neighbours.
  ASSERT_GE(testing::AppendSnapshots(Path("m"), dir_.Path(), s, 0, 30), 0);
  ASSERT_GE(testing::AppendSnapshots(Path("m"), dir_.Path(), s, 30, 40), 0);
  ASSERT_GE(testing::AppendSnapshots(Path("m"), dir_.Path(), s, 40, 50), 0);
  // Takes snapshots 5 to 19 out of the first partition. The space of these fifteen is what lets
  // the ten snapshots of the middle partition be appended there.
  ASSERT_EQ(TZRFileDeleteContent(Path("m"), s[5].wallClock, s[19].wallClock, false), 0);
  const std::vector<std::string> paths = Register({"m"});
  std::vector<std::string> problems;
  const jpeg_places_t before = testing::FindJpegs(paths, problems);
  ASSERT_EQ(testing::WalkTzrFile(paths[0]).partitions.size(), 3u);
  EXPECT_GT(DefragFiles::RunDefragmentation(kNoBudget, 0), 0);
  EXPECT_TRUE(LogContains("no room for a merged footer; appending the partition's blocks"));
  EXPECT_EQ(testing::FindJpegs(paths, problems), before);
  EXPECT_TRUE(problems.empty()) << problems.front();
  const auto walk = testing::WalkTzrFile(paths[0]);
  ASSERT_EQ(walk.partitions.size(), 1u);
  EXPECT_EQ(walk.partitions[0].seekPoints.size(), before.size());
  EXPECT_EQ(DefragFiles::RunDefragmentation(kNoBudget, 0), 0);
}

TEST_F(DefragmenterTest, BudgetBelowTheFirstMisplacedBlockLeavesAHoleAndEndsThePass) {
  testing::MakeSnapshotFile(Path("a"), 2 << 20, 0, 40, 1, false);
  testing::MakeSnapshotFile(Path("b"), 1 << 20, 100, 120, 1, false);
  const auto& s = testing::ScenarioSnapshots();
  // Removes the five snapshots 10 to 14, so the blocks from snapshot 15 on are misplaced and the
  // first of them already exceeds the budget below.
  ASSERT_EQ(TZRFileDeleteContent(Path("a"), s[10].wallClock, s[14].wallClock, false), 0);
  const std::vector<std::string> paths = Register({"a", "b"});
  internal::TzrIoFile file("check");
  ASSERT_GT(file.Open(paths[0], false), 0);
  // Held by value, as the file is closed before the size is compared with the bytes of the pass.
  const auto content = file.Partitions().front().Content();
  file.Close();
  std::vector<std::string> problems;
  const jpeg_places_t before = testing::FindJpegs(paths, problems);
  const uint64_t untouched = tzriotest::FileHash(paths[1]);

  // The budget stops further block moves; it is not a cap on the result. With a limit of 100 the
  // pass still returns more than 5 * 2000 = 10000 bytes, for the five removed snapshots and the
  // flush.
  const int64_t bytes = DefragFiles::RunDefragmentation(100, 0);
  EXPECT_TRUE(LogContains("    TzrDefragmenter::DefragmentPartition Limit Reached:"));
  // The gap and the partition's flush are counted.
  EXPECT_GT(bytes, 5 * 2000);
  // Closing the gap completely would rewrite most of the content behind snapshot 10, so staying
  // under half shows that the pass ended early.
  EXPECT_LT(bytes, content.size / 2);
  EXPECT_EQ(testing::FindJpegs(paths, problems), before);
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(tzriotest::FileHash(paths[1]), untouched);
  EXPECT_TRUE(observer_.moved.empty());
}

// A hole too small for the large snapshot behind it stays; such a
// destination takes nothing from other files until the allowed
// fragmentation covers it.
TEST_F(DefragmenterTest, FragmentedDestinationReceivesNothing) {
  testing::TempDir jpegDir;
  const std::vector<testing::Bytes> large = testing::MakeJpegs(jpegDir.Path(), 1, 640, 480);
  // A copy, because the scenario snapshots are shared by the tests and entry 6 is replaced here.
  // Its md5 has to follow the new bytes.
  std::vector<testing::snapshot_t> snaps(testing::ScenarioSnapshots().begin(),
                                         testing::ScenarioSnapshots().begin() + 12);
  snaps[6].jpeg = large[0];
  snaps[6].md5 = testing::Md5Hex(large[0]);
  // The same layout runs under both limits: 5 is below the fragmentation that the hole leaves, 90
  // is above it. File names carry the number so that the rounds do not share files.
  for (int fragmentation : {5, 90}) {
    SCOPED_TRACE(fragmentation);
    DefragFiles::ClearFiles();
    observer_.moved.clear();
    const std::string a = Path("frag" + std::to_string(fragmentation));
    const std::string b = Path("src" + std::to_string(fragmentation));
    ASSERT_EQ(TZRFileCreate(a, 2 << 20, 0666), 0);
    ASSERT_GE(testing::AppendSnapshots(a, dir_.Path(), snaps, 0, 12), 0);
    // The range ends before the large snapshot 6, so the hole is only as wide as the small
    // snapshot 5 and the large one cannot slide into it.
    ASSERT_EQ(TZRFileDeleteContent(a, snaps[5].wallClock, snaps[5].wallClock + 500, false), 0);
    testing::MakeSnapshotFile(b, 1 << 20, 100, 110, 1, false);
    ASSERT_TRUE(DefragFiles::AddFile("a", a));
    ASSERT_TRUE(DefragFiles::AddFile("b", b));
    const uint64_t source = tzriotest::FileHash(b);
    ASSERT_GE(DefragFiles::RunDefragmentation(kNoBudget, fragmentation), 0);
    std::vector<std::string> problems;
    const jpeg_places_t after = testing::FindJpegs({a, b}, problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    if (fragmentation == 5) {
      EXPECT_EQ(tzriotest::FileHash(b), source);
      EXPECT_TRUE(observer_.moved.empty());
    } else {
      ASSERT_EQ(observer_.moved.size(), 1u);
      for (const auto& [md5, where] : after) EXPECT_EQ(where.front().first, 0u);
    }
  }
}

// Room for a block's bytes and the margin, but not for the seek points it
// brings along: the destination is full for that block and the pass goes on.
TEST_F(DefragmenterTest, BlockWhoseSeekPointsDoNotFitFindsTheDestinationFull) {
  const std::string a = Path("a"), b = Path("b");
  ASSERT_EQ(TZRFileCreate(a, 1 << 20, 0666), 0);
  ASSERT_GE(testing::AppendSnapshots(a, dir_.Path(), testing::ScenarioSnapshots(), 0, 250), 0);
  internal::TzrIoFile file("room");
  ASSERT_GT(file.Open(a, false), 0);
  const int64_t room = file.Partitions().front().FreeSpace();
  file.Close();
  std::vector<testing::snapshot_t> tiny(2);
  for (size_t i = 0; i < tiny.size(); ++i) {
    tiny[i].wallClock = 1765500000000 + static_cast<int64_t>(i) * 1000;
    tiny[i].jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4};
  }
  // The difference between a chunk of two and a chunk of one is the cost of one more snapshot,
  // without what the chunk itself adds.
  const int64_t each = static_cast<int64_t>(testing::SnapshotChunk(tiny, 0, 2).size() -
                                            testing::SnapshotChunk(tiny, 0, 1).size());
  // Fills the free space up to about 600 bytes. If room were 10600 and each 40, count would be
  // 250: the records take 10000 bytes and fit, but 250 seek points would have to share the
  // remaining 600.
  const int64_t count = (room - 600) / each;
  // Beyond 100 snapshots the 600 bytes left come to less than 6 per seek point; with few snapshots
  // the seek points could fit and the test would check nothing.
  ASSERT_GT(count, 100);
  tiny.resize(static_cast<size_t>(count), tiny[0]);
  // resize filled the new entries with copies of the first, wall clock included, so the times are
  // set again to lie one second apart.
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i].wallClock = 1765500000000 + static_cast<int64_t>(i) * 1000;
  ASSERT_EQ(TZRFileCreate(b, 1 << 20, 0666), 0);
  ASSERT_GE(testing::AppendSnapshots(b, dir_.Path(), tiny, 0, tiny.size()), 0);
  Register({"a", "b"});
  const uint64_t source = tzriotest::FileHash(b);
  // At most the destination's restamped header and footer are written.
  const int64_t bytes = DefragFiles::RunDefragmentation(kNoBudget, 0);
  EXPECT_GE(bytes, 0);
  // Less than the size of the tiny records together, so the block was not copied before the
  // destination was found full.
  EXPECT_LT(bytes, count * each);
  EXPECT_TRUE(LogContains(" dst full at src="));
  EXPECT_EQ(tzriotest::FileHash(b), source);
  EXPECT_TRUE(observer_.moved.empty());
}

TEST_F(DefragmenterTest, SameFileUnderTwoIdsFailsThePass) {
  testing::MakeSnapshotFile(Path("a"), 1 << 20, 0, 20, 2, true);
  ASSERT_TRUE(DefragFiles::AddFile("1", Path("a")));
  // The list accepts a path twice as long as the ids differ; the clash comes to light only when
  // the pass runs.
  ASSERT_TRUE(DefragFiles::AddFile("2", Path("a")));
  EXPECT_EQ(DefragFiles::RunDefragmentation(kNoBudget, 0), -EIO);
  EXPECT_TRUE(LogContains(" Source and destination is the same file."));
  EXPECT_TRUE(observer_.cleared.empty());
}

TEST_F(DefragmenterTest, StopFromAnotherThreadWaitsForThePassWhichReturnsItsBytes) {
  testing::MakeSnapshotFile(Path("a"), 4 << 20, 0, 20, 1, false);
  testing::MakeSnapshotFile(Path("b"), 1 << 20, 100, 140, 2, false);
  testing::MakeSnapshotFile(Path("c"), 1 << 20, 200, 240, 2, false);
  const std::vector<std::string> paths = Register({"a", "b", "c"});
  const uint64_t third = tzriotest::FileHash(paths[2]);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // Runs on the pass thread and parks it right after the first moved range, with the pass still
  // unfinished. held and release are guarded by m, and waiting with a predicate makes a
  // notification sent too early harmless.
  observer_.onMoved = [&] {
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  int64_t bytes = -1;
  std::thread pass([&] { bytes = DefragFiles::RunDefragmentation(kNoBudget, 0); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return held; });
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    DefragFiles::StopDefragmentation();
    stopped = true;
  });
  // The stop request is raised before the pass goes on.
  while (!LogContains("#-> TzrDefragmenter::StopDefragmentation")) std::this_thread::yield();
  // The pass is still parked in onMoved and cannot end, so a StopDefragmentation that waits for it
  // cannot have returned yet.
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  pass.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_GT(bytes, 0);
  // The range from b had been reported before the stop. The pass then ends without starting on c,
  // whose hash must be unchanged.
  ASSERT_EQ(observer_.moved.size(), 1u);
  EXPECT_EQ(tzriotest::FileHash(paths[2]), third);
}

TEST_F(DefragmenterTest, StaleSourcePartitionStillGetsTheMovedRangeReported) {
  testing::MakeSnapshotFile(Path("a"), 4 << 20, 0, 20, 1, false);
  testing::MakeSnapshotFile(Path("b"), 1 << 20, 100, 140, 2, false);
  const std::vector<std::string> paths = Register({"a", "b"});
  std::vector<std::string> problems;
  const jpeg_places_t before = testing::FindJpegs(paths, problems);
  int lookups = 0;
  // The second partition of the source disappears from the open file.
  TzrDefragmenter::GetInstance().SetSourceLookupHook([&](internal::TzrIoFile& file) {
    // The source is looked up once per partition. The second call drops the last entry of the
    // loaded list just before it is needed; the file on disk is not touched.
    if (++lookups == 2) file.Partitions().pop_back();
  });
  EXPECT_GT(DefragFiles::RunDefragmentation(kNoBudget, 0), 0);
  EXPECT_TRUE(LogContains(" not loaded; skipping src file=" + paths[1]));
  const auto& s = testing::ScenarioSnapshots();
  ASSERT_EQ(observer_.moved.size(), 1u);
  EXPECT_EQ(observer_.moved[0].id, "a");
  EXPECT_EQ(observer_.moved[0].first, s[100].wallClock);
  // b holds 100 to 119 in its first partition and 120 to 139 in its second. Only the first was
  // moved, so the report must end at 119 and not claim the rest.
  EXPECT_EQ(observer_.moved[0].last, s[119].wallClock);
  const jpeg_places_t after = testing::FindJpegs(paths, problems);
  EXPECT_TRUE(problems.empty()) << problems.front();
  // Twenty snapshots are now in a and twenty still in b: none lost and none left in both files. As
  // b is not empty, it must not be reported as cleared.
  EXPECT_EQ(Copies(after), before.size());
  EXPECT_TRUE(observer_.cleared.empty());
}

TEST_F(DefragmenterTest, TraceSwitchAndDump) {
  ::setenv("KWEL_MEDIAFORMATS_DEFRAG_TRACE", "", 1);
  // A separate instance, since the variable is set only around its construction and the shared one
  // may exist already. The trampoline is declared first so that it outlives the defragmenter
  // pointing to it.
  internal::Trampoline trampoline;
  TzrDefragmenter traced(&trampoline);
  ::unsetenv("KWEL_MEDIAFORMATS_DEFRAG_TRACE");
  EXPECT_TRUE(LogContains("    TzrDefragmenter::TzrDefragmenterTrace is enabled!"));
  testing::MakeSnapshotFile(Path("a"), 1 << 20, 0, 20, 2, true);
  ASSERT_TRUE(traced.AddFile("a", Path("a")));
  EXPECT_GT(traced.RunDefragmentation(kNoBudget, 0), 0);
  EXPECT_TRUE(LogContains("    TzrDefragmenter::Defragment File(" + Path("a")));
  EXPECT_TRUE(LogContains(" is continuous"));
  const std::string dump = traced.Dump();
  // rfind with position 0 can match only at the very start, so this tests for a prefix. The size
  // after it varies and is left out.
  EXPECT_EQ(dump.rfind("*** Defragmenter ***\ndefrag_stop_=0\ndefrag_size_=", 0), 0u) << dump;
  EXPECT_NE(dump.find("\ndefrag_size_limit_=18446744073709551615\n*** BLOCKSCANNER ***\n"), std::string::npos);
}

}  // namespace
}  // namespace kwel::mediaformats
