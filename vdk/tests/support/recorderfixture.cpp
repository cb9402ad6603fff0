/*
 * Runs the recorder program as a child process against a database, a chunk directory and a video
 * directory that belong to one test. SetUp builds those surroundings but starts nothing; Start
 * launches the program with the environment built at that moment, so a test changes overrides,
 * cameras or the transcoder address before it. Queries go to the scratch database until a test
 * switches to its own cluster. Progress is read from outside, through log lines, database rows,
 * container files and gRPC calls, which is why waiting helpers poll under a guard time. TearDown
 * ends the program before its databases and volume directory go.
 */
#include "support/recorderfixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/timemanager.h"
#include "kwel_mediaformats/readerkwel.h"
#include "support/teststorage.h"

namespace qv::vdk::vdktest {

using namespace std::chrono_literals;
namespace mf = kwel::mediaformats;

namespace {

// Tells only that the path is there, not that a server is listening on it; Answers goes on to
// connect for that reason.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// guard. A slow condition can overrun the guard, since time is checked only between calls.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void RecorderFixture::SetUp() {
  std::string why;
  const qv::test::LoopVolume* loop = qv::test::SharedLoopVolume(why);
  // GTEST_SKIP returns from SetUp at once, leaving volume_dir_ empty and the pointers below null;
  // TearDown still runs and has to cope with that.
  if (loop == nullptr) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount): " << why;
  // The process id keeps test processes that run side by side on the shared volume out of each
  // other's recordings.
  volume_dir_ = loop->mount_point + "/vdkrecording-" + std::to_string(::getpid());
  video_ = volume_dir_ + "/orvia-vantor/video";
  std::filesystem::create_directories(video_);
  ::mkdir(dir_.File("logs").c_str(), 0770);
  std::ofstream(dir_.File("vdk.json")) << "{}";
  scratch_ = std::make_unique<qv::test::ScratchDatabase>("vdk_e2e");
  // Needs video_ and scratch_ from the lines above: the camera row stores video_ as its recording
  // path, and Query reaches the scratch database by name.
  AddNvrAndCameraA();
  chunks_ = std::make_unique<pipelinetest::ChunkArea>();
  source_ = std::make_unique<feeder::H264Source>(dir_.Path(), 10, 10);
  ASSERT_TRUE(source_->Ok()) << source_->Error();
  // Chunk timestamps begin 300000 ms, five minutes, before now, so the stream starts in the past.
  writer_ = std::make_unique<feeder::ChunkWriter>(*source_, chunks_->Path(), kMac, 0, GetTimeMillis() - 300000);
  address_ = "unix:" + dir_.File("vdk.sock");
}

void RecorderFixture::TearDown() {
  // The stub and the program go first, so that the program no longer uses the database or writes
  // to the volume when these are removed.
  test_stub_.reset();
  vdk_.reset();
  cluster_.reset();
  scratch_.reset();
  if (!volume_dir_.empty()) std::filesystem::remove_all(volume_dir_);
}

void RecorderFixture::AddNvrAndCameraA() {
  // 604800000 ms is 7 * 24 * 3600 * 1000, a retention of seven days.
  Query("INSERT INTO nvrs (id, \"recordingRetentionDurationMs\") VALUES ('nvr', 604800000)");
  AddCamera("A", kMac);
}

void RecorderFixture::UseOwnCluster() {
  // Once cluster_ is set, Query and ConnString switch over to it, so the rows SetUp put into the
  // scratch database have to be inserted again here.
  cluster_ = std::make_unique<OwnCluster>();
  ASSERT_TRUE(cluster_->Started());
  AddNvrAndCameraA();
}

std::string RecorderFixture::ConnString() const { return cluster_ ? cluster_->Conn() : scratch_->ConnString(); }

std::vector<qv::test::SqlRow> RecorderFixture::Query(const std::string& sql) {
  return cluster_ ? cluster_->Query(sql) : qv::test::AdminQuery(sql, scratch_->Name());
}

RecorderFixture::Env RecorderFixture::Environment(const std::string& db_conn) {
  // The file size is 4 * 1024 * 1024, small enough for a short test to fill several files. An
  // unset transcoder_uri_ is passed on as an empty optional.
  Env env = {{"KWEL_VDK_LOG_PATH", dir_.File("logs/vdk")},
          {"KWEL_VDK_JSON_DB_PATH", dir_.File("jsonDb")},
          {"KWEL_VDK_TMPFS_PATH", chunks_->Path()},
          {"KWEL_VDK_VIDEO_PATH", video_},
          {"KWEL_VDK_SERVER_ADDRESS", address_},
          {"KWEL_VDK_DB_CONN", db_conn},
          {"KWEL_VDK_FILE_SIZE", "4194304"},
          {"KWEL_VDK_NUM_RECYCLE_FILES", "4"},
          {"KWEL_VDK_END_TS_UPDATE_INTERVAL", "1"},
          {"KWEL_VDK_NUM_REQ_HANDLERS", "2"},
          {"KWEL_VDK_NUM_HTH_HANDLERS", "2"},
          {"KWEL_VDK_NUM_DB_RESTORE_THREADS", "1"},
          {"KWEL_VDK_TRANSCODER_URI", transcoder_uri_}};
  AddRoomyDisk(env);
  // Applied last, so a test's override wins over the defaults above and over what AddRoomyDisk put
  // in.
  for (const auto& [name, value] : env_overrides_) env[name] = value;
  return env;
}

