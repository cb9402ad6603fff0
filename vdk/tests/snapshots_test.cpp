// The snapshot service over a real image thread pool: admission under
// back-pressure, the request checks that fail a task before any work, and
// resizing in process or through the transcoding test peer.
#include "snapshots/snapshots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kwel_avcodec/remote/remotingmessages.h"
#include "kwel_media/jpegutils.h"
#include "peer/transcodepeer.h"
#include "qvcommon/scalablethreadpool.h"
#include "support/mediastreams.h"
#include "support/snapshottesting.h"
#include "support/tempdir.h"

namespace qv::vdk {
namespace {

using snapshottest::CountingObserver;
using snapshottest::CountingPool;
using snapshottest::Latch;
using kwel::avcodec::testpeer::TranscodePeer;
using kwel::mediaformats::testing::Bytes;
using kwel::mediaformats::testing::DecodeRaw;
using kwel::mediaformats::testing::Psnr;
using kwel::mediaformats::testing::RunProgram;

// Counts matching lines, not occurrences: the comparison adds 0 or 1 per captured line, so a line
// holding the text twice still counts once.
size_t CountLogged(const std::string& text) {
  size_t n = 0;
  for (const auto& line : kwel::testsupport::CapturedLog()) n += line.text.find(text) != std::string::npos;
  return n;
}

// Counts started operations and the executors they ran on.
struct Runs {
  // Guards started, which callbacks on pool threads append to while the test thread reads its
  // size.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, std::shared_ptr<qv::IOService>>> started;
  // Notifies while still holding the lock, so a waiter wakes only to a vector that already has the
  // new entry.
  void Add(int index, std::shared_ptr<qv::IOService> executor) {
    std::lock_guard<std::mutex> lock(mutex);
    started.emplace_back(index, std::move(executor));
    cv.notify_all();
  }
  // Returns false after 30 seconds instead of hanging the test. The comparison is >= because more
  // operations may start between the wake-up and the check.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return started.size() >= count; });
  }
};

// Fails in Start, before DoWork or any completion notice of its own, so the service alone has to
// undo the bookkeeping it did for the operation.
class ThrowingOperation : public Operation {
 public:
  explicit ThrowingOperation(OperationObserver* observer) : Operation(observer) {}
  void Start(std::shared_ptr<qv::IOService>) override { throw std::runtime_error("no loop"); }
  void DoWork() override {}
};

class SnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override { kwel::testsupport::InstallLogCapture(); }
  // pool_ is null when a test never got as far as Make, for instance when the SetUp of a derived
  // fixture failed. Otherwise all executors must be back before the members go, because operations
  // hold the service as a raw observer pointer.
  void TearDown() override {
    if (pool_) {
      EXPECT_TRUE(pool_->WaitAllBack());
    }
  }

  // Gives the pool and the service the same size. The default address names a socket that is not
  // there, so a test that needs the transcoding service has to pass its own. The fixture owns the
  // result: a second Make in one test destroys the first service and leaves the earlier pointer
  // dangling.
  Snapshots* Make(uint32_t size, const std::string& uri = "unix:///nonexistent/qdm") {
    pool_ = std::make_shared<CountingPool>(size);
    // The provider lambda captures this local copy instead of the fixture, so it shares ownership
    // of the pool and does not depend on pool_.
    auto pool = pool_;
    owned_ = std::make_unique<Snapshots>([pool] { return pool; }, size, uri);
    return owned_.get();
  }
  // Waits until every executor is back: no operation of the test still runs.
  void Drain() { EXPECT_TRUE(pool_->WaitAllBack()); }

  // Members are destroyed in reverse order: dir_, then owned_, then pool_. The service therefore
  // goes while the fixture still holds its pool.
  std::shared_ptr<CountingPool> pool_;
  std::unique_ptr<Snapshots> owned_;
  kwel::testsupport::TempDir dir_;
};

