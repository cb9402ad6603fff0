/*
 * Checks what a Segment does from construction to destruction: the lines it logs, the chunk and
 * marker files it deletes or keeps, and the single answer it gives its callback. The fixture
 * freezes the clock and captures the log, so durations can be compared as exact figures. Tests set
 * the segment's fields directly and then drop the only shared_ptr, which runs the destructor where
 * much of the checked behaviour sits. The last test covers HasValidWallClocks, which needs no
 * segment because the current time is an argument.
 */
#include "vdk/segment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace qv::vdk {
namespace {

constexpr int64_t kNow = 1765000100000;  // ms, the frozen clock
// Lies 100000 ms before kNow, which is where total=100000 in the expected "Deleted" lines comes
// from.
constexpr uint64_t kCreated = 1765000000000;

class SegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    // SetTime takes nanoseconds, hence the factor on the millisecond value. The captured lines are
    // cleared last, so a test that reads lines[0] gets its own segment's first line.
    SetTime(kNow * 1000000, true);
    test::ClearCapturedLines();
  }
  // Undoes the setting made in SetUp, so that a later test does not inherit the frozen time.
  void TearDown() override { SetTime(0, false); }

  std::string Chunk(const std::string& name) {
    return dir.WriteFile(name, {0x54, 0x5a, 0x52});  // content does not matter
  }
  // The key "default" leaves the key that StreamInfo built itself; any other value, the empty one
  // included, overwrites it. The receive time kCreated + 5 yields rpc=5 in the "Deleted" line. The
  // clock range spans 180000 ticks over 2000 ms, which is 90 ticks per millisecond.
  std::shared_ptr<Segment> Make(const std::string& path, const std::string& key = "") {
    StreamInfo stream("cam-1", StreamChannel::HQ, StreamType::ROTATING, "", "AABBCCDDEEFF");
    if (key != "default") stream.key = key;
    return std::make_shared<Segment>(stream, path, 7, 1765000000000, 1765000002000, 90000, 270000, kCreated + 5,
                                     nullptr, kCreated);
  }
  // Returns the first match, so a test that destroys several segments has to clear the captured
  // lines in between. With no match the result is empty and the caller's find checks fail.
  std::string DeletedLine() const {
    for (const auto& line : test::CapturedLines()) {
      if (line.find("Segment::~Segment Deleted [") != std::string::npos) return line;
    }
    return "";
  }

  kwel::testsupport::TempDir dir{"/dev/shm"};
};

TEST_F(SegmentTest, DeletesItsChunkOnceAndAMissingOneSilently) {
  const std::string path = Chunk("AABBCCDDEEFF_0_1_2.tzr");
  const std::string marker = Chunk("AABBCCDDEEFF_0_1_2.tzr.accepted");
  auto segment = Make(path);
  segment->marker_path_ = marker;  // the file that goes with the chunk
  // Without this call the marker would make the destructor keep both files. The access check that
  // follows shows that settling alone deletes nothing; the files go with the last reference.
  segment->Settle("recorded");
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  segment.reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  test::ClearCapturedLines();
  // The temporary is the only owner, so reset destroys the segment at once. The missing file still
  // gives a "Deleted" line, but no failure.
  Make(dir.File("gone.tzr")).reset();  // never existed
  EXPECT_EQ(test::CountCapturedLines("FAILED"), 0u);
  EXPECT_EQ(test::CountCapturedLines("Deleted ["), 1u);
}

