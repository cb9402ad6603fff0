// The snapshot strategies over gRPC on a Unix socket, in front of the
// dispatcher singleton without worker pools (so never in the recording
// state) and the process's snapshot service on the recording service's
// image pool; JPEGs made by ffmpeg at test time. Also the parameter-to-task
// rules of the generate and resize strategies.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "asyncgrpc/recording/snapshotparameters.h"
#include "kwel_media/jpegutils.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "support/jpegvariants.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/servedrecording.h"
#include "support/snapshotfiles.h"
#include "support/tempdir.h"
#include "vdk/requestdispatcher.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
namespace mf = kwel::mediaformats;

// The bytes are copied into the string before the temporary directory goes at the end of the call.
// An empty result means that no JPEG was made.
std::string Jpeg(int width, int height) {
  kwel::testsupport::TempDir dir;
  const auto jpegs = mf::testing::MakeJpegs(dir.Path(), 1, width, height);
  return jpegs.empty() ? std::string() : std::string(jpegs[0].begin(), jpegs[0].end());
}

// The JPEG with the size in its first frame header replaced: a header that
// claims what the bytes are not.
std::string WithClaimedSize(std::string jpeg, uint16_t width, uint16_t height) {
  // Starts after the two-byte start marker. The bound i + 9 < size keeps the last write, at i + 8,
  // inside the string. If no frame header is found, the JPEG comes back unchanged.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // The casts matter because char may be signed: the byte 0xFF would then compare as -1 and
    // never match.
    const auto marker = static_cast<uint8_t>(jpeg[i + 1]);
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      // From the marker's first byte, two bytes of marker, two of length and one of precision
      // precede the height, which is followed by the width. Both are stored high byte first: 10000
      // is 0x2710 and becomes 0x27, 0x10.
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xFF);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xFF);
      // Stops at the first header, so matching byte pairs further on stay as they are.
      break;
    }
  }
  return jpeg;
}

// Reads the size out of the bytes, so a test can hold it against the size that the response
// states.
bool Dimensions(const std::string& jpeg, uint32_t& width, uint32_t& height) {
  return kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), width, height);
}

// Starts a fresh served recording for each test on top of one dispatcher shared by the suite. The
// tests talk to it through the generated client stub and judge the outcome by the response and the
// captured log.
class SnapshotStrategiesTest : public ::testing::Test {
 protected:
  // The dispatcher singleton is made once per process.
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    // The recording service is set up before the dispatcher is created, and both are in place
    // before the first SetUp starts a server.
    pipelinetest::InitRecordingServiceOnce();
    RequestDispatcher::Create();
  }
  // Before static destruction takes the log capture away.
  static void TearDownTestSuite() { RequestDispatcher::Destroy(); }

  void SetUp() override {
    // The captured log is shared by the whole process. Clearing it before the server starts makes
    // the exact counts cover this test only.
    test::ClearCapturedLines();
    served_ = std::make_unique<vdktest::ServedRecording>();
    ASSERT_TRUE(served_->Ok());
  }
  void TearDown() override {
    // Takes the server down after each test, while the dispatcher still exists.
    served_.reset();
  }
  // Method is a pointer to a member of the generated stub, so one helper serves every RPC used
  // here; all three template types are deduced from the arguments.
  template <class Response, class Request, class Method>
  grpc::Status Call(Method method, const Request& request, Response& response) {
    // A client context serves a single call and cannot be reused, so each call makes its own. The
    // deadline turns a strategy that never answers into an error status after 60 seconds.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    return (served_->Stub().*method)(&context, request, &response);
  }

  std::unique_ptr<vdktest::ServedRecording> served_;
};

// ---- Parameters to tasks ----

