// Snapshots cut out of recordings on real parts: recording rows in a
// scratch database, TZR files written from an H.264 clip that ffmpeg makes
// at test time, and the transcoding test peer (FFmpeg-backed for pictures,
// scripted for the bytes of the requests). The operations run on the test
// thread, the generation requests through the snapshot service and its pool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kwel_avcodec/remote/remotingmessages.h"
#include "kwel_media/jpegutils.h"
#include "peer/transcodepeer.h"
#include "qvcommon/db/connectionpool.h"
#include "snapshots/snapshots.h"
#include "support/filemanagertesting.h"
#include "support/foreignlock.h"
#include "support/kwellogcapture.h"
#include "support/mediastreams.h"
#include "support/pipelinetesting.h"
#include "support/recordingplan.h"
#include "support/snapshottesting.h"
#include "support/tempdir.h"
#include "support/testdatabase.h"
#include "thumbnail/operationextractframe.h"
#include "thumbnail/operationextractgif.h"
#include "thumbnail/operationextractjpg.h"
#include "vdk/recordingservice.h"

namespace qv::vdk {
namespace {

using kwel::avcodec::testpeer::peer_request_t;
using kwel::avcodec::testpeer::TranscodePeer;
using kwel::mediaformats::testing::Bytes;
using kwel::mediaformats::testing::DecodeRaw;
using kwel::mediaformats::testing::Psnr;
using kwel::mediaformats::testing::ReadFile;
using kwel::mediaformats::testing::recording_plan_t;
using kwel::mediaformats::testing::RunProgram;
using kwel::mediaformats::testing::WriteFile;
using kwel::mediaformats::testing::WriteRecording;
using snapshottest::CountingObserver;
using snapshottest::CountingPool;

// Frame n lies at kStart + 40 * n, so frame 30 is at +1200 ms and the last one, 49, at +1960 ms.
// The expected frame numbers below follow from this.
constexpr int64_t kStart = 1700000000000;  // wall clock of the first frame
constexpr int64_t kFrameMs = 40;           // 25 fps
constexpr int kFrames = 50;                // key frames 0 and 25
// Size of one yuv420p picture: 76800 luma bytes plus two chroma planes of 19200 each, 115200 in
// all.
constexpr size_t kPictureBytes = 320 * 240 * 3 / 2;
int64_t Wc(int frame) { return kStart + frame * kFrameMs; }

// Counts lines, not occurrences: a line holding the text twice adds one. Leading blanks in the
// searched text are part of the match.
size_t CountLogged(const std::string& text) {
  size_t n = 0;
  for (const auto& line : kwel::testsupport::CapturedLog()) n += line.text.find(text) != std::string::npos;
  return n;
}

// What an operation delivered.
struct delivery_t {
  int calls = 0;
  // Starts as kOk, so the code alone cannot tell a success from a callback that did not run; calls
  // tells the two apart.
  ErrorCode code = kOk;
  std::string bytes;
  uint16_t width = 0, height = 0;
  int notified = 0;  // the observer's OperationDone calls
};

// The recordings of every test, written once.
struct media_t {
  // Holds the files that the paths below point to, so it has to live as long as the tests that
  // read them.
  kwel::testsupport::TempDir dir;
  std::string clip;                   // Annex B H.264, 320x240
  std::vector<Bytes> pictures;        // ffmpeg's decode of every frame
  std::vector<std::string> hashes;    // framemd5 of that decode
  std::string recording;              // partitions, one per key frame
  std::string bare;                   // the same frames without partitions
  std::string image_first;            // a JPEG image record before the video
  std::string audio_only;
  std::string bare_audio;             // audio records without partitions
  Bytes jpeg;                         // 320x240 JPEG
};
// Created in SetUpTestSuite and deleted in TearDownTestSuite, so the ffmpeg runs happen once for
// the whole suite. Tests share it and must only read it.
media_t* g_media = nullptr;

class ExtractionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Assigned before the first step that can fail, because a failed ASSERT leaves this function
    // at once and TearDownTestSuite can then still free what was built.
    g_media = new media_t;
    media_t& m = *g_media;
    m.clip = m.dir.File("clip.h264");
    // The expected frame numbers rest on these options. A GOP of exactly 25 with scene cuts
    // switched off puts key frames at 0 and 25 only, and without B-frames the decoding order
    // equals the display order.
    auto made = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            "testsrc2=size=320x240:rate=25", "-frames:v", std::to_string(kFrames), "-c:v", "libx264",
                            "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bf", "0",
                            "-pix_fmt", "yuv420p", "-f", "h264", m.clip});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string aac = m.dir.File("tone.aac");
    // Two seconds of tone, as long as the 50 video frames at 40 ms each.
    made = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:a", "aac", "-f", "adts", aac});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string jpeg = m.dir.File("image.jpg");
    made = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "testsrc=size=320x240:rate=1", "-frames:v", "1", "-q:v", "3", jpeg});
    ASSERT_EQ(made.status, 0) << made.err;
    m.jpeg = ReadFile(jpeg);

    // The decoder output is one block of pictures without separators. The size check proves that
    // all 50 are there before the block is cut up.
    const Bytes raw = DecodeRaw(m.clip, "");
    ASSERT_EQ(raw.size(), kPictureBytes * kFrames);
    for (int i = 0; i < kFrames; ++i) {
      // Picture i covers the bytes from i * 115200 up to, but not including, (i + 1) * 115200.
      m.pictures.emplace_back(raw.begin() + i * kPictureBytes, raw.begin() + (i + 1) * kPictureBytes);
    }
    // Hashes serve the original-frame test, where the result must be identical. JPEG output is
    // lossy and is compared with the pictures instead.
    m.hashes = kwel::mediaformats::testing::VideoFrameHashes(m.clip);
    ASSERT_EQ(m.hashes.size(), static_cast<size_t>(kFrames));

    recording_plan_t plan;
    plan.video = kwel::mediaformats::testing::ReadAnnexB(m.clip, kwel::media::CODEC_VIDEO_H264);
    ASSERT_EQ(plan.video.size(), static_cast<size_t>(kFrames));
    plan.start_wall_ms = kStart;
    m.recording = WriteRecording(plan, m.dir.Path(), "recording").front();
    // The variants are copies of the finished plan with one thing changed, so a different result
    // can be put down to that change.
    recording_plan_t bare = plan;
    bare.partitions = false;
    m.bare = WriteRecording(bare, m.dir.Path(), "bare").front();
    recording_plan_t image = plan;
    // Puts the image record at position 0, ahead of the first video frame, so a reader looking for
    // a video codec meets the image first.
    image.jpeg_at = {0};
    image.jpeg = m.jpeg;
    m.image_first = WriteRecording(image, m.dir.Path(), "image").front();
    // Starts from an empty plan, not a copy, so that no video gets in.
    recording_plan_t audio;
    audio.audio = kwel::mediaformats::testing::ReadAdts(aac);
    audio.start_wall_ms = kStart;
    m.audio_only = WriteRecording(audio, m.dir.Path(), "audio").front();
    // Reuses the audio plan with only the partitions switched off. The separate name prefix keeps
    // the two files apart.
    audio.partitions = false;
    m.bare_audio = WriteRecording(audio, m.dir.Path(), "bareaudio").front();
  }
  static void TearDownTestSuite() {
    delete g_media;
    g_media = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(g_media, nullptr);
    kwel::testsupport::InstallLogCapture();
    // GetSchemaInfo returns a reference, so this replaces the schema description for the whole
    // process.
    qv::Db::GetSchemaInfo() = qv::test::FullSchemaInfo();
    scratch_ = std::make_unique<qv::test::ScratchDatabase>("vdk_snapshots");
    pool_ = pipelinetest::MakeQuickPool(scratch_->ConnString());
    // The recording service is a process-wide singleton. It has to look up rows in this test's
    // scratch database, and TearDown takes the pool away from it again.
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, pool_);
  }
  void TearDown() override {
    // Only tests that called Service have an image pool. The wait comes first because work may
    // still be using objects that the lines below destroy.
    if (images_) {
      EXPECT_TRUE(images_->WaitAllBack());
    }
    snapshots_.reset();
    images_.reset();
    // The singleton outlives the test, so it must let go of the pool before the pool is released.
    // The scratch database goes last, after the pool that connects to it.
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    pool_.reset();
    scratch_.reset();
  }

  // One recording file of camera "cam-1", LQ, rotating, over [start, end].
  void AddRow(const std::string& path, int64_t start = Wc(0) - 1000, int64_t end = Wc(kFrames) + 1000,
              const std::string& camera = "cam-1") {
    // Splits the path into the folder and file columns, so the path must contain a slash. The
    // default time range is one second wider than the video on both sides, which lets a request
    // shortly before the first or after the last frame still find the row.
    const size_t slash = path.rfind('/');
    // The number from rows_ gives each row its own id. Channel 2 and 'rotating' must agree with
    // the LQ and ROTATING that Base asks for, or the lookup finds nothing.
    qv::test::AdminQuery("INSERT INTO \"recordingFiles\" (id, free, locked, active, \"cameraId\", channel, type, "
                         "file, folder, size, start, \"end\") VALUES ('" +
                             std::to_string(++rows_) + "', false, false, false, '" + camera + "', 2, 'rotating', '" +
                             path.substr(slash + 1) + "', '" + path.substr(0, slash) + "', 1000, " +
                             std::to_string(start) + ", " + std::to_string(end) + ")",
                         scratch_->Name());
  }

  void StartPeer(bool ffmpeg) {
    // Has to come before Start. Without it the peer answers with scripted bytes, which is enough
    // for tests that look at requests, codes or log lines rather than pictures.
    if (ffmpeg) peer_.EnableFfmpeg();
    // A failed ASSERT here only leaves this helper. The failure is recorded, but the calling test
    // goes on.
    ASSERT_TRUE(peer_.Start(dir_.File("peer.sock")));
  }
  std::string Uri() const { return "unix://" + peer_.UnixPath(); }

  template <class Params>
  Params Base(const std::string& codec) const {
    Params params;
    params.uri = Uri();
    params.camera_id = "cam-1";
    params.channel = qv::StreamChannel::LQ;
    params.stream_type = qv::StreamType::ROTATING;
    params.clientType = 2;
    params.clientName = "cam-1-test";
    stream_params_t stream;
    stream.settings.encoder.codecName = codec;
    // An empty codec name asks for the original frame. The GOP size of 1 set here is checked again
    // in the encoder request by the original-frame test.
    if (codec.empty()) stream.settings.encoder.gopSize = 1;
    // The stream is copied into the list, so its settings must be complete by now. Tests that need
    // other settings change streams[0] afterwards.
    params.streams.push_back(stream);
    return params;
  }
  ImageParams Image(int64_t time, const std::string& codec = "jpg") const {
    ImageParams params = Base<ImageParams>(codec);
    params.time = time;
    return params;
  }
  AnimationParams Animation(int64_t start, int64_t end, bool keys_only = false) const {
    AnimationParams params = Base<AnimationParams>("gif");
    params.start = start;
    params.end = end;
    params.key_frames_only = keys_only;
    return params;
  }

  // Runs an operation to its end on this thread.
  template <class Op, class Params>
  delivery_t Run(const Params& params, const std::function<void(Op&)>& before = nullptr) {
    delivery_t out;
    // The observer and the result live on this stack frame while the operation refers to both.
    // That holds because DoWork runs to its end on this thread before Run returns.
    CountingObserver observer;
    auto op = std::make_shared<Op>(&observer, params,
                                   [&](std::shared_ptr<IOBuffer> bytes, ErrorCode code, uint16_t w, uint16_t h) {
                                     ++out.calls;
                                     out.code = code;
                                     // Reads the buffer without looking at the code, so the
                                     // operation has to pass a buffer on failure too. The failure
                                     // tests then expect it to be empty.
                                     out.bytes.assign(reinterpret_cast<const char*>(bytes->GetPointer()),
                                                      bytes->GetAvailableBytesCount());
                                     out.width = w;
                                     out.height = h;
                                   });
    // Lets a test prepare the finished operation object before the work starts, as the buffer cap
    // test does.
    if (before) before(*op);
    op->DoWork();
    op->NotifyDone();  // as the posted handler does afterwards
    out.notified = observer.calls;
    return out;
  }

  // The source frame the JPEG shows: the best PSNR match.
  int MatchingFrame(const std::string& jpeg) {
    // ffmpeg reads from a path, so the bytes go through a file, which is overwritten on each call.
    const std::string path = dir_.File("match.jpg");
    WriteFile(path, Bytes(jpeg.begin(), jpeg.end()));
    const Bytes picture = DecodeRaw(path, "");
    int best = -1;
    double best_psnr = 0;
    for (int i = 0; i < kFrames; ++i) {
      const double psnr = Psnr(picture, g_media->pictures[i]);
      // The strict comparison keeps the earlier frame on a tie. If no picture scores above 0, the
      // result stays -1, which matches no expected frame.
      if (psnr > best_psnr) {
        best_psnr = psnr;
        best = i;
      }
    }
    // One frame is the best match even for a ruined picture, so the best must also reach 30 dB.
    // EXPECT is used because ASSERT cannot leave a function that returns a value.
    EXPECT_GE(best_psnr, 30.0);
    return best;
  }

  Snapshots& Service(uint32_t size = 2) {
    images_ = std::make_shared<CountingPool>(size);
    // The lambda captures this local copy, which gives the service its own share of the pool
    // instead of access through the fixture member.
    auto pool = images_;
    snapshots_ = std::make_unique<Snapshots>([pool] { return pool; }, size, Uri());
    return *snapshots_;
  }
  // One generation task through the service; its image or null.
  std::shared_ptr<qv::Image> Generate(const std::shared_ptr<GenerateSnapshotTask>& task,
                                      std::promise<std::shared_ptr<qv::Image>>& answer) {
    // Expects Service to have been called first, since both the service and the image pool are
    // used here.
    snapshots_->GenerateSnapshots({task});
    // The promise keeps a value that arrives early, so taking the future after the request loses
    // nothing. get_future works once per promise, which is why each task gets a new one.
    auto result = answer.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Waits until the pooled objects are returned, so the caller can look at the log and the
    // peer's requests without this task still at work.
    EXPECT_TRUE(images_->WaitAllBack());
    return result.get();
  }
  std::shared_ptr<GenerateSnapshotTask> Task(const std::string& format,
                                             std::promise<std::shared_ptr<qv::Image>>& answer) {
    auto task = std::make_shared<GenerateSnapshotTask>(
        format, "cam-1", qv::StreamChannel::LQ, qv::StreamType::ROTATING,
        [&answer](std::shared_ptr<qv::Image> image) { answer.set_value(std::move(image)); });
    return task;
  }

  std::vector<peer_request_t> Requests(uint8_t code) const {
    std::vector<peer_request_t> out;
    // Keeps the order of arrival, so at(0) on the result is the first request with that code.
    for (auto& r : peer_.Requests()) {
      if (r.code == code) out.push_back(r);
    }
    return out;
  }

  // Declared before peer_, whose socket file lies in it, so the directory is destroyed after the
  // peer.
  kwel::testsupport::TempDir dir_;
  std::unique_ptr<qv::test::ScratchDatabase> scratch_;
  std::shared_ptr<qv::ConnectionPool> pool_;
  TranscodePeer peer_;
  std::shared_ptr<CountingPool> images_;
  std::unique_ptr<Snapshots> snapshots_;
  int rows_ = 0;
};