// A chunk answered OK (it has a marker) goes only once its fate is settled;
// one abandoned on the way (a stop, an internal restart) stays with its
// marker for the next start. A segment without a marker is no receiver's
// chunk and always goes.
TEST_F(SegmentTest, AnAbandonedChunkAnsweredOkKeepsItsFiles) {
  struct Case {
    const char* what;
    bool marked;
    bool settled;
    // True just for a segment that is marked and not settled.
    bool kept;
  } cases[] = {
      {"answered OK, abandoned", true, false, true},
      {"answered OK, settled", true, true, false},
      {"no marker, abandoned", false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ClearCapturedLines();
    // The counter gives each case its own file names, so files kept by one case cannot satisfy the
    // checks of the next.
    const std::string path = Chunk("AABBCCDDEEFF_0_1_" + std::to_string(n++) + ".tzr");
    // Chunk expects a name relative to the temp directory, so the directory part is cut off first.
    // The file is written in the unmarked case too, but that segment is never told of it, so its
    // fate is checked for marked cases only.
    const std::string marker = Chunk(path.substr(path.rfind('/') + 1) + ".accepted");
    auto segment = Make(path);
    if (c.marked) segment->marker_path_ = marker;
    segment->status_ = "persisted";
    if (c.settled) segment->Settle();
    segment.reset();
    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, c.kept);
    if (c.marked) {
      EXPECT_EQ(::access(marker.c_str(), F_OK) == 0, c.kept);
    }
    EXPECT_EQ(test::CountCapturedLines("Segment::~Segment Kept ["), c.kept ? 1u : 0u);
    EXPECT_EQ(test::CountCapturedLines("r=persisted (kept for the next start)"), c.kept ? 1u : 0u);
  }
}

TEST_F(SegmentTest, CallbackAnsweredOnceByTheDestructorWhenNeverRecorded) {
  std::vector<std::pair<std::string, bool>> answers;
  auto segment = Make(Chunk("a.tzr"));
  // The lambda refers to answers, which is declared before the segment and so outlives it even if
  // a failed assertion leaves the test early. With no call to Complete, the destructor reports an
  // empty id and false.
  segment->done_callback_ = [&](const std::string& id, bool recorded) { answers.emplace_back(id, recorded); };
  segment.reset();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(std::string(), false));
}

TEST_F(SegmentTest, RecordedSegmentIsNotAnsweredAgain) {
  std::vector<std::pair<std::string, bool>> answers;
  auto segment = Make(Chunk("b.tzr"));
  segment->done_callback_ = [&](const std::string& id, bool recorded) { answers.emplace_back(id, recorded); };
  segment->Complete("42", true);
  // The first answer wins: the second Complete is ignored, and the destructor adds nothing.
  segment->Complete("43", false);
  segment.reset();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(std::string("42"), true));
}

TEST_F(SegmentTest, CreatedLineShowsRangeSequenceAndClock) {
  auto segment = Make(Chunk("c.tzr"), "default");
  const auto lines = test::CapturedLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("[AABBCCDDEEFF-0-r] Segment::Segment Created [1765000000000("), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("] seq_num=7 " + dir.File("c.tzr") + " clk=[90000, 270000]"), std::string::npos)
      << lines[0];
}

TEST_F(SegmentTest, EmptyKeyGivesNoPrefix) {
  Make(Chunk("d.tzr"), "").reset();
  for (const auto& line : test::CapturedLines()) {
    EXPECT_NE(line.find(" - Segment::"), std::string::npos) << line;
  }
}