TEST(SnapshotParametersTest, GenerateTasksTakeTheTargetAsTheRequestGivesIt) {
  rec::GenerateSnapshotParameters image;
  image.set_camera_id("cam");
  image.set_channel(types::STREAM_CHANNEL_LQ);
  image.mutable_image()->set_timestamp_wc(1234);
  image.mutable_image()->set_format(types::IMAGE_FORMAT_JPEG);
  image.mutable_target_size();  // present, both members unset
  // Points into image, which owns the object. It is copied into the animation message further
  // down, so image has to live until then.
  auto* object = image.add_exif_detected_objects();
  object->set_object_class("person");
  // Only the width and the top of the box are set, with different values, so a mix-up of members
  // would show in the checks.
  object->set_confidence(0.5f);
  object->mutable_bbox()->set_width(10);
  object->mutable_bbox()->set_top(4);
  auto task = snapshotparameters::MakeGenerateTask(image, [](std::shared_ptr<qv::Image>) {});
  EXPECT_EQ(task->format, "jpg");
  EXPECT_EQ(task->camera_id, "cam");
  EXPECT_EQ(task->channel, qv::FromProtoStreamChannel(types::STREAM_CHANNEL_LQ));
  EXPECT_EQ(task->stream_type, qv::StreamType::ROTATING);  // unset
  EXPECT_TRUE(task->is_image);
  EXPECT_FALSE(task->is_animation);
  EXPECT_EQ(task->timestamp, 1234u);
  EXPECT_DOUBLE_EQ(task->speed_up_factor, 1.0);
  // For a generate task the mere presence of the message engages the size, even as 0 x 0, which
  // NeedResize then treats as no request. FillResizeTask differs: there at least one side must be
  // non-zero.
  EXPECT_TRUE(task->target_size.engaged);
  EXPECT_EQ(task->target_size.width, 0u);
  EXPECT_EQ(task->target_size.height, 0u);
  EXPECT_FALSE(task->crop.engaged);
  ASSERT_EQ(task->detected_objects.size(), 1u);
  EXPECT_EQ(task->detected_objects[0].object_class, "person");
  EXPECT_EQ(task->detected_objects[0].width, 10u);
  EXPECT_EQ(task->detected_objects[0].top, 4u);
  // No service takes the tasks of this test, so each is answered by hand before the variable is
  // used for the next one.
  task->Fail();

  rec::GenerateSnapshotParameters animation;
  animation.set_stream_type(types::STREAM_TYPE_TIMELAPSE);
  // The start goes into the same timestamp field that an image target uses; only the end has a
  // field of its own.
  animation.mutable_animation()->set_start_timestamp_wc(10);
  animation.mutable_animation()->set_end_timestamp_wc(20);
  animation.mutable_animation()->set_speedup_factor(4);
  animation.mutable_animation()->set_key_frame_only(true);
  animation.mutable_animation()->set_format(types::IMAGE_FORMAT_GIF);
  animation.mutable_target_crop_settings()->set_width(64);
  animation.mutable_target_crop_settings()->set_left(3);
  *animation.add_exif_detected_objects() = *object;
  task = snapshotparameters::MakeGenerateTask(animation, [](std::shared_ptr<qv::Image>) {});
  EXPECT_EQ(task->format, "gif");
  EXPECT_EQ(task->stream_type, qv::StreamType::TIMELAPSE);
  EXPECT_TRUE(task->is_animation);
  EXPECT_EQ(task->timestamp, 10u);
  EXPECT_EQ(task->end_timestamp, 20u);
  EXPECT_DOUBLE_EQ(task->speed_up_factor, 4.0);
  EXPECT_TRUE(task->key_frames_only);
  // This request carries a crop and no target size, so the two must be engaged independently of
  // each other.
  EXPECT_FALSE(task->target_size.engaged);
  EXPECT_TRUE(task->crop.engaged);
  EXPECT_EQ(task->crop.width, 64u);
  EXPECT_EQ(task->crop.left, 3u);
  EXPECT_TRUE(task->detected_objects.empty()) << "detections are for image targets only";
  task->Fail();

  rec::GenerateSnapshotParameters original;
  original.mutable_image()->set_format(types::IMAGE_FORMAT_ORIGINAL_FRAME);
  task = snapshotparameters::MakeGenerateTask(original, [](std::shared_ptr<qv::Image>) {});
  EXPECT_EQ(task->format, "");
  task->Fail();

  rec::GenerateSnapshotParameters none;
  // A size without an image or animation target is dropped: the width of 10 must not engage
  // target_size.
  none.mutable_target_size()->set_width(10);
  task = snapshotparameters::MakeGenerateTask(none, [](std::shared_ptr<qv::Image>) {});
  EXPECT_FALSE(task->is_image || task->is_animation);
  EXPECT_FALSE(task->target_size.engaged);
  task->Fail();
}