// --- JPEG ---

TEST_F(ExtractionTest, JpegIsTheNewestFrameNotAfterTheTime) {
  StartPeer(true);
  AddRow(g_media->recording);
  struct case_t {
    const char* name;
    int64_t time;
    int frame;
  };
  // Wc(30) + 20 is +1220 ms, between frame 30 at +1200 and frame 31 at +1240, so 30 is the newest
  // one not after it. Before the first frame there is no such frame, and the first one is given
  // instead.
  const std::vector<case_t> cases = {
      {"between two frames", Wc(30) + 20, 30},
      {"on a frame", Wc(12), 12},
      {"before the first frame", Wc(0) - 500, 0},
      {"after the last frame", Wc(kFrames - 1) + 700, kFrames - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const delivery_t out = Run<OperationExtractJpg>(Image(c.time));
    // Stops the test if there was no delivery or more than one, since the fields below would then
    // say little.
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.notified, 1);
    ASSERT_EQ(out.code, kOk);
    EXPECT_EQ(out.width, 320);
    EXPECT_EQ(out.height, 240);
    EXPECT_EQ(MatchingFrame(out.bytes), c.frame);
  }
  EXPECT_TRUE(peer_.Violations().empty());
}

TEST_F(ExtractionTest, JpegOfAFileWithoutPartitionsReadsFromTheStart) {
  StartPeer(true);
  AddRow(g_media->bare);
  // Frame 31 at +1240 ms is the first one past the requested +1220 ms, and it shows that frame 30
  // is the one wanted. Frames 0 to 31 make the 32 decode requests expected below; a seek to a
  // partition would have started at frame 25.
  const delivery_t out = Run<OperationExtractJpg>(Image(Wc(30) + 20));
  ASSERT_EQ(out.code, kOk);
  EXPECT_EQ(MatchingFrame(out.bytes), 30);
  // Fed from frame 0, up to the first one after the time.
  EXPECT_EQ(Requests(kwel::avcodec::REQUEST_DECODE).size(), 32u);
}

