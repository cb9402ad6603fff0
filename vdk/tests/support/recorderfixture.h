// The vdk program end to end, as a test fixture: a scratch database (or a
// cluster of the test's own) holding one camera recording always, a
// directory of the loop-mounted ext4 test volume as the recording volume, a
// /dev/shm chunk area and small container files; the chunk feeder plays the
// stream receiver over the recorder's Unix socket. Tests derive from it,
// set transcoder_uri_ or rewrite vdk.json before Start as they need.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvia/vexaron/recording/v1/test.grpc.pb.h"
#include "support/chunkfeeder.h"
#include "support/pipelinetesting.h"
#include "support/processtesting.h"
#include "support/tempdir.h"
#include "support/testdatabase.h"
#include "support/tzrtestsupport.h"
#include "support/vdktestsupport.h"

namespace qv::vdk::vdktest {

// Polls condition every 20 ms (the events come from another process);
// false after guard.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard);

class RecorderFixture : public ::testing::Test {
 public:
  static constexpr const char* kMac = "AABBCCDDEE02";  // of camera "A"
  static constexpr std::chrono::seconds kGuard{120};
  // A service manager ends a stop that takes longer (the default stop
  // timeout of systemd).
  static constexpr std::chrono::seconds kStopTimeout{90};

 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  // Skips without the ext4 test volume (a loop mount needs root).
  void SetUp() override;
  void TearDown() override;

  // The nvr and camera "A" go into a database cluster of the test's own
  // instead of the scratch database, for a test that stops the server.
  // Before AddCamera and Start.
  void UseOwnCluster();
  // The recorder's connection string: the own cluster's once used, else the
  // scratch database's.
  std::string ConnString() const;
  // Runs sql as the superuser on the recorder's database.
  std::vector<qv::test::SqlRow> Query(const std::string& sql);

  Env Environment(const std::string& db_conn);
  // The transcoding test peer program in its FFmpeg mode, in dir_, as the
  // recorder's transcoding service (null with why when it did not start).
  std::unique_ptr<ChildProcess> StartFfmpegPeer(std::string& why);
  // The program and a feeder on its socket.
  void Start(const std::string& db_conn);
  // Start on the fixture's database after a stop, and wait for the start-up
  // to end (false after the guard).
  bool StartAgain();
  // The main log file.
  std::string Log() const;
  // The recorder's socket accepts connections (false after the guard).
  bool Answers();
  // The end of the main log, for failure messages.
  std::string Tail() const;
  // Lines holding needle in every main log file (a restart may begin a new
  // one).
  size_t CountInLogs(const std::string& needle) const;
  bool Operational();
  // The TestAPI on the recorder's socket.
  orvia::vexaron::recording::v1::TestAPI::Stub& TestStub();
  // Freezes the recorder's clock at millis; true once the housekeeper has
  // taken the time (what falls due then runs next on its thread). Whatever
  // the recorder does by its clock, as writing row ends and appending, then
  // waits for the clock to move.
  bool SetTime(int64_t millis);
  // Another camera recording its channel 0 always into the volume.
  void AddCamera(const std::string& id, const std::string& mac);
  // Camera "A" and count - 1 cameras more (ids prefix + n, MACs
  // "AABBCCDD" mac_tag + n in hex, added before Start); ids and MACs in the
  // same order.
  struct Cameras {
    std::vector<std::string> ids;
    std::vector<std::string> macs;
  };
  Cameras AddCameras(int count, const std::string& prefix, const std::string& mac_tag);
  grpc::Status Send(const feeder::FedChunk& chunk);
  // Sends the chunk again while the recorder's queue refuses it, as a
  // receiver keeping up with it would.
  grpc::Status SendAsTaken(const feeder::FedChunk& chunk);
  // Path, start and end of the camera's rotating rows of a channel (HQ by
  // default), oldest first.
  std::vector<qv::test::SqlRow> Rows(const std::string& camera = "A", int channel = 0);
  // The stream's last row ends with the chunk.
  bool LastEndIs(const feeder::FedChunk& chunk, const std::string& camera = "A", int channel = 0);
  // Every frame of the stream's container files, in order.
  std::vector<kwel::mediaformats::testing::Bytes> Payloads(const std::string& camera = "A", int channel = 0);
  static void Append(std::vector<kwel::mediaformats::testing::Bytes>& to, const feeder::FedChunk& chunk);
  // Requests the recorder's handlers still have to work off, -1 when the
  // TestAPI does not answer.
  int32_t QueueSize();
  // Files in the chunk area: chunks not decided yet, and their markers.
  size_t FilesInChunkArea();
  // SIGTERM: the program ends with status before kStopTimeout, its three
  // shutdown lines in order, every call answered within the stop's own
  // deadlines and no crash record.
  void ExpectOrderlyStop(int status);

  kwel::testsupport::TempDir dir_;
  std::string volume_dir_;
  std::string video_;
  std::string address_;
  std::optional<std::string> transcoder_uri_;  // unset: the built-in default
  Env env_overrides_;  // over Environment's, set before Start
  std::unique_ptr<qv::test::ScratchDatabase> scratch_;
  std::unique_ptr<OwnCluster> cluster_;  // set by UseOwnCluster
  std::unique_ptr<pipelinetest::ChunkArea> chunks_;
  std::unique_ptr<feeder::H264Source> source_;
  std::unique_ptr<feeder::ChunkWriter> writer_;
  std::unique_ptr<VdkProcess> vdk_;
  std::unique_ptr<feeder::Feeder> feeder_;
  std::unique_ptr<orvia::vexaron::recording::v1::TestAPI::Stub> test_stub_;
  uint64_t sequence_ = 0;

 private:
  void AddNvrAndCameraA();
};

}  // namespace qv::vdk::vdktest