TEST(SnapshotParametersTest, ResizeTasksEngageASizeOnlyWhenAMemberIsNonZero) {
  struct Case {
    bool size;
    int width, height;  // -1: unset
    bool crop;
    bool engaged;
    uint32_t want_width, want_height;
    std::string log;
  };
  // The log keeps apart what the task does not. A missing size prints as x, one with unset members
  // as -x-, and an explicit zero as 0x0, yet none of the three engages the size. The box prints
  // top before left, then width by height, so left 1, top 2, width 30 and height 40 become 2x1,
  // 30x40.
  const std::vector<Case> cases = {
      {false, -1, -1, false, false, 0, 0, " scale.size=x crop.box(-x-, -x-)"},
      {true, -1, -1, false, false, 0, 0, " scale.size=-x- crop.box(-x-, -x-)"},
      {true, 0, 0, false, false, 0, 0, " scale.size=0x0 crop.box(-x-, -x-)"},
      {true, 320, -1, false, true, 320, 0, " scale.size=320x- crop.box(-x-, -x-)"},
      {true, 0, 90, true, true, 0, 90, " scale.size=0x90 crop.box(2x1, 30x40)"},
  };
  for (const auto& c : cases) {
    rec::ResizeSnapshotParameters parameter;
    if (c.size) {
      auto* size = parameter.mutable_target_size();
      // Calling the setter is what makes the member present, even with 0. Skipping it for -1 gives
      // the rows with unset members.
      if (c.width >= 0) size->set_width(c.width);
      if (c.height >= 0) size->set_height(c.height);
    }
    if (c.crop) {
      auto* crop = parameter.mutable_target_crop_settings();
      crop->set_left(1);
      crop->set_top(2);
      crop->set_width(30);
      crop->set_height(40);
    }
    // The image may be null here, because the task is only filled in and never handed to a
    // service.
    ResizeSnapshotTask task(nullptr, [](std::shared_ptr<qv::Image>) {});
    snapshotparameters::FillResizeTask(parameter, task);
    EXPECT_EQ(task.target_size.engaged, c.engaged) << c.log;
    EXPECT_EQ(task.target_size.width, c.want_width) << c.log;
    EXPECT_EQ(task.target_size.height, c.want_height) << c.log;
    // A crop engages whenever the message is present; there is no test for non-zero members as
    // there is for the size.
    EXPECT_EQ(task.crop.engaged, c.crop) << c.log;
    if (c.crop) {
      EXPECT_EQ(task.crop.left, 1u);
      EXPECT_EQ(task.crop.top, 2u);
      EXPECT_EQ(task.crop.width, 30u);
      EXPECT_EQ(task.crop.height, 40u);
    }
    std::ostringstream log;
    snapshotparameters::LogSizeAndCrop(log, parameter);
    EXPECT_EQ(log.str(), c.log);
    task.Fail();
  }
}

TEST(SnapshotParametersTest, SidesAbove8192AreRefused) {
  rec::ResizeSnapshotParameters parameter;
  // Without an image, only the request's own sides are looked at. An empty parameter passes.
  EXPECT_FALSE(snapshotparameters::AboveSizeCap(parameter, nullptr));
  parameter.mutable_target_size()->set_width(8192);
  parameter.mutable_target_size()->set_height(8192);
  // The limit is inclusive: 8192 on both sides still passes, and 8193 on one side is enough to
  // refuse.
  EXPECT_FALSE(snapshotparameters::AboveSizeCap(parameter, nullptr));
  parameter.mutable_target_size()->set_height(8193);
  EXPECT_TRUE(snapshotparameters::AboveSizeCap(parameter, nullptr));
  // Clearing the size first leaves the crop as the only possible reason for the refusal.
  parameter.clear_target_size();
  parameter.mutable_target_crop_settings()->set_width(8193);
  EXPECT_TRUE(snapshotparameters::AboveSizeCap(parameter, nullptr));
  parameter.clear_target_crop_settings();
  // With the parameter empty again, the image's own width decides: 8193 is refused and 8192
  // passes, although no resize is asked for.
  qv::Image image{8193, 10, "x"};
  EXPECT_TRUE(snapshotparameters::AboveSizeCap(parameter, &image));
  image.width = 8192;
  EXPECT_FALSE(snapshotparameters::AboveSizeCap(parameter, &image));

  // The image's size is its first frame header's; the frame a decoder
  // makes of it stands behind that header.
  kwel::testsupport::TempDir dir;
  const auto decoy = mf::testing::DecoyFrameJpeg(dir.Path(), 9000);
  const auto client = qv::CreateImageFromJpeg(std::string(decoy.begin(), decoy.end()));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->width, 64u);
  // The request is empty and the stated width of 64 is far below the limit, so the refusal has to
  // come from the frame inside the bytes, made here with 9000.
  EXPECT_TRUE(snapshotparameters::AboveSizeCap(parameter, client.get()));
}