TEST_F(SnapshotsTest, BackPressureQueuesEightTimesThePoolAndRefusesTheNext) {
  auto snapshots = Make(2);
  Latch latch;
  Runs runs;
  // 18 is the exact capacity for a pool of 2: 2 running plus 8 * 2 = 16 waiting. Each add must
  // succeed, and the callbacks block on the latch so that no place becomes free meanwhile.
  for (int i = 0; i < 18; ++i) {
    std::shared_ptr<OperationCallback> op;
    op = std::make_shared<OperationCallback>(snapshots, [&, i] {
      runs.Add(i, nullptr);
      latch.Wait();
    });
    ASSERT_TRUE(snapshots->SnapshotOperationAdd(op)) << i;
  }
  // Waits until both running callbacks have reported. From here the counts cannot move until the
  // latch opens, which makes the exact checks below stable.
  ASSERT_TRUE(runs.WaitFor(2));
  EXPECT_EQ(snapshots->InProgressCount(), 2u);
  EXPECT_EQ(snapshots->PendingCount(), 16u);
  // The waiting count is part of the text, so only the last of the 16 queued operations matches.
  EXPECT_EQ(CountLogged(" queue is full (2 in progress). Operation added to pending list (16 pending)"), 1u);

  // The 17th waiting one is refused and its task fails.
  std::promise<std::shared_ptr<qv::Image>> answer;
  // Only the JPEG start and end markers, without a frame. The content does not matter, since the
  // task is refused before anything reads it.
  auto image = qv::CreateImage(std::string("\xFF\xD8\xFF\xD9"), 4, 4);
  auto task = std::make_shared<ResizeSnapshotTask>(image, [&](std::shared_ptr<qv::Image> out) { answer.set_value(out); });
  snapshots->ResizeSnapshots({task});
  auto result = answer.get_future();
  // A wait of zero seconds demands that the answer is there when ResizeSnapshots returns, so the
  // refusal has to happen inside the call and not on a pool thread.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), nullptr);
  EXPECT_EQ(CountLogged(" pending queue is full (16 pending). Rejecting operation to apply backpressure."), 1u);
  EXPECT_EQ(CountLogged("    Snapshots::ResizeSnapshots Could not add operation"), 1u);

  latch.Open();
  // The 18 accepted operations all run once places become free; the refused one is not among them.
  // Drain then has to finish before the test returns, as the callbacks refer to latch and runs on
  // this stack.
  ASSERT_TRUE(runs.WaitFor(18));
  Drain();
}

TEST_F(SnapshotsTest, FinishedOperationHandsItsExecutorToTheFirstWaitingOne) {
  auto snapshots = Make(1);
  Latch first, second;
  std::promise<std::shared_ptr<qv::IOService>> ranOn, nextRanOn;
  // Declared before they are assigned because a and b read their own executor inside their
  // callbacks. The lambdas capture the variables by reference; a capture by value would copy a
  // pointer that is still null.
  std::shared_ptr<OperationCallback> a, b, c;
  a = std::make_shared<OperationCallback>(snapshots, [&] {
    // Holds the only executor until all three operations are added, so b and c are certain to
    // wait.
    first.Wait();
    ranOn.set_value(a->Executor());
  });
  // Reports its executor first and then blocks, so that c is still waiting when the test reads the
  // count of 1.
  b = std::make_shared<OperationCallback>(snapshots, [&] { nextRanOn.set_value(b->Executor()); second.Wait(); });
  c = std::make_shared<OperationCallback>(snapshots, [] {});
  ASSERT_TRUE(snapshots->SnapshotOperationAdd(a));
  ASSERT_TRUE(snapshots->SnapshotOperationAdd(b));
  ASSERT_TRUE(snapshots->SnapshotOperationAdd(c));
  EXPECT_EQ(snapshots->PendingCount(), 2u);
  first.Open();
  auto executor = ranOn.get_future().get();
  auto next = nextRanOn.get_future();
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Compares the shared pointers, so b must run on the very executor object that a had.
  EXPECT_EQ(next.get(), executor);
  EXPECT_EQ(snapshots->PendingCount(), 1u);  // b first, c still waits
  second.Open();
  Drain();
}

TEST_F(SnapshotsTest, StartThatThrowsFreesItsSlotAndExecutor) {
  auto snapshots = Make(1);
  // The exception must not leave SnapshotOperationAdd: it becomes a false result and a log line
  // that carries its text.
  EXPECT_FALSE(snapshots->SnapshotOperationAdd(std::make_shared<ThrowingOperation>(snapshots)));
  EXPECT_EQ(CountLogged(" Failed to start. e=no loop"), 1u);
  EXPECT_EQ(snapshots->InProgressCount(), 0u);
  // The one executor is free again.
  std::promise<void> ran;
  // A true result alone would prove little, because a queued operation is accepted too. Only the
  // callback running within the 30 seconds shows that the executor came back.
  ASSERT_TRUE(snapshots->SnapshotOperationAdd(
      std::make_shared<OperationCallback>(snapshots, [&] { ran.set_value(); })));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Drain();
  // A null operation is refused with a log line of its own and is never dereferenced.
  EXPECT_FALSE(snapshots->SnapshotOperationAdd(nullptr));
  EXPECT_EQ(CountLogged(" No operation."), 1u);
}

