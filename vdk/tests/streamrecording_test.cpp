// The recording half of the stream manager on real parts: persisted
// segments appended to real container files on the ext4 test volume, rows
// in a scratch database, every append result the appender can give from a
// real file (and the one it cannot through the append seam), and the
// database cut off behind a TCP relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "common/textutils.h"
#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrformat.h"
#include "support/foreignlock.h"
#include "support/mediastreams.h"
#include "support/pipelinefixture.h"
#include "vdk/recordingservice.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk::pipelinetest {
namespace {

namespace fs = std::filesystem;
namespace mf = kwel::mediaformats;
namespace errors = kwel::errors;
using qv::test::CountCapturedLines;

using Frames = std::vector<mf::testing::expected_frame_t>;

// Every frame of a container file, as the reader hands it out.
std::vector<mf::testing::Bytes> ReadPayloads(const std::string& path) {
  std::vector<mf::testing::Bytes> payloads;
  int32_t result = 0;
  auto reader = mf::ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
  if (reader == nullptr) return payloads;
  while (kwel::media::media_frame_t* frame = reader->ReadFrame(result)) {
    payloads.push_back(mf::testing::PayloadOf(*frame));
  }
  return payloads;
}

std::vector<mf::testing::Bytes> PayloadsOf(const std::vector<Chunk>& chunks) {
  std::vector<mf::testing::Bytes> payloads;
  for (const Chunk& chunk : chunks) {
    for (const auto& frame : chunk.frames) payloads.push_back(frame.payload);
  }
  return payloads;
}

class StreamRecordingTest : public PipelineTest {
 protected:
  // A chunk of one second, `index` seconds into a run that started ten
  // minutes before now.
  Chunk Second(int index, size_t payload = 4000) {
    const int64_t start = kNow - 600000 + index * 1000;
    return chunks_->Write(start, start + 999, payload);
  }
  std::shared_ptr<Segment> Keep(const Chunk& chunk) {
    held_.push_back(MakeSegment(chunk));
    return held_.back();
  }
  // A seam that answers `code` for the next `times` appends, then appends
  // for real.
  void FailAppends(int64_t code, int times) {
    auto remaining = std::make_shared<int>(times);
    Stream().SetAppendFunctionForTesting(
        [this, code, remaining](const std::string& chunk, const qv::FileInfoEx& destination, bool new_partition) {
          ++seam_calls_[chunk];
          if (*remaining > 0) {
            --*remaining;
            return code;
          }
          return file_manager_->AppendFile(chunk, destination, {}, nullptr, 0, new_partition, "");
        });
  }

  // Triggers on the scratch database's file rows: every committed change of
  // a row's end is listed, in order; RefuseEnds makes the next changes of
  // one row's end fail, at the statement or at the commit.
  void WatchEndWrites() {
    qv::test::AdminQuery(
        "CREATE TABLE end_writes (n serial, id text, \"end\" bigint);"
        "CREATE TABLE end_refusals (id text, at_commit boolean, times integer);"
        "CREATE SEQUENCE end_refused;"
        "CREATE FUNCTION end_written() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
        "IF NEW.\"end\" IS DISTINCT FROM OLD.\"end\" THEN "
        "INSERT INTO end_writes (id, \"end\") VALUES (NEW.id, NEW.\"end\"); END IF; RETURN NEW; END $$;"
        // The count of refusals lives in a sequence: a refused statement
        // rolls back everything else it did.
        "CREATE FUNCTION end_refused() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ "
        "DECLARE r record; BEGIN "
        "IF NEW.\"end\" IS DISTINCT FROM OLD.\"end\" THEN "
        "SELECT * INTO r FROM end_refusals WHERE id = NEW.id AND at_commit = (TG_ARGV[0] = 'commit'); "
        "IF FOUND THEN IF nextval('end_refused') <= r.times THEN "
        "RAISE EXCEPTION 'end of % refused', NEW.id; END IF; END IF; END IF; RETURN NEW; END $$;"
        "CREATE TRIGGER end_written AFTER UPDATE ON \"recordingFiles\" FOR EACH ROW EXECUTE FUNCTION end_written();"
        "CREATE TRIGGER end_refused BEFORE UPDATE ON \"recordingFiles\" FOR EACH ROW "
        "EXECUTE FUNCTION end_refused('statement');"
        "CREATE CONSTRAINT TRIGGER end_refused_at_commit AFTER UPDATE ON \"recordingFiles\" "
        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION end_refused('commit');",
        scratch_->Name());
  }
  void RefuseEnds(const std::string& id, bool at_commit, int times) {
    qv::test::AdminQuery("DELETE FROM end_refusals; ALTER SEQUENCE end_refused RESTART;"
                         "INSERT INTO end_refusals VALUES ('" + id + "', " + (at_commit ? "true" : "false") + ", " +
                             std::to_string(times) + ")",
                         scratch_->Name());
  }
  // The committed ends of the row, oldest first.
  std::vector<int64_t> EndWrites(const std::string& id) {
    std::vector<int64_t> ends;
    for (const auto& row : qv::test::AdminQuery(
             "SELECT \"end\" FROM end_writes WHERE id = '" + id + "' ORDER BY n", scratch_->Name())) {
      ends.push_back(std::stoll(row[0].value_or("0")));
    }
    return ends;
  }

