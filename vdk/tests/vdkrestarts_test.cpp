// End to end with the vdk program stopped and started again on the same
// database, volume and chunk area: under load, sixteen cameras with two
// streams each, fed by a receiver that sends a refused or unanswered chunk
// again, stopped at moments the load chooses, in turn with SIGTERM (an
// orderly stop) and SIGKILL, a foreign process holding the active file of
// one stream over each stop so that chunks answered OK wait in its queue
// when the signal comes (every chunk answered OK is in the container files
// exactly once); one camera killed between two writes of its row's end
// (the start-up brings the row up to the last chunk its file holds); one
// killed and its active file's last writes lost as a power cut loses them
// (the start-up recovers the file and brings the row back to the last
// intact frame); one whose active file came out of the pool, its torn
// tail reading back what the file held as a pool file (the start-up keeps
// only the file's own frames); and the chunk area configured in another
// spelling ("<area>/") over a kill.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/timemanager.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "support/chunkfeeder.h"
#include "support/foreignlock.h"
#include "support/mediastreams.h"
#include "support/recorderfixture.h"
#include "support/retryingreceiver.h"
#include "support/testdatabase.h"
#include "support/tzrstructurewalk.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
using feeder::FedChunk;
using vdktest::Eventually;
constexpr std::chrono::seconds kGuard = vdktest::RecorderFixture::kGuard;
constexpr int kCameras = 16;
constexpr int kChannels[] = {0, 2};
// The stops, in order: orderly ones and kills alternate.
constexpr int kStops[] = {SIGTERM, SIGKILL, SIGTERM, SIGKILL, SIGTERM, SIGKILL};

class VdkRestartsTest : public vdktest::RecorderFixture {
 protected:
  // Camera A and fifteen more, each recording HQ and LQ always.
  std::vector<feeder::ReceiverStream> AddCameras() {
    const std::string channels = "[{\"id\": 0, \"enabled\": true}, {\"id\": 2, \"enabled\": true}]";
    qv::test::AdminQuery("UPDATE cameras SET channels = '" + channels + "' WHERE id = 'A'", scratch_->Name());
    std::vector<feeder::ReceiverStream> streams;
    for (int i = 0; i < kCameras; ++i) {
      char mac[16];
      std::snprintf(mac, sizeof(mac), "AABBCCDD%04X", 0x1000 + i);
      const std::string id = i == 0 ? "A" : "cam-" + std::to_string(i);
      const std::string camera_mac = i == 0 ? kMac : mac;
      if (i != 0) {
        qv::test::AdminQuery(
            "INSERT INTO cameras (id, mac, name, \"isAdopted\", \"isAdoptedByOther\", \"isThirdPartyCamera\", "
            "channels, \"recordingSettings\", \"recordingSchedulesV2\", \"videoCodec\", \"recordingPath\") VALUES ('" +
                id + "', '" + camera_mac + "', '" + id + "', true, false, false, '" + channels +
                "', '{\"mode\": \"always\"}', '[]', 'h264', '" + video_ + "')",
            scratch_->Name());
      }
      for (int channel : kChannels) streams.push_back({id, camera_mac, channel});
    }
    return streams;
  }
  std::vector<std::string> PathsOf(const feeder::ReceiverStream& stream) {
    std::vector<std::string> paths;
    for (const auto& row : qv::test::AdminQuery(
             "SELECT \"folder\" || '/' || \"file\" FROM \"recordingFiles\" WHERE \"cameraId\" = '" + stream.camera_id +
                 "' AND \"channel\" = " + std::to_string(stream.channel) +
                 " AND COALESCE(\"free\", false) = false ORDER BY \"start\"",
             scratch_->Name())) {
      if (row[0]) paths.push_back(*row[0]);
    }
    return paths;
  }
};