// ---- Generate ----

TEST_F(SnapshotStrategiesTest, GenerateAnswersOkWithAnEmptyEntryForEveryFailedItem) {
  {
    // No target at all: answered inside Process, nothing reaches the
    // snapshot service.
    rec::GenerateSnapshotsRequest request;
    // Each parameter names a camera but neither an image nor an animation.
    for (int i = 0; i < 3; ++i) request.add_parameters()->set_camera_id("cam");
    rec::GenerateSnapshotsResponse response;
    // Failed items do not fail the call: the status stays OK and the response keeps one entry per
    // parameter.
    ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::GenerateSnapshots, request, response).ok());
    ASSERT_EQ(response.results_size(), 3);
    for (const auto& result : response.results()) {
      EXPECT_FALSE(result.has_snapshot());
      EXPECT_FALSE(result.has_size());
    }
    // The answer went out inside Process, before its (empty) hand-over.
    for (int i = 0; i < 3000 && test::CountCapturedLines("Snapshots::GenerateSnapshots tasks=") == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(test::CountCapturedLines("Snapshots::GenerateSnapshots tasks=0"), 1u);
  }
  {
    // A target above the cap fails at once; a camera that has no
    // recording fails in the snapshot service.
    test::ClearCapturedLines();
    rec::GenerateSnapshotsRequest request;
    // Item 0 is over the limit, item 1 has no target, and item 2 is well formed but names an
    // unknown camera. Only item 2 becomes a task for the snapshot service, hence tasks=1 below.
    auto* capped = request.add_parameters();
    capped->set_camera_id("cam");
    capped->mutable_image()->set_timestamp_wc(1000);
    capped->mutable_target_size()->set_width(8193);
    request.add_parameters()->set_camera_id("cam");
    auto* unknown = request.add_parameters();
    unknown->set_camera_id("no such camera");
    unknown->mutable_image()->set_timestamp_wc(1000);
    unknown->mutable_image()->set_format(types::IMAGE_FORMAT_JPEG);
    rec::GenerateSnapshotsResponse response;
    ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::GenerateSnapshots, request, response).ok());
    ASSERT_EQ(response.results_size(), 3);
    for (const auto& result : response.results()) EXPECT_FALSE(result.has_snapshot());
    EXPECT_EQ(test::CountCapturedLines("GenerateSnapshots FAILED! Image size above 8192x8192, index=0"), 1u);
    EXPECT_EQ(test::CountCapturedLines("Snapshots::GenerateSnapshots tasks=1"), 1u);
  }
  {
    // An empty request is not an error: the call is OK and has no results.
    rec::GenerateSnapshotsResponse response;
    EXPECT_TRUE(Call(&rec::RecordingAPI::Stub::GenerateSnapshots, rec::GenerateSnapshotsRequest(), response).ok());
    EXPECT_EQ(response.results_size(), 0);
  }
}

// ---- Resize ----

