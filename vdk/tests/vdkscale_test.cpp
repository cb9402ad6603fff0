// Many cameras over a short database pool, end to end with the vdk program
// on the recorder fixture: 32 cameras start recording in the same second
// through 8 request handlers that share 2 database connections. The
// recorder may record fewer chunks a second than with a larger pool, but
// every chunk it answered OK is in the camera's container files, and every
// other chunk was refused RESOURCE_EXHAUSTED.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/timemanager.h"
#include "support/chunkfeeder.h"
#include "support/recorderfixture.h"
#include "support/testdatabase.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace mf = kwel::mediaformats;
using feeder::ChunkWriter;
using feeder::FedChunk;
using feeder::MakeRequest;
using vdktest::Eventually;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class VdkScaleTest : public vdktest::RecorderFixture {};

TEST_F(VdkScaleTest, EveryChunkAnsweredOkIsRecordedWithTwoConnectionsForThirtyTwoCameras) {
  constexpr int kCameras = 32;
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  env_overrides_["KWEL_VDK_NUM_DB_CONNECTIONS_MAX"] = "2";
  env_overrides_["KWEL_VDK_NUM_DB_CONNECTIONS_MIN"] = "1";
  env_overrides_["KWEL_VDK_NUM_REQ_HANDLERS"] = "8";
  const Cameras cameras = AddCameras(kCameras, "S", "30");
  const std::vector<std::string>& ids = cameras.ids;
  const std::vector<std::string>& macs = cameras.macs;
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();

  std::vector<std::unique_ptr<ChunkWriter>> writers;
  const int64_t first = GetTimeMillis() - 300000;
  for (int i = 0; i < kCameras; ++i) {
    writers.push_back(std::make_unique<ChunkWriter>(*source_, chunks_->Path(), macs[i], 0, first));
  }
  // Each thread plays the receiver for its share of the cameras, one chunk
  // of each a second (the cameras' pace); a refused chunk is dropped by the
  // receiver, as the real one does.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begin = Clock::now() + 200ms;
  std::mutex mutex;
  std::vector<std::vector<mf::testing::Bytes>> expected(kCameras);
  std::vector<std::string> answered_ok;
  std::map<std::string, int> outcomes;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      feeder::Feeder feeder(address_);
      uint64_t sequence = static_cast<uint64_t>(t) << 32;
      for (int round = 0; round < kRounds; ++round) {
        std::this_thread::sleep_until(begin + std::chrono::seconds(round));
        for (int camera = t; camera < kCameras; camera += kThreads) {
          const FedChunk chunk = writers[camera]->Next();
          const grpc::Status status = feeder.Send(MakeRequest(ids[camera], 0, chunk, sequence++));
          std::lock_guard<std::mutex> lock(mutex);
          ++outcomes[status.ok() ? "OK" : std::to_string(status.error_code()) + " " + status.error_message()];
          if (status.ok()) {
            Append(expected[camera], chunk);
            answered_ok.push_back(chunk.path);
          } else {
            ::unlink(chunk.path.c_str());
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::string summary;
  for (const auto& [outcome, count] : outcomes) summary += outcome + ": " + std::to_string(count) + "\n";
  std::printf("%s", summary.c_str());
  for (const auto& [outcome, count] : outcomes) {
    EXPECT_TRUE(outcome == "OK" || outcome == "8 recording queue saturated") << outcome;
  }
  ASSERT_GT(outcomes["OK"], kCameras * kRounds / 2) << summary;

  // Every chunk answered OK is taken up (its file goes with its segment),
  // and the camera's container files hold every frame of them, in order.
  const bool settled = Eventually([&] {
    for (const auto& path : answered_ok) {
      if (Exists(path)) return false;
    }
    return true;
  }, 30s);
  size_t left = 0;
  for (const auto& path : answered_ok) left += Exists(path) ? 1 : 0;
  EXPECT_TRUE(settled) << left << " chunks answered OK still wait in the chunk area\n" << Tail();
  int incomplete = 0;
  for (int i = 0; i < kCameras; ++i) {
    const auto payloads = Payloads(ids[i]);
    if (payloads != expected[i]) {
      ++incomplete;
      ADD_FAILURE() << "camera " << ids[i] << ": " << payloads.size() << " of " << expected[i].size()
                    << " frames answered OK are recorded";
    }
  }
  EXPECT_EQ(incomplete, 0) << Tail();
  ExpectOrderlyStop(0);
}

}  // namespace
}  // namespace qv::vdk