TEST_F(VdkRestartsTest, StoppedAndKilledUnderLoadEveryChunkAnsweredOkIsRecordedOnce) {
  const std::vector<feeder::ReceiverStream> streams = AddCameras();
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();

  // Besides OK and the refusals a retry mends, the answers for chunks that
  // will never be recorded.
  {
    const FedChunk gone = writer_->Next();
    std::filesystem::remove(gone.path);
    const FedChunk stranger = writer_->Next();
    struct Case {
      const char* what;
      std::string camera;
      FedChunk chunk;
      grpc::StatusCode code;
      std::string message;
    };
    for (const Case& c : {Case{"missing file", "A", gone, grpc::StatusCode::NOT_FOUND, "chunk file not found"},
                          Case{"unknown camera", "nobody", stranger, grpc::StatusCode::FAILED_PRECONDITION,
                               "no recording for camera nobody"}}) {
      const grpc::Status status = feeder_->Send(feeder::MakeRequest(c.camera, 0, c.chunk, 0));
      EXPECT_EQ(status.error_code(), c.code) << c.what;
      EXPECT_EQ(status.error_message(), c.message) << c.what;
      EXPECT_FALSE(std::filesystem::exists(c.chunk.path)) << c.what;
    }
  }

  feeder::RetryingReceiver::Options options;
  options.address = address_;
  options.chunk_dir = chunks_->Path();
  options.streams = streams;
  options.start_ms = GetTimeMillis();
  feeder::RetryingReceiver receiver(*source_, options);
  receiver.Start();
  const unsigned seed = static_cast<unsigned>(std::random_device()());
  std::mt19937 random(seed);
  std::uniform_int_distribution<uint64_t> load(16, 96);  // answers OK between two stops
  const feeder::ReceiverStream& held = streams.front();
  for (const int signal : kStops) {
    const char* name = signal == SIGTERM ? "SIGTERM" : "SIGKILL";
    ASSERT_TRUE(receiver.WaitForAccepted(receiver.Accepted() + load(random), kGuard)) << name << Tail();
    ASSERT_TRUE(Eventually([&] { return !PathsOf(held).empty(); }, kGuard)) << Tail();
    // Taken just before the signal: the stream's next append waits for the
    // lock in vain, and its chunk stays in the queue with its chunk file
    // and marker.
    const std::string active = PathsOf(held).back();
    qv::test::ForeignLock lock(active, false, 600);
    ASSERT_TRUE(lock.Held()) << active;
    const std::string waited = "Could not get locks (EINTR) for" + active;
    const size_t waits = CountInLogs(waited);
    ASSERT_TRUE(Eventually([&] { return CountInLogs(waited) > waits; }, kGuard)) << name << Tail();
    std::cout << name << " after " << receiver.Accepted() << " answers OK" << std::endl;
    if (signal == SIGTERM) {
      ExpectOrderlyStop(0);
    } else {
      vdk_->Signal(SIGKILL);
      EXPECT_EQ(vdk_->Wait(), 128 + SIGKILL);
    }
    const size_t startups = CountInLogs("Startup is successful");
    Start(scratch_->ConnString());
    // Released once the new recorder is there, before its start-up records.
    ASSERT_TRUE(Answers()) << name << Tail();
    lock.Release();
    ASSERT_TRUE(Eventually([&] { return CountInLogs("Startup is successful") > startups; }, kGuard))
        << name << Tail();
  }
  ASSERT_TRUE(receiver.WaitForAccepted(receiver.Accepted() + 64, kGuard)) << Tail();
  ASSERT_TRUE(receiver.Finish(kGuard));
  // Every call is answered; the recorder works off what it queued.
  ASSERT_TRUE(Eventually([&] { return QueueSize() == 0; }, kGuard)) << Tail();
  ExpectOrderlyStop(0);

  std::string answers;
  for (const auto& [text, count] : receiver.Answers()) answers += " [" + text + "] " + std::to_string(count);
  const feeder::RestartTally tally =
      feeder::Tally(receiver, [&](const feeder::ReceiverStream& s) { return PathsOf(s); }, source_->Fps());
  std::cout << "seed " << seed << ": answered OK " << tally.accepted << ", recorded " << tally.recorded << ", lost "
            << tally.lost << ", duplicated " << tally.duplicated << ", given up " << tally.given_up
            << ", recorded with their answer lost " << tally.answer_lost << "; answers:" << answers << "; appends found done before a restart: "
            << CountInLogs("not appending it again") << std::endl;
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_EQ(tally.recorded, tally.accepted) << tally.first_problem;
  EXPECT_EQ(tally.lost, 0u) << tally.first_problem;
  EXPECT_EQ(tally.duplicated, 0u) << tally.first_problem;
  EXPECT_EQ(tally.given_up + tally.refused, 0u) << tally.first_problem;
  EXPECT_EQ(CountInLogs("Failed to get creation time"), 0u);
  EXPECT_EQ(FilesInChunkArea(), 0u) << "every chunk recorded, and removed";
}