  std::vector<std::shared_ptr<Segment>> held_;
  std::map<std::string, int> seam_calls_;
};

TEST_F(StreamRecordingTest, PersistedSegmentsLandInOneFileInOrder) {
  std::vector<Chunk> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(Second(i));
  std::string path;
  for (const Chunk& chunk : chunks) {
    auto segment = MakeSegment(chunk);
    Persist(segment);
    EXPECT_EQ(segment->status_, "recorded");
    if (path.empty()) path = Stream().GetActiveFile().path;
    EXPECT_EQ(Stream().GetActiveFile().path, path);
  }
  const std::string id = Stream().GetActiveFile().file_id;
  Stream().CloseActiveFile();
  db_->Commit();
  EXPECT_EQ(ReadPayloads(path), PayloadsOf(chunks));
  EXPECT_EQ(RowValue(id, "start"), std::to_string(chunks.front().start));
  EXPECT_EQ(RowValue(id, "end"), std::to_string(chunks.back().end));
  EXPECT_EQ(RowValue(id, "active"), "f");
  EXPECT_EQ(RowCount(), 1);
}

TEST_F(StreamRecordingTest, NewPartitionOnlyAfterMoreThanTenMinutes) {
  const int64_t a = kNow - 3000000;
  Chunk first = chunks_->Write(a, a + 1000);
  Persist(MakeSegment(first));
  EXPECT_EQ(CountCapturedLines("Creating new partition"), 1u);
  Chunk exactly = chunks_->Write(first.end + 600000, first.end + 601000);
  Persist(MakeSegment(exactly));
  EXPECT_EQ(CountCapturedLines("Creating new partition"), 1u);
  Chunk beyond = chunks_->Write(exactly.end + 600001, exactly.end + 601001);
  Persist(MakeSegment(beyond));
  EXPECT_EQ(CountCapturedLines("Creating new partition"), 2u);
  EXPECT_EQ(ReadPayloads(Stream().GetActiveFile().path), PayloadsOf({first, exactly, beyond}));
}

TEST_F(StreamRecordingTest, EndTimeWrittenEveryIntervalForAlwaysAndEveryAppendForDetections) {
  const int64_t a = kNow - 200000;
  Persist(MakeSegment(chunks_->Write(a, a + 1000)));
  const std::string id = Stream().GetActiveFile().file_id;
  EXPECT_EQ(RowValue(id, "end"), std::to_string(a + 1000));
  Persist(MakeSegment(chunks_->Write(a + 1000, a + 1000 + 29999)));
  EXPECT_EQ(CountCapturedLines("(cache)"), 1u);
  EXPECT_EQ(RowValue(id, "end"), std::to_string(a + 1000));
  Persist(MakeSegment(chunks_->Write(a + 1000 + 29999, a + 1000 + 30000)));
  EXPECT_EQ(CountCapturedLines("(cache)"), 1u);
  EXPECT_EQ(RowValue(id, "end"), std::to_string(a + 31000));

  // Detections: every append forces the write.
  for (int i = 0; i < 3; ++i) {
    auto segment = MakeSegment(chunks_->Write(a + 31000 + i * 100, a + 31100 + i * 100));
    segment->recording_mode_ = static_cast<int32_t>(qv::RecordingMode::DETECTIONS);
    Stream().PersistSegment(segment);
    db_->Commit();
    EXPECT_EQ(RowValue(id, "end"), std::to_string(a + 31100 + i * 100));
  }
  EXPECT_EQ(CountCapturedLines("(cache)"), 1u);
}

TEST_F(StreamRecordingTest, NoSpaceInExistingFileContinuesInNewFileWithinTheStep) {
  std::vector<Chunk> first_file;
  std::string first_path;
  std::string first_id;
  for (int i = 0; i < 40; ++i) {
    Chunk chunk = Second(i, 300000);
    auto segment = MakeSegment(chunk);
    Persist(segment);
    ASSERT_EQ(segment->status_, "recorded") << i;
    if (first_path.empty()) {
      first_path = Stream().GetActiveFile().path;
      first_id = Stream().GetActiveFile().file_id;
    }
    if (Stream().GetActiveFile().path != first_path) {
      EXPECT_EQ(ReadPayloads(Stream().GetActiveFile().path), PayloadsOf({chunk}));
      break;
    }
    first_file.push_back(chunk);
  }
  ASSERT_NE(Stream().GetActiveFile().path, first_path);
  EXPECT_EQ(CountCapturedLines("TZRFileAppend: No space to add segment in " + first_path), 1u);
  EXPECT_EQ(RowValue(first_id, "active"), "f");
  EXPECT_EQ(ReadPayloads(first_path), PayloadsOf(first_file));
}

TEST_F(StreamRecordingTest, NoSpaceInFreshFileRemovesThatFileAndRetries) {
  Persist(MakeSegment(Second(0)));
  const qv::FileInfo kept = Stream().GetActiveFile();
  auto huge = MakeSegment(Second(1, 3 * 1048576));
  Persist(huge);
  EXPECT_EQ(huge->status_, "retry/rec-failed");
  EXPECT_EQ(CountCapturedLines("Removing active_file_: "), 1u);
  // The file allocated for the huge chunk is gone with its row; the first
  // file keeps its content.
  EXPECT_EQ(RowCount(), 1);
  EXPECT_EQ(RowValue(kept.file_id, "active"), "f");
  EXPECT_TRUE(fs::exists(kept.path));
  EXPECT_TRUE(Stream().GetActiveFile().path.empty());
}

TEST_F(StreamRecordingTest, DamagedFileRecoversOnceWhileLaterSegmentsWait) {
  std::vector<Chunk> all = {Second(0)};
  Persist(MakeSegment(all[0]));
  const qv::FileInfo file = Stream().GetActiveFile();
  // The appender keeps files open between appends: close it as a restart
  // would, then damage the header.
  file_manager_->CloseFile(file, "");
  db_->Commit();
  std::string original(4096, '\0');
  {
    std::fstream io(file.path, std::ios::in | std::ios::out | std::ios::binary);
    io.read(original.data(), 4096);
    io.seekp(0);
    io.write(std::string(64, '\x5A').data(), 64);
  }
  all.push_back(Second(1));
  auto waiting = MakeSegment(all[1]);
  Persist(waiting);
  ASSERT_EQ(host_->recoveries.size(), 1u);
  EXPECT_EQ(host_->recoveries[0].file.path, file.path);
  EXPECT_TRUE(Stream().IsRecoveryOngoing());
  EXPECT_EQ(waiting->status_, "retry/rec-failed");
  EXPECT_EQ(CountCapturedLines("RECOVERY START"), 1u);

  all.push_back(Second(2));
  Persist(MakeSegment(all[2]));
  EXPECT_EQ(CountCapturedLines("Recovery ongoing, will not append the segments"), 1u);
  EXPECT_EQ(Stream().GetRecordingQueueSize(), 2u);

  // The recovery mends the file and clears the flag; the next persisted
  // segment takes the waiting ones along, in order, into the same file.
  {
    std::fstream io(file.path, std::ios::in | std::ios::out | std::ios::binary);
    io.write(original.data(), 4096);
  }
  host_->recoveries[0].flag->store(false);
  all.push_back(Second(3));
  Persist(MakeSegment(all[3]));
  EXPECT_EQ(Stream().GetRecordingQueueSize(), 0u);
  EXPECT_EQ(waiting->status_, "recorded");
  EXPECT_EQ(Stream().GetActiveFile().path, file.path);
  EXPECT_EQ(ReadPayloads(file.path), PayloadsOf(all));
}

TEST_F(StreamRecordingTest, SecondCorruptionAfterRecoveryClosesTheFileAndKeepsIt) {
  Chunk first = Second(0);
  Persist(MakeSegment(first));
  const qv::FileInfo file = Stream().GetActiveFile();
  FailAppends(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT, 2);
  Chunk second = Second(1);
  auto segment = MakeSegment(second);
  Persist(segment);
  ASSERT_EQ(host_->recoveries.size(), 1u);
  host_->recoveries[0].flag->store(false);
  Chunk third = Second(2);
  Persist(MakeSegment(third));
  EXPECT_EQ(CountCapturedLines("TZRFileAppend: file " + file.path +
                               " corrupt and recover did not help, closing it"),
            1u);
  EXPECT_EQ(segment->status_, "recorded");
  EXPECT_NE(Stream().GetActiveFile().path, file.path);
  // Never recycled: the file, its row and its recordings stay.
  EXPECT_EQ(RowValue(file.file_id, "active"), "f");
  EXPECT_EQ(ReadPayloads(file.path), PayloadsOf({first}));
  EXPECT_EQ(ReadPayloads(Stream().GetActiveFile().path), PayloadsOf({second, third}));
}

// A chunk cut short as a crashing writer leaves it: half its bytes.
void CutInHalf(const Chunk& chunk) { fs::resize_file(chunk.path, fs::file_size(chunk.path) / 2); }

// Answered OK and then not recorded for what only the chunk holds: dropped
// at once, counted as a lost chunk, its own range reported lost, and its
// fate line says why.
TEST_F(StreamRecordingTest, ChunkSideFailuresDropWithoutRetry) {
  Chunk first = Second(0);
  auto recorded = Keep(first);
  Persist(recorded);
  ASSERT_EQ(recorded->status_, "recorded");

  Chunk missing = Second(1);
  fs::remove(missing.path);
  Chunk garbage = Second(2);
  garbage.path = chunks_->WriteGarbage();
  Chunk truncated = Second(3);
  CutInHalf(truncated);
  Chunk bad_record = Second(4);
  mf::testing::GiveAVideoRecordTrackIdZero(bad_record.path);
  struct Case {
    const char* name;
    Chunk chunk;
    const char* line;
    const char* status;
  } cases[] = {
      {"double append", first, "double append detected for segment file ", "dropped/double-append"},
      {"no partitions", garbage, " has no usable partitions; dropping segment", "dropped/unreadable"},
      {"truncated", truncated, " has no usable partitions; dropping segment", "dropped/unreadable"},
      {"bad record", bad_record, " holds a record readers refuse; dropping segment", "dropped/bad-record"},
      {"missing chunk", missing, "Chunk file does not exist(ENOENT): ", "dropped/chunk-gone"},
  };
  int lost = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto segment = MakeSegment(c.chunk);
    Persist(segment);
    EXPECT_EQ(segment->status_, c.status);
    EXPECT_EQ(CountCapturedLines(c.chunk.path + c.line) + CountCapturedLines(c.line + c.chunk.path), 1u);
    EXPECT_EQ(Stream().GetRecordingQueueSize(), 0u);
    EXPECT_EQ(host_->lost_chunks, ++lost);
    // The loss is reported.
    const auto& lost_recordings = Stream().GetLostRecordings();
    EXPECT_TRUE(std::any_of(lost_recordings.begin(), lost_recordings.end(), [&](const qv::Interval& i) {
      return i.first <= c.chunk.start && i.second >= c.chunk.end;
    }));
  }
  EXPECT_EQ(ReadPayloads(Stream().GetActiveFile().path), PayloadsOf({first}));
}

