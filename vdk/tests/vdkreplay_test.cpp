// End to end with the vdk program on the recorder fixture: what the recorder
// answered OK, an event or a chunk, counts whatever follows the answer.
// In the event cases camera A records only what an event covers, else
// always; a start-up replays the chunks answered OK that the stopped
// recorder left in the chunk area.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "support/chunkfeeder.h"
#include "support/foreignlock.h"
#include "support/recorderfixture.h"
#include "support/retryingreceiver.h"
#include "support/testdatabase.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

namespace rec = orvia::vexaron::recording::v1;
using feeder::ChunkWriter;
using feeder::FedChunk;
using vdktest::Eventually;
constexpr std::chrono::seconds kGuard = vdktest::RecorderFixture::kGuard;
constexpr int kMostChunksToDecide = 120;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class VdkReplayTest : public vdktest::RecorderFixture {
 protected:
  // Camera A keeps its chunks queued and records those an event covers.
  void RecordDetections() {
    qv::test::AdminQuery("UPDATE cameras SET \"recordingSettings\" = '{\"mode\": \"detections\"}' WHERE id = 'A'",
                         scratch_->Name());
  }
  // Chunks of camera A from now on, as a live camera sends them.
  ChunkWriter LiveWriter() { return ChunkWriter(*source_, chunks_->Path(), kMac, 0, GetTimeMillis()); }
  // An event of camera A; an end left out is an event still open.
  grpc::Status RecordEvent(const std::string& id, int64_t start, std::optional<int64_t> end) {
    rec::RecordEventRequest request;
    request.set_camera_id("A");
    request.set_interval_id(id);
    request.set_start_timestamp_wc(static_cast<uint64_t>(start));
    if (end) request.set_end_timestamp_wc(static_cast<uint64_t>(*end));
    rec::RecordEventResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    return feeder_->Stub().RecordEvent(&context, request, &response);
  }
  // A detection-mode stream decides on a queued chunk once later chunks
  // have pushed it out of the keep window: sends writer's next chunks, each
  // worked off before the next, until none of chunks is left in the chunk
  // area (false when that took more than a bound of chunks).
  bool SendUntilDecided(ChunkWriter& writer, const std::vector<FedChunk>& chunks) {
    const auto decided = [&] {
      for (const FedChunk& chunk : chunks) {
        if (Exists(chunk.path)) return false;
      }
      return true;
    };
    for (int i = 0; i < kMostChunksToDecide && !decided(); ++i) {
      if (!SendAsTaken(writer.Next()).ok()) return false;
      if (!Eventually([&] { return QueueSize() == 0; }, kGuard)) return false;
    }
    return decided();
  }
  // The recorder, started on conn, records first; held is answered OK and
  // waits behind another process's lock on the active file when the
  // recorder is killed: held and its marker stay in the chunk area.
  void KillWhileAChunkWaits(const std::string& conn, FedChunk& first, FedChunk& held) {
    Start(conn);
    ASSERT_TRUE(Operational()) << Tail();
    first = writer_->Next();
    ASSERT_TRUE(Send(first).ok());
    ASSERT_TRUE(Eventually([&] { return LastEndIs(first); }, kGuard)) << Tail();
    const std::string active = *Rows().front()[0];
    held = writer_->Next();
    {
      qv::test::ForeignLock lock(active, false, 600);
      ASSERT_TRUE(lock.Held());
      ASSERT_TRUE(Send(held).ok());
      const std::string waited = "Could not get locks (EINTR) for" + active;
      ASSERT_TRUE(Eventually([&] { return CountInLogs(waited) > 0; }, kGuard)) << Tail();
      vdk_->Signal(SIGKILL);
      EXPECT_EQ(vdk_->Wait(), 128 + SIGKILL);
    }
    ASSERT_TRUE(Exists(held.path) && Exists(held.path + ".accepted"));
  }
  // The log lines that end the chunk's segments, with what became of them.
  std::string Fates(const FedChunk& chunk) const {
    std::istringstream lines(vdktest::MainLogsText(dir_.File("logs")));
    std::string fates;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Segment::~Segment ") != std::string::npos && line.find(chunk.path) != std::string::npos) {
        fates += line + "\n";
      }
    }
    return fates;
  }
  // "" when every frame of chunks is in camera A's container files once,
  // else what became of the first chunk that is not.
  std::string NotRecordedOnce(const std::vector<FedChunk>& chunks) {
    std::vector<std::string> paths;
    for (const auto& row : Rows()) paths.push_back(*row[0]);
    const std::map<int64_t, int> frames = feeder::RecordedFrames(paths);
    const int64_t step = 1000 / source_->Fps();
    for (const FedChunk& chunk : chunks) {
      for (size_t f = 0; f < chunk.frames.size(); ++f) {
        const auto found = frames.find(chunk.start + static_cast<int64_t>(f) * step);
        const int count = found == frames.end() ? 0 : found->second;
        if (count != 1) {
          return "chunk " + std::to_string(chunk.start) + ": frame " + std::to_string(f) + " recorded " +
                 std::to_string(count) + " times; its segments:\n" + Fates(chunk);
        }
      }
    }
    return "";
  }
};