// With the default end_ts_update_interval (30 s) the row of the active file
// gets its end at the first chunk and not again within the next twelve; the
// kill leaves it there. The start-up after finds the file's frames and
// moves the row's end to the last chunk's; the file keeps each chunk once.
TEST_F(VdkRestartsTest, AfterAKillTheActiveRowReachesTheLastChunkItsFileHolds) {
  env_overrides_["KWEL_VDK_END_TS_UPDATE_INTERVAL"] = std::nullopt;
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  std::vector<FedChunk> sent;
  std::vector<kwel::mediaformats::testing::Bytes> expected;
  for (int i = 0; i < 12; ++i) {
    sent.push_back(writer_->Next());
    ASSERT_TRUE(SendAsTaken(sent.back()).ok()) << i;
    Append(expected, sent.back());
  }
  // A chunk file goes once its segment is done with.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& chunk : sent) {
      if (std::filesystem::exists(chunk.path)) return false;
    }
    return true;
  }, kGuard)) << Tail();
  ASSERT_EQ(Payloads(), expected);
  ASSERT_EQ(Rows().size(), 1u);
  const int64_t end_before = std::stoll(Rows()[0][2].value_or("0"));
  ASSERT_LT(end_before, sent.back().end - 10000) << "the row's end waits for the interval";

  vdk_->Signal(SIGKILL);
  EXPECT_EQ(vdk_->Wait(), 128 + SIGKILL);
  const size_t startups = CountInLogs("Startup is successful");
  Start(scratch_->ConnString());
  ASSERT_TRUE(Eventually([&] { return CountInLogs("Startup is successful") > startups; }, kGuard)) << Tail();

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const int64_t end_after = std::stoll(rows[0][2].value_or("0"));
  EXPECT_LE(std::llabs(end_after - sent.back().end), 1000 / source_->Fps()) << Tail();
  EXPECT_EQ(CountInLogs("end=" + std::to_string(end_before) + " extended to end=" + std::to_string(end_after)), 1u)
      << Tail();
  EXPECT_EQ(Payloads(), expected);
  ExpectOrderlyStop(0);
}