// A file allocated in the step whose chunk is then dropped holds nothing:
// it leaves no row behind that claims a time, nor a file on the volume.
TEST_F(StreamRecordingTest, ChunkDroppedRightAfterAnAllocationTakesTheFreshFileAlong) {
  struct Case {
    const char* name;
    bool after_full_file;  // else the stream's first chunk
    bool garbage;          // else the chunk file is missing
    const char* line;
  } cases[] = {
      {"full active file, chunk does not parse", true, true, " has no usable partitions; dropping segment"},
      {"first chunk does not parse", false, true, " has no usable partitions; dropping segment"},
      {"first chunk missing", false, false, "Chunk file does not exist(ENOENT): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    qv::FileInfo kept;
    const Chunk first = Second(0);
    Chunk chunk = Second(1, c.after_full_file ? 3 * 1048576 : 4000);
    if (c.after_full_file) {
      Persist(MakeSegment(first));
      kept = Stream().GetActiveFile();
      // The chunk does not fit into the active file; in the file allocated
      // for it, it passes the room check and then does not parse.
      Stream().SetAppendFunctionForTesting(
          [&](const std::string& source, const qv::FileInfoEx& destination, bool new_partition) -> int64_t {
            if (destination.path != kept.path) return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NOT_PARTITIONED);
            return file_manager_->AppendFile(source, destination, {}, nullptr, 0, new_partition, "");
          });
    } else if (c.garbage) {
      chunk.path = chunks_->WriteGarbage();
    } else {
      fs::remove(chunk.path);
    }
    qv::test::ClearCapturedLines();
    auto segment = MakeSegment(chunk);
    Persist(segment);
    EXPECT_EQ(segment->status_, c.garbage ? "dropped/unreadable" : "dropped/chunk-gone");
    EXPECT_EQ(CountCapturedLines(c.line), 1u);
    if (c.after_full_file) {
      EXPECT_EQ(CountCapturedLines("TZRFileAppend: No space to add segment in " + kept.path), 1u);
    }
    EXPECT_EQ(CountCapturedLines("Removing active_file_: "), 1u);
    // Only the full file keeps a row; the fresh one is gone with its file.
    EXPECT_EQ(RowCount(), c.after_full_file ? 1 : 0);
    if (c.after_full_file) {
      EXPECT_EQ(RowValue(kept.file_id, "end"), std::to_string(first.end));
      EXPECT_TRUE(fs::exists(kept.path));
    }
    EXPECT_TRUE(Stream().GetActiveFile().path.empty());
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(env_->Main().video_path)) {
      files += entry.is_regular_file() && entry.path().extension() == ".tzr" ? 1 : 0;
    }
    EXPECT_EQ(files, c.after_full_file ? 1u : 0u);
    // The next chunk starts a file of its own.
    Stream().SetAppendFunctionForTesting(nullptr);
    auto next = MakeSegment(Second(2));
    Persist(next);
    EXPECT_EQ(next->status_, "recorded");
  }
}

