// End to end with the vdk program on a recording volume whose reads can
// fail as a failing disk's do: a passthrough file system (FUSE) over a
// directory of the ext4 test volume answers the reads of chosen files with
// EIO. Two cameras record, one of them with a saved recording over its
// files; the recorder is killed and started with the two newest files of
// each stream unreadable. That start keeps every file and row as it is and
// says why; the next one, with the disk reading again, finds every intact
// frame and brings the rows over them. Skipped where FUSE cannot be
// mounted (no /dev/fuse, not root, built without libfuse3).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "support/chunkfeeder.h"
#include "support/faultyvolume.h"
#include "support/recorderfixture.h"
#include "support/testdatabase.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using feeder::FedChunk;
using vdktest::Eventually;
using Bytes = kwel::mediaformats::testing::Bytes;
constexpr std::chrono::seconds kGuard = vdktest::RecorderFixture::kGuard;

class VdkReadFaultsTest : public vdktest::RecorderFixture {
 protected:
  void SetUp() override {
    RecorderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    volume_ = kwel::testsupport::FaultyVolume::Make(volume_dir_ + "-backing", volume_dir_, why);
    if (!volume_) GTEST_SKIP() << "no fault-injecting file system (FUSE) here: " << why;
    std::filesystem::create_directories(video_);
  }
  void TearDown() override {
    // The recorder goes before the mount it records on, the mount before
    // the fixture removes its directory.
    vdk_.reset();
    volume_.reset();
    RecorderFixture::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(volume_dir_ + "-backing", ec);
  }

  std::unique_ptr<kwel::testsupport::FaultyVolume> volume_;
};

// One camera's chunks, sent in turn with the other's.
struct Stream {
  std::string camera;
  std::unique_ptr<feeder::ChunkWriter> writer;
  std::vector<FedChunk> sent;
  std::vector<Bytes> frames;
};

TEST_F(VdkReadFaultsTest, FilesUnreadableDuringOneStartAreWholeAndCoveredAtTheNext) {
  constexpr const char* kMacB = "AABBCCDDEE0B";
  // 1 MiB files and about 100 KB a chunk: a stream fills a file in ten.
  env_overrides_["KWEL_VDK_FILE_SIZE"] = "1048576";
  AddCamera("B", kMacB);
  const std::string fat_dir = dir_.File("fat");
  std::filesystem::create_directories(fat_dir);
  feeder::H264Source fat(fat_dir, 10, 10, 800000);
  ASSERT_TRUE(fat.Ok()) << fat.Error();
  const int64_t t0 = GetTimeMillis() - 120000;
  std::vector<Stream> streams;
  for (const auto& [camera, mac] : {std::pair<std::string, std::string>{"A", kMac}, {"B", kMacB}}) {
    Stream s;
    s.camera = camera;
    s.writer = std::make_unique<feeder::ChunkWriter>(fat, chunks_->Path(), mac, 0, t0);
    streams.push_back(std::move(s));
  }
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();

  // Each stream into its third file: the active one, the one closed before
  // it, and an older one.
  auto ended = [&](const Stream& s) {
    const auto rows = Rows(s.camera);
    return !rows.empty() && rows.back()[2] == std::to_string(s.sent.back().end);
  };
  while (Rows("A").size() < 3 || Rows("B").size() < 3) {
    for (Stream& s : streams) {
      s.sent.push_back(s.writer->Next());
      for (const auto& frame : s.sent.back().frames) s.frames.push_back(frame.data);
      ASSERT_TRUE(feeder_->Send(feeder::MakeRequest(s.camera, 0, s.sent.back(), sequence_++)).ok());
      ASSERT_TRUE(Eventually([&] { return ended(s); }, kGuard)) << s.camera << Tail();
    }
    ASSERT_LT(streams[0].sent.size(), 60u) << "the files do not fill";
  }
  // The saved recording over camera B's whole range locks its rows.
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    orvia::vexaron::recording::v1::AddSavedRecordingRequest request;
    request.set_camera_id("B");
    request.set_start_timestamp(static_cast<uint64_t>(streams[1].sent.front().start));
    request.set_end_timestamp(static_cast<uint64_t>(streams[1].sent.back().end));
    orvia::vexaron::recording::v1::AddSavedRecordingResponse response;
    ASSERT_TRUE(feeder_->Stub().AddSavedRecording(&context, request, &response).ok());
  }
  const auto locked = [&] {
    return Query("SELECT count(*) FROM \"recordingFiles\" WHERE \"cameraId\" = 'B' AND \"locked\"")[0][0].value_or("");
  };
  ASSERT_EQ(locked(), std::to_string(Rows("B").size()));
  ASSERT_TRUE(Eventually([&] { return QueueSize() == 0 && FilesInChunkArea() == 0; }, kGuard)) << Tail();
  for (const Stream& s : streams) ASSERT_EQ(Payloads(s.camera), s.frames) << s.camera;
  vdk_->Signal(SIGKILL);
  EXPECT_EQ(vdk_->Wait(), 128 + SIGKILL);

  // The start after the kill: the two newest files of each stream answer
  // every read with EIO, as a failing disk's bad sectors do.
  std::map<std::string, std::vector<qv::test::SqlRow>> before;
  std::vector<std::string> unreadable;
  for (const Stream& s : streams) {
    before[s.camera] = Rows(s.camera);
    for (size_t i = before[s.camera].size() - 2; i < before[s.camera].size(); ++i) {
      unreadable.push_back(*before[s.camera][i][0]);
      ASSERT_TRUE(volume_->Fail(kwel::testsupport::FaultyVolume::Op::kRead, EIO, unreadable.back()));
    }
  }
  const uint64_t answered = volume_->Answered();
  ASSERT_TRUE(StartAgain()) << Tail();
  EXPECT_GT(volume_->Answered(), answered) << "the start read the unreadable files";
  for (const Stream& s : streams) EXPECT_EQ(Rows(s.camera), before[s.camera]) << s.camera << Tail();
  // Each file is named in a warning with the error it met.
  const std::string log = vdktest::MainLogsText(dir_.File("logs"));
  for (const std::string& path : unreadable) {
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    const std::string needle = "Could not read the file, id=";
    bool named = false;
    for (size_t at = log.find(needle); at != std::string::npos && !named; at = log.find(needle, at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      named = line.find("path=" + path + ", error=") != std::string::npos &&
              line.find("Input/output error") != std::string::npos;
    }
    EXPECT_TRUE(named) << path << Tail();
  }
  EXPECT_EQ(locked(), std::to_string(before["B"].size()));
  ExpectOrderlyStop(0);

  // The disk reads again.
  ASSERT_TRUE(volume_->Clear());
  ASSERT_TRUE(StartAgain()) << Tail();
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.camera);
    EXPECT_EQ(Payloads(s.camera), s.frames);
    const auto rows = Rows(s.camera);
    ASSERT_EQ(rows.size(), before[s.camera].size());
    for (const FedChunk& chunk : s.sent) {
      EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const qv::test::SqlRow& row) {
        return std::stoll(row[1].value_or("0")) <= chunk.start && chunk.last_frame <= std::stoll(row[2].value_or("0"));
      })) << "chunk at " << chunk.start;
    }
    int64_t first = 0;
    int64_t last = 0;
    ASSERT_EQ(kwel::mediaformats::TZRFileGetRange(*rows.back()[0], first, last, 0), 0);
    EXPECT_EQ(rows.back()[2].value_or(""), std::to_string(last));
  }
  EXPECT_EQ(locked(), std::to_string(before["B"].size()));
  ExpectOrderlyStop(0);
}

}  // namespace
}  // namespace qv::vdk