// --- GIF ---

int GifFrames(const std::string& path) {
  // The frame count comes from actually decoding the file (-count_frames), so it does not depend
  // on a number stored in a header. The csv option drops the section name and leaves plain values.
  const auto probe = RunProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                 "-show_entries", "stream=nb_read_frames,width,height", "-of", "csv=p=0", path});
  EXPECT_EQ(probe.status, 0) << probe.err;
  // width,height,frames
  const size_t last = probe.out.rfind(',');
  // For "320,240,16" the text after the last comma is "16", and stoi ignores the newline behind
  // it. Output without a comma gives -1, which no case expects.
  return last == std::string::npos ? -1 : std::stoi(probe.out.substr(last + 1));
}

TEST_F(ExtractionTest, GifHoldsTheFramesFromTheSeekPointToTheEnd) {
  StartPeer(true);
  AddRow(g_media->recording);
  struct case_t {
    const char* name;
    int64_t start, end;
    bool keys_only;
    int frames;
  };
  // Both ends count. Frames 25 to 40 are 16 frames, although the request starts at 30. With key
  // frames only, the start at 10 goes back to frame 0, and 0 and 25 are the two key frames up to
  // frame 49.
  const std::vector<case_t> cases = {
      // The seek point before frame 30 is the key frame 25.
      {"mid gop", Wc(30), Wc(40), false, 16},
      {"key frames only", Wc(10), Wc(kFrames - 1), true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const delivery_t out = Run<OperationExtractGif>(Animation(c.start, c.end, c.keys_only));
    ASSERT_EQ(out.code, kOk);
    // Checked before the file goes to ffprobe, so output of another kind stops the test here with
    // a clear message.
    ASSERT_EQ(out.bytes.substr(0, 6), "GIF89a");
    const std::string path = dir_.File("out.gif");
    WriteFile(path, Bytes(out.bytes.begin(), out.bytes.end()));
    EXPECT_EQ(GifFrames(path), c.frames);
    EXPECT_EQ(out.width, 320);
  }
  EXPECT_TRUE(peer_.Violations().empty());
}

// An output that would take the buffer past its 256 MiB cap is refused
// and ends the work as a refused frame.
TEST_F(ExtractionTest, OutputPastTheBufferCapEndsWithTwenty) {
  StartPeer(false);
  AddRow(g_media->recording);
  // The subclass exists only to reach the output buffer. It inherits the constructors so that Run
  // can build it like the plain operation.
  class FilledGif : public OperationExtractGif {
   public:
    using OperationExtractGif::OperationExtractGif;
    // Leaves 16 bytes free below the cap, so the first piece of output longer than that cannot be
    // added. Filling the buffer by hand avoids having to produce 256 MiB of real output.
    void Fill() { ASSERT_TRUE(Output()->ReadFromRepeat(0, IOBuffer::kMaxSize - 16)); }
  };
  const delivery_t out =
      Run<FilledGif>(Animation(Wc(30), Wc(40)), [](FilledGif& op) { op.Fill(); });
  EXPECT_EQ(out.code, kTranscodeFailed);
  EXPECT_EQ(CountLogged("<-# OperationExtractGif::ReadAndTranscode FAILED! Can't transcode err="), 1u);
  // Only the first frame was fed.
  EXPECT_EQ(Requests(kwel::avcodec::REQUEST_DECODE).size(), 1u);
}

// --- original frame ---

TEST_F(ExtractionTest, OriginalFrameDecodesToTheSourceFramesFromTheSeekPoint) {
  StartPeer(true);
  AddRow(g_media->recording);
  // The empty codec name selects the original frame, and +1220 ms again falls between frames 30
  // and 31.
  const delivery_t out = Run<OperationExtractFrame>(Image(Wc(30) + 20, ""));
  ASSERT_EQ(out.code, kOk);
  const std::string path = dir_.File("frames.h264");
  // The delivered bytes are turned into Annex B, the form of the source clip, so the same hash
  // helper can read both.
  WriteFile(path, kwel::mediaformats::testing::AnnexB(Bytes(out.bytes.begin(), out.bytes.end())));
  const auto hashes = kwel::mediaformats::testing::VideoFrameHashes(path);
  // Frames 25 to 31: from the key frame to the first one after the time.
  const std::vector<std::string> expected(g_media->hashes.begin() + 25, g_media->hashes.begin() + 32);
  EXPECT_EQ(hashes, expected);
  EXPECT_EQ(Requests(kwel::avcodec::REQUEST_CREATE_ENC).at(0).numbers.at("gopSize"), 1u);
}

// --- failures ---

TEST_F(ExtractionTest, NoRecordingFileGivesThirteenWithoutALock) {
  StartPeer(false);
  AddRow(g_media->recording);
  AddRow(g_media->recording, Wc(0), Wc(kFrames), "cam-2");
  // One minute before the first frame is well outside the row, which begins only one second before
  // it.
  const delivery_t jpg = Run<OperationExtractJpg>(Image(Wc(0) - 60000));
  EXPECT_EQ(jpg.calls, 1);
  EXPECT_EQ(jpg.notified, 1);
  EXPECT_EQ(jpg.code, kRecordingFileNotFound);
  EXPECT_TRUE(jpg.bytes.empty());
  AnimationParams other = Animation(Wc(0), Wc(10));
  // This time range is covered by a row, but that row belongs to LQ, so the channel alone makes
  // the lookup fail.
  other.channel = qv::StreamChannel::HQ;
  EXPECT_EQ(Run<OperationExtractGif>(other).code, kRecordingFileNotFound);
  // Neither a lock message nor a connection: the lookup ends the operation before it touches a
  // file or the peer.
  EXPECT_EQ(CountLogged("IPCFileLock"), 0u);
  EXPECT_EQ(peer_.ConnectionsAccepted(), 0);
}

TEST_F(ExtractionTest, ExclusiveLockHeldElsewhereGivesFiveAfterTheWait) {
  StartPeer(false);
  AddRow(g_media->recording);
  qv::test::ForeignLock holder(g_media->recording, false, 30);
  // Without the foreign lock the operation would simply succeed, and the test would show nothing
  // about waiting.
  ASSERT_TRUE(holder.Held());
  // A steady clock, so that a change of the system time cannot alter the measured wait.
  const auto started = std::chrono::steady_clock::now();
  const delivery_t out = Run<OperationExtractJpg>(Image(Wc(30)));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(out.code, kIoError);
  // Only a lower bound: it shows that the operation waited for the lock instead of giving up at
  // the first refusal. A slow machine may take longer without failing the test.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_EQ(CountLogged("    OperationExtractJpg::DoWork IPCFileLock timed out: " + g_media->recording), 1u);
  // The lock comes before the peer, so an operation that cannot get it opens no connection.
  EXPECT_EQ(peer_.ConnectionsAccepted(), 0);
  holder.Release();
}

TEST_F(ExtractionTest, RecordingsWithoutUsableVideo) {
  StartPeer(false);
  struct case_t {
    const char* name;
    const std::string* file;
    char kind;  // j(pg), g(if), f(rame)
    ErrorCode code;
    const char* line;
  };
  // The wall clock asked for lies in the first partition, whose first
  // record after the clock sync is the image.
  const std::vector<case_t> cases = {
      {"image record first, jpeg", &g_media->image_first, 'j', kUnsupportedCodec,
       "<-# OperationExtractJpg::ReadAndTranscode FAILED! Cant get video codec name for file "},
      {"image record first, frame", &g_media->image_first, 'f', kUnsupportedCodec,
       "<-# OperationExtractFrame::ReadAndTranscode FAILED! Cant get video codec name for file "},
      // Without partitions the file is read from its start and nothing is fed.
      {"bare audio, jpeg", &g_media->bare_audio, 'j', kNoFrames, "FAILED! Extract JPG from  Resulted in 0 bytes"},
      {"bare audio, gif", &g_media->bare_audio, 'g', kNoFrames,
       "    OperationExtractGif::DoWork FAILED! No frames found in "},
      {"bare audio, frame", &g_media->bare_audio, 'f', kSeekFailed,
       "    OperationExtractFrame::DoWork FAILED! Cant read partition in "},
      {"no partitions, frame", &g_media->bare, 'f', kSeekFailed,
       "    OperationExtractFrame::DoWork FAILED! Cant read partition in "},
      // With partitions the wall-clock seek finds no video key frame.
      {"audio, jpeg", &g_media->audio_only, 'j', kSeekFailed, "    OperationExtractJpg::DoWork FAILED! Cant SeekToWallClock() in "},
      {"audio, gif", &g_media->audio_only, 'g', kSeekFailed, "    OperationExtractGif::DoWork FAILED! Cant seek to wc in "},
      {"audio, frame", &g_media->audio_only, 'f', kSeekFailed,
       "    OperationExtractFrame::DoWork FAILED! Cant SeekToWallClock() for file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use the same camera and time range, so the row of the previous case has to go;
    // otherwise the lookup could return its file.
    qv::test::AdminQuery("DELETE FROM \"recordingFiles\"", scratch_->Name());
    AddRow(*c.file);
    // Each line is expected exactly once per case, and several cases can log similar text, so the
    // count starts afresh.
    kwel::testsupport::ClearCapturedLog();
    delivery_t out;
    if (c.kind == 'j') out = Run<OperationExtractJpg>(Image(Wc(0)));
    if (c.kind == 'g') out = Run<OperationExtractGif>(Animation(Wc(10), Wc(20)));
    if (c.kind == 'f') out = Run<OperationExtractFrame>(Image(Wc(0), ""));
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.code, c.code);
    EXPECT_TRUE(out.bytes.empty());
    if (c.line != nullptr) {
      EXPECT_EQ(CountLogged(c.line), 1u);
    }
  }
  // Nothing reached the service.
  EXPECT_EQ(Requests(kwel::avcodec::REQUEST_DECODE).size(), 0u);
}

// The original frame of a service that returns nothing: the operation
// delivers the empty output with result 0 and the task fails.
TEST_F(ExtractionTest, OriginalFrameWithoutOutputFailsTheTask) {
  StartPeer(false);
  // The replies are scripted before the first run because they have to serve both the direct
  // operation and the one started through the service.
  for (int i = 0; i < 64; ++i) {
    peer_.ScriptReply(kwel::avcodec::REQUEST_GET_FRAME, kwel::avcodec::testpeer::MakeReply({0x87}));
  }
  AddRow(g_media->recording);
  const delivery_t out = Run<OperationExtractFrame>(Image(Wc(30), ""));
  // For the operation itself an empty output is no error. It is GenerateSnapshotDone that looks at
  // the size and turns 0 bytes into a null image.
  EXPECT_EQ(out.code, kOk);
  EXPECT_TRUE(out.bytes.empty());
  Service();
  std::promise<std::shared_ptr<qv::Image>> answer;
  auto task = Task("", answer);
  task->is_image = true;
  task->timestamp = static_cast<uint64_t>(Wc(30));
  EXPECT_EQ(Generate(task, answer), nullptr);
  EXPECT_EQ(CountLogged("    Snapshots::GenerateSnapshotDone Generation failed. size=0"), 1u);
}

// A target side the service would derive from the recording's aspect
// ratio is capped like the sides the client gives.
TEST_F(ExtractionTest, DerivedSideAbove8192IsRefusedBeforeTheService) {
  StartPeer(false);
  AddRow(g_media->recording);
  struct case_t {
    uint32_t width, height;
    kwel::avcodec::crop_t crop;
    bool refused;
  };
  // A side of 0 is derived from the other one, by the 4:3 of the recording or by the crop if there
  // is one. So 6144 gives 6144 * 4 / 3 = 8192, exactly the limit and still accepted. The crop
  // values are left, top, width and height.
  const std::vector<case_t> cases = {
      {0, 6144, {}, false},                // 8192 x 6144
      {0, 6145, {}, true},                 // 8194 (8193 raised to even) x 6145
      {8192, 0, {}, false},                // 8192 x 6144
      {100, 0, {0, 0, 1, 100}, true},      // 100 x 10000 from the crop
      {100, 0, {0, 0, 100, 1}, false},     // 100 x 1
  };
  int refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ImageParams params = Image(Wc(30));
    params.streams[0].settings.rescaler.targetResolution = {c.width, c.height};
    params.streams[0].settings.rescaler.crop = c.crop;
    // The peer's counter runs on through the whole test, so each case compares it with the value
    // just before its own run.
    const int accepted = peer_.ConnectionsAccepted();
    const delivery_t out = Run<OperationExtractJpg>(params);
    if (c.refused) {
      ++refusals;
      EXPECT_EQ(out.code, kTranscodeFailed);
      // An unchanged counter shows that the size is checked before any connection is made. An
      // accepted size opens exactly one.
      EXPECT_EQ(peer_.ConnectionsAccepted(), accepted);
    } else {
      EXPECT_EQ(out.code, kOk);
      EXPECT_EQ(peer_.ConnectionsAccepted(), accepted + 1);
    }
  }
  // The log is not cleared between the cases, so this is the total over the loop.
  EXPECT_EQ(CountLogged(" FAILED! Requested size exceeds 8192 pixels per side"), static_cast<size_t>(refusals));
}

