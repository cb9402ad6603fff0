// End to end with the vdk program on the recorder fixture: chunks answered
// OK that the recorder could not record at once (their container file
// locked by another program, the database down) and after which the camera
// sends nothing more. Each is recorded once, and its recordingFiles row
// covers it, whatever comes after the answer: silence, an orderly stop and a
// restart, the database coming back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/timemanager.h"
#include "support/chunkfeeder.h"
#include "support/foreignlock.h"
#include "support/recorderfixture.h"
#include "support/tzrtestsupport.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
using feeder::FedChunk;
using kwel::mediaformats::testing::Bytes;
using vdktest::Eventually;
constexpr std::chrono::seconds kGuard = vdktest::RecorderFixture::kGuard;
constexpr const char* kMacB = "AABBCCDDEE03";
constexpr const char* kMetTheLock = "Could not get locks (EINTR) for";
constexpr const char* kStartedUp = "Startup is successful";

class VdkHeldChunksTest : public vdktest::RecorderFixture {
 protected:
  // What a camera was answered OK for: the frames in order and its last
  // chunk.
  struct Answered {
    std::vector<Bytes> frames;
    FedChunk last;
  };

  grpc::Status SendFor(const std::string& camera, const FedChunk& chunk, Answered& answered) {
    const grpc::Status status = feeder_->Send(feeder::MakeRequest(camera, 0, chunk, sequence_++));
    if (status.ok()) {
      Append(answered.frames, chunk);
      answered.last = chunk;
    }
    return status;
  }

  // The camera's newest row ends where the chunk's range does, or at its
  // last frame, which a start-up reads from the file.
  bool LastEndCovers(const std::string& camera, const FedChunk& chunk) {
    const auto rows = Rows(camera);
    if (rows.empty() || !rows.back()[2]) return false;
    const int64_t end = std::stoll(*rows.back()[2]);
    return end <= chunk.end && end >= chunk.end - 1000 / source_->Fps();
  }
  // Every frame answered OK is in the camera's container files once, in
  // order, and its row covers the last chunk.
  bool Recorded(const std::string& camera, const Answered& answered) {
    return Payloads(camera) == answered.frames && LastEndCovers(camera, answered.last);
  }
  // For failure messages: the files and the row against the answers, and
  // what every run of the recorder logged of the segments' fate.
  std::string Describe(const std::string& camera, const Answered& answered) {
    const auto frames = Payloads(camera);
    const auto rows = Rows(camera);
    std::string text = "frames in the files " + std::to_string(frames.size()) + " of " +
                       std::to_string(answered.frames.size()) + " answered OK (the same in order: " +
                       (frames == answered.frames ? "yes" : "no") + "); newest row end " +
                       (rows.empty() || !rows.back()[2] ? std::string("none") : *rows.back()[2]) +
                       ", last chunk's end " + std::to_string(answered.last.end) + "\n";
    std::istringstream logs(vdktest::MainLogsText(dir_.File("logs")));
    for (std::string line; std::getline(logs, line);) {
      for (const char* needle : {"Segment::~Segment Deleted", "Didn't record segment", "RecordAcceptedChunks",
                                 "Could not allocate recording file", "Shutting down VDK", kStartedUp}) {
        if (line.find(needle) != std::string::npos) {
          text += line + "\n";
          break;
        }
      }
    }
    return text;
  }