TEST_F(SnapshotsTest, PoolSizeZeroFollowsTheHardwareThreads) {
  auto snapshots = Make(0);
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1. With 8
  // threads the service would allow 8 running and 8 * 8 = 64 waiting operations.
  const uint32_t expected = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(snapshots->MaxInProgress(), expected);
  EXPECT_EQ(snapshots->MaxPending(), expected * 8);
}

TEST(OperationTest, NotifyDoneTellsTheObserverOnce) {
  CountingObserver observer;
  // The operation is never started; the calls below drive the notice directly. The observer is
  // declared first because the operation keeps a pointer to it.
  auto op = std::make_shared<OperationCallback>(&observer, [] {});
  op->NotifyDone();
  op->NotifyDone();
  EXPECT_EQ(observer.calls, 1);
}

// Generation requests that fail before any work (no database here).
TEST_F(SnapshotsTest, BadGenerationRequestsFailAtOnce) {
  auto snapshots = Make(1);
  struct case_t {
    const char* name;
    std::string format;
    bool image, animation;
    uint32_t width, height, cropWidth;
    const char* line;
  };
  // Each row breaks one rule and names the line it must log. 8193 is the first side past the limit
  // of 8192. The newline in the third format has to appear as the characters \x0a, so text from a
  // request cannot begin a log line of its own.
  const std::vector<case_t> cases = {
      {"no target", "jpg", false, false, 0, 0, 0, " FAILED! Could not add operation."},
      {"png", "png", true, false, 0, 0, 0, " FAILED! Unsupported format. codec=png"},
      {"control characters", "j\npg", true, false, 0, 0, 0, " FAILED! Unsupported format. codec=j\\x0apg"},
      {"gif with an image target", "gif", true, false, 0, 0, 0, " FAILED! GIF needs an animation target."},
      {"width above 8192", "jpg", true, false, 8193, 0, 0, " FAILED! Requested size exceeds 8192 pixels per side"},
      {"crop above 8192", "jpg", true, false, 0, 0, 8193, " FAILED! Requested size exceeds 8192 pixels per side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The width and the crop case expect the same line, so without clearing the second of them
    // would count 2.
    kwel::testsupport::ClearCapturedLog();
    std::promise<std::shared_ptr<qv::Image>> answer;
    auto task = std::make_shared<GenerateSnapshotTask>(c.format, "cam-1", static_cast<qv::StreamChannel>(2),
                                                       static_cast<qv::StreamType>(1),
                                                       [&](std::shared_ptr<qv::Image> out) { answer.set_value(out); });
    task->is_image = c.image;
    task->is_animation = c.animation;
    task->timestamp = 1000;
    // A zero width in the table leaves the task's size or crop as it was constructed, not engaged
    // with zeros.
    if (c.width != 0) task->target_size = {true, c.width, c.height};
    if (c.cropWidth != 0) task->crop = {true, c.cropWidth, 10, 0, 0};
    snapshots->GenerateSnapshots({task});
    auto result = answer.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), nullptr);
    // Read right after the answer, so the reason has to be logged before the task is failed.
    EXPECT_EQ(CountLogged(c.line), 1u);
    Drain();
  }
}

TEST(NeedResizeTest, FollowsCropSizeAndAspectRatio) {
  qv::Image image;
  image.width = 1920;
  image.height = 1080;
  struct case_t {
    snapshot_size_t size;
    snapshot_crop_t crop;
    bool need;
  };
  // A zero side follows the aspect ratio: 1920 x 0 on this image gives a height of 1080, which is
  // the image itself, so nothing needs doing. An engaged 0 x 0 asks for nothing either. A crop
  // always needs work, even when the target equals the image.
  const std::vector<case_t> cases = {
      {{false, 0, 0}, {false, 0, 0, 0, 0}, false},
      {{true, 0, 0}, {false, 0, 0, 0, 0}, false},
      {{true, 1920, 1080}, {false, 0, 0, 0, 0}, false},
      {{true, 1920, 0}, {false, 0, 0, 0, 0}, false},
      {{true, 0, 1080}, {false, 0, 0, 0, 0}, false},
      {{true, 320, 0}, {false, 0, 0, 0, 0}, true},
      {{true, 1920, 1080}, {true, 10, 10, 0, 0}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Snapshots::NeedResize(image, cases[i].size, cases[i].crop), cases[i].need) << i;
  }
}

