// qv::SnapshotHelper against real container files and the real database:
// tsids under concurrency and a frozen or stepped-back clock, batches written
// into temporary files and read back record by record, appends into
// preallocated containers (also when full), loading from first and later
// partitions, removal of one snapshot, snapshot ids, and the rebuild of saved
// copies' rows in the "saved" partitions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/timemanager.h"
#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/defragfiles.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrdefragmenter.h"
#include "kwel_mediaformats/tzriofile.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "qvcommon/ipc_filelock.h"
#include "qvcommon/snapshothelper.h"
#include "support/foreignlock.h"
#include "support/logcapture.h"
#include "support/snapshotfiles.h"
#include "support/testdatabase.h"
#include "support/tzrtestsupport.h"

namespace qv {
namespace {

using kwel::mediaformats::ReaderKWEL;
using Snap = SnapshotHelper::SnapshotData;

// This 4 MiB size serves twice: for each preallocated container, and as the filler length of an
// image that therefore cannot fit into one.
constexpr int64_t kContainerSize = 4 * 1048576;
constexpr uint64_t kDay = 86400000;
// Equals 19676 * kDay, so kD - 1000 still falls on the previous UTC day while kD + 1000 falls on
// this one. The restore tests rely on that boundary.
constexpr uint64_t kD = 1700006400000;  // start of a UTC day

// Every record the reader signals, in file order, as short texts.
class RecordLog : public ReaderKWEL::Observer {
 public:
  // Gives "M<dts>:<value>". A snapshot stored with reference 1700000000123 shows up as "M<its
  // tsid>:1700000000123".
  int32_t SignalSnapshotMeta(uint16_t, const kwel::media::dts_cts_t* ts, uint64_t value) override {
    events.push_back("M" + std::to_string(ts->dts.value) + ":" + std::to_string(value));
    return 0;
  }
  // Writes both clocks with their rates, so a wrong rate fails the comparison as surely as a wrong
  // value.
  int32_t SignalClockSync(const kwel::media::clock_sync_t* sync) override {
    events.push_back("C" + std::to_string(sync->sc.value) + "/" + std::to_string(sync->sc.clockRate) + "=" +
                     std::to_string(sync->wc.value) + "/" + std::to_string(sync->wc.clockRate));
    return 0;
  }
  // Notes only the time stamp. The image bytes are taken from the frames that ReadFrame returns
  // and are compared separately.
  int32_t SignalPayloadImageJpeg(uint16_t, const kwel::media::media_frame_t* frame) override {
    events.push_back("J" + std::to_string(frame->timestamps.dts.value) + "/" +
                     std::to_string(frame->timestamps.dts.clockRate));
    return 0;
  }
  std::vector<std::string> events;
};

// Reads in binary mode, so two results can be compared byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SnapshotHelperTest : public ::testing::Test {
 protected:
  // Runs once per suite, because the images are only read by the tests. The database suite calls
  // it as well; a further run appends its images behind the earlier ones, so the low indexes used
  // by the tests stay valid.
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    // Static, so the directory stays in place after this function returns and is shared by later
    // calls.
    static kwel::mediaformats::testing::TempDir jpeg_dir;
    for (const auto& bytes : kwel::mediaformats::testing::MakeJpegs(jpeg_dir.Path(), 4)) {
      jpegs_.emplace_back(bytes.begin(), bytes.end());
    }
  }
  // Log lines are counted exactly in the tests, so lines left by an earlier test must not be
  // included.
  void SetUp() override { test::ClearCapturedLines(); }
  // Undoes the frozen clock that some tests set and leave in place; otherwise the tests after them
  // would run with it.
  void TearDown() override { SetTime(0, false); }