// A restart forgets which chunks were appended: the receiver may send the
// last ones again, under the same names, when their calls were cut. The
// stream taking the active file over from the database finds them in it.
TEST_F(StreamRecordingTest, AChunkTheActiveFileHeldBeforeIsNotAppendedAgain) {
  const std::vector<Chunk> before = {Second(0), Second(1), Second(2)};
  for (const Chunk& chunk : before) Persist(MakeSegment(chunk));
  const qv::FileInfo file = Stream().GetActiveFile();
  // The process ends without closing the file; a new one starts.
  manager_.reset();
  const std::string row_end = RowValue(file.file_id, "end");

  auto again = MakeSegment(chunks_->Write(before[2].start, before[2].end));
  const std::string again_path = again->path_;
  Persist(again);
  EXPECT_EQ(again->status_, "recorded/before");
  EXPECT_EQ(Stream().GetActiveFile().file_id, file.file_id);
  EXPECT_EQ(CountCapturedLines("is recorded in " + file.path + " already"), 1u);
  again.reset();
  EXPECT_FALSE(fs::exists(again_path)) << "removed as a recorded chunk is";
  EXPECT_EQ(ReadPayloads(file.path), PayloadsOf(before));
  EXPECT_EQ(RowValue(file.file_id, "end"), row_end);

  const Chunk next = Second(3);
  auto segment = MakeSegment(next);
  Persist(segment);
  EXPECT_EQ(segment->status_, "recorded");
  EXPECT_EQ(ReadPayloads(file.path), PayloadsOf({before[0], before[1], before[2], next}));
  EXPECT_EQ(RowValue(file.file_id, "end"), std::to_string(next.end));

  // Once the stream has appended, what the file held before the restart is
  // no guide any more: a chunk whose clock stepped back is recorded.
  auto stepped_back = MakeSegment(chunks_->Write(before[1].start, before[1].end));
  Persist(stepped_back);
  EXPECT_EQ(stepped_back->status_, "recorded");
  EXPECT_EQ(CountCapturedLines("is recorded in " + file.path + " already"), 1u);
}

// As the receiver names them, a chunk's range ends a frame's duration after
// its last frame; the file's last frame is what the guard has. A chunk whose
// frames the file holds is not appended again.
TEST_F(StreamRecordingTest, AChunkWhoseFramesTheFileHoldsIsNotAppendedAgainWhateverItsRange) {
  // Frames every 320 ms of a second: the range runs on to 999.
  auto second = [this](int index) {
    const int64_t start = kNow - 600000 + index * 1000;
    Chunk chunk = chunks_->Write(start, start + 960);
    auto segment = MakeSegment(chunk);
    segment->end_ts_wc_ = start + 999;
    return std::make_pair(chunk, segment);
  };
  std::vector<Chunk> before;
  for (int i = 0; i < 3; ++i) {
    auto [chunk, segment] = second(i);
    before.push_back(chunk);
    Persist(segment);
    ASSERT_EQ(segment->status_, "recorded");
  }
  const qv::FileInfo file = Stream().GetActiveFile();
  manager_.reset();  // the process ends; a new one takes the file over

  auto [again_chunk, again] = second(2);
  Persist(again);
  EXPECT_EQ(again->status_, "recorded/before");
  EXPECT_EQ(ReadPayloads(file.path), PayloadsOf(before));
  auto [next_chunk, next] = second(3);
  Persist(next);
  EXPECT_EQ(next->status_, "recorded");
  EXPECT_EQ(ReadPayloads(file.path), PayloadsOf({before[0], before[1], before[2], next_chunk}));
}

// A receiver whose clock went 10 s back across the restart sends new frames
// with the times of frames the file holds: the times alone do not make them
// recorded. They are late against what the file holds, dropped with their
// range lost; the file keeps what it had, and the stream records again once
// its chunks pass the file's end.
TEST_F(StreamRecordingTest, AfterARestartChunksOfAClockTenSecondsBehindAreNotSettledRecorded) {
  std::vector<Chunk> before;
  for (int i = 0; i < 15; ++i) {
    before.push_back(Second(i));
    Persist(MakeSegment(before.back()));
  }
  const qv::FileInfo file = Stream().GetActiveFile();
  manager_.reset();  // the process ends; a new one takes the file over

  // Other pictures, other key frame sizes, the times of seconds 5 to 9.
  std::vector<std::shared_ptr<Segment>> behind;
  for (int i = 5; i < 10; ++i) {
    behind.push_back(MakeSegment(Second(i, 4000 + static_cast<size_t>(i))));
    Persist(behind.back());
  }
  for (const auto& segment : behind) {
    EXPECT_EQ(segment->status_, "dropped/late");
    const auto& lost = Stream().GetLostRecordings();
    EXPECT_TRUE(std::any_of(lost.begin(), lost.end(), [&](const qv::Interval& i) {
      return i.first <= segment->start_ts_wc_ && i.second >= segment->end_ts_wc_;
    })) << "its own range is lost";
  }
  EXPECT_EQ(CountCapturedLines("Late segment, known stream end="), behind.size());
  EXPECT_EQ(host_->lost_chunks, static_cast<int>(behind.size()));
  EXPECT_EQ(ReadPayloads(file.path), PayloadsOf(before));

  const Chunk next = Second(16);
  auto segment = MakeSegment(next);
  Persist(segment);
  EXPECT_EQ(segment->status_, "recorded");
  before.push_back(next);
  EXPECT_EQ(ReadPayloads(file.path), PayloadsOf(before));
}

TEST_F(StreamRecordingTest, MissingDestinationIsMadeInactiveAndReplaced) {
  Persist(MakeSegment(Second(0)));
  const qv::FileInfo gone = Stream().GetActiveFile();
  fs::remove(gone.path);
  Chunk next = Second(1);
  auto segment = MakeSegment(next);
  Persist(segment);
  EXPECT_EQ(segment->status_, "recorded");
  EXPECT_EQ(CountCapturedLines("TZRFileAppend: destination file doesn't exist " + gone.path), 1u);
  EXPECT_EQ(RowValue(gone.file_id, "active"), "f");
  EXPECT_NE(Stream().GetActiveFile().file_id, gone.file_id);
  EXPECT_EQ(ReadPayloads(Stream().GetActiveFile().path), PayloadsOf({next}));
}