  // Given a recording camera A, three chunks recorded; then another program
  // holds the lock of its active container file for hold_seconds while the
  // camera sends its last two chunks, each answered OK. Returns once the
  // recorder has met the lock. Two: the append waits 1.5 s for the lock, so
  // that one attempt per chunk ends well within a 4 s hold.
  void LastChunksUnderAForeignLock(double hold_seconds, Answered& answered,
                                   std::unique_ptr<qv::test::ForeignLock>& lock) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendFor("A", writer_->Next(), answered).ok()) << i;
    ASSERT_TRUE(Eventually([&] { return LastEndIs(answered.last); }, kGuard)) << Tail();
    const std::string active = *Rows().back()[0];
    const size_t met = CountInLogs(kMetTheLock);
    lock = std::make_unique<qv::test::ForeignLock>(active, false, hold_seconds);
    ASSERT_TRUE(lock->Held()) << active;
    for (int i = 0; i < 2; ++i) {
      const grpc::Status status = SendFor("A", writer_->Next(), answered);
      ASSERT_TRUE(status.ok()) << i << ": " << status.error_message();
    }
    ASSERT_TRUE(Eventually([&] { return CountInLogs(kMetTheLock) > met; }, kGuard)) << Tail();
  }

  // A refresh of the camera settings now, as the application asks for one.
  void UpdateSettings() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    orvia::vexaron::recording::v1::UpdateSettingsResponse response;
    const grpc::Status status =
        feeder_->Stub().UpdateSettings(&context, orvia::vexaron::recording::v1::UpdateSettingsRequest(), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  void Restart() {
    const size_t startups = CountInLogs(kStartedUp);
    Start(ConnString());
    ASSERT_TRUE(Eventually([&] { return CountInLogs(kStartedUp) > startups; }, kGuard)) << Tail();
  }

  // Camera B, set up at the start, sends its first n chunks only while the
  // server is down, at once: its file cannot be allocated until the server
  // is back. The server stays down for 3 s at least, and until the
  // recorder has tried each chunk.
  void FirstChunksWhileTheDatabaseIsDown(int n) {
    ASSERT_NO_FATAL_FAILURE(UseOwnCluster());
    AddCamera("B", kMacB);
    Start(ConnString());
    ASSERT_TRUE(Operational()) << Tail();
    Answered a;
    ASSERT_TRUE(SendFor("A", writer_->Next(), a).ok());
    ASSERT_TRUE(Eventually([&] { return Recorded("A", a); }, kGuard)) << Describe("A", a);

    feeder::ChunkWriter writer(*source_, chunks_->Path(), kMacB, 0, GetTimeMillis() - 300000);
    const std::string refused = "Could not allocate recording file";
    const size_t before = CountInLogs(refused);
    ASSERT_TRUE(cluster_->StopServer());
    const auto stopped = std::chrono::steady_clock::now();
    Answered b;
    for (int i = 0; i < n; ++i) {
      const grpc::Status status = SendFor("B", writer.Next(), b);
      ASSERT_TRUE(status.ok()) << i << ": " << status.error_message();
    }
    ASSERT_TRUE(Eventually([&] { return CountInLogs(refused) >= before + n; }, kGuard)) << Tail();
    std::this_thread::sleep_until(stopped + 3s);
    ASSERT_TRUE(cluster_->StartServer());
    EXPECT_TRUE(Eventually([&] { return Recorded("B", b); }, 20s)) << Describe("B", b);
    ExpectOrderlyStop(0);
  }
};

