// End to end with the vdk program on the recorder fixture: one camera
// recording always on the ext4 test volume, fed by the chunk feeder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/timemanager.h"
#include "kwel_media/jpegutils.h"
#include "kwel_mediaformats/tzrformat.h"
#include "support/chunkfeeder.h"
#include "support/mediastreams.h"
#include "support/pipelinetesting.h"
#include "support/recorderfixture.h"
#include "support/servedrecording.h"
#include "support/testdatabase.h"
#include "support/teststorage.h"
#include "support/timelapsetesting.h"
#include "support/tzrtestsupport.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace mf = kwel::mediaformats;
using feeder::ChunkWriter;
using feeder::FedChunk;
using feeder::MakeRequest;
using vdktest::NotificationClient;
using vdktest::ReadText;

using vdktest::Eventually;
constexpr std::chrono::seconds kGuard = vdktest::RecorderFixture::kGuard;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class VdkRecordingTest : public vdktest::RecorderFixture {};

// Decoded frame hashes of video frames as the recorder stores them (H.264
// and H.265 into an Annex B file, AV1 into a ".obu" file at path), and of
// the MP4 parts that the export tool writes of a container file.
std::vector<std::string> FrameHashes(const std::vector<mf::testing::Bytes>& frames, const std::string& path) {
  const bool obus = path.size() > 4 && path.compare(path.size() - 4, 4, ".obu") == 0;
  mf::testing::Bytes stream;
  for (const auto& frame : frames) mf::testing::Append(stream, obus ? frame : mf::testing::AnnexB(frame));
  mf::testing::WriteFile(path, stream);
  return mf::testing::VideoFrameHashes(path);
}

// The export tool's exit status when it went through but left frames out.
constexpr int kExportLeftFramesOut = 200;

// The export must go through whole unless status is given for what it
// ended with.
std::vector<std::string> ExportedFrameHashes(const std::string& file, const std::string& prefix,
                                             int* status = nullptr) {
  const auto made = mf::testing::RunProgram({TZREXPORT_TOOL, "-s", file, "-d", prefix});
  if (status != nullptr) {
    *status = made.status;
  } else {
    EXPECT_EQ(made.status, 0) << made.err << made.out;
  }
  std::vector<std::string> hashes;
  for (int part = 0; Exists(prefix + "_" + std::to_string(part) + ".mp4"); ++part) {
    const auto more = mf::testing::VideoFrameHashes(prefix + "_" + std::to_string(part) + ".mp4");
    hashes.insert(hashes.end(), more.begin(), more.end());
  }
  return hashes;
}