// The recycler may take the active file's lock the moment an append lets it
// go: the chunk went into a file that is pooled with its row gone, and the
// step gives that file up. The chunk is then recorded once, in a new file.
TEST_F(StreamRecordingTest, AChunkWhoseFileIsRecycledRightAfterItsAppendIsRecordedOnceInANewFile) {
  const Chunk first = Second(0);
  Persist(MakeSegment(first));
  const qv::FileInfo recycled = Stream().GetActiveFile();
  Stream().SetAppendFunctionForTesting(
      [&](const std::string& chunk, const qv::FileInfoEx& destination, bool new_partition) -> int64_t {
        const int64_t r = file_manager_->AppendFile(chunk, destination, {}, nullptr, 0, new_partition, "");
        if (destination.file_id == recycled.file_id) {
          qv::FileInfoEx file;
          file.path = recycled.path;
          file.file_id = recycled.file_id;
          EXPECT_TRUE(file_manager_->RecycleFile(file, ""));
        }
        return r;
      });
  const Chunk second = Second(1);
  auto segment = MakeSegment(second);
  // Event-driven: the step writes the end at once and finds the row gone.
  segment->recording_mode_ = static_cast<int32_t>(qv::RecordingMode::DETECTIONS);
  Stream().PersistSegment(segment);
  db_->Commit();
  ASSERT_EQ(CountCapturedLines("Failed to update end_ts for file " + recycled.path + " Retry with a new file"), 1u);
  EXPECT_EQ(segment->status_, "retry/rec-failed");

  const Chunk third = Second(2);
  Persist(MakeSegment(third));
  EXPECT_EQ(segment->status_, "recorded");
  EXPECT_EQ(CountCapturedLines("double append detected"), 0u);
  const qv::FileInfo next = Stream().GetActiveFile();
  // Named for the frozen clock as the recycled file was, which went to the
  // pool: a new row.
  ASSERT_NE(next.file_id, recycled.file_id);
  EXPECT_EQ(ReadPayloads(next.path), PayloadsOf({second, third}));
  EXPECT_EQ(RowValue(next.file_id, "start"), std::to_string(second.start));
  EXPECT_EQ(host_->lost_chunks, 0);
}

TEST_F(StreamRecordingTest, ForeignLockHeldPastTheWaitAsksForRetry) {
  Chunk first = Second(0);
  Persist(MakeSegment(first));
  const std::string path = Stream().GetActiveFile().path;
  std::vector<Chunk> later = {Second(1), Second(2)};
  auto blocked = MakeSegment(later[0]);
  {
    qv::test::ForeignLock lock(path, false, 30.0);
    ASSERT_TRUE(lock.Held());
    Persist(blocked);
    EXPECT_EQ(blocked->status_, "retry/rec-failed");
    EXPECT_EQ(CountCapturedLines("Could not get locks (EINTR) for" + path), 1u);
    lock.Release();
  }
  Persist(MakeSegment(later[1]));
  EXPECT_EQ(blocked->status_, "recorded");
  EXPECT_EQ(ReadPayloads(path), PayloadsOf({first, later[0], later[1]}));
}

// A camera that goes silent sends no next segment to retry a front put back
// for a lock: the stream's own timer does, 1 s after the first step, twice
// as long after each further one, and records it once the lock is gone.
TEST_F(StreamRecordingTest, PutBackFrontOfASilentCameraIsRetriedByItsTimer) {
  auto now = std::chrono::steady_clock::now();
  Stream().SetSteadyClockForTesting([&now] { return now; });
  Chunk first = Second(0);
  Persist(MakeSegment(first));
  const std::string path = Stream().GetActiveFile().path;
  Chunk last = Second(1);
  auto blocked = MakeSegment(last);
  host_->timers.clear();
  {
    qv::test::ForeignLock lock(path, false, 30.0);
    ASSERT_TRUE(lock.Held());
    Persist(blocked);
    ASSERT_EQ(blocked->status_, "retry/rec-failed");
    ASSERT_EQ(host_->timers.size(), 1u);
    EXPECT_EQ(host_->timers[0].delay, std::chrono::seconds(1));
    EXPECT_EQ(host_->held_back, 1) << "the held segment is counted";

    // Run before it is due, the timer only waits on.
    host_->RunTimers(Stream());
    EXPECT_EQ(CountCapturedLines("Could not get locks (EINTR) for" + path), 1u);
    now += std::chrono::seconds(1);
    host_->RunTimers(Stream());
    EXPECT_EQ(CountCapturedLines("Could not get locks (EINTR) for" + path), 2u);
    ASSERT_FALSE(host_->timers.empty());
    EXPECT_EQ(host_->timers.back().delay, std::chrono::seconds(2));
    lock.Release();
  }
  now += std::chrono::seconds(2);
  host_->RunTimers(Stream());
  EXPECT_EQ(blocked->status_, "recorded");
  EXPECT_EQ(host_->held_back, 0);
  EXPECT_EQ(ReadPayloads(path), PayloadsOf({first, last}));
}

// The retries of a silent camera's front end as those of a busy one: after
// six steps it is dropped and reported lost, the chunk counted too.
TEST_F(StreamRecordingTest, FrontDroppedAfterItsRetriesIsReportedLost) {
  auto now = std::chrono::steady_clock::now();
  Stream().SetSteadyClockForTesting([&now] { return now; });
  Persist(MakeSegment(Second(0)));
  FailAppends(errors::ErrnoCode(EINTR), 1000);
  const Chunk last = Second(1);
  auto segment = MakeSegment(last);
  Persist(segment);
  for (int step = 0; step < 10 && segment->status_ != "dropped/rec-failed"; ++step) {
    now += std::chrono::seconds(16);
    host_->RunTimers(Stream());
  }
  EXPECT_EQ(segment->status_, "dropped/rec-failed");
  EXPECT_EQ(seam_calls_[segment->path_], 6);
  EXPECT_EQ(host_->lost_chunks, 1);
  EXPECT_EQ(host_->held_back, 0);
  const auto& lost = Stream().GetLostRecordings();
  EXPECT_TRUE(std::any_of(lost.begin(), lost.end(),
                          [&](const qv::Interval& i) { return i.first <= last.start && i.second >= last.end; }));
}