// The append path does not sync, so a power cut can lose the last writes
// of the active file while its row, committed, claims them: the kill here,
// then the last 64 KiB of the file's written data zeroed as pages that never
// reached the disk read back. The start-up recovers the file to its last
// intact frame and brings the row back to it; the row's range exports.
TEST_F(VdkRestartsTest, AfterAPowerCutTheActiveRowEndsAtTheLastIntactFrame) {
  constexpr int64_t kLost = 65536;
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  std::vector<FedChunk> sent;
  std::vector<kwel::mediaformats::testing::Bytes> expected;
  for (int i = 0; i < 30; ++i) {
    sent.push_back(writer_->Next());
    ASSERT_TRUE(SendAsTaken(sent.back()).ok()) << i;
    Append(expected, sent.back());
  }
  ASSERT_TRUE(Eventually([&] { return LastEndIs(sent.back()); }, kGuard)) << Tail();
  ASSERT_EQ(Payloads(), expected);
  vdk_->Signal(SIGKILL);
  EXPECT_EQ(vdk_->Wait(), 128 + SIGKILL);

  ASSERT_EQ(Rows().size(), 1u);
  const std::string path = Rows()[0][0].value_or("");
  const auto walk = kwel::mediaformats::testing::WalkTzrFile(path);
  ASSERT_TRUE(walk.ok) << walk.error;
  ASSERT_FALSE(walk.partitions.empty());
  const int64_t written_end = walk.partitions.back().footerEnd;
  ASSERT_GT(written_end - walk.partitions.front().contentOffset, 3 * kLost) << "too little data to lose a tail of";
  {
    const std::vector<char> zeroes(kLost, 0);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, zeroes.data(), zeroes.size(), written_end - kLost), kLost);
    ::close(fd);
  }

  const size_t startups = CountInLogs("Startup is successful");
  Start(scratch_->ConnString());
  ASSERT_TRUE(Eventually([&] { return CountInLogs("Startup is successful") > startups; }, kGuard)) << Tail();

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0][0].value_or(""), path);
  const int64_t start = std::stoll(rows[0][1].value_or("0"));
  const int64_t end = std::stoll(rows[0][2].value_or("0"));
  int64_t first_frame = 0;
  int64_t last_frame = 0;
  ASSERT_EQ(kwel::mediaformats::TZRFileGetRange(path, first_frame, last_frame, 0), 0) << Tail();
  EXPECT_EQ(end, last_frame);
  EXPECT_LT(end, sent.back().end);
  // What is left is what was sent, up to the lost tail.
  const auto kept = Payloads();
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), expected.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), expected.begin()));
  const std::string prefix = dir_.Path() + "/export";
  const auto exported = kwel::mediaformats::testing::RunProgram(
      {TZREXPORT_TOOL, "-s", path, "-b", std::to_string(start), "-e", std::to_string(end), "-d", prefix});
  EXPECT_EQ(exported.status, 0) << exported.err << exported.out;
  EXPECT_TRUE(std::filesystem::exists(prefix + "_0.mp4"));
  ExpectOrderlyStop(0);
}

// Frames of a container file in order, with the wall clock each is read
// at (-1 without a clock sync).
std::vector<std::pair<int64_t, kwel::mediaformats::testing::Bytes>> TimedFrames(const std::string& path) {
  std::vector<std::pair<int64_t, kwel::mediaformats::testing::Bytes>> frames;
  int32_t result = 0;
  auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
  EXPECT_TRUE(reader) << path;
  if (!reader) return frames;
  while (kwel::media::media_frame_t* frame = reader->ReadFrame(result)) {
    const int64_t wall = frame->clockSync != nullptr ? frame->clockSync->ToWallClock(frame->timestamps, 1000) : -1;
    frames.emplace_back(wall, kwel::mediaformats::testing::PayloadOf(*frame));
  }
  return frames;
}