TEST_F(VdkRecordingTest, ChunksBecomeOneReadableRecordingAndSurviveARestart) {
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << ReadText(Log());
  std::vector<FedChunk> sent;
  std::vector<mf::testing::Bytes> expected;
  for (int i = 0; i < 30; ++i) {
    sent.push_back(writer_->Next());
    ASSERT_TRUE(Send(sent.back()).ok()) << i;
    Append(expected, sent.back());
  }
  EXPECT_TRUE(Eventually([&] {
    for (const auto& c : sent) {
      if (Exists(c.path)) return false;
    }
    return true;
  }, 5s)) << "every chunk file is gone within 5 s";
  ASSERT_TRUE(Eventually([&] { return LastEndIs(sent.back()); }, kGuard)) << ReadText(Log());
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0][1], std::to_string(sent.front().start));
  EXPECT_EQ(Payloads(), expected);

  // Neither a chunk of garbage, one cut short, one with a record of track
  // id 0 nor one that comes after its stream has moved on spoils the file:
  // the chunks before and after them are recorded and exported frame for
  // frame. Each of them was answered OK and is counted lost.
  struct Dropped {
    int index;
    const char* fate;
  };
  const std::vector<Dropped> dropped = {
      {5, "dropped/late"}, {10, "dropped/unreadable"}, {12, "dropped/unreadable"}, {15, "dropped/bad-record"}};
  std::vector<FedChunk> bad;
  for (int i = 0; i < 21; ++i) {
    FedChunk chunk;
    if (i == 5) {
      // Starts 500 ms into this run's first chunk, which the stream has
      // recorded four chunks ago.
      chunk = ChunkWriter(*source_, chunks_->Path(), kMac, 0, sent[30].start + 500).Next();
    } else {
      chunk = i == 10 ? writer_->Garbage() : writer_->Next();
    }
    if (i == 12) std::filesystem::resize_file(chunk.path, std::filesystem::file_size(chunk.path) / 2);
    if (i == 15) mf::testing::GiveAVideoRecordTrackIdZero(chunk.path);
    ASSERT_TRUE(Send(chunk).ok()) << i;
    if (i == 5 || i == 10 || i == 12 || i == 15) {
      bad.push_back(chunk);
    } else {
      Append(expected, chunk);
      sent.push_back(chunk);
    }
  }
  ASSERT_TRUE(Eventually([&] { return LastEndIs(sent.back()); }, kGuard));
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Payloads(), expected);
  EXPECT_EQ(ExportedFrameHashes(*Rows()[0][0], dir_.File("export")), FrameHashes(expected, dir_.File("fed.h264")));
  EXPECT_EQ(CountInLogs(bad[3].path + " holds a record readers refuse; dropping segment"), 1u);
  for (size_t d = 0; d < dropped.size(); ++d) {
    EXPECT_EQ(CountInLogs(bad[d].path + " m=2, r=" + dropped[d].fate + ","), 1u) << dropped[d].index;
  }
  {
    grpc::ClientContext context;
    orvia::vexaron::recording::v1::StatusResponse status;
    ASSERT_TRUE(TestStub().Status(&context, {}, &status).ok());
    EXPECT_EQ(status.lost_chunks(), dropped.size());
  }

  // Wall clocks past any clock, on a chunk of no known codec, and a test
  // clock set past what the service clock holds: answered, and the
  // recorder goes on.
  const struct {
    uint64_t start;
    uint64_t end;
  } far_clocks[] = {{uint64_t{1} << 63, 0}, {0, INT64_MAX}, {uint64_t{1} << 63, INT64_MAX}};
  ChunkWriter aside(*source_, chunks_->Path(), kMac, 0, sent.back().start + 100500);
  for (const auto& c : far_clocks) {
    const FedChunk chunk = aside.Next();
    auto request = MakeRequest("A", 0, chunk, sequence_++);
    request.mutable_track(0)->set_codec(orvia::vexaron::types::v1::CODEC_TYPE_UNSPECIFIED);
    if (c.start != 0) request.mutable_track(0)->set_start_timestamp_wc(c.start);
    if (c.end != 0) request.mutable_track(0)->set_end_timestamp_wc(c.end);
    feeder_->Send(request);
  }
  {
    grpc::ClientContext context;
    orvia::vexaron::recording::v1::SetTimeRequest request;
    request.set_mode(orvia::vexaron::types::v1::TIME_MODE_FROZEN);
    request.set_timestamp(253402214400000);  // 9999-12-31
    orvia::vexaron::recording::v1::SetTimeResponse response;
    EXPECT_EQ(TestStub().SetTime(&context, request, &response).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }

  // SIGTERM while the feeder sends.
  std::atomic<bool> feeding{true};
  std::vector<FedChunk> fed;
  bool unanswered = false;
  std::thread feeder([&] {
    while (feeding.load()) {
      fed.push_back(writer_->Next());
      if (!Send(fed.back()).ok()) {
        unanswered = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  ExpectOrderlyStop(0);
  feeding.store(false);
  feeder.join();

  // A restart appends to the files it left, which stay readable. The chunks
  // answered OK that the stopping recorder left are recorded now, and the
  // receiver sends again the one it got no OK for.
  const size_t startups = CountInLogs("Startup is successful");
  Start(scratch_->ConnString());
  ASSERT_TRUE(Eventually([&] { return CountInLogs("Startup is successful") > startups; }, kGuard)) << Tail();
  if (unanswered && Exists(fed.back().path)) {
    ASSERT_TRUE(Eventually([&] { return Send(fed.back()).ok(); }, kGuard)) << Tail();
  }
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : fed) {
      if (Exists(c.path)) return false;
    }
    return true;
  }, kGuard)) << Tail();
  const size_t before = Payloads().size();
  FedChunk last;
  for (int i = 0; i < 5; ++i) {
    last = writer_->Next();
    ASSERT_TRUE(Send(last).ok()) << i;
  }
  ASSERT_TRUE(Eventually([&] { return LastEndIs(last); }, kGuard)) << ReadText(Log());
  EXPECT_EQ(Payloads().size(), before + 5 * static_cast<size_t>(source_->Fps()));
  ExpectOrderlyStop(0);
}

TEST_F(VdkRecordingTest, ADatabaseDownAtStartIsWaitedFor) {
  pipelinetest::TcpRelay relay(pipelinetest::FixturePort());
  relay.Cut();
  Start(pipelinetest::TcpConnString(scratch_->Name(), relay.Port()));
  ASSERT_TRUE(vdktest::WaitForFileText(Log(), "Recording service started.", kGuard));
  // Not recording yet: the chunk is refused and left for the retry.
  const FedChunk early = writer_->Next();
  const grpc::Status refused = Send(early);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "not recording yet");
  EXPECT_TRUE(Exists(early.path));
  EXPECT_EQ(ReadText(Log()).find("Startup is successful"), std::string::npos);

  relay.Restore();
  ASSERT_TRUE(Operational()) << ReadText(Log());
  const FedChunk chunk = writer_->Next();
  ASSERT_TRUE(Send(early).ok());
  ASSERT_TRUE(Send(chunk).ok());
  ASSERT_TRUE(Eventually([&] { return LastEndIs(chunk); }, kGuard)) << ReadText(Log());
  std::vector<mf::testing::Bytes> expected;
  Append(expected, early);
  Append(expected, chunk);
  EXPECT_EQ(Payloads(), expected);
  ExpectOrderlyStop(0);
}