// --- resizing ---

Bytes MakeJpeg(const kwel::testsupport::TempDir& dir, int width, int height) {
  // Renders one frame of ffmpeg's test pattern. The file stays in dir as src.jpg, where the
  // scaling test reads it again as its reference; a second call with the same dir overwrites it.
  const std::string path = dir.File("src.jpg");
  const auto r = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=1",
                             "-frames:v", "1", "-q:v", "2", path});
  // A non-fatal check, because gtest's ASSERT macros can only be used in functions that return
  // void.
  EXPECT_EQ(r.status, 0) << r.err;
  return kwel::mediaformats::testing::ReadFile(path);
}

// Runs resizes against a live peer on a socket in dir_. Its accepted connections tell whether an
// image was resized in process or went to the service.
class ResizeTest : public SnapshotsTest {
 protected:
  void SetUp() override {
    SnapshotsTest::SetUp();
    peer_.EnableFfmpeg();
    // If the peer does not start, the test body is skipped and Make never runs, which is the case
    // TearDown's null check covers.
    ASSERT_TRUE(peer_.Start(dir_.File("peer.sock")));
    snapshots_ = Make(2, "unix://" + peer_.UnixPath());
  }

  // Sends one task through the service and waits for its answer; null means the resize failed. The
  // callback writes to a promise on this stack, so the function must not return before the answer
  // is in.
  std::shared_ptr<qv::Image> Resize(std::shared_ptr<qv::Image> image, snapshot_size_t size,
                                    snapshot_crop_t crop = {}) {
    std::promise<std::shared_ptr<qv::Image>> answer;
    auto task = std::make_shared<ResizeSnapshotTask>(image, [&](std::shared_ptr<qv::Image> out) { answer.set_value(out); });
    task->target_size = size;
    task->crop = crop;
    snapshots_->ResizeSnapshots({task});
    auto result = answer.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Drained before returning, so the caller's checks of log lines and connections see the
    // finished operation.
    Drain();
    return result.get();
  }

  TranscodePeer peer_;
  // Borrowed from owned_, which the base fixture destroys.
  Snapshots* snapshots_ = nullptr;
};

TEST_F(ResizeTest, PlainScaleRunsInProcess) {
  const Bytes jpeg = MakeJpeg(dir_, 1920, 1080);
  auto source = qv::CreateImage(std::string(jpeg.begin(), jpeg.end()), 1920, 1080);
  // Height 0 is derived from the aspect ratio: 320 * 1080 / 1920 = 180.
  auto out = Resize(source, {true, 320, 0});
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->width, 320u);
  EXPECT_EQ(out->height, 180u);
  EXPECT_EQ(peer_.ConnectionsAccepted(), 0);
  const std::string path = dir_.File("out.jpg");
  kwel::mediaformats::testing::WriteFile(path, Bytes(out->data.begin(), out->data.end()));
  // Compares the pixels with ffmpeg's own bicubic scaling of the same source. The bound of 30 dB
  // leaves room for a different filter and for the loss of encoding again.
  EXPECT_GE(Psnr(DecodeRaw(path, ""), DecodeRaw(dir_.File("src.jpg"), "scale=320:180:flags=bicubic")), 30.0);
}

TEST_F(ResizeTest, TargetEqualToTheImageAnswersWithTheSameImage) {
  const Bytes jpeg = MakeJpeg(dir_, 640, 360);
  auto source = qv::CreateImage(std::string(jpeg.begin(), jpeg.end()), 640, 360);
  // Compares pointers: the source object itself comes back, without decoding or encoding. With
  // height 0 the derived side is 640 * 360 / 640 = 360, so both calls name the image's own size.
  EXPECT_EQ(Resize(source, {true, 640, 0}), source);
  EXPECT_EQ(Resize(source, {true, 640, 360}), source);
}

TEST_F(ResizeTest, CropGoesToTheService) {
  const Bytes jpeg = MakeJpeg(dir_, 640, 360);
  auto source = qv::CreateImage(std::string(jpeg.begin(), jpeg.end()), 640, 360);
  // Takes the top left 320 x 180 of the image and scales it to 160 x 90.
  auto out = Resize(source, {true, 160, 90}, {true, 320, 180, 0, 0});
  ASSERT_NE(out, nullptr);
  uint32_t w = 0, h = 0;
  // Reads the size from the returned bytes, so the check does not rely on the width and height
  // fields of the result.
  ASSERT_TRUE(kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(out->data.data()), out->data.size(), w, h));
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 90u);
  EXPECT_EQ(peer_.ConnectionsAccepted(), 1);
  EXPECT_TRUE(peer_.Violations().empty());
}