// An open event that started before the chunks holds them in the stream's
// queue while a later chunk may still pad it; the recorder is killed then.
// After the start the event still covers the chunks, replayed from the
// chunk area, and they are recorded once the stream has decided on them.
TEST_F(VdkReplayTest, AnEventAndTheChunksItHoldsSurviveAKill) {
  RecordDetections();
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  ChunkWriter writer = LiveWriter();
  std::vector<FedChunk> held{writer.Next()};
  // The first chunk makes the stream, which takes the event.
  ASSERT_TRUE(SendAsTaken(held[0]).ok());
  ASSERT_TRUE(Eventually([&] { return CountInLogs("not found, adding") > 0; }, kGuard)) << Tail();
  const int64_t event_start = held[0].start - 100;
  ASSERT_TRUE(RecordEvent("door", event_start, std::nullopt).ok());
  ASSERT_TRUE(vdktest::WaitForFileText(
      Log(), "Event recording is on: [" + std::to_string(event_start) + ", 0] interval_id='door'", kGuard))
      << Tail();
  for (int i = 0; i < 4; ++i) {
    held.push_back(writer.Next());
    ASSERT_TRUE(SendAsTaken(held.back()).ok()) << i;
  }
  ASSERT_TRUE(Eventually([&] { return QueueSize() == 0; }, kGuard)) << Tail();
  ASSERT_TRUE(Rows().empty()) << "held, not recorded yet";
  for (const FedChunk& chunk : held) ASSERT_TRUE(Exists(chunk.path)) << chunk.path;

  vdk_->Signal(SIGKILL);
  EXPECT_EQ(vdk_->Wait(), 128 + SIGKILL);
  ASSERT_TRUE(StartAgain()) << Tail();
  ASSERT_TRUE(SendUntilDecided(writer, held)) << Tail();
  EXPECT_EQ(NotRecordedOnce(held), "");
  ExpectOrderlyStop(0);
}

// Right after a start camera A has no stream yet: an event answered OK
// before its first chunk still covers the chunks that follow.
TEST_F(VdkReplayTest, AnEventBeforeTheFirstChunkCoversTheChunksThatFollow) {
  RecordDetections();
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  ChunkWriter writer = LiveWriter();
  std::vector<FedChunk> covered{writer.Next()};
  const int64_t event_start = covered[0].start - 100;
  ASSERT_TRUE(RecordEvent("door", event_start, covered[0].start + 4950).ok());
  ASSERT_TRUE(SendAsTaken(covered[0]).ok());
  for (int i = 0; i < 4; ++i) {
    covered.push_back(writer.Next());
    ASSERT_TRUE(SendAsTaken(covered.back()).ok()) << i;
  }
  ASSERT_TRUE(SendUntilDecided(writer, covered)) << Tail();
  EXPECT_EQ(NotRecordedOnce(covered), "");
  ExpectOrderlyStop(0);
}