// The cameras' HQ H.264 gets a rendition 320 wide on channel 2, made by the
// transcoding test peer program with FFmpeg behind the recorder's
// transcoder URI. A minute of chunks (their clocks span a minute; they are
// sent as fast as the recorder records and transcodes them) ends as
// TIMELAPSE files of channel 2 whose frames lie at least 4.9 s apart and
// which export into MP4 that ffmpeg decodes without a complaint.
TEST_F(VdkRecordingTest, AMinuteOfChunksGivesChannelTwoTimelapseFilesThatExportAndDecode) {
  std::string why;
  auto peer = StartFfmpegPeer(why);
  ASSERT_NE(peer, nullptr) << why;
  std::ofstream(dir_.File("vdk.json"), std::ios::trunc)
      << R"({"trace": {"transcoder": 1}, "transcoder": {"h264": {"0": [{"channel": 2, "codec": "h264",
        "bitrate": 200000, "gopSize": 2, "rcLookAhead": 0, "profile": "main", "preset": "ultrafast",
        "level": "3.1", "tuning": "zerolatency", "idrFrequency": 2, "width": 320, "algorithm": "bicubic"}]}}})";
  qv::test::AdminQuery("UPDATE nvrs SET \"timelapseEnabled\" = true", scratch_->Name());
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << ReadText(Log());

  // A chunk file lives until its segment is recorded and transcoded; with
  // fewer than 16 of them waiting the transcoding thread's queue (32 deep)
  // never refuses one, which would cost the timelapse its frames.
  std::vector<FedChunk> sent;
  const auto waiting = [&] {
    size_t count = 0;
    for (const auto& chunk : sent) count += Exists(chunk.path) ? 1 : 0;
    return count;
  };
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(Eventually([&] { return waiting() < 16; }, kGuard)) << ReadText(Log());
    sent.push_back(writer_->Next());
    const grpc::Status status = SendAsTaken(sent.back());
    ASSERT_TRUE(status.ok()) << i << ": " << status.error_message();
  }
  ASSERT_EQ(sent.back().start - sent.front().start, 59000);
  // One frame every 5 s from the first key frame; a GOP of two frames is
  // complete at the next one's key frame: the fifth, of the frames at 40 s
  // and 45 s, is the last the minute completes.
  const int64_t first = sent.front().start;
  const auto timelapse_rows = [&] {
    return qv::test::AdminQuery(
        "SELECT \"folder\" || '/' || \"file\", \"end\"::text FROM \"recordingFiles\" WHERE \"cameraId\" = 'A' "
        "AND \"channel\" = 2 AND \"type\" = 'timelapse' AND COALESCE(\"free\", false) = false ORDER BY \"start\"",
        scratch_->Name());
  };
  ASSERT_TRUE(Eventually([&] {
    const auto rows = timelapse_rows();
    return !rows.empty() && std::stoll(*rows.back()[1]) >= first + 45000;
  }, kGuard)) << ReadText(Log());
  ExpectOrderlyStop(0);

  std::vector<int64_t> times;
  int exported = 0;
  for (const auto& row : timelapse_rows()) {
    const auto file_times =
        timelapsetest::ExportAndDecode(*row[0], dir_.File("export" + std::to_string(exported++)));
    times.insert(times.end(), file_times.begin(), file_times.end());
  }
  ASSERT_GE(times.size(), 10u);
  EXPECT_GE(times.front(), first);
  EXPECT_LT(times.front(), first + 5000);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 4900) << i;
  EXPECT_LE(times.back(), sent.back().end);
  EXPECT_EQ(CountInLogs("transcoding not built yet"), 0u);
  EXPECT_EQ(CountInLogs("rejecting segment due to queue saturation"), 0u);
  peer->Signal(SIGTERM);
  EXPECT_EQ(peer->Wait(), 0);
}

// A subscriber without filter, opened as soon as the recorder's socket
// answers, follows the start-up to OPERATIONAL, each state sent once with a
// higher id than the one before, and then gets one changed_recording for the
// file's creation and one per chunk appended, naming the container file and
// the stream.
TEST_F(VdkRecordingTest, ASubscriberFollowsTheStartUpAndEveryAppend) {
  namespace rec = orvia::vexaron::recording::v1;
  namespace types = orvia::vexaron::types::v1;
  Start(scratch_->ConnString());
  ASSERT_TRUE(Answers()) << Tail();
  NotificationClient client(feeder_->Stub(), rec::NotificationsRequest());
  const auto states = [&] {
    std::vector<rec::ServiceStateChange> found;
    for (const auto& message : client.Messages()) {
      if (!message.has_service_state_changed()) continue;
      for (const auto& change : message.service_state_changed().state_change()) found.push_back(change);
    }
    return found;
  };
  ASSERT_TRUE(Eventually([&] {
    const auto found = states();
    return !found.empty() && found.back().state() == rec::SERVICE_STATE_OPERATIONAL;
  }, kGuard)) << Tail();
  ASSERT_TRUE(Operational()) << Tail();

  const std::vector<rec::ServiceStateChange> seen = states();
  const std::regex sent_line(R"(Sending service_state_changed: .*, id=(-?\d+))");
  const auto sent_ids = [&] {
    std::vector<int64_t> ids;
    const std::string text = ReadText(Log());
    for (std::sregex_iterator it(text.begin(), text.end(), sent_line), end; it != end; ++it) {
      ids.push_back(std::stoll((*it)[1].str()));
    }
    return ids;
  };
  // The only subscriber: every state line written is one message it got.
  ASSERT_TRUE(Eventually([&] { return sent_ids().size() >= seen.size(); }, kGuard)) << Tail();
  const std::vector<int64_t> ids = sent_ids();
  ASSERT_EQ(ids.size(), seen.size()) << Tail();
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]) << i;
  for (size_t i = 0; i < seen.size(); ++i) {
    // A subscriber that comes before the housekeeper's first change is sent
    // the initial state NONE (UNSPECIFIED on the wire); after that, only
    // start-up states.
    if (i == 0 && seen[i].state() == rec::SERVICE_STATE_UNSPECIFIED) continue;
    EXPECT_GE(seen[i].state(), rec::SERVICE_STATE_STARTING) << i;
    EXPECT_LE(seen[i].state(), rec::SERVICE_STATE_OPERATIONAL) << i;
    if (i > 0) {
      EXPECT_GE(seen[i].state(), seen[i - 1].state()) << i;
      EXPECT_GE(seen[i].in_state_since(), seen[i - 1].in_state_since()) << i;
    }
  }

  const auto changes = [&] {
    std::vector<rec::ChangedRecordingFile> found;
    for (const auto& message : client.Messages()) {
      if (!message.has_changed_recording()) continue;
      for (const auto& file : message.changed_recording().content()) found.push_back(file);
    }
    return found;
  };
  ASSERT_TRUE(changes().empty());
  std::vector<FedChunk> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(writer_->Next());
    ASSERT_TRUE(SendAsTaken(sent.back()).ok()) << i;
    ASSERT_TRUE(Eventually([&] { return LastEndIs(sent.back()); }, kGuard)) << i << Tail();
    ASSERT_TRUE(Eventually([&] { return changes().size() >= sent.size() + 1; }, kGuard)) << i << Tail();
  }
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<rec::ChangedRecordingFile> files = changes();
  // The file's creation with the first chunk is announced too, then each
  // append with the file's new end.
  std::vector<uint64_t> ends{static_cast<uint64_t>(sent.front().end)};
  for (const auto& chunk : sent) ends.push_back(static_cast<uint64_t>(chunk.end));
  ASSERT_EQ(files.size(), ends.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].camera_id(), "A") << i;
    EXPECT_EQ(files[i].channel(), types::STREAM_CHANNEL_HQ) << i;
    EXPECT_EQ(files[i].stream_type(), types::STREAM_TYPE_ROTATING) << i;
    EXPECT_EQ(files[i].path(), *rows[0][0]) << i;
    EXPECT_FALSE(files[i].is_recycled()) << i;
    EXPECT_EQ(files[i].start_timestamp_wc(), static_cast<uint64_t>(sent.front().start)) << i;
    EXPECT_EQ(files[i].end_timestamp_wc(), ends[i]) << i;
  }
  ExpectOrderlyStop(0);
}