// Stage times and which figures of the "Deleted" line they give.
TEST_F(SegmentTest, DeletedLinePrintsNaForUnsetReversedOrIneligibleFigures) {
  struct Case {
    const char* name;
    // Zero means the stage was never reached. A figure is the gap between two neighbouring stamps:
    // with queued at r + 3 and rec_queued at r + 4, dispatch is 3 and queue is 1.
    uint64_t queued, rec_queued, record_start, record_end, transcode_start, transcode_end;
    // Decides whether the record figure is printed: the third case has both record stamps, r + 6
    // and r + 9, yet shows NA because this is false, while the fourth prints 3 from the same
    // stamps.
    bool attempted;
    const char* figures;
  };
  const uint64_t r = kCreated + 5;  // received
  const std::vector<Case> cases = {
      {"dropped before the stream manager", 0, 0, 0, 0, 0, 0, false,
       "rpc=5 dispatch=NA queue=NA rec_queue=NA record=NA transcode=NA total=100000"},
      {"dropped by the first checks", r + 3, 0, 0, 0, 0, 0, false,
       "rpc=5 dispatch=3 queue=NA rec_queue=NA record=NA transcode=NA total=100000"},
      {"recording never reached the end update", r + 3, r + 4, r + 6, r + 9, 0, 0, false,
       "rpc=5 dispatch=3 queue=1 rec_queue=2 record=NA transcode=NA total=100000"},
      {"recorded and transcoded", r + 3, r + 4, r + 6, r + 9, r + 10, r + 30, true,
       "rpc=5 dispatch=3 queue=1 rec_queue=2 record=3 transcode=20 total=100000"},
      {"end before start", r + 3, r + 1, 0, 0, r + 30, r + 10, false,
       "rpc=5 dispatch=3 queue=NA rec_queue=NA record=NA transcode=NA total=100000"},
  };
  for (const Case& c : cases) {
    // DeletedLine would otherwise return the line of the previous case.
    test::ClearCapturedLines();
    auto segment = Make(Chunk("e.tzr"), "AABBCCDDEEFF-0-R");
    segment->queued_ts_ = c.queued;
    segment->rec_queued_ts_ = c.rec_queued;
    segment->record_start_ts_ = c.record_start;
    segment->record_end_ts_ = c.record_end;
    segment->transcode_start_ts_ = c.transcode_start;
    segment->transcode_end_ts_ = c.transcode_end;
    segment->record_attempted_ = c.attempted;
    segment->recording_mode_ = 2;
    segment->status_ = "recorded";
    segment.reset();
    const std::string line = DeletedLine();
    EXPECT_NE(line.find("[AABBCCDDEEFF-0-R] Segment::~Segment Deleted [1765000000000("), std::string::npos) << line;
    EXPECT_NE(line.find(dir.File("e.tzr") + " m=2, r=recorded, " + c.figures), std::string::npos)
        << c.name << ": " << line;
  }
}

// A range passes when it does not end before it starts, is shorter than an hour, ends at most an
// hour ahead of now and, unless that bound is skipped, starts at most an hour back. The extreme
// values guard the arithmetic: INT64_MAX minus INT64_MIN does not fit in 64 bits and would wrap to
// -1, which a plain length check would take for a short range.
TEST(WallClockRuleTest, AnHourEitherSideOfNowAndShorterThanAnHour) {
  constexpr int64_t kHour = 3600000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    int64_t start, end;
    bool valid;           // too-old bound applied
    // Differs from valid only where age is the sole objection, as for the range 0 to 0; a range
    // too long or too far ahead fails both ways.
    bool valid_replayed;  // too-old bound left out
  };
  const std::vector<Case> cases = {
      {"a second just before now", kNow - 1000, kNow, true, true},
      {"start exactly an hour back, one ms shorter", kNow - kHour, kNow - 1, true, true},
      {"start one ms more than an hour back", kNow - kHour - 1, kNow - 1000, false, true},
      {"end exactly an hour ahead", kNow + kHour - 1000, kNow + kHour, true, true},
      {"end one ms more than an hour ahead", kNow + kHour - 1000, kNow + kHour + 1, false, false},
      {"length one hour", kNow - kHour, kNow, false, false},
      {"length one ms under an hour", kNow - kHour + 1, kNow, true, true},
      {"end before start", kNow - 1000, kNow - 2000, false, false},
      {"same start and end", kNow - 1000, kNow - 1000, true, true},
      {"two hours old", kNow - 2 * kHour, kNow - 2 * kHour + 1000, false, true},
      {"a day ahead", kNow + 24 * kHour, kNow + 24 * kHour + 1000, false, false},
      {"zero", 0, 0, false, true},
      {"start 2^63 as the request's unsigned field reads", kMin, kNow, false, false},
      {"end INT64_MAX", kNow - 1000, kMax, false, false},
      {"the whole range", kMin, kMax, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasValidWallClocks(c.start, c.end, kNow), c.valid) << c.name;
    EXPECT_EQ(HasValidWallClocks(c.start, c.end, kNow, TooOldBound::kSkip), c.valid_replayed) << c.name;
  }
}

}  // namespace
}  // namespace qv::vdk
