// The recording pipeline of one camera on real parts: a scratch database of
// its own (reached over a TCP relay the test may cut), a FileManager on the
// loop-mounted ext4 test volume with small container files, chunk files in
// /dev/shm and a CameraManager whose host records what it is asked. The
// clock is frozen at kNow; chunks are made near it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/timemanager.h"
#include "qvcommon/db/camera.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "support/filemanagertesting.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/storagetestenv.h"
#include "support/testdatabase.h"
#include "vdk/cameramanager.h"
#include "vdk/segment.h"
#include "vdk/streammanager.h"

namespace qv::vdk::pipelinetest {

inline constexpr int64_t kNow = 1700000000000;  // ms; the frozen service clock
inline constexpr int64_t kFileSize = 2 * 1048576;
inline constexpr uint64_t kH264 = 0x5648323634000000ULL;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::test::InstallLogCapture();
    InitRecordingServiceOnce();
    qv::Db::GetSchemaInfo() = qv::test::FullSchemaInfo();
    SetTime(kNow * 1000000, true);
    qv::test::StorageTestEnv::Options options;
    options.file_size = kFileSize;
    env_ = std::make_unique<qv::test::StorageTestEnv>(options);
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount): " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    scratch_ = std::make_unique<qv::test::ScratchDatabase>("vdk_pipeline");
    relay_ = std::make_unique<TcpRelay>(FixturePort());
    db_ = std::make_shared<qv::Db>(MakeQuickPool(TcpConnString(scratch_->Name(), relay_->Port())));
    file_manager_ = std::make_shared<qv::FileManager>(db_, kFileSize, nullptr, nullptr);
    camera_ = std::make_shared<qv::Camera>();
    camera_->id = "cam-1";
    camera_->mac = "AABBCCDDEEFF";
    settings_.recording_path = env_->Main().video_path;
    camera_->recording_path = settings_.recording_path;
    settings_.has_channel_hq = true;
    settings_.has_channel_lq = true;
    host_ = std::make_shared<RecordingHost>();
    chunks_ = std::make_unique<ChunkArea>();
    qv::test::ClearCapturedLines();
  }

  void TearDown() override {
    manager_.reset();
    file_manager_.reset();
    db_.reset();
    relay_.reset();
    scratch_.reset();
    chunks_.reset();
    env_.reset();
    SetTime(0, false);
  }

  // The camera manager, made on first use with the settings so far (mode
  // always unless the test changed it).
  CameraManager& Manager() {
    if (!manager_) {
      manager_ = std::make_shared<CameraManager>(camera_, settings_, nullptr, file_manager_, db_, host_);
    }
    return *manager_;
  }
  StreamManager& Stream(qv::StreamChannel channel = qv::StreamChannel::HQ,
                        qv::StreamType type = qv::StreamType::ROTATING) {
    return *Manager().GetStreamManager(channel, type, nullptr, true);
  }

  std::shared_ptr<Segment> MakeSegment(const Chunk& chunk, qv::StreamChannel channel = qv::StreamChannel::HQ,
                                       qv::StreamType type = qv::StreamType::ROTATING, uint64_t seq = 0) {
    qv::StreamInfo info(camera_->id, channel, type, camera_->mac + "_" + std::to_string(static_cast<int>(channel)),
                        camera_->mac);
    info.codec = kH264;
    return std::make_shared<Segment>(info, chunk.path, seq, chunk.start, chunk.end, chunk.start, chunk.end,
                                     static_cast<uint64_t>(kNow), file_manager_, static_cast<uint64_t>(kNow));
  }
  // A segment that claims [start, end], whatever its chunk holds.
  std::shared_ptr<Segment> Seg(int64_t start, int64_t end, qv::StreamChannel channel = qv::StreamChannel::HQ,
                               qv::StreamType type = qv::StreamType::ROTATING, size_t payload = 4000) {
    auto segment = MakeSegment(chunks_->Write(start, std::max(end, start + 1), payload), channel, type);
    segment->start_ts_wc_ = start;
    segment->end_ts_wc_ = end;
    return segment;
  }

  // As the request handler: the camera manager, then the thread's commit.
  void Feed(const std::shared_ptr<Segment>& segment) {
    Manager().ProcessSegment(segment);
    db_->Commit();
  }
  // Straight into the recording queue, past the stream queue's rules.
  void Persist(const std::shared_ptr<Segment>& segment, qv::StreamChannel channel = qv::StreamChannel::HQ) {
    segment->recording_mode_ = static_cast<int32_t>(qv::RecordingMode::ALWAYS);
    Stream(channel).PersistSegment(segment);
    db_->Commit();
  }

  std::string RowValue(const std::string& id, const std::string& column) {
    return qv::test::AdminValue("SELECT \"" + column + "\" FROM \"recordingFiles\" WHERE id = '" + id + "'",
                                scratch_->Name());
  }
  int RowCount() {
    return std::stoi(qv::test::AdminValue("SELECT count(*) FROM \"recordingFiles\"", scratch_->Name()));
  }

  std::unique_ptr<qv::test::StorageTestEnv> env_;
  std::unique_ptr<qv::test::ScratchDatabase> scratch_;
  std::unique_ptr<TcpRelay> relay_;
  std::shared_ptr<qv::Db> db_;
  std::shared_ptr<qv::FileManager> file_manager_;
  std::shared_ptr<qv::Camera> camera_;
  qv::RecordingSettings settings_;
  std::shared_ptr<RecordingHost> host_;
  std::unique_ptr<ChunkArea> chunks_;
  std::shared_ptr<CameraManager> manager_;
};

}  // namespace qv::vdk::pipelinetest