// A camera added to the database is set up by UpdateSettings: the refresh
// it starts ends with the camera recording, so the first chunk sent after
// that becomes its row.
TEST_F(VdkRecordingTest, UpdateSettingsSetsUpACameraAddedToTheDatabase) {
  namespace rec = orvia::vexaron::recording::v1;
  constexpr const char* kMacB = "AABBCCDDEE03";
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  qv::test::AdminQuery(
      "INSERT INTO cameras (id, mac, name, \"isAdopted\", \"isAdoptedByOther\", \"isThirdPartyCamera\", channels, "
      "\"recordingSettings\", \"recordingSchedulesV2\", \"videoCodec\", \"recordingPath\") VALUES ('B', '" +
          std::string(kMacB) +
          "', 'B', true, false, false, '[{\"id\": 0, \"enabled\": true}]', '{\"mode\": \"always\"}', '[]', "
          "'h264', '" + video_ + "')",
      scratch_->Name());
  const std::string refreshed = "Updating camera settings done in ";
  ASSERT_TRUE(vdktest::WaitForFileText(Log(), refreshed, kGuard)) << Tail();
  const size_t refreshes = CountInLogs(refreshed);

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kGuard);
  rec::UpdateSettingsResponse response;
  const grpc::Status status = feeder_->Stub().UpdateSettings(&context, rec::UpdateSettingsRequest(), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_TRUE(Eventually([&] { return CountInLogs(refreshed) > refreshes; }, kGuard)) << Tail();

  ChunkWriter writer(*source_, chunks_->Path(), kMacB, 0, GetTimeMillis() - 300000);
  const auto rows = [&] {
    return qv::test::AdminQuery(
        "SELECT \"start\"::text, \"end\"::text FROM \"recordingFiles\" WHERE \"cameraId\" = 'B' AND \"channel\" = 0 "
        "AND COALESCE(\"free\", false) = false ORDER BY \"start\"",
        scratch_->Name());
  };
  std::vector<FedChunk> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(writer.Next());
    ASSERT_TRUE(feeder_->Send(MakeRequest("B", 0, sent.back(), sequence_++)).ok()) << i;
  }
  ASSERT_TRUE(Eventually([&] {
    const auto found = rows();
    return !found.empty() && found.back()[1] == std::to_string(sent.back().end);
  }, kGuard)) << Tail();
  const auto found = rows();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0][0], std::to_string(sent.front().start));
  ExpectOrderlyStop(0);
}