// The row of the active file covers what the file holds although nothing
// follows the last append: the stream writes the end it kept back one
// interval later, and again after a write the database failed.
TEST_F(StreamRecordingTest, EndKeptBackIsWrittenWhenTheStreamGoesQuiet) {
  auto now = std::chrono::steady_clock::now();
  Stream().SetSteadyClockForTesting([&now] { return now; });
  // As the request handler runs a timer: the thread's commit after it.
  auto RunTimers = [this] {
    host_->RunTimers(Stream());
    db_->Commit();
  };
  const Chunk first = Second(0);
  Persist(MakeSegment(first));
  const qv::FileInfo file = Stream().GetActiveFile();
  ASSERT_EQ(RowValue(file.file_id, "end"), std::to_string(first.end)) << "a new file's first end is written";
  const Chunk second = Second(1);
  Persist(MakeSegment(second));
  EXPECT_EQ(RowValue(file.file_id, "end"), std::to_string(first.end)) << "kept back";
  qv::test::ClearCapturedLines();

  relay_->Cut();
  now += std::chrono::seconds(30);
  RunTimers();
  EXPECT_GE(CountCapturedLines("Failed to update end_ts for file " + file.path + " error: "), 1u);
  EXPECT_EQ(CountCapturedLines("(db)"), 0u) << "a failed write is not said to be written";
  relay_->Restore();
  ASSERT_FALSE(host_->timers.empty()) << "tried again";
  EXPECT_EQ(host_->timers.back().delay, std::chrono::seconds(1));
  // The pool finds its connections broken first; the stream goes on trying.
  for (int i = 0; i < 20 && RowValue(file.file_id, "end") != std::to_string(second.end); ++i) {
    now += std::chrono::seconds(1);
    RunTimers();
  }
  EXPECT_EQ(RowValue(file.file_id, "end"), std::to_string(second.end));
  EXPECT_EQ(CountCapturedLines("with end=" + TimeToString(second.end, true, true) + " (db)"), 1u);
  // Nothing pending any more: the end is not written again.
  now += std::chrono::seconds(60);
  RunTimers();
  EXPECT_EQ(CountCapturedLines("(db)"), 1u);
}