// --- through the snapshot service ---

TEST_F(ExtractionTest, GenerationRequestsReachTheServiceAsBuilt) {
  StartPeer(false);
  AddRow(g_media->recording);
  Service();
  struct case_t {
    const char* name;
    std::string format;
    bool animation;
    snapshot_size_t size;
    snapshot_crop_t crop;
    std::string client;            // name in INIT
    bool rescaled;                 // a CREATE_RES is sent
    std::string pixel_format;      // its target format
    uint32_t width, height;        // its target size
    uint32_t crop_left, crop_top, crop_width, crop_height;
    uint64_t gop;
  };
  const std::string t = std::to_string(Wc(30));
  // With only a crop, its size of 100 x 50 also becomes the target size and no pixel format is
  // named. An open height of 0 is already sent as 120, from 160 * 240 / 320. The crop in a task is
  // width, height, left, top, while the last columns are left, top, width, height.
  const std::vector<case_t> cases = {
      {"original frame", "", false, {}, {}, "cam-1-" + t, false, "", 0, 0, 0, 0, 0, 0, 1},
      {"jpg with a size", "jpg", false, {true, 160, 120}, {}, "cam-1-" + t, true, "yuv420p", 160, 120, 0, 0, 0, 0,
       60},
      {"jpg with a crop only", "jpg", false, {}, {true, 100, 50, 8, 4}, "cam-1-" + t, true, "", 100, 50, 8, 4, 100,
       50, 60},
      {"gif with a size", "gif", true, {true, 160, 0}, {}, "cam-1-" + t, true, "rgb8", 160, 120, 0, 0, 0, 0, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer keeps the requests of all cases, so the ones before this position belong to earlier
    // cases and are cut off below.
    const size_t seen = peer_.Requests().size();
    std::promise<std::shared_ptr<qv::Image>> answer;
    auto task = Task(c.format, answer);
    task->is_image = !c.animation;
    task->is_animation = c.animation;
    task->timestamp = static_cast<uint64_t>(Wc(30));
    // Set for the still images too, although they are requested by the single timestamp. Only the
    // animation needs an end.
    task->end_timestamp = static_cast<uint64_t>(Wc(32));
    task->speed_up_factor = 2.0;
    task->target_size = c.size;
    task->crop = c.crop;
    // Generate returns after the pooled objects are back, so the list read next holds the requests
    // of this task. A null image would make the remaining checks pointless.
    ASSERT_NE(Generate(task, answer), nullptr);
    const auto all = peer_.Requests();
    std::vector<peer_request_t> mine(all.begin() + seen, all.end());
    auto of = [&](uint8_t code) {
      std::vector<peer_request_t> out;
      for (auto& r : mine) {
        if (r.code == code) out.push_back(r);
      }
      return out;
    };
    const auto init = of(kwel::avcodec::REQUEST_INIT);
    ASSERT_EQ(init.size(), 1u);
    // Size, code 11, client type 2, then the name with its length.
    std::vector<uint8_t> expected = {0, 0, 0, static_cast<uint8_t>(11 + c.client.size()), 0x0B, 0x00, 0x02, 0, 0, 0,
                                     static_cast<uint8_t>(c.client.size())};
    // The size counts its own four bytes as well: 4 for the size, 1 for the code, 2 for the client
    // type and 4 for the name length make 11. The name "cam-1-1700000001200" has 19 characters, so
    // the size byte is 30.
    expected.insert(expected.end(), c.client.begin(), c.client.end());
    EXPECT_EQ(init[0].raw, expected);
    const auto dec = of(kwel::avcodec::REQUEST_CREATE_DEC);
    ASSERT_EQ(dec.size(), 1u);
    EXPECT_EQ(dec[0].strings.at("codecName"), "h264");
    const auto res = of(kwel::avcodec::REQUEST_CREATE_RES);
    ASSERT_EQ(res.size(), c.rescaled ? 1u : 0u);
    // Without a size or a crop no rescaler request exists, so there is no res[0] to read.
    if (c.rescaled) {
      EXPECT_EQ(res[0].strings.at("targetFormatName"), c.pixel_format);
      EXPECT_EQ(res[0].numbers.at("targetWidth"), c.width);
      EXPECT_EQ(res[0].numbers.at("targetHeight"), c.height);
      EXPECT_EQ(res[0].numbers.at("cropLeft"), c.crop_left);
      EXPECT_EQ(res[0].numbers.at("cropTop"), c.crop_top);
      EXPECT_EQ(res[0].numbers.at("cropWidth"), c.crop_width);
      EXPECT_EQ(res[0].numbers.at("cropHeight"), c.crop_height);
    }
    const auto enc = of(kwel::avcodec::REQUEST_CREATE_ENC);
    ASSERT_EQ(enc.size(), 1u);
    // For the original frame the codec name sent is the empty string, the same as the task's
    // format.
    EXPECT_EQ(enc[0].strings.at("codecName"), c.format);
    EXPECT_EQ(enc[0].numbers.at("gopSize"), c.gop);
    if (c.format == "gif") {
      double factor = 0;
      const uint64_t bits = enc[0].numbers.at("gifSpeedupFactor");
      // The factor travels as the bit pattern of a double in a 64-bit field. Copying the bytes
      // restores it; a numeric cast would turn the pattern into a huge number.
      std::memcpy(&factor, &bits, sizeof(factor));
      EXPECT_EQ(factor, 2.0);
    }
  }
  EXPECT_TRUE(peer_.Violations().empty());
}

TEST_F(ExtractionTest, OpenTargetSideFollowsTheRecordingsAspectRatio) {
  StartPeer(true);
  AddRow(g_media->recording);
  Service();
  std::promise<std::shared_ptr<qv::Image>> answer;
  auto task = Task("jpg", answer);
  task->is_image = true;
  task->timestamp = static_cast<uint64_t>(Wc(10));
  // A height of 0 leaves that side open. It follows from the 320 x 240 recording as 160 * 240 /
  // 320 = 120.
  task->target_size = {true, 160, 0};
  const auto image = Generate(task, answer);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 160u);
  EXPECT_EQ(image->height, 120u);
  uint32_t w = 0, h = 0;
  // Reads the size from the JPEG data itself, so a picture that differs from the reported width
  // and height is noticed.
  ASSERT_TRUE(kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(image->data.data()), image->data.size(),
                                             w, h));
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
}