// What the request already says is judged before the answer: a chunk the
// recorder would not record is refused with its code, its file left to the
// receiver, and nothing of it is recorded; a camera deleted while it sends
// gets FAILED_PRECONDITION from its next chunk on. A stream named by its
// camera's MAC in the other letter case, and one of a camera without a MAC,
// are recorded under their cameras, and files of the former that lost their
// rows go back to their cameras at the next start.
TEST_F(VdkRecordingTest, ChunksThatCannotBeRecordedAreRefusedAtTheAnswer) {
  namespace rec = orvia::vexaron::recording::v1;
  namespace types = orvia::vexaron::types::v1;
  constexpr const char* kMacB = "AABBCCDDEE03";
  AddCamera("B", kMacB);
  // Streams named by their camera's MAC in the other letter case, and one
  // of a camera without a MAC, as receivers name them.
  struct NamedStream {
    const char* camera;
    const char* mac;  // null: none
    const char* stream;
  };
  const std::vector<NamedStream> named = {
      {"C", "aabbcc000003", "AABBCC000003_0"},
      {"D", "AABBCC000004", "aabbcc000004_0"},
      {"E", nullptr, "AABBCC000005_0"},
  };
  for (const NamedStream& n : named) AddCamera(n.camera, n.mac != nullptr ? n.mac : "AABBCC000005");
  Query("UPDATE cameras SET mac = NULL WHERE id = 'E'");
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  constexpr int64_t kHour = 3600000;
  const int64_t now = GetTimeMillis();
  using Change = std::function<void(rec::RecordChunkRequest&, const FedChunk&)>;
  const auto times = [](uint64_t start, uint64_t end) {
    return [start, end](rec::RecordChunkRequest& request, const FedChunk&) {
      request.mutable_track(0)->set_start_timestamp_wc(start);
      request.mutable_track(0)->set_end_timestamp_wc(end);
    };
  };
  const auto at = [&](int64_t shift) {
    return [shift](rec::RecordChunkRequest& request, const FedChunk& chunk) {
      request.mutable_track(0)->set_start_timestamp_wc(static_cast<uint64_t>(chunk.start + shift));
      request.mutable_track(0)->set_end_timestamp_wc(static_cast<uint64_t>(chunk.end + shift));
    };
  };
  struct Case {
    const char* name;
    Change change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"channel unspecified",
       [](rec::RecordChunkRequest& r, const FedChunk&) { r.set_channel(types::STREAM_CHANNEL_UNSPECIFIED); },
       "invalid channel"},
      {"channel 5",
       [](rec::RecordChunkRequest& r, const FedChunk&) { r.set_channel(static_cast<types::StreamChannel>(5)); },
       "invalid channel"},
      {"no track", [](rec::RecordChunkRequest& r, const FedChunk&) { r.clear_track(); }, "unknown video codec"},
      {"audio only",
       [](rec::RecordChunkRequest& r, const FedChunk&) {
         r.mutable_track(0)->set_type(types::TRACK_TYPE_AUDIO);
         r.mutable_track(0)->set_codec(types::CODEC_TYPE_AAC);
       },
       "unknown video codec"},
      {"video track without codec",
       [](rec::RecordChunkRequest& r, const FedChunk&) { r.mutable_track(0)->set_codec(types::CODEC_TYPE_UNSPECIFIED); },
       "unknown video codec"},
      {"clock stepped back an hour", at(-kHour - 1000), "invalid timestamps"},
      {"clock a day ahead", at(24 * kHour), "invalid timestamps"},
      {"an hour long", times(static_cast<uint64_t>(now - kHour / 2), static_cast<uint64_t>(now + kHour / 2)),
       "invalid timestamps"},
      {"start 2^63", times(uint64_t{1} << 63, static_cast<uint64_t>(now)), "invalid timestamps"},
      {"end INT64_MAX", times(static_cast<uint64_t>(now), static_cast<uint64_t>(INT64_MAX)), "invalid timestamps"},
      {"another camera's MAC",
       [&](rec::RecordChunkRequest& r, const FedChunk&) { r.set_stream_name(std::string(kMacB) + "_0"); },
       "invalid stream name"},
      {"another channel's digit",
       [](rec::RecordChunkRequest& r, const FedChunk&) { r.set_stream_name(std::string(kMac) + "_2"); },
       "invalid stream name"},
      {"a second link",
       [](rec::RecordChunkRequest&, const FedChunk& chunk) {
         ASSERT_EQ(::link(chunk.path.c_str(), (chunk.path + ".link").c_str()), 0) << std::strerror(errno);
       },
       "invalid chunk path"},
  };
  for (const Case& c : cases) {
    const FedChunk chunk = writer_->Next();
    rec::RecordChunkRequest request = MakeRequest("A", 0, chunk, sequence_++);
    c.change(request, chunk);
    const auto size = std::filesystem::file_size(chunk.path);
    const grpc::Status status = feeder_->Send(request);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    // The receiver owns a refused chunk.
    EXPECT_TRUE(Exists(chunk.path) && std::filesystem::file_size(chunk.path) == size) << c.name;
  }
  // The stream's own name form passes; nothing of the refused chunks is
  // recorded.
  const FedChunk good = writer_->Next();
  rec::RecordChunkRequest request = MakeRequest("A", 0, good, sequence_++);
  request.set_stream_name(std::string(kMac) + "_0");
  ASSERT_TRUE(feeder_->Send(request).ok()) << Tail();
  ASSERT_TRUE(Eventually([&] { return LastEndIs(good); }, kGuard)) << Tail();
  std::vector<mf::testing::Bytes> expected;
  Append(expected, good);
  EXPECT_EQ(Payloads(), expected);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0][1], std::to_string(good.start));
  const auto files = Query(
      "SELECT count(*)::text FROM \"recordingFiles\" WHERE \"cameraId\" = 'A' AND COALESCE(\"free\", false) = false");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0][0], "1") << "no stream of another channel";
  {
    grpc::ClientContext context;
    rec::StatusResponse status;
    ASSERT_TRUE(TestStub().Status(&context, {}, &status).ok());
    EXPECT_EQ(status.lost_chunks(), 0u) << "none was answered OK and then dropped";
  }
  std::map<std::string, std::vector<mf::testing::Bytes>> recorded;
  for (const NamedStream& n : named) {
    ChunkWriter writer(*source_, chunks_->Path(), std::string(n.stream).substr(0, 12), 0, now - 300000);
    FedChunk chunk;
    for (int i = 0; i < 2; ++i) {
      chunk = writer.Next();
      rec::RecordChunkRequest named_request = MakeRequest(n.camera, 0, chunk, sequence_++);
      named_request.set_stream_name(n.stream);
      const grpc::Status status = feeder_->Send(named_request);
      ASSERT_TRUE(status.ok()) << n.stream << " of camera " << n.camera << ": " << status.error_message();
      Append(recorded[n.camera], chunk);
    }
    ASSERT_TRUE(Eventually([&] { return !Rows(n.camera).empty() && Rows(n.camera).back()[2] == std::to_string(chunk.end); },
                           kGuard))
        << n.camera << Tail();
    ASSERT_EQ(Rows(n.camera).size(), 1u) << n.camera;
    EXPECT_EQ(Payloads(n.camera), recorded[n.camera]) << n.camera;
  }

  // Camera B records, is removed from the database while it sends, and is
  // refused from the next chunk after the recorder took the removal.
  ChunkWriter writer_b(*source_, chunks_->Path(), kMacB, 0, now - 300000);
  const FedChunk first_b = writer_b.Next();
  ASSERT_TRUE(feeder_->Send(MakeRequest("B", 0, first_b, sequence_++)).ok());
  ASSERT_TRUE(Eventually([&] { return !Rows("B").empty() && Rows("B").back()[2] == std::to_string(first_b.end); },
                         kGuard))
      << Tail();
  const std::string refreshed = "Updating camera settings done in ";
  const size_t refreshes = CountInLogs(refreshed);
  Query("DELETE FROM cameras WHERE id = 'B'");
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kGuard);
  rec::UpdateSettingsResponse response;
  ASSERT_TRUE(feeder_->Stub().UpdateSettings(&context, rec::UpdateSettingsRequest(), &response).ok());
  ASSERT_TRUE(Eventually([&] { return CountInLogs(refreshed) > refreshes; }, kGuard)) << Tail();
  for (int i = 0; i < 2; ++i) {
    const FedChunk chunk = writer_b.Next();
    const grpc::Status status = feeder_->Send(MakeRequest("B", 0, chunk, sequence_++));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << i << " " << status.error_message();
    EXPECT_FALSE(Exists(chunk.path)) << "no recording is left for it, as for a camera without one";
  }
  ExpectOrderlyStop(0);

  // Files named in the other letter case that lost their rows go back to
  // their cameras at the next start, under the cameras' MACs.
  Query("DELETE FROM \"recordingFiles\" WHERE \"cameraId\" IN ('C', 'D')");
  ASSERT_TRUE(StartAgain()) << Tail();
  for (const NamedStream& n : named) {
    if (n.mac == nullptr) continue;
    ASSERT_EQ(Rows(n.camera).size(), 1u) << n.camera << Tail();
    EXPECT_EQ(Payloads(n.camera), recorded[n.camera]) << n.camera;
    const auto macs = Query("SELECT \"mac\" FROM \"recordingFiles\" WHERE \"cameraId\" = '" +
                            std::string(n.camera) + "' AND COALESCE(\"free\", false) = false");
    ASSERT_EQ(macs.size(), 1u) << n.camera;
    EXPECT_EQ(macs[0][0], n.mac) << n.camera;
  }
  ExpectOrderlyStop(0);
}