// A pool file keeps the blocks of the recording it held; the next stream's
// writes that a power cut loses read back as whatever the blocks held when
// the file was cleared. Camera A's file goes back to the pool (its whole
// range deleted), camera B's stream takes it and records less than A did,
// then the kill and a tear inside the header of one of B's frames where A
// had a frame too: from the tear on the file reads as it did as a pool
// file. The start-up keeps B's frames before the torn one and nothing else;
// the row ends at the last of them, and its export holds just them.
TEST_F(VdkRestartsTest, APoolFileTornAfterReuseKeepsOnlyItsOwnFrames) {
  namespace mt = kwel::mediaformats::testing;
  constexpr const char* kMacB = "AABBCCDDEE0B";
  AddCamera("B", kMacB);
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  std::vector<FedChunk> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back(writer_->Next());
    ASSERT_TRUE(SendAsTaken(sent.back()).ok()) << i;
  }
  ASSERT_TRUE(Eventually([&] { return LastEndIs(sent.back()); }, kGuard)) << Tail();
  ASSERT_EQ(Rows().size(), 1u);
  const std::string former = *Rows()[0][0];
  std::set<int64_t> former_frames;
  for (const auto& record : mt::RecordsOf(mt::ReadFile(former))) {
    if (record.tid == 7) former_frames.insert(static_cast<int64_t>(record.offset));
  }

  {
    orvia::vexaron::recording::v1::DeleteRecordingRequest deletion;
    deletion.set_camera_id("A");
    deletion.set_start_timestamp_wc(static_cast<uint64_t>(sent.front().start));
    deletion.set_end_timestamp_wc(static_cast<uint64_t>(sent.back().end));
    orvia::vexaron::recording::v1::DeleteRecordingResponse deleted;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    ASSERT_TRUE(feeder_->Stub().DeleteRecording(&context, deletion, &deleted).ok()) << Tail();
  }
  ASSERT_TRUE(Rows().empty()) << Tail();
  const auto pooled = Query("SELECT \"folder\" || '/' || \"file\" FROM \"recordingFiles\" WHERE \"free\" = true");
  ASSERT_EQ(pooled.size(), 1u) << Tail();
  const std::string pool_path = *pooled[0][0];
  struct stat pool_stat {};
  ASSERT_EQ(::stat(pool_path.c_str(), &pool_stat), 0) << pool_path;
  // What the blocks hold once the file is a pool file (its clearing synced).
  const mt::Bytes as_pooled = mt::ReadFile(pool_path);

  feeder::ChunkWriter writer_b(*source_, chunks_->Path(), kMacB, 0, sent.front().start + 100000);
  std::vector<FedChunk> sent_b;
  for (int i = 0; i < 20; ++i) {
    sent_b.push_back(writer_b.Next());
    ASSERT_TRUE(feeder_->Send(feeder::MakeRequest("B", 0, sent_b.back(), static_cast<uint64_t>(i))).ok()) << i;
  }
  ASSERT_TRUE(Eventually([&] {
    const auto rows = Rows("B");
    return rows.size() == 1 && rows[0][2] == std::to_string(sent_b.back().end);
  }, kGuard)) << Tail();
  const std::string path = *Rows("B")[0][0];
  struct stat reused {};
  ASSERT_EQ(::stat(path.c_str(), &reused), 0);
  ASSERT_EQ(reused.st_ino, pool_stat.st_ino) << "B's stream takes the pool file";
  vdk_->Signal(SIGKILL);
  EXPECT_EQ(vdk_->Wait(), 128 + SIGKILL);

  // The tear: inside a frame header of B's in the second half of its
  // frames where a frame of A's began, just before its payload size.
  const mt::Bytes written = mt::ReadFile(path);
  ASSERT_EQ(written.size(), as_pooled.size());
  const auto before = TimedFrames(path);
  std::vector<mt::found_record_t> frames;
  for (const auto& record : mt::RecordsOf(written)) {
    if (record.tid == 7) frames.push_back(record);
  }
  ASSERT_EQ(frames.size(), before.size());
  size_t torn = frames.size();
  for (size_t i = frames.size() / 2; i < frames.size() && torn == frames.size(); ++i) {
    if (former_frames.count(static_cast<int64_t>(frames[i].offset)) != 0) torn = i;
  }
  ASSERT_LT(torn, frames.size()) << "no frame of B's where one of A's began";
  const int64_t tear = static_cast<int64_t>(frames[torn].offset + frames[torn].headerLength) - 4;
  {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const size_t lost = written.size() - static_cast<size_t>(tear);
    EXPECT_EQ(::pwrite(fd, as_pooled.data() + tear, lost, tear), static_cast<ssize_t>(lost));
    ::close(fd);
  }

  ASSERT_TRUE(StartAgain()) << Tail();
  const auto rows = Rows("B");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0][0].value_or(""), path);
  const auto kept = TimedFrames(path);
  const std::vector<std::pair<int64_t, mt::Bytes>> own(before.begin(), before.begin() + static_cast<long>(torn));
  EXPECT_EQ(kept.size(), own.size());
  EXPECT_TRUE(kept == own) << "only B's frames before the tear";
  const auto foreign = std::count_if(kept.begin(), kept.end(),
                                     [&](const auto& frame) { return frame.first < sent_b.front().start; });
  EXPECT_EQ(foreign, 0) << "frames of A's recording";
  const int64_t start = std::stoll(rows[0][1].value_or("0"));
  const int64_t end = std::stoll(rows[0][2].value_or("0"));
  EXPECT_EQ(end, own.back().first) << "the row ends at B's last own frame";
  const std::string prefix = dir_.Path() + "/export";
  const auto exported = mt::RunProgram(
      {TZREXPORT_TOOL, "-s", path, "-b", std::to_string(start), "-e", std::to_string(end), "-d", prefix});
  EXPECT_EQ(exported.status, 0) << exported.err << exported.out;
  size_t exported_frames = 0;
  for (int part = 0; std::filesystem::exists(prefix + "_" + std::to_string(part) + ".mp4"); ++part) {
    exported_frames += mt::VideoFrameHashes(prefix + "_" + std::to_string(part) + ".mp4").size();
  }
  EXPECT_EQ(exported_frames, own.size());
  ExpectOrderlyStop(0);
}