TEST_F(ExtractionTest, DetectionInTheCropIsEmbeddedAsExifRightAfterTheStartOfImage) {
  StartPeer(true);
  AddRow(g_media->recording);
  Service();
  std::promise<std::shared_ptr<qv::Image>> answer;
  auto task = Task("jpg", answer);
  task->is_image = true;
  task->timestamp = static_cast<uint64_t>(Wc(10));
  task->crop = {true, 160, 120, 80, 60};  // width, height, left, top
  task->target_size = {true, 80, 60};     // half of the crop
  // The box covers 120 to 160 across and 90 to 150 down, fully inside the crop of 80 to 240 and 60
  // to 180, so it is moved and scaled but not cut. The confidence 0.75 is exact in binary and
  // prints without rounding digits.
  task->detected_objects = {{"person", 0.75f, 40, 60, 120, 90}};  // width, height, left, top
  const auto image = Generate(task, answer);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 80u);
  EXPECT_EQ(image->height, 60u);
  // (120 - 80) / 2, (90 - 60) / 2, 40 / 2, 60 / 2.
  const std::string json =
      "{\"objects\":[{\"bbox\":{\"height\":30,\"width\":20,\"x\":20,\"y\":15},\"class\":\"person\",\"confidence\":0.75}],"
      "\"version\":1}";
  // The expected segment is built from the JSON text above, so key order, spacing and number
  // format must match to the byte.
  const std::vector<uint8_t> segment =
      kwel::media::BuildExifUserComment(json.size(), reinterpret_cast<const uint8_t*>(json.data()));
  ASSERT_FALSE(segment.empty());
  // Makes sure that picture data follows the segment, and that the substr calls below stay inside
  // the string.
  ASSERT_GT(image->data.size(), segment.size() + 2);
  EXPECT_EQ(image->data.substr(0, 2), "\xFF\xD8");
  // The segment has to start at offset 2, directly behind the two marker bytes, with nothing in
  // between.
  EXPECT_EQ(image->data.substr(2, segment.size()), std::string(segment.begin(), segment.end()));
  uint32_t w = 0, h = 0;
  // The size must still be found with the inserted segment in front of the picture's own headers.
  ASSERT_TRUE(kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(image->data.data()), image->data.size(),
                                             w, h));
  EXPECT_EQ(w, 80u);
}