// The leftovers of a recorder that stopped after an append and before the
// chunk's removal: a foreign lock on the active container file keeps a
// chunk answered OK waiting in the queue while its chunk file and marker
// are copied aside; recorded once the lock is gone, the stop follows, and
// the copies come back. The start-up replays the chunk, which the file
// holds already.
TEST_F(VdkReplayTest, AChunkAppendedBeforeAStopIsNotAppendedAgainAtTheStart) {
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  const FedChunk first = writer_->Next();
  ASSERT_TRUE(Send(first).ok());
  ASSERT_TRUE(Eventually([&] { return LastEndIs(first); }, kGuard)) << Tail();
  const std::string active = *Rows().front()[0];

  const FedChunk held = writer_->Next();
  const std::string marker = held.path + ".accepted";
  const std::string chunk_copy = dir_.File("held.tzr");
  const std::string marker_copy = dir_.File("held.tzr.accepted");
  {
    qv::test::ForeignLock lock(active, false, 600);
    ASSERT_TRUE(lock.Held());
    const std::string waited = "Could not get locks (EINTR) for" + active;
    ASSERT_TRUE(Send(held).ok());
    ASSERT_TRUE(Eventually([&] { return CountInLogs(waited) > 0; }, kGuard)) << Tail();
    ASSERT_TRUE(Exists(held.path) && Exists(marker)) << Tail();
    std::filesystem::copy_file(held.path, chunk_copy);
    std::filesystem::copy_file(marker, marker_copy);
  }
  // Nothing follows: the stream retries the waiting chunk itself, and it is
  // the file's last.
  ASSERT_TRUE(Eventually([&] { return !Exists(held.path) && !Exists(marker); }, kGuard)) << Tail();
  ASSERT_TRUE(Eventually([&] { return LastEndIs(held); }, kGuard)) << Tail();
  ASSERT_EQ(NotRecordedOnce({first, held}), "");
  ExpectOrderlyStop(0);

  std::filesystem::copy_file(chunk_copy, held.path);
  std::filesystem::copy_file(marker_copy, marker);
  ASSERT_TRUE(StartAgain()) << Tail();
  ASSERT_TRUE(vdktest::WaitForFileText(Log(), "chunk(s) answered OK before the restart", kGuard)) << Tail();
  ASSERT_TRUE(Eventually([&] { return !Exists(held.path) && !Exists(marker); }, kGuard)) << Tail();
  ASSERT_TRUE(Eventually([&] { return QueueSize() == 0; }, kGuard)) << Tail();
  EXPECT_EQ(NotRecordedOnce({first, held}), "");
  ExpectOrderlyStop(0);
}

// A chunk answered OK waits behind a foreign lock on the active file when
// the recorder is killed, and the next start comes 65 minutes later by the
// recorder's clock: fed again from the chunk area, the chunk is recorded,
// not refused for its age.
TEST_F(VdkReplayTest, AChunkFedAgainMoreThanAnHourLaterIsRecorded) {
  FedChunk first, held;
  ASSERT_NO_FATAL_FAILURE(KillWhileAChunkWaits(scratch_->ConnString(), first, held));
  env_overrides_["KWEL_VDK_FREEZE_TIME_AT"] = std::to_string(held.start + 65 * 60000);
  ASSERT_TRUE(StartAgain()) << Tail();
  ASSERT_TRUE(Eventually([&] { return !Exists(held.path) && QueueSize() == 0; }, kGuard)) << Tail();
  EXPECT_EQ(NotRecordedOnce({first, held}), "");
  ExpectOrderlyStop(0);
}