  // The batch written by StoreSnapshots into a new temporary file.
  std::string Store(std::vector<Snap>& snaps) {
    // The counter gives each call its own file, so one test can hold several batches at once. It
    // starts at 0 for each test, as gtest builds a new fixture object and with it a new directory.
    const std::string path = dir_.Path() + "/batch" + std::to_string(batches_++) + ".tzr";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // The vector is passed by non-const reference because storing writes the tsid into the
    // elements. Tests take the expected ids from there, so they must read them after this call.
    EXPECT_TRUE(SnapshotHelper::StoreSnapshots(fd, snaps));
    ::close(fd);
    // The descriptor remains the caller's and is closed before the path is handed on, so readers
    // and appends open the file for themselves.
    return path;
  }
  // Creates the empty container at its full size in advance. Appends then have a fixed amount of
  // room, which is what makes a "full" result possible.
  std::string Container(const std::string& name) {
    const std::string path = dir_.Path() + "/" + name;
    EXPECT_EQ(kwel::mediaformats::TZRFileCreate(path, kContainerSize, 0666), 0);
    return path;
  }
  // Leaves tsid unset, since StoreSnapshots assigns it. A reference makes the batch carry an extra
  // meta record in front of the image; without one there is no such record.
  static Snap Image(const std::string& image, std::optional<uint64_t> reference = std::nullopt) {
    Snap s;
    s.image = image;
    s.mac = "AABBCCDDEEFF";
    s.reference = reference;
    return s;
  }
  // Wall clocks of the JPEGs the reader finds in the file.
  static std::vector<int64_t> JpegClocks(const std::string& path) {
    // ReadJpegs reports trouble through this variable. It is checked after the loop, so a list cut
    // short by a read failure does not pass for a complete one.
    int32_t failure = 0;
    std::vector<int64_t> clocks;
    for (const auto& found : kwel::mediaformats::testing::ReadJpegs(path, failure)) clocks.push_back(found.wallClock);
    EXPECT_EQ(failure, 0);
    return clocks;
  }

  static std::vector<std::string> jpegs_;
  kwel::mediaformats::testing::TempDir dir_;
  int batches_ = 0;
};

std::vector<std::string> SnapshotHelperTest::jpegs_;

TEST_F(SnapshotHelperTest, TsidsAreDistinctAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 10000;
  // Sized before the threads start, so the outer vector never reallocates and each thread touches
  // only its own element. No lock is needed.
  std::vector<std::vector<uint64_t>> issued(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&issued, i] {
      issued[i].reserve(kCalls);
      for (int k = 0; k < kCalls; ++k) issued[i].push_back(SnapshotHelper::NextTsid());
    });
  }
  for (auto& t : threads) t.join();
  // Collects the ids of all threads; a set drops duplicates, which the size check at the end turns
  // into a failure.
  std::set<uint64_t> all;
  for (const auto& ids : issued) {
    // is_sorted accepts equal neighbours, so the adjacent_find check is needed as well to prove a
    // strict increase within a thread.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());  // strictly increasing
    all.insert(ids.begin(), ids.end());
  }
  // 8 * 10000 = 80000 distinct values. One id issued to two threads would make the set smaller.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kCalls));
}

TEST_F(SnapshotHelperTest, TsidsFollowAFrozenClockAndSurviveASetBack) {
  // Well beyond anything issued so far, so the frozen instant itself is given.
  const int64_t t = GetTimeMillis() + 10 * static_cast<int64_t>(kDay);
  // SetTime is given nanoseconds here, hence the factor of 1000000 on a millisecond value.
  SetTime(t * 1000000, true);
  EXPECT_EQ(SnapshotHelper::NextTsid(), static_cast<uint64_t>(t));
  // The clock has not moved, so the next id is the last one plus one.
  EXPECT_EQ(SnapshotHelper::NextTsid(), static_cast<uint64_t>(t + 1));
  // One minute back. The clock now lies behind the last id, and counting goes on from t + 1 to t +
  // 2 instead of repeating old values.
  SetTime((t - 60000) * 1000000, true);
  EXPECT_EQ(SnapshotHelper::NextTsid(), static_cast<uint64_t>(t + 2));
  // The clock is ahead of the last id again (t + 100 against t + 2), so its own value is used and
  // the ids in between are skipped.
  SetTime((t + 100) * 1000000, true);
  EXPECT_EQ(SnapshotHelper::NextTsid(), static_cast<uint64_t>(t + 100));
}