// What cameras and their encoders send, each chunk made by ffmpeg and the
// container writer as the stream receiver writes it, on every channel and
// under stream names of the MAC form in either letter case (or of a camera
// whose row has no MAC): on one recorder every chunk is answered OK and
// recorded whole, frame for frame, under its own camera, and the export
// carries every video frame (leaving out, with its status, audio that MP4
// cannot carry). A rule that refuses or drops input joins this table with
// the variants it must take.
TEST_F(VdkRecordingTest, WhatCamerasSendIsRecordedWhole) {
  namespace rec = orvia::vexaron::recording::v1;
  namespace km = kwel::media;
  using feeder::VideoSettings;
  const std::map<std::string, VideoSettings> settings = {
      {"h264 baseline", {.profile = "baseline"}},
      {"h264 main", {.profile = "main"}},
      {"h264 main b-frames", {.profile = "main", .b_frames = 2}},
      {"h264 high", {.profile = "high"}},
      {"h264 high b-frames", {.profile = "high", .b_frames = 2}},
      {"h264 two key frames a second", {.key_frames_per_second = 2}},
      {"h265", {.codec = km::CODEC_VIDEO_H265}},
      {"av1", {.codec = km::CODEC_VIDEO_AV1}},
  };
  constexpr int kChunks = 2;
  std::map<std::string, std::unique_ptr<feeder::VideoSource>> sources;
  for (const auto& [name, video] : settings) {
    sources[name] = std::make_unique<feeder::VideoSource>(dir_.Path(), kChunks, video);
    ASSERT_TRUE(sources[name]->Ok()) << name << ": " << sources[name]->Error();
  }
  const auto adts = [&](bool mpeg2) {
    const std::string path = dir_.File(mpeg2 ? "mpeg2.aac" : "mpeg4.aac");
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-t", std::to_string(kChunks), "-c:a",
                                     "aac", "-b:a", "64k"};
    if (mpeg2) args.insert(args.end(), {"-write_mpeg2", "1"});
    args.insert(args.end(), {"-f", "adts", path});
    const auto made = mf::testing::RunProgram(args);
    EXPECT_EQ(made.status, 0) << made.err;
    return mf::testing::ReadAdts(path);
  };
  const std::vector<mf::testing::Bytes> mpeg4 = adts(false), mpeg2 = adts(true);
  ASSERT_FALSE(mpeg4.empty());
  ASSERT_FALSE(mpeg2.empty());
  ASSERT_EQ(mpeg4[0][1], 0xF1);
  ASSERT_EQ(mpeg2[0][1], 0xF9);
  // A JFIF image (APP0) as ffmpeg writes it, and one with an EXIF APP1
  // segment in front as cameras add.
  const std::string jpeg_path = dir_.File("image.jpg");
  const auto made_jpeg = mf::testing::RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi",
                                                  "-i", "testsrc=size=160x120:rate=1", "-frames:v", "1", "-c:v",
                                                  "mjpeg", "-f", "image2", jpeg_path});
  ASSERT_EQ(made_jpeg.status, 0) << made_jpeg.err;
  const mf::testing::Bytes jfif = mf::testing::ReadFile(jpeg_path);
  ASSERT_GT(jfif.size(), 4u);
  ASSERT_EQ(jfif[3], 0xE0);
  const std::string comment = "{\"objects\":[],\"version\":1}";
  std::string with_exif;
  ASSERT_TRUE(km::InsertJpegSegment(jfif.data(), jfif.size(),
                                    km::BuildExifUserComment(comment.size(), reinterpret_cast<const uint8_t*>(comment.data())),
                                    with_exif));
  const mf::testing::Bytes exif(with_exif.begin(), with_exif.end());
  ASSERT_EQ(exif[3], 0xE1);

  // How the stream names its camera against the camera's row.
  enum class Mac { kAsTheRow, kNameInLowerCase, kRowInLowerCase, kNoneInTheRow };
  struct Variant {
    const char* name;
    const char* video;
    int channel = 0;
    const std::vector<mf::testing::Bytes>* audio = nullptr;
    size_t frames_per_record = 1;
    const mf::testing::Bytes* image = nullptr;
    Mac mac = Mac::kAsTheRow;
    int64_t stream_clock = 0;  // of the first frame, 90 kHz
    bool bare = false;         // records without a partition around them
  };
  const std::vector<Variant> variants = {
      {"H.264 baseline", "h264 baseline"},
      {"H.264 main", "h264 main"},
      {"H.264 main with B-frames", "h264 main b-frames"},
      {"H.264 high", "h264 high"},
      {"H.264 high with B-frames", "h264 high b-frames"},
      {"H.265", "h265"},
      {"AV1", "av1"},
      {"JFIF images", "h264 baseline", 0, nullptr, 1, &jfif},
      {"EXIF images", "h264 baseline", 0, nullptr, 1, &exif},
      {"AAC in MPEG-4 ADTS", "h264 main", 0, &mpeg4},
      {"AAC in MPEG-2 ADTS", "h264 main", 0, &mpeg2},
      {"three MPEG-4 ADTS frames a record", "h264 main", 0, &mpeg4, 3},
      {"three MPEG-2 ADTS frames a record", "h264 main", 0, &mpeg2, 3},
      {"a clock sync per key frame, two a chunk", "h264 two key frames a second"},
      {"a stream clock past 2^32 (64-bit DTS)", "h264 main", 0, &mpeg4, 1, nullptr, Mac::kAsTheRow,
       int64_t{1} << 33},
      {"bare records, no partition", "h264 main", 0, &mpeg4, 1, &jfif, Mac::kAsTheRow, 0, true},
      {"channel AQ", "h264 main", 1},
      {"channel LQ", "h264 main", 2},
      {"channel package", "h264 main", 3},
      {"H.265 with MPEG-2 ADTS on LQ", "h265", 2, &mpeg2},
      {"stream name in lower case", "h264 main", 0, nullptr, 1, nullptr, Mac::kNameInLowerCase},
      {"camera row in lower case", "h264 main", 0, nullptr, 1, nullptr, Mac::kRowInLowerCase},
      {"camera without MAC", "h264 main", 0, nullptr, 1, nullptr, Mac::kNoneInTheRow},
  };
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  struct Stream {
    std::string camera;
    std::vector<FedChunk> sent;
    std::vector<mf::testing::Bytes> frames;  // as the project's reader reads the chunks
    std::vector<mf::testing::Bytes> video;
  };
  std::vector<Stream> streams(variants.size());
  std::vector<std::string> stream_macs;
  for (size_t v = 0; v < variants.size(); ++v) {
    char mac[16];
    std::snprintf(mac, sizeof(mac), "AABBCCDD10%02X", static_cast<unsigned>(v));
    const Mac form = variants[v].mac;
    streams[v].camera = "P" + std::to_string(v);
    AddCamera(streams[v].camera, form == Mac::kRowInLowerCase ? lower(mac) : mac);
    if (form == Mac::kNoneInTheRow) Query("UPDATE cameras SET mac = NULL WHERE id = '" + streams[v].camera + "'");
    stream_macs.push_back(form == Mac::kNameInLowerCase ? lower(mac) : mac);
  }
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();

  const int64_t start = GetTimeMillis() - 300000;
  for (size_t v = 0; v < variants.size(); ++v) {
    const Variant& variant = variants[v];
    Stream& stream = streams[v];
    ChunkWriter writer(*sources.at(variant.video), chunks_->Path(), stream_macs[v], variant.channel, start);
    if (variant.audio != nullptr) writer.SetAudio(*variant.audio, variant.frames_per_record);
    if (variant.image != nullptr) writer.SetImage(*variant.image);
    writer.SetStreamClock(variant.stream_clock);
    if (variant.bare) writer.SetBareRecords();
    for (int k = 0; k < kChunks; ++k) {
      const FedChunk chunk = writer.Next();
      const std::vector<mf::testing::Bytes> frames = mf::testing::FramePayloads(chunk.path);
      rec::RecordChunkRequest request = MakeRequest(stream.camera, variant.channel, chunk, sequence_++);
      request.set_stream_name(stream_macs[v] + "_" + std::to_string(variant.channel));
      const grpc::Status status = feeder_->Send(request);
      EXPECT_TRUE(status.ok()) << variant.name << " " << k << ": " << status.error_message();
      if (!status.ok()) break;
      stream.sent.push_back(chunk);
      stream.frames.insert(stream.frames.end(), frames.begin(), frames.end());
      Append(stream.video, chunk);
    }
  }
  EXPECT_TRUE(Eventually([&] {
    for (size_t v = 0; v < variants.size(); ++v) {
      const Stream& stream = streams[v];
      if (!stream.sent.empty() && !LastEndIs(stream.sent.back(), stream.camera, variants[v].channel)) return false;
    }
    return true;
  }, kGuard)) << Tail();

  for (size_t v = 0; v < variants.size(); ++v) {
    const Variant& variant = variants[v];
    const Stream& stream = streams[v];
    if (stream.sent.size() != static_cast<size_t>(kChunks)) continue;
    size_t records = 0;
    for (const FedChunk& chunk : stream.sent) {
      records += (chunk.audio_frames + variant.frames_per_record - 1) / variant.frames_per_record;
      if (variant.image != nullptr) records += static_cast<size_t>(settings.at(variant.video).key_frames_per_second);
    }
    ASSERT_EQ(stream.frames.size(), stream.video.size() + records) << variant.name << ": the chunks hold what was asked";
    const std::vector<mf::testing::Bytes> recorded = Payloads(stream.camera, variant.channel);
    EXPECT_EQ(recorded.size(), stream.frames.size()) << variant.name;
    EXPECT_TRUE(recorded == stream.frames) << variant.name << ": other frames recorded than sent";
    const auto rows = Rows(stream.camera, variant.channel);
    if (rows.size() != 1u) {
      ADD_FAILURE() << variant.name << ": " << rows.size() << " rows";
      continue;
    }
    int status = -1;
    const std::string exported = dir_.File("export-" + std::to_string(v));
    const km::codec_type_t codec = settings.at(variant.video).codec;
    const char* fed = codec == km::CODEC_VIDEO_AV1 ? ".obu" : codec == km::CODEC_VIDEO_H265 ? ".h265" : ".h264";
    EXPECT_EQ(ExportedFrameHashes(*rows[0][0], exported, &status), FrameHashes(stream.video, exported + fed))
        << variant.name;
    if (variant.audio == &mpeg2) {
      EXPECT_TRUE(status == 0 || status == kExportLeftFramesOut) << variant.name << " status " << status;
    } else {
      EXPECT_EQ(status, 0) << variant.name;
    }
  }
  grpc::ClientContext context;
  rec::StatusResponse status;
  ASSERT_TRUE(TestStub().Status(&context, {}, &status).ok());
  EXPECT_EQ(status.lost_chunks(), 0u) << "none was answered OK and then dropped";
  EXPECT_EQ(CountInLogs("holds a record readers refuse"), 0u);
  ExpectOrderlyStop(0);
}