// What an answer OK promised holds until the append. A new stream's chunks
// arrive out of order, second 1 before second 0: second 0, older than what
// the stream holds, is dropped as a lost chunk with its own range. A chunk
// whose path is made a hard link to a file outside the chunk area after
// its answer (on the same file system) is dropped as a lost chunk too:
// nothing of the outside file is recorded, and it stays as it was.
TEST_F(VdkReplayTest, WhatAnAnswerPromisedHoldsAtTheAppend) {
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  const auto lost_chunks = [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    rec::StatusResponse status;
    return TestStub().Status(&context, {}, &status).ok() ? static_cast<int64_t>(status.lost_chunks()) : -1;
  };
  const FedChunk second_0 = writer_->Next();
  const FedChunk second_1 = writer_->Next();
  ASSERT_TRUE(Send(second_1).ok());
  ASSERT_TRUE(Eventually([&] { return LastEndIs(second_1); }, kGuard)) << Tail();
  ASSERT_TRUE(Send(second_0).ok());
  ASSERT_TRUE(Eventually([&] { return !Exists(second_0.path) && QueueSize() == 0; }, kGuard)) << Tail();
  EXPECT_EQ(NotRecordedOnce({second_1}), "");
  EXPECT_EQ(lost_chunks(), 1) << Fates(second_0);
  EXPECT_EQ(CountInLogs("Lost recordings: [" + TimeToString(second_0.start, true, true) + ", " +
                        TimeToString(second_0.end, true, true) + "]"),
            1u)
      << Tail();

  const std::string active = *Rows().front()[0];
  const FedChunk swapped = writer_->Next();
  pipelinetest::ChunkArea elsewhere;
  const FedChunk outside = ChunkWriter(*source_, elsewhere.Path(), kMac, 0, swapped.start + 600000).Next();
  const std::string outside_bytes = vdktest::ReadText(outside.path);
  {
    qv::test::ForeignLock lock(active, false, 600);
    ASSERT_TRUE(lock.Held());
    ASSERT_TRUE(Send(swapped).ok());
    const std::string waited = "Could not get locks (EINTR) for" + active;
    ASSERT_TRUE(Eventually([&] { return CountInLogs(waited) > 0; }, kGuard)) << Tail();
    ASSERT_EQ(::unlink(swapped.path.c_str()), 0);
    ASSERT_EQ(::link(outside.path.c_str(), swapped.path.c_str()), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(Eventually([&] { return !Exists(swapped.path) && QueueSize() == 0; }, kGuard)) << Tail();
  std::vector<std::string> paths;
  for (const auto& row : Rows()) paths.push_back(*row[0]);
  const std::map<int64_t, int> frames = feeder::RecordedFrames(paths);
  for (size_t f = 0; f < outside.frames.size(); ++f) {
    EXPECT_EQ(frames.count(outside.start + static_cast<int64_t>(f) * (1000 / source_->Fps())), 0u) << f;
  }
  EXPECT_EQ(NotRecordedOnce({second_1}), "");
  EXPECT_EQ(lost_chunks(), 2) << Fates(swapped);
  EXPECT_EQ(CountInLogs(swapped.path + " m=2, r=dropped/unreadable,"), 1u) << Fates(swapped);
  EXPECT_EQ(vdktest::ReadText(outside.path), outside_bytes) << "the outside file stays as it was";
  ExpectOrderlyStop(0);
}

// The receiver lost the answer to a chunk the recorder accepted and then
// left behind a foreign lock when it was killed; the recorder comes back 65
// minutes later by its clock, its database not answering yet. The receiver
// sends the chunk again, taking any refusal as the file being its own again
// (it deletes it): the chunk is answered as accepted before anything else
// of the request is judged, recorded once when the database answers, and
// answered as accepted again once it is recorded and gone.
TEST_F(VdkReplayTest, AnAcceptedChunkSentAgainMoreThanAnHourLaterIsAnsweredAccepted) {
  // The start-up's note of the chunks it kept outlasts a slow start.
  std::ofstream(dir_.File("vdk.json"), std::ios::trunc) << R"({"tmpfs": {"chunkRetryWindow": 600000}})";
  pipelinetest::TcpRelay relay(pipelinetest::FixturePort());
  const std::string conn = pipelinetest::TcpConnString(scratch_->Name(), relay.Port());
  FedChunk first, held;
  ASSERT_NO_FATAL_FAILURE(KillWhileAChunkWaits(conn, first, held));

  const auto send_again = [&] {
    const grpc::Status status = Send(held);
    const auto code = status.error_code();
    if (!status.ok() && code != grpc::StatusCode::UNAVAILABLE && code != grpc::StatusCode::RESOURCE_EXHAUSTED) {
      ::unlink(held.path.c_str());
    }
    return status;
  };
  relay.Cut();
  int64_t clock = held.start + 65 * 60000;
  env_overrides_["KWEL_VDK_FREEZE_TIME_AT"] = std::to_string(clock);
  const size_t startups = CountInLogs("Startup is successful");
  const std::string delayed = "Db is not connected, delaying startup";
  const size_t delays = CountInLogs(delayed);
  Start(conn);
  ASSERT_TRUE(Answers()) << Tail();
  ASSERT_TRUE(Eventually([&] { return CountInLogs(delayed) > delays; }, kGuard)) << Tail();
  grpc::Status again = send_again();
  EXPECT_TRUE(again.ok()) << again.error_code() << " " << again.error_message();
  relay.Restore();
  // The start-up tries again by the frozen clock: after each try that
  // found the database away the clock moves on to the next one.
  size_t moved_for = delays;
  ASSERT_TRUE(Eventually([&] {
    if (CountInLogs("Startup is successful") > startups) return true;
    const size_t tries = CountInLogs(delayed);
    if (tries > moved_for) {
      moved_for = tries;
      clock += 6000;
      EXPECT_TRUE(SetTime(clock)) << Tail();
    }
    return false;
  }, kGuard)) << Tail();
  ASSERT_TRUE(Eventually([&] { return !Exists(held.path) && QueueSize() == 0; }, kGuard)) << Tail();
  EXPECT_EQ(NotRecordedOnce({first, held}), "");
  again = send_again();
  EXPECT_TRUE(again.ok()) << again.error_code() << " " << again.error_message();
  ExpectOrderlyStop(0);
}

}  // namespace
}  // namespace qv::vdk