// The lock goes and no chunk follows: nothing but the recorder itself can
// bring the held chunks into the file.
TEST_F(VdkHeldChunksTest, ChunksSentUnderAForeignLockAreRecordedOnceItGoesThoughNoneFollow) {
  Start(ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  Answered answered;
  std::unique_ptr<qv::test::ForeignLock> lock;
  ASSERT_NO_FATAL_FAILURE(LastChunksUnderAForeignLock(4.0, answered, lock));
  lock->Wait();
  EXPECT_TRUE(Eventually([&] { return Recorded("A", answered); }, 15s)) << Describe("A", answered);
  ExpectOrderlyStop(0);
}

TEST_F(VdkHeldChunksTest, ChunksHeldByAForeignLockAtAnOrderlyStopAreRecordedOnceAfterTheRestart) {
  Start(ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  Answered answered;
  std::unique_ptr<qv::test::ForeignLock> lock;
  ASSERT_NO_FATAL_FAILURE(LastChunksUnderAForeignLock(static_cast<double>(kGuard.count()), answered, lock));
  ExpectOrderlyStop(0);
  lock->Release();
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_TRUE(Eventually([&] { return Recorded("A", answered); }, kGuard)) << Describe("A", answered);
  ExpectOrderlyStop(0);
}

// The first camera read after the restart fails with a query error (the
// recorder's role may not read the NVR row for a while): the chunks
// answered OK before the stop wait in the chunk area with their markers,
// and are recorded once a read succeeds. Both stops, one after the other.
TEST_F(VdkHeldChunksTest, ChunksAnsweredOkBeforeAStopWaitForACameraReadThatSucceeds) {
  const std::string owner = *Query("SELECT tableowner FROM pg_tables WHERE tablename = 'nvrs'").at(0)[0];
  const std::string failed_read = "Could not read global NVR settings from DB";
  Start(ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  Answered answered;
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    std::unique_ptr<qv::test::ForeignLock> lock;
    ASSERT_NO_FATAL_FAILURE(LastChunksUnderAForeignLock(static_cast<double>(kGuard.count()), answered, lock));
    if (signal == SIGTERM) {
      ExpectOrderlyStop(0);
    } else {
      vdk_->Signal(SIGKILL);
      ASSERT_EQ(vdk_->Wait(), 128 + SIGKILL);
    }
    lock->Release();
    const std::string marker = answered.last.path + ".accepted";
    ASSERT_EQ(::access(marker.c_str(), F_OK), 0) << marker;

    Query("REVOKE SELECT ON nvrs FROM \"" + owner + "\"");
    const size_t failed = CountInLogs(failed_read);
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_TRUE(Eventually([&] { return CountInLogs(failed_read) > failed; }, kGuard)) << Tail();
    EXPECT_EQ(::access(answered.last.path.c_str(), F_OK), 0) << Describe("A", answered);
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << Describe("A", answered);

    Query("GRANT SELECT ON nvrs TO \"" + owner + "\"");
    ASSERT_NO_FATAL_FAILURE(UpdateSettings());
    EXPECT_TRUE(Eventually([&] { return Recorded("A", answered); }, kGuard)) << Describe("A", answered);
  }
  ExpectOrderlyStop(0);
}

// The chunks then stop: nothing but the recorder itself brings them in.
TEST_F(VdkHeldChunksTest, FirstChunksOfAStreamSentWhileTheDatabaseIsDownAreRecordedOnceItIsBack) {
  FirstChunksWhileTheDatabaseIsDown(2);
}

// More chunks than a front has retries, and than the queue holds for
// retrying: the database's absence is no fault of theirs.
TEST_F(VdkHeldChunksTest, AStreamThatGoesOnSendingWhileTheDatabaseIsDownLosesNoneOfItsChunks) {
  FirstChunksWhileTheDatabaseIsDown(15);
}

// With the default end-time interval of 30 s, twelve one-second chunks end
// before the row's end is due again; the camera then goes silent.
TEST_F(VdkHeldChunksTest, TheRowOfACameraGoneSilentEndsAtItsLastChunkAlsoAfterARestart) {
  env_overrides_["KWEL_VDK_END_TS_UPDATE_INTERVAL"] = std::nullopt;
  Start(ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  ASSERT_EQ(CountInLogs("Init End ts update interval=30"), 1u) << Tail();
  Answered answered;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(SendFor("A", writer_->Next(), answered).ok()) << i;
  EXPECT_TRUE(Eventually([&] { return Recorded("A", answered); }, 40s)) << Describe("A", answered);
  ExpectOrderlyStop(0);
  ASSERT_NO_FATAL_FAILURE(Restart());
  EXPECT_TRUE(Recorded("A", answered)) << Describe("A", answered);
  ExpectOrderlyStop(0);
}

}  // namespace
}  // namespace qv::vdk