TEST_F(ResizeTest, NotAJpegOrTooLargeGivesNoImage) {
  // The claimed 640 x 360 and the target are within the limits, so this one passes the size check
  // and fails only when the bytes are used.
  auto notJpeg = qv::CreateImage(std::string("not a jpeg at all"), 640, 360);
  EXPECT_EQ(Resize(notJpeg, {true, 320, 180}), nullptr);
  EXPECT_EQ(CountLogged("OperationResize::DoWork Failed to resize image id="), 1u);
  // 1 x 8193 derived from a 1 x 8193 image: the derived side is checked too.
  auto tall = qv::CreateImage(std::string("x"), 10, 81930);
  EXPECT_EQ(Resize(tall, {true, 1, 0}), nullptr);
  // Here the requested width itself is too large. Together with the derived height above it makes
  // the two logged refusals.
  EXPECT_EQ(Resize(tall, {true, 8193, 10}), nullptr);
  EXPECT_EQ(CountLogged(" FAILED! Requested size exceeds 8192 pixels per side"), 2u);
  EXPECT_EQ(peer_.ConnectionsAccepted(), 0);
}

}  // namespace
}  // namespace qv::vdk

namespace qv::vdk {
namespace {

// A crop with no transcoding service: the frame is refused and the task
// fails instead of waiting for ever.
TEST_F(SnapshotsTest, CropWithoutAServiceFailsTheTask) {
  Snapshots* snapshots = Make(1);
  std::promise<std::shared_ptr<qv::Image>> answer;
  auto task = std::make_shared<ResizeSnapshotTask>(qv::CreateImage(std::string("\xFF\xD8\xFF\xD9"), 64, 48),
                                                   [&](std::shared_ptr<qv::Image> out) { answer.set_value(out); });
  // The crop lies inside the 64 x 48 image and no target size is set: a crop alone is enough to
  // need the service.
  task->crop = {true, 32, 24, 0, 0};
  snapshots->ResizeSnapshots({task});
  auto result = answer.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(result.get(), nullptr);
  Drain();
  // This text differs from the one logged for a failed resize in process, so it shows which path
  // was taken.
  EXPECT_EQ(CountLogged("OperationResize::DoWork Failed to transcode image id="), 1u);
}

}  // namespace
}  // namespace qv::vdk

namespace qv::vdk {
namespace {

// A service that takes the image and never returns a frame: the resize
// still answers its task, as a failure.
TEST_F(SnapshotsTest, ServiceThatYieldsNoImageFailsTheTask) {
  // Runs without EnableFfmpeg and answers frame requests from the script below. It is a local and
  // is destroyed before the fixture's service, so Drain must have ended the operation by then.
  TranscodePeer peer;
  ASSERT_TRUE(peer.Start(dir_.File("quiet.sock")));
  // Sixteen equal replies, so that a resize which asks for a frame repeatedly keeps getting the
  // same answer.
  for (int i = 0; i < 16; ++i) {
    peer.ScriptReply(kwel::avcodec::REQUEST_GET_FRAME, kwel::avcodec::testpeer::MakeReply({0x87}));
  }
  Snapshots* snapshots = Make(1, "unix://" + peer.UnixPath());
  std::promise<std::shared_ptr<qv::Image>> answer;
  auto task = std::make_shared<ResizeSnapshotTask>(qv::CreateImage(std::string("\xFF\xD8\xFF\xD9"), 64, 48),
                                                   [&](std::shared_ptr<qv::Image> out) { answer.set_value(out); });
  task->crop = {true, 32, 24, 0, 0};
  snapshots->ResizeSnapshots({task});
  auto result = answer.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(result.get(), nullptr);
  Drain();
  EXPECT_EQ(peer.ConnectionsAccepted(), 1);
  // Unlike the crop without a service, this failure must not log a failed transcode: the peer took
  // the connection and the image, and only the frame never came.
  EXPECT_EQ(CountLogged("OperationResize::DoWork Failed to transcode image id="), 0u);
  EXPECT_TRUE(peer.Violations().empty());
}

}  // namespace
}  // namespace qv::vdk