// The end of a file being closed, or kept back in the active one, whose
// write fails (a statement refused, or its commit) is kept with its file
// and written a moment later, although the stream has gone on in a new file
// or gone quiet.
TEST_F(StreamRecordingTest, AnEndWhoseWriteFailedIsWrittenOnItsRetry) {
  enum class Ending { kRotation, kPathChange, kKeptBack };
  struct Case {
    const char* name;
    Ending ending;
    bool at_commit;
  } cases[] = {
      {"rotation, statement refused", Ending::kRotation, false},
      {"rotation, commit refused", Ending::kRotation, true},
      {"path change, statement refused", Ending::kPathChange, false},
      {"kept back by a quiet stream, commit refused", Ending::kKeptBack, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto now = std::chrono::steady_clock::now();
    Stream().SetSteadyClockForTesting([&now] { return now; });
    WatchEndWrites();
    const size_t payload = c.ending == Ending::kRotation ? 300000 : 4000;
    Chunk last = Second(0, payload);
    Persist(MakeSegment(last));
    const qv::FileInfo file = Stream().GetActiveFile();
    RefuseEnds(file.file_id, c.at_commit, 1);
    qv::test::ClearCapturedLines();
    if (c.ending == Ending::kRotation) {
      for (int i = 1; i < 40 && Stream().GetActiveFile().file_id == file.file_id; ++i) {
        now += std::chrono::seconds(1);
        const Chunk chunk = Second(i, payload);
        Persist(MakeSegment(chunk));
        if (Stream().GetActiveFile().file_id == file.file_id) last = chunk;
      }
      ASSERT_NE(Stream().GetActiveFile().file_id, file.file_id);
    } else {
      last = Second(1, payload);
      Persist(MakeSegment(last));
      if (c.ending == Ending::kPathChange) {
        Stream().CloseActiveFile();
        db_->Commit();
      } else {
        now += std::chrono::seconds(30);
        host_->RunTimers(Stream());
        db_->Commit();
      }
    }
    ASSERT_NE(RowValue(file.file_id, "end"), std::to_string(last.end)) << "the first write was refused";
    for (int i = 0; i < 5; ++i) {
      now += std::chrono::seconds(1);
      host_->RunTimers(Stream());
      db_->Commit();
    }
    EXPECT_EQ(RowValue(file.file_id, "end"), std::to_string(last.end));
    const std::vector<int64_t> writes = EndWrites(file.file_id);
    EXPECT_EQ(std::count(writes.begin(), writes.end(), last.end), 1) << "written once";
    EXPECT_EQ(CountCapturedLines("with end=" + TimeToString(last.end, true, true) + " (db)"), 1u);
  }
}

// A stream that keeps sending writes its end once per interval: the append
// that finds the interval over writes it, and the timer that would write an
// end kept back finds nothing left to write.
TEST_F(StreamRecordingTest, AStreamThatKeepsSendingWritesItsEndOncePerInterval) {
  auto now = std::chrono::steady_clock::now();
  Stream().SetSteadyClockForTesting([&now] { return now; });
  WatchEndWrites();
  std::vector<Chunk> chunks;
  for (int i = 0; i <= 64; ++i) {
    chunks.push_back(Second(i));
    Persist(MakeSegment(chunks.back()));
    host_->RunTimers(Stream());
    db_->Commit();
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(EndWrites(Stream().GetActiveFile().file_id),
            (std::vector<int64_t>{chunks[0].end, chunks[30].end, chunks[60].end}));
}

// With the database out of reach, the streams of a handler do not try it
// with every chunk: the first write that finds it gone tells the handler,
// the retries back off (1, 2, 4, 8 s ...), and while the handler knows it
// is gone the other streams' retries wait for its next try. Once it is back
// every end is written.
TEST_F(StreamRecordingTest, AnUnreachableDatabaseIsTriedAfterBackOffsNotByEveryChunk) {
  auto now = std::chrono::steady_clock::now();
  const qv::StreamChannel channels[] = {qv::StreamChannel::HQ, qv::StreamChannel::LQ};
  for (qv::StreamChannel channel : channels) Stream(channel).SetSteadyClockForTesting([&now] { return now; });
  std::map<qv::StreamChannel, Chunk> last;
  auto second = [&](int i) {
    for (qv::StreamChannel channel : channels) {
      last[channel] = Second(i);
      Persist(MakeSegment(last[channel], channel), channel);
    }
    host_->RunTimers(Manager());
    db_->Commit();
  };
  for (int i = 0; i < 30; ++i) {
    second(i);
    now += std::chrono::seconds(1);
  }
  relay_->Cut();
  std::vector<int> tries;  // the second of each failed write, once per try
  for (int i = 30; i < 50; ++i) {
    qv::test::ClearCapturedLines();
    second(i);
    const size_t failed = CountCapturedLines("Failed to update end_ts for file ");
    for (size_t n = 0; n < failed; ++n) tries.push_back(i);
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(tries, (std::vector<int>{30, 30, 31, 33, 37, 45}));
  relay_->Restore();
  for (int i = 0; i < 90; ++i) {
    host_->RunTimers(Manager());
    db_->Commit();
    now += std::chrono::seconds(1);
  }
  for (qv::StreamChannel channel : channels) {
    EXPECT_EQ(RowValue(Stream(channel).GetActiveFile().file_id, "end"), std::to_string(last[channel].end));
  }
}

// The stop writes every stream's end kept back; one whose row refuses it
// does not keep the others from theirs.
TEST_F(StreamRecordingTest, TheStopsFlushWritesTheOtherStreamsEndsWhenOneFails) {
  const qv::StreamChannel channels[] = {qv::StreamChannel::HQ, qv::StreamChannel::LQ};
  for (qv::StreamChannel refused : channels) {
    SCOPED_TRACE(refused == qv::StreamChannel::HQ ? "HQ refused" : "LQ refused");
    TearDown();
    SetUp();
    WatchEndWrites();
    std::map<qv::StreamChannel, Chunk> first;
    std::map<qv::StreamChannel, Chunk> kept;
    for (qv::StreamChannel channel : channels) {
      first[channel] = Second(0);
      Persist(MakeSegment(first[channel], channel), channel);
      kept[channel] = Second(1);
      Persist(MakeSegment(kept[channel], channel), channel);
    }
    RefuseEnds(Stream(refused).GetActiveFile().file_id, false, 1);
    Manager().FlushEndTimes();
    db_->Commit();
    for (qv::StreamChannel channel : channels) {
      EXPECT_EQ(RowValue(Stream(channel).GetActiveFile().file_id, "end"),
                std::to_string(channel == refused ? first[channel].end : kept[channel].end));
    }
  }
}

TEST_F(StreamRecordingTest, SixStepsAtMostAndAFullQueueDropsAtOnce) {
  Persist(MakeSegment(Second(0)));
  FailAppends(errors::ErrnoCode(EINTR), 1000);
  std::vector<std::shared_ptr<Segment>> segments;
  for (int i = 1; i <= 6; ++i) {
    segments.push_back(MakeSegment(Second(i)));
    Persist(segments.back());
  }
  EXPECT_EQ(seam_calls_[segments[0]->path_], 6);
  EXPECT_EQ(segments[0]->status_, "dropped/rec-failed");
  EXPECT_EQ(segments[1]->status_, "retry/rec-failed");
  EXPECT_EQ(Stream().GetRecordingQueueSize(), 5u);
}

TEST_F(StreamRecordingTest, QueueOfThirteenDropsAFailedFrontAtOnce) {
  Persist(MakeSegment(Second(0)));
  // Thirteen wait behind a recovery.
  FailAppends(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT, 1);
  std::vector<std::shared_ptr<Segment>> segments;
  for (int i = 1; i <= 13; ++i) {
    segments.push_back(MakeSegment(Second(i)));
    Persist(segments.back());
  }
  ASSERT_EQ(Stream().GetRecordingQueueSize(), 13u);
  ASSERT_EQ(host_->recoveries.size(), 1u);
  FailAppends(errors::ErrnoCode(EINTR), 1000);
  host_->recoveries[0].flag->store(false);
  segments.push_back(MakeSegment(Second(14)));
  Persist(segments.back());
  // 14 and then 13 waiting: each failed front goes after one step; at 12
  // the front is put back.
  EXPECT_EQ(segments[0]->status_, "dropped/rec-failed");
  EXPECT_EQ(seam_calls_[segments[0]->path_], 2);
  EXPECT_EQ(segments[1]->status_, "dropped/rec-failed");
  EXPECT_EQ(seam_calls_[segments[1]->path_], 1);
  EXPECT_EQ(segments[2]->status_, "retry/rec-failed");
  EXPECT_EQ(Stream().GetRecordingQueueSize(), 12u);
}

// The one answer no real file gives: ENOENT with both files in place.
TEST_F(StreamRecordingTest, EnoentWithBothFilesPresentIsNotRecorded) {
  Chunk first = Second(0);
  Persist(MakeSegment(first));
  FailAppends(errors::ErrnoCode(ENOENT), 1);
  Chunk second = Second(1);
  auto segment = MakeSegment(second);
  Persist(segment);
  EXPECT_EQ(segment->status_, "retry/rec-failed");
  EXPECT_EQ(CountCapturedLines("Append reported ENOENT although chunk and destination exist: " + second.path),
            1u);
  Chunk third = Second(2);
  Persist(MakeSegment(third));
  EXPECT_EQ(segment->status_, "recorded");
  EXPECT_EQ(ReadPayloads(Stream().GetActiveFile().path), PayloadsOf({first, second, third}));
}

TEST_F(StreamRecordingTest, OtherFailureKeepsAFileWithContentForRecovery) {
  Chunk first = Second(0);
  Persist(MakeSegment(first));
  const qv::FileInfo file = Stream().GetActiveFile();
  FailAppends(errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO, 1);
  Chunk second = Second(1);
  auto segment = MakeSegment(second);
  std::vector<std::pair<std::string, bool>> completions;
  segment->done_callback_ = [&](const std::string& id, bool ok) { completions.emplace_back(id, ok); };
  Persist(segment);
  EXPECT_EQ(segment->status_, "retry/rec-failed");
  EXPECT_TRUE(completions.empty());
  EXPECT_EQ(CountCapturedLines("Closing active_file_ and keeping it for recovery: " + file.path), 1u);
  EXPECT_EQ(CountCapturedLines("Removing active_file_"), 0u);
  ASSERT_EQ(host_->recoveries.size(), 1u);
  EXPECT_EQ(host_->recoveries[0].file.path, file.path);
  EXPECT_FALSE(Stream().IsRecoveryOngoing());  // the stream does not wait for it
  EXPECT_EQ(RowValue(file.file_id, "active"), "f");
  EXPECT_EQ(ReadPayloads(file.path), PayloadsOf({first}));

  Chunk third = Second(2);
  Persist(MakeSegment(third));
  EXPECT_EQ(segment->status_, "recorded");
  const qv::FileInfo next = Stream().GetActiveFile();
  EXPECT_NE(next.path, file.path);
  // Completed once, when it left the queue, with the file that holds it.
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0], std::make_pair(next.file_id, true));
  EXPECT_EQ(ReadPayloads(next.path), PayloadsOf({second, third}));
}

TEST_F(StreamRecordingTest, DroppedSegmentCompletesWithFailureWhenItLeavesTheQueue) {
  Persist(MakeSegment(Second(0)));
  FailAppends(errors::ErrnoCode(EINTR), 1000);
  auto segment = MakeSegment(Second(1));
  std::vector<std::pair<std::string, bool>> completions;
  segment->done_callback_ = [&](const std::string& id, bool ok) { completions.emplace_back(id, ok); };
  Persist(segment);
  for (int i = 2; i <= 6; ++i) {
    EXPECT_TRUE(completions.empty()) << i;
    Persist(MakeSegment(Second(i)));
  }
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0], std::make_pair(std::string(), false));
}