TEST_F(SnapshotStrategiesTest, ResizeServesEachItemAtItsPosition) {
  // One JPEG serves most items, so an entry that comes back untouched can be compared with it byte
  // for byte.
  const std::string full = Jpeg(1920, 1080);
  ASSERT_FALSE(full.empty());
  rec::ResizeSnapshotsRequest request;
  request.add_parameters()->set_snapshot(full);  // 0: as it came
  request.add_parameters()->set_snapshot("not a jpeg");  // 1
  auto* scaled = request.add_parameters();  // 2: the height follows the aspect
  scaled->set_snapshot(full);
  scaled->mutable_target_size()->set_width(320);
  scaled->mutable_target_size()->set_height(0);
  auto* wide = request.add_parameters();  // 3: above the cap
  wide->set_snapshot(full);
  wide->mutable_target_size()->set_width(8193);
  auto* claimed = request.add_parameters();  // 4: a header above the cap
  // The requested width of 100 is harmless, so only the claimed 10000 x 10000 in the header can
  // cause the refusal.
  claimed->set_snapshot(WithClaimedSize(full, 10000, 10000));
  claimed->mutable_target_size()->set_width(100);
  auto* zero = request.add_parameters();  // 5: a task without a size
  zero->set_snapshot(full);
  zero->mutable_target_size()->set_width(0);
  zero->mutable_target_size()->set_height(0);

  rec::ResizeSnapshotsResponse response;
  ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::ResizeSnapshots, request, response).ok());
  ASSERT_EQ(response.results_size(), 6);

  // Without a target the client's own bytes come back, not encoded again, together with the size
  // read from them.
  EXPECT_EQ(response.results(0).snapshot(), full);
  EXPECT_EQ(response.results(0).size().width(), 1920u);
  EXPECT_EQ(response.results(0).size().height(), 1080u);

  // The unreadable item keeps its place as an empty entry, so the results after it still match
  // their parameters.
  EXPECT_FALSE(response.results(1).has_snapshot());
  EXPECT_FALSE(response.results(1).has_size());
  EXPECT_EQ(test::CountCapturedLines("ResizeSnapshotsStrategy::ResizeSnapshots Could not load image"), 1u);

  uint32_t width = 0, height = 0;
  // The derived height is 320 * 1080 / 1920 = 180. It is checked in the bytes and in the size
  // field, which have to agree.
  ASSERT_TRUE(Dimensions(response.results(2).snapshot(), width, height));
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(height, 180u);
  EXPECT_EQ(response.results(2).size().width(), 320u);
  EXPECT_EQ(response.results(2).size().height(), 180u);

  // Item 3 asks for 8193 and item 4 claims 10000. Both are refused by the strategy, and the log
  // names the item's index.
  for (int capped : {3, 4}) {
    EXPECT_FALSE(response.results(capped).has_snapshot()) << capped;
    EXPECT_EQ(test::CountCapturedLines("ResizeSnapshots FAILED! Image size above 8192x8192, index=" +
                                       std::to_string(capped)),
              1u);
  }

  // An explicit 0 x 0 engages no size, so this item does go to the service but needs no resize
  // there, and the same bytes return.
  EXPECT_EQ(response.results(5).snapshot(), full);
  EXPECT_EQ(response.results(5).size().width(), 1920u);
  // Items 2 and 5 went to the snapshot service, in one hand-over.
  EXPECT_EQ(test::CountCapturedLines("Snapshots::ResizeSnapshots tasks=2"), 1u);
  // One line per parameter, including the items that fail.
  EXPECT_EQ(test::CountCapturedLines("ResizeInfo id="), 6u);
  // The zeros were set explicitly, so they print as 0x0; the crop is missing and prints dashes.
  EXPECT_EQ(test::CountCapturedLines("index=5 image=Image(1920x1080 size=" + std::to_string(full.size()) +
                                     ") scale.size=0x0 crop.box(-x-, -x-)"),
            1u);
}

TEST_F(SnapshotStrategiesTest, ResizeWithoutParametersIsOk) {
  rec::ResizeSnapshotsResponse response;
  // A request without parameters is logged and answered OK, not treated as a failure.
  ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::ResizeSnapshots, rec::ResizeSnapshotsRequest(), response).ok());
  EXPECT_EQ(response.results_size(), 0);
  EXPECT_EQ(test::CountCapturedLines("ResizeSnapshots id="), 1u);
  EXPECT_EQ(test::CountCapturedLines(" No snapshot parameters"), 1u);
}

// ---- Store and the saved snapshots, outside the recording state ----