// The recording volume is an ext4 image of its own, mounted over the folder
// that holds the video folder and filled but for 1 MiB, while the recorder is told of a roomy
// disk: the space check lets the allocation go on and the creation of the
// container file meets the full file system.
class VdkFullVolumeTest : public vdktest::RecorderFixture {
 protected:
  void SetUp() override {
    RecorderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    const std::string mount = std::filesystem::path(video_).parent_path().string();
    volume_ = qv::test::OwnLoopVolume::Make(uint64_t{64} << 20, mount, why);
    if (volume_ == nullptr) GTEST_SKIP() << "no ext4 image of its own: " << why;
    std::filesystem::create_directories(video_);
    // Beside the video folder, where the recorder's clean-up leaves it.
    const auto space = std::filesystem::space(mount);
    const int fd = ::open((mount + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(space.available - (uint64_t{1} << 20))), 0)
        << std::strerror(errno);
    ::close(fd);
  }
  void TearDown() override {
    // The program first: it holds files of the volume open.
    vdk_.reset();
    volume_.reset();
    RecorderFixture::TearDown();
  }

  std::unique_ptr<qv::test::OwnLoopVolume> volume_;
};

TEST_F(VdkFullVolumeTest, AFailedAllocationLogsTheErrnoText) {
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  ASSERT_TRUE(Send(writer_->Next()).ok());
  ASSERT_TRUE(vdktest::WaitForFileText(Log(), "Didn't record segment", kGuard)) << Tail();
  const std::string text = ReadText(Log());
  EXPECT_NE(text.find("Failed to create file: " + video_), std::string::npos) << Tail();
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << Tail();
  EXPECT_EQ(text.find("### UNKNOWN ERROR CODE ###"), std::string::npos) << Tail();
  ExpectOrderlyStop(0);
}

}  // namespace
}  // namespace qv::vdk