TEST_F(SnapshotHelperTest, StoredBatchReadsBackRecordByRecord) {
  // Covers three kinds of element: a plain image, an empty one that must leave no trace in the
  // file, and an image with a reference to its source.
  std::vector<Snap> snaps = {Image(jpegs_[0]), Image(""), Image(jpegs_[1], 1700000000123)};
  const std::string path = Store(snaps);
  const uint64_t t = snaps[0].tsid;
  const uint64_t t2 = snaps[2].tsid;
  EXPECT_NE(t, 0u);
  // An empty image is no error for the batch, which Store expects to succeed; the zero tsid tells
  // the caller that nothing was written for this element.
  EXPECT_EQ(snaps[1].tsid, 0u);
  EXPECT_GT(t2, t);

  RecordLog log;
  int32_t code = 0;
  auto reader = ReaderKWEL::Create(&log, path.c_str(), 0, 0, -1, code);
  ASSERT_TRUE(reader) << code;
  const kwel::mediaformats::partition_t* partition = reader->ReadPartition(0, code);
  ASSERT_NE(partition, nullptr) << code;
  // One seek point for each stored image, none for the empty element. Their wall clocks are the
  // tsids, the values by which a snapshot is looked up later.
  ASSERT_EQ(partition->_seekPointsCount, 2u);
  EXPECT_EQ(partition->_pSeekPoints[0]._wallClockMillis, static_cast<int64_t>(t));
  EXPECT_EQ(partition->_pSeekPoints[1]._wallClockMillis, static_cast<int64_t>(t2));
  // Goes back to the start, so that the loop below passes over every record from the first one on.
  ASSERT_EQ(reader->SeekToRawOffset(0), 0);
  std::vector<std::string> payloads;
  // The observer is called as a side effect of reading, so log.events is complete only when this
  // loop has ended with a null frame.
  while (const kwel::media::media_frame_t* frame = reader->ReadFrame(code)) {
    const auto bytes = kwel::mediaformats::testing::PayloadOf(*frame);
    payloads.emplace_back(bytes.begin(), bytes.end());
  }
  const std::string ts = std::to_string(t);
  const std::string ts2 = std::to_string(t2);
  // The order matters: the meta record comes first and only for the image with a reference, then
  // the clock sync, then the JPEG. Stream clock and wall clock both hold the tsid at rate 1000,
  // that is in milliseconds.
  EXPECT_EQ(log.events, (std::vector<std::string>{"C" + ts + "/1000=" + ts + "/1000", "J" + ts + "/1000",
                                                  "M" + ts2 + ":1700000000123", "C" + ts2 + "/1000=" + ts2 + "/1000",
                                                  "J" + ts2 + "/1000"}));
  EXPECT_EQ(payloads, (std::vector<std::string>{jpegs_[0], jpegs_[1]}));
}

TEST_F(SnapshotHelperTest, ElementThatIsNoJpegKeepsTsidZeroAndBadFdFails) {
  // The first text does not begin with the JPEG bytes FF D8 FF. It is rejected alone, and the
  // valid image after it must still be written.
  std::vector<Snap> snaps = {Image("PNG not a jpeg"), Image(jpegs_[2])};
  const std::string path = Store(snaps);
  EXPECT_EQ(snaps[0].tsid, 0u);
  EXPECT_NE(snaps[1].tsid, 0u);
  EXPECT_EQ(test::CountCapturedLines("Could not write snapshot to tmpfile TZR partition for fd"), 1u);
  // Reading the file back shows that the rejected element left no partial record in front of the
  // good one.
  EXPECT_EQ(JpegClocks(path), std::vector<int64_t>{static_cast<int64_t>(snaps[1].tsid)});

  std::vector<Snap> more = {Image(jpegs_[0])};
  // Unlike a bad element, an unusable descriptor fails the whole call.
  EXPECT_FALSE(SnapshotHelper::StoreSnapshots(-1, more));
  EXPECT_EQ(test::CountCapturedLines("<-# SnapshotHelper::StoreSnapshots FAILED! Invalid fd -1"), 1u);
}