TEST_F(SnapshotStrategiesTest, StoreOutsideTheRecordingStateAnswersEmptyEntries) {
  const std::string jpeg = Jpeg(96, 64);
  rec::StoreSnapshotsRequest request;
  // These two carry a valid JPEG, so their entries stay empty only because nothing is being
  // recorded.
  for (const char* mac : {"AABBCCDDEE02", "AABBCCDDEE01"}) {
    auto* parameter = request.add_parameters();
    parameter->set_mac(mac);
    parameter->set_snapshot(jpeg);
  }
  auto* bad = request.add_parameters();
  // The newline would split a log line in two if it were written as it came. The check below
  // expects it as \x0a.
  bad->set_mac("AABBCCDDEE01\nforged");
  bad->set_snapshot("no jpeg");
  rec::StoreSnapshotsResponse response;
  ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::StoreSnapshots, request, response).ok());
  ASSERT_EQ(response.results_size(), 3);
  for (const auto& result : response.results()) {
    EXPECT_FALSE(result.has_id());
    EXPECT_FALSE(result.has_size());
  }
  // Logged once for the request, whereas the missing image or tsid is logged for each of the three
  // items, including the two whose image did load.
  EXPECT_EQ(test::CountCapturedLines("Not recording! Ignoring StoreSnapshotsRequest"), 1u);
  EXPECT_EQ(test::CountCapturedLines("Could not load image. id="), 1u);
  EXPECT_EQ(test::CountCapturedLines("mac=AABBCCDDEE01\\x0aforged"), 2u) << "client text is escaped";
  EXPECT_EQ(test::CountCapturedLines("No image or tsid, index="), 3u);

  rec::StoreSnapshotsResponse none;
  // With nothing to store, the call is OK and returns no entries.
  ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::StoreSnapshots, rec::StoreSnapshotsRequest(), none).ok());
  EXPECT_EQ(none.results_size(), 0);
}

// The blocks share one captured log without clearing it, which works because each looks for lines
// that name its own operation.
TEST_F(SnapshotStrategiesTest, SavedSnapshotJobsAreRefusedOutsideTheRecordingState) {
  {
    rec::AddSavedSnapshotsResponse response;
    const grpc::Status status =
        Call(&rec::RecordingAPI::Stub::AddSavedSnapshots, rec::AddSavedSnapshotsRequest(), response);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(response.results_size(), 0);
    // An empty list is answered OK before the recording state is looked at, so the refusal line
    // must not appear.
    EXPECT_EQ(test::CountCapturedLines("Not recording! Ignoring AddSavedSnapshotsRequest"), 0u);
  }
  {
    rec::AddSavedSnapshotsRequest request;
    // One id is enough to get past the shortcut for an empty list. The job then fails, and the
    // client sees CANCELLED instead of an OK with empty entries as for StoreSnapshots.
    request.add_ids("AABBCCDDEE01-1");
    rec::AddSavedSnapshotsResponse response;
    EXPECT_EQ(Call(&rec::RecordingAPI::Stub::AddSavedSnapshots, request, response).error_code(),
              grpc::StatusCode::CANCELLED);
    EXPECT_EQ(test::CountCapturedLines("AddSavedSnapshotsStrategy::OnSnapshotsStored FAILED! Unable to store snapshot."),
              1u);
    EXPECT_EQ(test::CountCapturedLines("AddSavedSnapshotsStrategy::DoOnSnapshotsStored FAILED! err=6"), 1u);
  }
  {
    rec::DeleteSnapshotsResponse response;
    // Unlike AddSavedSnapshots, an empty delete request gets no shortcut: it meets the recording
    // check and is cancelled.
    EXPECT_EQ(Call(&rec::RecordingAPI::Stub::DeleteSnapshots, rec::DeleteSnapshotsRequest(), response).error_code(),
              grpc::StatusCode::CANCELLED);
    EXPECT_EQ(test::CountCapturedLines("Not recording! Ignoring DeleteSnapshotsRequest"), 1u);
    EXPECT_EQ(test::CountCapturedLines("DeleteSnapshotsStrategy::OnSnapshotsDeleted FAILED! Unable to remove snapshot."),
              1u);
  }
  {
    // Sent with an id, so the refusal concerns a request that really had something to remove.
    rec::RemoveSavedSnapshotsRequest request;
    request.add_ids("AABBCCDDEE01-1");
    rec::RemoveSavedSnapshotsResponse response;
    EXPECT_EQ(Call(&rec::RecordingAPI::Stub::RemoveSavedSnapshots, request, response).error_code(),
              grpc::StatusCode::CANCELLED);
    EXPECT_EQ(test::CountCapturedLines("Not recording! Ignoring RemoveSavedSnapshots"), 1u);
  }
}

}  // namespace
}  // namespace qv::vdk
