// The recorder's start-up file-system/database synchronisation as the
// housekeeper runs it: the preparation and the configured number of
// restore passes on the heavy-task handlers, reported by the progress line
// of the start-up log. startupsyncbench.sh runs it once per number of
// restore threads against its own database cluster.
//
// Usage:
//   fsdbsync_startup_bench files <video dir> <rows>
//     writes the containers of the rows i with i % 3 != 2 (the third with
//     i % 3 == 1 has no row): 1-MiB files holding ten one-second chunks,
//     sparse behind their content so that the run needs little disk.
//   fsdbsync_startup_bench run <work dir> <connection string>
//     configuration from the environment (KWEL_VDK_VIDEO_PATH,
//     KWEL_VDK_NUM_DB_RESTORE_THREADS, ...), then the recorder's start-up up
//     to OPERATIONAL; the log files are written below the work dir.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/timemanager.h"
#include "qvcommon/db/connectionpool.h"
#include "support/filemanagertesting.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcher.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFileSize = 1048576;
constexpr int64_t kT0 = 1700000000000;

std::string RowPath(const std::string& video, int64_t i) {
  const int day = static_cast<int>(1 + i % 28);
  return video + "/2023/11/" + (day < 10 ? "0" : "") + std::to_string(day) + "/AABBCCDDEEFF_0_rotating_" + std::to_string(kT0 + i * 10000) + ".tzr";
}

// A container of ten one-second chunks from start: all its bytes.
std::vector<char> Recording(const std::string& scratch, int64_t start) {
  const std::string path = scratch + "/template.tzr";
  fs::remove(path);
  if (!qv::test::MakeRecording(path, scratch, start, kFileSize)) std::exit(1);
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int MakeFiles(const std::string& video, int64_t rows) {
  const std::string scratch = video + "/.scratch";
  fs::create_directories(scratch);
  const Clock::time_point start = Clock::now();
  int64_t written = 0;
  // One content for all: the sync reads the times, the name gives the rest.
  const std::vector<char> bytes = Recording(scratch, kT0);
  for (int64_t i = 0; i < 28; ++i) fs::create_directories(fs::path(RowPath(video, i)).parent_path());
  for (int64_t i = 0; i < rows; ++i) {
    if (i % 3 == 2) continue;  // a row without a file
    const std::string path = RowPath(video, i);
    // Only the blocks that are not zeros are written: the file reads the
    // same and takes a few blocks of the disk.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0660);
    bool ok = fd >= 0 && ::ftruncate(fd, kFileSize) == 0;
    for (size_t at = 0; ok && at < bytes.size(); at += 4096) {
      const size_t n = std::min<size_t>(4096, bytes.size() - at);
      bool zero = true;
      for (size_t k = 0; k < n && zero; ++k) zero = bytes[at + k] == 0;
      if (!zero) ok = ::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    if (!ok) {
      std::perror(path.c_str());
      return 1;
    }
    ::close(fd);
    ++written;
  }
  fs::remove_all(scratch);
  std::printf("wrote %lld containers in %.1f s\n", static_cast<long long>(written),
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// Waits for OPERATIONAL.
class Operational : public qv::vdk::RequestDispatcher::Observer {
 public:
  void OnRecordingChanged(const std::vector<qv::vdk::ChangedRecordingInfo>&) override {}
  void OnRecordingDeleted(const std::vector<qv::vdk::DeletedRecordingInfo>&) override {}
  void OnCameraStats(const std::vector<qv::StreamStats>&) override {}
  void OnLostRecordings(const std::list<qv::vdk::LostRecordingInfo>&) override {}
  void OnServiceStateChange(const qv::vdk::RecordingServiceStateToSend& state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    operational_ = operational_ || state.state == qv::vdk::ServiceState::OPERATIONAL;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return operational_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool operational_ = false;
};

int Run(const std::string& work, const std::string& conn) {
  using namespace qv::vdk;
  const std::string config = work + "/vdk.json";
  std::ofstream(config) << "{}";
  ::setenv("KWEL_VDK_LOG_PATH", (work + "/vdk").c_str(), 1);
  auto service = RecordingService::GetInstance();
  if (service->Init(config) != 0) return 1;
  const std::string chunks = work + "/chunks";
  fs::create_directories(chunks);
  service->GetTmpfsConfig()->path = chunks;
  qv::ConnectionPool::Config pool_config;
  pool_config.min_size = 2;
  pool_config.max_size = 12;
  auto pool = std::make_shared<qv::ConnectionPool>(conn, pool_config, nullptr);
  service->SetRuntimeObjects(std::make_shared<TmpfsManager>(service->GetTmpfsConfig()), pool);
  auto observer = std::make_shared<Operational>();
  {
    RequestDispatcher dispatcher;
    dispatcher.SubscribeNotification(1, observer);
    const Clock::time_point start = Clock::now();
    dispatcher.StartPools(1, service->GetNumHthHandlers());
    const bool ok = observer->Wait(std::chrono::seconds(3600));
    std::printf("start-up to OPERATIONAL: %.2f s%s\n", std::chrono::duration<double>(Clock::now() - start).count(),
                ok ? "" : " (timed out)");
    dispatcher.Stop();
    dispatcher.Join();
  }
  service->SetRuntimeObjects(nullptr, nullptr);
  // As the program does: the log writers drain before the process ends.
  Logger::Free(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "files" && argc == 4) return MakeFiles(argv[2], std::atoll(argv[3]));
  if (mode == "run" && argc == 4) return Run(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s files <video dir> <rows> | run <work dir> <connection string>\n", argv[0]);
  return 2;
}