TEST_F(SnapshotHelperTest, AppendSetsFullOnlyWhenTheDestinationHasNoRoom) {
  const std::string dst = Container("saved.tzr");
  std::vector<Snap> small = {Image(jpegs_[0]), Image(jpegs_[1])};
  bool full = false;
  // Store runs while the arguments are evaluated, so the tsids in small are set by the time they
  // are compared at the end of the test.
  EXPECT_TRUE(SnapshotHelper::AppendSnapshots(dst, Store(small), full));
  EXPECT_FALSE(full);

  // One image larger than the container's free space.
  std::vector<Snap> big = {Image(std::string("\xFF\xD8\xFF", 3) + std::string(kContainerSize, 'x'))};
  // The batch itself can be written, as the three signature bytes are enough to be taken for a
  // JPEG and a temporary file grows as needed. With 4194307 bytes the image exceeds even the whole
  // container.
  const std::string big_batch = Store(big);
  // Taken after the first append, so the comparison covers the two images already stored as well
  // as the free space.
  const std::string before = ReadAll(dst);
  EXPECT_FALSE(SnapshotHelper::AppendSnapshots(dst, big_batch, full));
  // This flag tells the caller that the failure came from lack of room and not from some other
  // cause.
  EXPECT_TRUE(full);
  EXPECT_EQ(test::CountCapturedLines("src=" + big_batch + ":  TZR file is full"), 1u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data as
  // EXPECT_EQ would.
  EXPECT_TRUE(ReadAll(dst) == before);

  // Reset by hand because the previous call left it true. The missing source must then fail
  // without setting it.
  full = false;
  EXPECT_FALSE(SnapshotHelper::AppendSnapshots(dst, dir_.Path() + "/missing.tzr", full));
  EXPECT_FALSE(full);
  EXPECT_EQ(JpegClocks(dst), (std::vector<int64_t>{static_cast<int64_t>(small[0].tsid),
                                                   static_cast<int64_t>(small[1].tsid)}));
}

TEST_F(SnapshotHelperTest, LoadFindsSnapshotsOfEveryPartition) {
  const std::string dst = Container("thumbnails.tzr");
  std::vector<Snap> first = {Image(jpegs_[0]), Image(jpegs_[1])};
  bool full = false;
  ASSERT_TRUE(SnapshotHelper::AppendSnapshots(dst, Store(first), full));
  // Stored after the first batch, so its tsids are higher and the wall clocks of the two
  // partitions do not overlap.
  std::vector<Snap> second = {Image(jpegs_[2]), Image(jpegs_[3])};
  // The pipeline's way: the second batch as a partition of its own.
  ASSERT_GE(kwel::mediaformats::TZRFileAppend(Store(second), dst, {}, nullptr, 0, true), 0);

  // The first two ids lie in the first partition and the last two in the second, so a search that
  // stopped after one partition would fail for the latter.
  for (const Snap* s : {&first[0], &first[1], &second[0], &second[1]}) {
    std::string image;
    EXPECT_TRUE(SnapshotHelper::LoadSnapshot(dst, s->tsid, image)) << s->tsid;
    EXPECT_TRUE(image == s->image) << s->tsid;
  }
  std::string image = "unchanged";
  // One millisecond past the last snapshot. Loading must match the id exactly and not return the
  // nearest image, and on failure it leaves the output string alone.
  EXPECT_FALSE(SnapshotHelper::LoadSnapshot(dst, second[1].tsid + 1, image));
  EXPECT_EQ(test::CountCapturedLines("SnapshotHelper::LoadSnapshot FAILED! Could not seek in " + dst), 1u);
  EXPECT_EQ(image, "unchanged");

  // The second argument is false for an exclusive lock. Even a load, which changes nothing, has to
  // give up while another program holds the file this way.
  test::ForeignLock holder(dst, false, 30);
  ASSERT_TRUE(holder.Held());
  EXPECT_FALSE(SnapshotHelper::LoadSnapshot(dst, first[0].tsid, image));
  EXPECT_EQ(test::CountCapturedLines("SnapshotHelper::LoadSnapshot FAILED! Could not acquire file lock for " + dst),
            1u);
}

TEST_F(SnapshotHelperTest, RemoveWithEqualBoundsTakesExactlyThatSnapshot) {
  // Consecutive tsids: the neighbours are one millisecond away.
  const int64_t t = GetTimeMillis() + 20 * static_cast<int64_t>(kDay);
  // With the clock frozen the three ids become t, t + 1 and t + 2. Twenty days ahead also clears
  // the ids that the frozen-clock test above issued ten days ahead.
  SetTime(t * 1000000, true);
  const std::string dst = Container("thumbnails.tzr");
  std::vector<Snap> snaps = {Image(jpegs_[0]), Image(jpegs_[1]), Image(jpegs_[2])};
  bool full = false;
  ASSERT_TRUE(SnapshotHelper::AppendSnapshots(dst, Store(snaps), full));
  // Asserts the precondition: with wider gaps the test would pass even if removal took in a
  // millisecond on either side.
  ASSERT_EQ(snaps[1].tsid, snaps[0].tsid + 1);
  ASSERT_EQ(snaps[2].tsid, snaps[1].tsid + 1);

  const auto middle = static_cast<int64_t>(snaps[1].tsid);
  // Both bounds are inclusive, so start equal to end names one snapshot and not an empty range.
  EXPECT_TRUE(SnapshotHelper::RemoveSnapshots(dst, middle, middle));
  EXPECT_EQ(JpegClocks(dst), (std::vector<int64_t>{middle - 1, middle + 1}));
}

// Appending and removing change the file under its exclusive lock: while
// another program holds the file, even only to read it, both give up
// within the wait and leave every byte as it was.
TEST_F(SnapshotHelperTest, ChangesGiveUpWithinTheWaitWhileAnotherProgramHoldsTheFile) {
  const std::string dst = Container("thumbnails.tzr");
  std::vector<Snap> stored = {Image(jpegs_[0]), Image(jpegs_[1])};
  bool full = false;
  ASSERT_TRUE(SnapshotHelper::AppendSnapshots(dst, Store(stored), full));
  std::vector<Snap> more = {Image(jpegs_[2])};
  const std::string batch = Store(more);
  const auto first = static_cast<int64_t>(stored[0].tsid);
  const std::string before = ReadAll(dst);
  // The shared round is the stricter one: a change must be refused even when the other side only
  // reads.
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    // Lives for one round. Its destructor runs at the end of the loop body, before the next round
    // takes the other kind of lock and before the final calls.
    test::ForeignLock holder(dst, shared, 600);
    ASSERT_TRUE(holder.Held());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SnapshotHelper::AppendSnapshots(dst, batch, full));
    // A lock that cannot be had must not look like a full container to the caller.
    EXPECT_FALSE(full);
    EXPECT_FALSE(SnapshotHelper::RemoveSnapshots(dst, first, first));
    // The append and the removal run one after the other and each waits for the lock, so the lower
    // bound is two waits, with 150 ms of tolerance for each.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Two waits; only "gives up" is checked from above.
    EXPECT_GE(waited, 2 * (kIPCFileLockWaitMillis - 150));
    // The wide margin of ten seconds keeps a slow machine from failing the test while still
    // catching a call that never gives up.
    EXPECT_LT(waited, 2 * kIPCFileLockWaitMillis + 10000);
    EXPECT_TRUE(ReadAll(dst) == before);
  }
  // Two lines, one from each round of the loop.
  EXPECT_EQ(test::CountCapturedLines("<-# SnapshotHelper::AppendSnapshots FAILED! Could not acquire file lock for dst=" +
                                     dst + " src=" + batch),
            2u);
  EXPECT_EQ(test::CountCapturedLines("SnapshotHelper::RemoveSnapshots FAILED! Could not acquire file lock for " + dst +
                                     " to delete snapshots start_ts="),
            2u);
  // Released, both go through.
  EXPECT_TRUE(SnapshotHelper::AppendSnapshots(dst, batch, full));
  EXPECT_TRUE(SnapshotHelper::RemoveSnapshots(dst, first, first));
  // The batch refused twice is now present exactly once and the first snapshot is gone, so the
  // refused calls left nothing behind that takes effect later.
  EXPECT_EQ(JpegClocks(dst), (std::vector<int64_t>{static_cast<int64_t>(stored[1].tsid),
                                                   static_cast<int64_t>(more[0].tsid)}));
}