// The cases that keep the generated image as it is, each with its line.
TEST_F(ExtractionTest, ExifThatCannotBeEmbeddedKeepsTheImage) {
  // Neither a peer nor a recording row is needed, because the test hands finished bytes straight
  // to GenerateSnapshotDone.
  Service(1);
  const std::string jpeg(g_media->jpeg.begin(), g_media->jpeg.end());
  struct case_t {
    const char* name;
    std::string format;
    snapshot_size_t size;
    snapshot_crop_t crop;
    const char* line;
  };
  // Each case fails for another reason: the format, a resize without a crop to map the boxes from,
  // and boxes outside the crop. The last crop covers 0 to 40 in both directions, while the objects
  // start at 200, 200 and at 300, 100.
  const std::vector<case_t> cases = {
      {"gif", "gif", {}, {}, " EXIF requested for non-jpg codec, skipping"},
      {"size without crop", "jpg", {true, 320, 0}, {},
       " EXIF requested with a resize but no crop, cannot map the bounding box, skipping"},
      {"all outside", "jpg", {}, {true, 40, 40, 0, 0}, " EXIF bbox maps outside the output image, dropping object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kwel::testsupport::ClearCapturedLog();
    std::promise<std::shared_ptr<qv::Image>> answer;
    auto task = Task(c.format, answer);
    task->target_size = c.size;
    task->crop = c.crop;
    task->detected_objects = {{"person", 0.5f, 20, 20, 200, 200}, {"car", 0.9f, 10, 10, 300, 100}};
    auto bytes = std::make_shared<IOBuffer>();
    ASSERT_TRUE(bytes->ReadFromBytes(jpeg.data(), static_cast<uint32_t>(jpeg.size())));
    // The bytes are the same JPEG in each case, so the gif case shows that the format of the task
    // decides, not the content.
    snapshots_->GenerateSnapshotDone(task, bytes, kOk, 320, 240);
    auto result = answer.get_future();
    // A wait of zero seconds only asks for the state: the answer must have been given inside the
    // call above, on this thread.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto image = result.get();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->data, jpeg);
    // Only the last case has a crop. There each of the two objects is dropped with its own line,
    // while the other cases skip the whole step with one.
    EXPECT_EQ(CountLogged(c.line), c.crop.engaged ? 2u : 1u);
  }
}

}  // namespace
}  // namespace qv::vdk