std::unique_ptr<ChildProcess> RecorderFixture::StartFfmpegPeer(std::string& why) {
  ::mkdir(dir_.File("peer").c_str(), 0700);
  auto peer = StartFfmpegTranscodePeer(dir_.File("peer.sock"), dir_.File("peer"), kGuard, why);
  // Environment reads transcoder_uri_ when Start runs, so the peer has to be started before the
  // recorder. On failure the earlier value stays. The caller owns the returned process.
  if (peer) transcoder_uri_ = "unix://" + dir_.File("peer.sock");
  return peer;
}

void RecorderFixture::Start(const std::string& db_conn) {
  // The new process is created before the assignment destroys the old object, so an earlier
  // program must have been stopped first. Start doesn't wait for readiness; Answers, Operational
  // or StartAgain do.
  vdk_ = std::make_unique<VdkProcess>(std::vector<std::string>{"--config", dir_.File("vdk.json")},
                                      Environment(db_conn), dir_.Path());
  feeder_ = std::make_unique<feeder::Feeder>(address_);
  test_stub_ = orvia::vexaron::recording::v1::TestAPI::NewStub(feeder_->Channel());
}

bool RecorderFixture::StartAgain() {
  // Earlier runs leave their line in the logs, so the count is taken before starting: after one
  // start-up it is 1, and the wait ends when it reaches 2.
  const size_t startups = CountInLogs("Startup is successful");
  Start(scratch_->ConnString());
  return Eventually([&] { return CountInLogs("Startup is successful") > startups; }, kGuard);
}

std::string RecorderFixture::Log() const { return dir_.File("logs/vdk.00.log"); }

bool RecorderFixture::Answers() {
  const std::string socket = address_.substr(std::string("unix:").size());
  // Each of the two waits has its own kGuard, so a failing call can take up to 240 s.
  if (!Eventually([&] { return Exists(socket); }, kGuard)) return false;
  return feeder_->Channel()->WaitForConnected(std::chrono::system_clock::now() + kGuard);
}

std::string RecorderFixture::Tail() const {
  const std::string text = ReadText(Log());
  // A log of 10000 characters is cut to start at 4000. The size test keeps the unsigned
  // subtraction from wrapping on a shorter log, where substr would throw.
  return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
}

size_t RecorderFixture::CountInLogs(const std::string& needle) const {
  return CountInMainLogs(dir_.File("logs"), needle);
}

bool RecorderFixture::Operational() {
  return WaitForFileText(Log(), "State change: SYNCHRONIZING -> OPERATIONAL", kGuard) &&
         WaitForFileText(Log(), "Startup is successful", kGuard);
}

orvia::vexaron::recording::v1::TestAPI::Stub& RecorderFixture::TestStub() { return *test_stub_; }

bool RecorderFixture::SetTime(int64_t millis) {
  const std::string taken = "SetTime: simulated time set at " + std::to_string(millis);
  // The same time may have been set before, so a new line is recognized by a higher count, not by
  // its presence. An OK answer alone isn't enough, because the time counts as taken only once it
  // is logged.
  const size_t before = CountInLogs(taken);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kGuard);
  // Lets the call wait for a connection until its deadline instead of failing at once while the
  // recorder is still coming up.
  context.set_wait_for_ready(true);
  orvia::vexaron::recording::v1::SetTimeRequest request;
  request.set_mode(orvia::vexaron::types::v1::TIME_MODE_FROZEN);
  request.set_timestamp(static_cast<uint64_t>(millis));
  orvia::vexaron::recording::v1::SetTimeResponse response;
  if (!test_stub_->SetTime(&context, request, &response).ok()) return false;
  return Eventually([&] { return CountInLogs(taken) > before; }, kGuard);
}

void RecorderFixture::AddCamera(const std::string& id, const std::string& mac) {
  Query(
      "INSERT INTO cameras (id, mac, name, \"isAdopted\", \"isAdoptedByOther\", \"isThirdPartyCamera\", channels, "
      "\"recordingSettings\", \"recordingSchedulesV2\", \"videoCodec\", \"recordingPath\") VALUES ('" + id + "', '" +
          mac + "', '" + id +
          "', true, false, false, '[{\"id\": 0, \"enabled\": true}]', '{\"mode\": \"always\"}', '[]', 'h264', '" +
          video_ + "')");
}