// A defragmentation pass holds the files it works on: an append or a
// removal meanwhile waits for it and gives up, the files as the pass left
// them; after the pass both go through.
TEST_F(SnapshotHelperTest, ChangesAndADefragmentationPassExcludeEachOther) {
  namespace mf = kwel::mediaformats;
  const std::string a = Container("a.tzr");
  const std::string b = Container("b.tzr");
  std::vector<Snap> in_a = {Image(jpegs_[0]), Image(jpegs_[1])};
  std::vector<Snap> in_b = {Image(jpegs_[2]), Image(jpegs_[3])};
  bool full = false;
  ASSERT_TRUE(SnapshotHelper::AppendSnapshots(a, Store(in_a), full));
  ASSERT_TRUE(SnapshotHelper::AppendSnapshots(b, Store(in_b), full));
  std::vector<Snap> more = {Image(jpegs_[0])};
  const std::string batch = Store(more);
  // The list of files is shared by the whole process, so entries of an earlier test would
  // otherwise join this pass.
  mf::DefragFiles::ClearFiles();
  ASSERT_TRUE(mf::DefragFiles::AddFile("a", a));
  ASSERT_TRUE(mf::DefragFiles::AddFile("b", b));
  int lookups = 0;
  // Called while the pass holds a as its destination and b as its source.
  mf::internal::TzrDefragmenter::GetInstance().SetSourceLookupHook([&](mf::internal::TzrIoFile&) {
    // The hook can run more than once in a pass. Only its first call does the checks, each of
    // which waits for a lock; later calls are just counted.
    if (lookups++ > 0) return;
    // Taken inside the hook and not before the pass, because the pass may already have changed the
    // files by then.
    const std::string a_held = ReadAll(a);
    const std::string b_held = ReadAll(b);
    bool no_room = false;
    const auto t = static_cast<int64_t>(in_b[0].tsid);
    // These calls come from the same process that runs the pass, so the exclusion has to work
    // between callers within one program and not only between programs.
    EXPECT_FALSE(SnapshotHelper::RemoveSnapshots(b, t, t));
    EXPECT_FALSE(SnapshotHelper::AppendSnapshots(a, batch, no_room));
    EXPECT_FALSE(no_room);
    EXPECT_TRUE(ReadAll(a) == a_held);
    EXPECT_TRUE(ReadAll(b) == b_held);
  });
  EXPECT_GE(mf::DefragFiles::RunDefragmentation(1 << 30, 0), 0);
  // The hook captures local variables by reference while the defragmenter is a singleton that
  // outlives the test, so it must be removed before the test returns.
  mf::internal::TzrDefragmenter::GetInstance().SetSourceLookupHook(nullptr);
  mf::DefragFiles::ClearFiles();
  // Without this check a pass that never called the hook would skip all the checks inside it and
  // still succeed.
  EXPECT_GE(lookups, 1);
  const auto t = static_cast<int64_t>(in_a[0].tsid);
  EXPECT_TRUE(SnapshotHelper::RemoveSnapshots(a, t, t));
  EXPECT_TRUE(SnapshotHelper::AppendSnapshots(a, batch, full));
  std::string image;
  EXPECT_TRUE(SnapshotHelper::LoadSnapshot(a, more[0].tsid, image));
  // The second lookup confirms that the removal after the pass took effect, beside the first one
  // that finds the new image.
  EXPECT_FALSE(SnapshotHelper::LoadSnapshot(a, in_a[0].tsid, image));
}