TEST_F(StreamRecordingTest, DatabaseCutOffAppendsGoOnAndEndCatchesUp) {
  auto now = std::chrono::steady_clock::now();
  Stream().SetSteadyClockForTesting([&now] { return now; });
  const int64_t a = kNow - 100000;
  auto detections = [&](int64_t start, int64_t end) {
    auto segment = MakeSegment(chunks_->Write(start, end));
    segment->recording_mode_ = static_cast<int32_t>(qv::RecordingMode::DETECTIONS);
    return segment;
  };
  auto persist = [&](const std::shared_ptr<Segment>& segment) {
    Stream().PersistSegment(segment);
    db_->Commit();
  };
  persist(detections(a, a + 1000));
  const qv::FileInfo file = Stream().GetActiveFile();
  EXPECT_EQ(RowValue(file.file_id, "end"), std::to_string(a + 1000));

  relay_->Cut();
  auto during = detections(a + 1000, a + 2000);
  persist(during);
  EXPECT_EQ(during->status_, "recorded");
  EXPECT_GE(CountCapturedLines("Failed to update end_ts for file " + file.path + " error: "), 1u);
  EXPECT_EQ(Stream().GetActiveFile().path, file.path);

  relay_->Restore();
  // The failed write's retry waits a second.
  now += std::chrono::seconds(1);
  persist(detections(a + 2000, a + 3000));
  EXPECT_EQ(RowValue(file.file_id, "end"), std::to_string(a + 3000));
  EXPECT_EQ(ReadPayloads(file.path).size(), 12u);

  // A stream that needs a new file while the database is away keeps its
  // segments, more than the retries and the queue bound would allow, until
  // it is back, and then records each once.
  relay_->Cut();
  auto stream = Manager().GetStreamManager(qv::StreamChannel::LQ, qv::StreamType::ROTATING, nullptr, true);
  std::vector<std::shared_ptr<Segment>> lq;
  std::vector<Chunk> written;
  for (int i = 0; i < 15; ++i) {
    written.push_back(chunks_->Write(a + i * 1000, a + i * 1000 + 999));
    lq.push_back(MakeSegment(written.back(), qv::StreamChannel::LQ));
    lq.back()->recording_mode_ = static_cast<int32_t>(qv::RecordingMode::ALWAYS);
    stream->PersistSegment(lq.back());
    db_->Commit();
  }
  EXPECT_EQ(lq[0]->status_, "retry/no-db-connection");
  EXPECT_EQ(stream->GetRecordingQueueSize(), 15u);
  EXPECT_GE(CountCapturedLines("Didn't record segment: database not reachable, put back"), 15u);
  relay_->Restore();
  // The pool finds its connections broken first; the host's retries go on.
  for (int i = 0; i < 20 && stream->GetRecordingQueueSize() != 0; ++i) {
    stream->ProcessRecordedSegmentQueue();
    db_->Commit();
  }
  for (const auto& segment : lq) EXPECT_EQ(segment->status_, "recorded") << segment->path_;
  EXPECT_TRUE(stream->GetLostRecordings().empty());
  EXPECT_EQ(host_->lost_chunks, 0);
  EXPECT_EQ(ReadPayloads(stream->GetActiveFile().path), PayloadsOf(written));
}

TEST_F(StreamRecordingTest, ChunkErrorEmptiesBothQueuesAndTheChannelsChunks) {
  auto config = std::make_shared<TmpfsConfig>();
  config->path = chunks_->Path();
  RecordingService::GetInstance()->SetRuntimeObjects(std::make_shared<TmpfsManager>(config), nullptr);
  // Chunks of the area as the stream receiver names them.
  const std::string own = chunks_->Path() + "/AABBCCDDEEFF_0_1700000000000.tzr";
  const std::string other_channel = chunks_->Path() + "/AABBCCDDEEFF_2_1700000000000.tzr";
  std::ofstream(own) << "x";
  std::ofstream(other_channel) << "x";
  settings_.mode = qv::RecordingMode::DETECTIONS;
  // Two kept segments in the stream queue.
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    auto segment = Seg(kNow - 5000 + i * 1000, kNow - 4001 + i * 1000);
    paths.push_back(segment->path_);
    Feed(segment);
  }
  // Two waiting in the recording queue behind a recovery.
  FailAppends(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT, 1);
  for (int i = 0; i < 2; ++i) {
    auto segment = MakeSegment(Second(i));
    paths.push_back(segment->path_);
    Persist(segment);
  }
  EXPECT_EQ(Stream().GetQueueSize(), 2u);
  EXPECT_EQ(Stream().GetRecordingQueueSize(), 2u);
  qv::StreamInfo info(camera_->id, qv::StreamChannel::HQ, qv::StreamType::ROTATING, "", "");
  Manager().HandleRecordChunkError(info);
  EXPECT_EQ(Stream().GetQueueSize(), 0u);
  EXPECT_EQ(Stream().GetRecordingQueueSize(), 0u);
  for (const std::string& path : paths) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other_channel));
  EXPECT_EQ(CountCapturedLines("Disk usage: before="), 1u);
  RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
}

}  // namespace
}  // namespace qv::vdk::pipelinetest