RecorderFixture::Cameras RecorderFixture::AddCameras(int count, const std::string& prefix,
                                                     const std::string& mac_tag) {
  Cameras cameras{{"A"}, {kMac}};
  // Starts at 1 because SetUp has already inserted camera "A". With count 3, prefix "C" and tag
  // "01" the ids are A, C1, C2 and the added MACs AABBCCDD0101 and AABBCCDD0102. Tag "EE" would
  // produce kMac again at i = 2.
  for (int i = 1; i < count; ++i) {
    char number[16];
    std::snprintf(number, sizeof(number), "%02X", i);
    cameras.ids.push_back(prefix + std::to_string(i));
    cameras.macs.push_back("AABBCCDD" + mac_tag + number);
    AddCamera(cameras.ids.back(), cameras.macs.back());
  }
  return cameras;
}

grpc::Status RecorderFixture::Send(const feeder::FedChunk& chunk) {
  // Each call uses up a sequence number, so a chunk that SendAsTaken repeats goes out under a new
  // one every time.
  return feeder_->Send(feeder::MakeRequest("A", 0, chunk, sequence_++));
}

grpc::Status RecorderFixture::SendAsTaken(const feeder::FedChunk& chunk) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  for (;;) {
    const grpc::Status status = Send(chunk);
    // Only a full queue is retried. After the guard the last RESOURCE_EXHAUSTED is returned, so
    // the caller still has to check the status.
    if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED || std::chrono::steady_clock::now() > until) {
      return status;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<qv::test::SqlRow> RecorderFixture::Rows(const std::string& camera, int channel) {
  // The columns are path, start and end, as text, and callers index them by position. COALESCE
  // keeps rows whose free flag is null.
  return Query(
      "SELECT \"folder\" || '/' || \"file\", \"start\"::text, \"end\"::text FROM \"recordingFiles\" "
      "WHERE \"cameraId\" = '" + camera + "' AND \"channel\" = " + std::to_string(channel) +
      " AND \"type\" = 'rotating' AND COALESCE(\"free\", false) = false ORDER BY \"start\"");
}

bool RecorderFixture::LastEndIs(const feeder::FedChunk& chunk, const std::string& camera, int channel) {
  const auto rows = Rows(camera, channel);
  // A row whose end is still null compares unequal, so this can be polled while the row is open.
  return !rows.empty() && rows.back()[2] == std::to_string(chunk.end);
}

std::vector<mf::testing::Bytes> RecorderFixture::Payloads(const std::string& camera, int channel) {
  std::vector<mf::testing::Bytes> payloads;
  for (const auto& row : Rows(camera, channel)) {
    int32_t result = 0;
    auto reader = mf::ReaderKWEL::Create(nullptr, row[0]->c_str(), 0, 0, -1, result);
    // A file that can't be opened fails the test but doesn't end the loop, so the payloads of the
    // other files are still returned for comparison.
    EXPECT_TRUE(reader) << *row[0];
    if (!reader) continue;
    while (kwel::media::media_frame_t* frame = reader->ReadFrame(result)) {
      payloads.push_back(mf::testing::PayloadOf(*frame));
    }
  }
  return payloads;
}

void RecorderFixture::Append(std::vector<mf::testing::Bytes>& to, const feeder::FedChunk& chunk) {
  for (const auto& frame : chunk.frames) to.push_back(frame.data);
}

int32_t RecorderFixture::QueueSize() {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  orvia::vexaron::recording::v1::StatusResponse status;
  if (!test_stub_->Status(&context, {}, &status).ok()) return -1;
  return status.queue_size();
}

size_t RecorderFixture::FilesInChunkArea() {
  size_t n = 0;
  // is_regular_file adds 1 or 0, so subdirectories aren't counted.
  for (const auto& entry : std::filesystem::directory_iterator(chunks_->Path())) n += entry.is_regular_file();
  return n;
}

void RecorderFixture::ExpectOrderlyStop(int status) {
  vdk_->Signal(SIGTERM);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(vdk_->Wait(), status) << Tail() << vdk_->Stderr();
  // Only a stop that hangs comes near the service manager's stop timeout;
  // how long an orderly one takes depends on the machine's load.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kStopTimeout);
  ASSERT_GE(CountInLogs("################## VDK DONE ##################"), 1u);
  const std::string main = ReadText(Log());
  // A log can hold several runs, so rfind picks the lines of the latest stop.
  const size_t shutting = main.rfind("################## Shutting down VDK ##################");
  const size_t joining = main.rfind("################## Joining VDK ##################");
  const size_t done = main.rfind("################## VDK DONE ##################");
  ASSERT_NE(done, std::string::npos) << main.substr(main.size() > 4000 ? main.size() - 4000 : 0);
  // A missing line yields npos, the largest size_t. As done was found, either missing line makes
  // one of these two comparisons fail.
  EXPECT_LT(shutting, joining);
  EXPECT_LT(joining, done);
  // A stop that waited out its deadlines for answers says so.
  const std::string stop = main.substr(shutting == std::string::npos ? 0 : shutting);
  EXPECT_EQ(stop.find(" still unanswered: "), std::string::npos) << stop;
  EXPECT_EQ(ReadText(dir_.File("logs/vdk.crash.log")).find("sig:"), std::string::npos);
}

}  // namespace qv::vdk::vdktest