TEST_F(SnapshotHelperTest, IdStrings) {
  EXPECT_EQ(SnapshotHelper::MakeIdString("aabbccddeeff", 1700000000123), "aabbccddeeff-1700000000123");
  // The fields mac and tsid are compared only when ok is true, warning only when it is false;
  // warning holds the text after the common prefix of the log line.
  struct Case {
    std::string id;
    bool ok;
    std::string mac;
    uint64_t tsid;
    std::string warning;
  };
  // The split is at the last hyphen, so "aabbccddeeff-2-1700000000123" gives the mac
  // "aabbccddeeff-2", and an empty mac is accepted. 18446744073709551615 is the largest 64-bit
  // value; one more makes stoull throw, as does an empty number. For "12x" stoull stops after 12,
  // so the leftover characters need a check of their own.
  const std::vector<Case> cases = {
      {"aabbccddeeff-1700000000123", true, "aabbccddeeff", 1700000000123, ""},
      {"aabbccddeeff-2-1700000000123", true, "aabbccddeeff-2", 1700000000123, ""},
      {"-18446744073709551615", true, "", 18446744073709551615ULL, ""},
      {"aabbccddeeff1700000000123", false, "", 0, "Could not parse id, hyphen not found: id=aabbccddeeff1700000000123"},
      {"", false, "", 0, "Could not parse id, hyphen not found: id="},
      {"aabbccddeeff-", false, "", 0, "Could not parse numeric: id=aabbccddeeff- e=stoull"},
      {"aabbccddeeff-12x", false, "", 0, "Could not parse numeric, end contains excess chars: id=aabbccddeeff-12x"},
      {"aabbccddeeff-18446744073709551616", false, "", 0,
       "Could not parse numeric: id=aabbccddeeff-18446744073709551616 e=stoull"},
      // A client's id cannot start a line of its own in the log.
      {"aabbccddeeff-12\n2026 forged", false, "", 0,
       "Could not parse numeric, end contains excess chars: id=aabbccddeeff-12\\x0a2026 forged"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that the count of one below belongs to this id alone.
    test::ClearCapturedLines();
    std::string mac;
    uint64_t tsid = 0;
    EXPECT_EQ(SnapshotHelper::SplitIdString(c.id, mac, tsid), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(mac, c.mac) << c.id;
      EXPECT_EQ(tsid, c.tsid) << c.id;
    } else {
      EXPECT_EQ(test::CountCapturedLines("SnapshotHelper::SplitIdString FAILED! " + c.warning), 1u) << c.id;
    }
  }
}

// ---- Against the database ----

class SnapshotHelperDbTest : public SnapshotHelperTest {
 protected:
  static void SetUpTestSuite() {
    // The static function here hides the one of the base class, and gtest calls only this one.
    // Without the explicit call jpegs_ would be empty when this suite runs alone.
    SnapshotHelperTest::SetUpTestSuite();
    ConnectionPool::Config config;
    config.min_size = 1;
    config.max_size = 4;
    config.target_pool_size = 1;
    // One pool serves the whole suite, while each test gets its own Db on top of it.
    pool_ = std::make_shared<ConnectionPool>(test::TestConnString(), config, nullptr);
  }
  static void TearDownTestSuite() { pool_.reset(); }

  void SetUp() override {
    test::ResetTestDatabase();
    db_ = std::make_shared<Db>(pool_);
    // Has to come before the check of the schema info, which is static state filled in from the
    // database and set back in TearDown.
    ASSERT_TRUE(db_->ValidateSchema());
    ASSERT_TRUE(Db::GetSchemaInfo().snapshots_table);
    // Comes last, so that lines logged while the database was being prepared are cleared too.
    SnapshotHelperTest::SetUp();
  }
  void TearDown() override {
    db_.reset();
    // Static and shared by the process, so what was learned from this test's database must not
    // reach the next test.
    Db::GetSchemaInfo() = DbSchemaInfo{};
    // A restore registers its file for defragmentation. The entry has to go, because the file's
    // directory is removed with the fixture.
    kwel::mediaformats::DefragFiles::ClearFiles();
    SnapshotHelperTest::TearDown();
    // The captured log is printed only for a failed test, where it helps to find the cause.
    if (HasFailure()) {
      for (const auto& line : test::CapturedLines()) std::cerr << line << "\n";
    }
  }

  // A saved-snapshot file with four copies whose sources lie on two UTC days.
  std::string SavedFile(std::vector<Snap>& copies) {
    const std::string dst = Container("savedthumbnails_1700000000000.tzr");
    // Two references lie just before midnight at kD and two just after, so a restore needs
    // partitions for both days.
    copies = {Image(jpegs_[0], kD - 2000), Image(jpegs_[1], kD - 1000), Image(jpegs_[2], kD + 1000),
              Image(jpegs_[3], kD + 2000)};
    bool full = false;
    EXPECT_TRUE(SnapshotHelper::AppendSnapshots(dst, Store(copies), full));
    return dst;
  }

  static std::string Partitions() {
    // The backslash makes the underscore literal, as a bare one matches any character in LIKE. The
    // relkind filter leaves out indexes, and coalesce turns "no partitions" into an empty string.
    return test::AdminValue(
        "SELECT coalesce(string_agg(relname, ',' ORDER BY relname), '') FROM pg_class WHERE relname LIKE "
        "'snapshots\\_%' AND relkind IN ('r', 'p')");
  }
  // "tsId:tsIdSaved:fileId@partition" of every row, ordered.
  static std::string Rows() {
    // The tableoid of a row names the partition that really holds it. A missing "tsIdSaved" is
    // shown as "-", because joining with NULL gives NULL and string_agg would silently drop the
    // row.
    return test::AdminValue(
        "SELECT coalesce(string_agg(\"tsId\" || ':' || coalesce(\"tsIdSaved\"::text, '-') || ':' || \"fileId\" || "
        "'@' || tableoid::regclass::text, ',' ORDER BY \"tsId\"), '') FROM snapshots");
  }

  static std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<Db> db_;
};

std::shared_ptr<ConnectionPool> SnapshotHelperDbTest::pool_;

TEST_F(SnapshotHelperDbTest, RestoreRebuildsSavedRowsOnceWhateverMacIsGiven) {
  for (const std::string mac : {"", "000000000000"}) {
    SCOPED_TRACE("mac=" + mac);
    // SetUp runs once per test and not per round, so each round has to clear the database, the
    // file list and the log itself.
    test::ResetTestDatabase();
    kwel::mediaformats::DefragFiles::ClearFiles();
    test::ClearCapturedLines();
    std::vector<Snap> copies;
    const std::string path = SavedFile(copies);
    // Starts at -1, so a count that the call never wrote cannot pass for a result.
    int count = -1;
    EXPECT_EQ(SnapshotHelper::RestoreTableFrom(db_, path, mac, "saved-file-1", true, count), 0);
    EXPECT_EQ(count, 4);
    // kD - kDay is 1699920000000, the start of the previous day; partitions are named after the
    // first millisecond of their day.
    const std::string prev = std::to_string(kD - kDay);
    const std::string day = std::to_string(kD);
    // Each day gets a regular and a saved partition, although the restored rows go only into the
    // saved ones.
    EXPECT_EQ(Partitions(), "snapshots_" + prev + ",snapshots_" + day + ",snapshots_saved_" + prev +
                                ",snapshots_saved_" + day);
    std::string rows;
    const std::vector<uint64_t> refs = {kD - 2000, kD - 1000, kD + 1000, kD + 2000};
    for (size_t i = 0; i < copies.size(); ++i) {
      if (!rows.empty()) rows += ",";
      // The row's "tsId" is the time of the source and picks the day; the copy's own tsid goes
      // into "tsIdSaved". The first row reads "1700006398000:<copy's
      // tsid>:saved-file-1@snapshots_saved_1699920000000".
      rows += std::to_string(refs[i]) + ":" + std::to_string(copies[i].tsid) + ":saved-file-1@snapshots_saved_" +
              (i < 2 ? prev : day);
    }
    EXPECT_EQ(Rows(), rows);
    // A restored file also has to be known to the defragmenter, whose dump lists it by path.
    EXPECT_NE(kwel::mediaformats::internal::TzrDefragmenter::GetInstance().Dump().find(path), std::string::npos);

    test::ClearCapturedLines();
    // Restoring again is harmless: rows that exist are logged and skipped, the call still returns
    // 0, and count reports only new rows.
    EXPECT_EQ(SnapshotHelper::RestoreTableFrom(db_, path, mac, "saved-file-1", true, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(test::AdminValue("SELECT count(*) FROM snapshots"), "4");
    EXPECT_EQ(test::CountCapturedLines("RestoreObserver::SignalPayloadImageJpeg Db already contained row"), 4u);
  }
}

TEST_F(SnapshotHelperDbTest, RestoreSkipsRegularFilesAndReportsLockAndFormatFailures) {
  std::vector<Snap> copies;
  const std::string path = SavedFile(copies);
  int count = -1;
  // With the flag false the file is taken for a regular thumbnail file. That is a success with
  // nothing to do, and count is set to 0 rather than left at -1.
  EXPECT_EQ(SnapshotHelper::RestoreTableFrom(db_, path, "AABBCCDDEEFF", "thumbs-1", false, count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(test::CountCapturedLines("Skipping DB restore for regular thumbnail file: filename=" + path), 1u);

  {
    test::ForeignLock holder(path, false, 30);
    ASSERT_TRUE(holder.Held());
    // Returns 1 for a lock held elsewhere, different from the 4 for an unreadable file below, so a
    // caller can tell a passing condition from a bad file.
    EXPECT_EQ(SnapshotHelper::RestoreTableFrom(db_, path, "", "saved-file-1", true, count), 1);
    EXPECT_EQ(test::CountCapturedLines("Could not acquire file lock for filename=" + path + ", treating as transient"),
              1u);
  }

  const std::string junk = dir_.Path() + "/junk.tzr";
  {
    std::ofstream out(junk, std::ios::binary);
    // The inner block closes the stream, so all 8192 bytes are on disk before the restore opens
    // the file.
    out << std::string(8192, 'j');
  }
  EXPECT_EQ(SnapshotHelper::RestoreTableFrom(db_, junk, "", "saved-file-2", true, count), 4);
  // Covers all three calls above: neither the skipped file nor the two failures left a row.
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM snapshots"), "0");
}

TEST_F(SnapshotHelperDbTest, RemoveFromIdOfAnUnknownRowCountsAsDone) {
  // With no such file there is nothing to remove, so the result is true and the case is only
  // logged.
  EXPECT_TRUE(SnapshotHelper::RemoveSnapshotsFromId(db_, "no-such-file", 1000, 2000));
  EXPECT_EQ(test::CountCapturedLines("SnapshotHelper::RemoveSnapshotsFromId File id not found: file_id=no-such-file"),
            1u);
}

}  // namespace
}  // namespace qv
