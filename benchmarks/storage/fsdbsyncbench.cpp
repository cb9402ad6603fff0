// The start-up file-system/database synchronisation over a large console:
// the rows that fsdbsyncbench.sh inserted (size, times and MAC set) and one
// file per row in date directories, which this program creates. Times
// FileManager::PrepareFsDbSync and PerformFsDbSync with 1, 2 and 4 passes
// beside a plain recursive walk of the same tree with one stat per file in
// the same run, warm and (when run as root, after dropping the page,
// dentry and inode caches) cold, then a round with 5 % of the files
// removed, whose rows the sync deletes.
//
// Usage: storage_fsdbsync_bench <video dir> <connection string> <rows>
// (the rows' paths are "<video dir>/2023/11/<day>/AABBCCDDEEFF_0_rotating_
// <1700000000000 + i * 1000>.tzr" with day = 1 + i % 28, i from 0).

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFileSize = 1048576;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string RowPath(const std::string& video, int64_t i) {
  char day[3];
  std::snprintf(day, sizeof(day), "%02d", static_cast<int>(1 + i % 28));
  return video + "/2023/11/" + day + "/AABBCCDDEEFF_0_rotating_" + std::to_string(1700000000000 + i * 1000) + ".tzr";
}

std::shared_ptr<qv::Db> MakeDb(const std::string& conn) {
  qv::ConnectionPool::Config config;
  config.min_size = 1;
  config.max_size = 2;
  return std::make_shared<qv::Db>(std::make_shared<qv::ConnectionPool>(conn, config, nullptr));
}

bool DropCaches() {
  if (::geteuid() != 0) return false;
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
  return true;
}

// One synchronisation as the housekeeper runs it: the preparation, then the
// passes at once, each on its own file manager and database handle.
struct SyncTimes {
  double prepare = 0;
  double perform = 0;
  uint64_t items = 0;
  int removed_records = 0;
};

SyncTimes RunSync(const std::string& conn, int passes) {
  qv::FileManager::FsDbSyncInfo sync;
  SyncTimes times;
  auto db = MakeDb(conn);
  qv::FileManager preparer(db, kFileSize, nullptr, nullptr);
  Clock::time_point start = Clock::now();
  if (preparer.PrepareFsDbSync(&sync) != qv::FileManager::kSuccess) {
    std::fprintf(stderr, "PrepareFsDbSync failed\n");
    std::exit(1);
  }
  db->Commit();
  times.prepare = Seconds(start);
  times.items = sync.items;

  std::vector<std::shared_ptr<qv::Db>> dbs;
  std::vector<std::unique_ptr<qv::FileManager>> managers;
  for (int i = 0; i < passes; ++i) {
    dbs.push_back(MakeDb(conn));
    managers.push_back(std::make_unique<qv::FileManager>(dbs.back(), kFileSize, nullptr, nullptr));
  }
  std::atomic<int> failures{0};
  start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < passes; ++i) {
    threads.emplace_back([&, i] {
      if (managers[i]->PerformFsDbSync(&sync, nullptr) != qv::FileManager::kSuccess) ++failures;
      dbs[i]->Commit();
    });
  }
  for (auto& thread : threads) thread.join();
  times.perform = Seconds(start);
  times.removed_records = sync.removed_records.load();
  if (failures != 0) std::fprintf(stderr, "%d passes failed\n", failures.load());
  return times;
}

double Walk(const std::string& video, uint64_t& files) {
  const Clock::time_point start = Clock::now();
  files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(video, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) ++files;
  }
  return Seconds(start);
}

void Report(const char* label, const SyncTimes& times) {
  std::printf("%-28s prepare %7.3f s  perform %7.3f s  total %7.3f s  items %llu  rows removed %d\n", label,
              times.prepare, times.perform, times.prepare + times.perform,
              static_cast<unsigned long long>(times.items), times.removed_records);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <video dir> <connection string> <rows>\n", argv[0]);
    return 2;
  }
  const std::string video = argv[1];
  const std::string conn = argv[2];
  const int64_t rows = std::atoll(argv[3]);

  // The video directory is the main volume.
  ::setenv("KWEL_VDK_VIDEO_PATH", video.c_str(), 1);
  const std::string json_db = video + "/../jsondb";
  fs::create_directories(json_db);
  const auto storage = qv::StorageManager::GetInstance();
  if (!storage->Initialize(json_db, 40, kFileSize) || !storage->CreateDirs()) {
    std::fprintf(stderr, "storage set-up failed for %s\n", video.c_str());
    return 1;
  }
  auto db = MakeDb(conn);
  if (!db->ValidateSchema()) {
    std::fprintf(stderr, "database schema not usable at %s\n", conn.c_str());
    return 1;
  }

  Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < rows; ++i) {
    const std::string path = RowPath(video, i);
    if (i < 28) fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path).put('\0');
  }
  std::printf("created %lld files in %.3f s\n", static_cast<long long>(rows), Seconds(start));

  for (int passes : {1, 2, 4}) {
    const std::string label = "warm, " + std::to_string(passes) + " pass(es)";
    Report(label.c_str(), RunSync(conn, passes));
  }
  uint64_t files = 0;
  const double walk = Walk(video, files);
  std::printf("%-28s %7.3f s  files %llu\n", "warm, walk + stat", walk, static_cast<unsigned long long>(files));

  if (DropCaches()) {
    Report("cold, 4 passes", RunSync(conn, 4));
    DropCaches();
    const double cold_walk = Walk(video, files);
    std::printf("%-28s %7.3f s  files %llu\n", "cold, walk + stat", cold_walk, static_cast<unsigned long long>(files));
  } else {
    std::printf("cold rounds skipped (not root)\n");
  }

  int64_t removed = 0;
  for (int64_t i = 0; i < rows; i += 20, ++removed) fs::remove(RowPath(video, i));
  std::printf("removed %lld files (5 %%)\n", static_cast<long long>(removed));
  Report("warm, 4 passes, 5 % gone", RunSync(conn, 4));
  Report("warm, 4 passes, again", RunSync(conn, 4));
  return 0;
}