// The area set as "<area>/" while the receiver names its chunks
// "<area>/<name>": chunks answered OK and still queued at a SIGKILL (the
// active container file held by another program) are recorded after the
// restart, once each.
TEST_F(VdkRestartsTest, AnAreaSetWithATrailingSlashRecordsTheChunksQueuedAtAKill) {
  env_overrides_["KWEL_VDK_TMPFS_PATH"] = chunks_->Path() + "/";
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  auto exists = [](const std::string& path) { return std::filesystem::exists(path); };
  std::vector<FedChunk> sent = {writer_->Next()};
  ASSERT_TRUE(Send(sent.back()).ok());
  ASSERT_TRUE(Eventually([&] { return LastEndIs(sent.back()) && !exists(sent.back().path); }, kGuard)) << Tail();

  // The active file held by another program: the next append waits for
  // the lock in vain, and the chunks stay queued with their markers.
  const std::string active = *Rows()[0][0];
  auto lock = std::make_unique<qv::test::ForeignLock>(active, false, 600);
  ASSERT_TRUE(lock->Held());
  const std::string waited = "Could not get locks (EINTR) for" + active;
  const size_t waits = CountInLogs(waited);
  for (int i = 0; i < 3; ++i) {
    sent.push_back(writer_->Next());
    ASSERT_TRUE(Send(sent.back()).ok()) << i;
  }
  ASSERT_TRUE(Eventually([&] { return CountInLogs(waited) > waits; }, kGuard)) << Tail();
  vdk_->Signal(SIGKILL);
  EXPECT_EQ(vdk_->Wait(), 128 + SIGKILL);
  lock->Release();
  for (size_t i = 1; i < sent.size(); ++i) {
    ASSERT_TRUE(exists(sent[i].path) && exists(sent[i].path + ".accepted")) << "queued at the kill: " << i;
  }

  ASSERT_TRUE(StartAgain()) << Tail();
  ASSERT_TRUE(Eventually([&] { return FilesInChunkArea() == 0; }, kGuard)) << Tail();
  ASSERT_EQ(CountInLogs("Unreadable marker"), 0u) << Tail();
  EXPECT_EQ(CountInLogs("RecordAcceptedChunks Recording 3 chunk(s) answered OK before the restart"), 1u);
  ASSERT_TRUE(Eventually([&] { return LastEndIs(sent.back()); }, kGuard)) << Tail();
  // The receiver that missed the last answer sends the chunk again.
  EXPECT_TRUE(Send(sent.back()).ok());
  ASSERT_TRUE(Eventually([&] { return QueueSize() == 0; }, kGuard)) << Tail();
  std::vector<kwel::mediaformats::testing::Bytes> expected;
  for (const auto& chunk : sent) Append(expected, chunk);
  EXPECT_EQ(Payloads(), expected);
  ExpectOrderlyStop(0);
}

}  // namespace
}  // namespace qv::vdk
