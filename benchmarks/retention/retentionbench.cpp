// Retention over a console with many cameras: the rows that
// retentionbench.sh inserted (cameras x files of 1 MiB, one file per hour
// back from now) get their container files here; then every camera's
// recordings older than one day are expired as the heavy-task handlers do
// it (FileManager::DeleteContent, whole files recycled into the pool or
// removed), camera by camera. Prints the time per camera and in total and
// the database transactions per camera (from pg_stat_database, read with
// psql); the script times the plain psql DELETE and shell loop beside it.
//
// Usage: retention_bench <video dir> <connection string> <cameras> <files> [--create-only]
// (rows: camera c has MAC "AABBCCDD%04X" and id "cam-<c>"; file i of it
// lies at "<video dir>/bench/<mac>_0_rotating_<start>.tzr"). With
// --create-only it makes the container files of the rows and stops, for the
// script's run of the recorder itself.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFileSize = 1048576;
constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 24 * kHour;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string Mac(int camera) {
  char mac[16];
  std::snprintf(mac, sizeof(mac), "AABBCCDD%04X", static_cast<unsigned>(camera) & 0xFFFFu);
  return mac;
}

// The first line psql prints for the query, or "".
std::string Psql(const std::string& conn, const std::string& sql) {
  const std::string command = "psql -X -tA '" + conn + "' -c \"" + sql + "\" 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {0};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  ::pclose(pipe);
  std::string text = read ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int64_t Transactions(const std::string& conn) {
  const std::string value = Psql(conn,
                                 "SELECT xact_commit + xact_rollback FROM pg_stat_database "
                                 "WHERE datname = current_database()");
  return value.empty() ? -1 : std::atoll(value.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const bool create_only = argc == 6 && std::string(argv[5]) == "--create-only";
  if (argc != 5 && !create_only) {
    std::fprintf(stderr, "usage: %s <video dir> <connection string> <cameras> <files> [--create-only]\n", argv[0]);
    return 2;
  }
  const std::string video = argv[1];
  const std::string conn = argv[2];
  const int cameras = std::atoi(argv[3]);
  const int files = std::atoi(argv[4]);
  const int64_t now = std::atoll(Psql(conn, "SELECT max(\\\"end\\\") FROM \\\"recordingFiles\\\"").c_str()) + 1;
  if (now <= 1) {
    std::fprintf(stderr, "no rows found at %s\n", conn.c_str());
    return 1;
  }
  SetTime(now * 1000000, true);

  Clock::time_point start = Clock::now();
  fs::create_directories(video + "/bench");
  for (int c = 0; c < cameras; ++c) {
    for (int i = 0; i < files; ++i) {
      const std::string path =
          video + "/bench/" + Mac(c) + "_0_rotating_" + std::to_string(now - 1 - (i + 1) * kHour) + ".tzr";
      if (kwel::mediaformats::TZRFileCreate(path, kFileSize, 0660) != 0) {
        std::fprintf(stderr, "could not create %s\n", path.c_str());
        return 1;
      }
    }
  }
  std::printf("created %d files in %.3f s\n", cameras * files, Seconds(start));
  if (create_only) return 0;

  ::setenv("KWEL_VDK_VIDEO_PATH", video.c_str(), 1);
  const std::string json_db = video + "/../jsondb";
  fs::create_directories(json_db);
  const auto storage = qv::StorageManager::GetInstance();
  if (!storage->Initialize(json_db, 40, kFileSize) || !storage->CreateDirs()) {
    std::fprintf(stderr, "storage set-up failed for %s\n", video.c_str());
    return 1;
  }
  qv::ConnectionPool::Config config;
  config.min_size = 1;
  config.max_size = 2;
  auto db = std::make_shared<qv::Db>(std::make_shared<qv::ConnectionPool>(conn, config, nullptr));
  if (!db->ValidateSchema()) {
    std::fprintf(stderr, "database schema not usable at %s\n", conn.c_str());
    return 1;
  }
  qv::FileManager manager(db, kFileSize, nullptr, nullptr);

  const int64_t expire = now - kDay;
  std::vector<double> per_camera;
  int64_t transactions = 0;
  start = Clock::now();
  for (int c = 0; c < cameras; ++c) {
    const int64_t before = Transactions(conn);
    const Clock::time_point t = Clock::now();
    if (!manager.DeleteContent("cam-" + std::to_string(c), Mac(c), 0, static_cast<uint64_t>(expire),
                               qv::StreamQuality::UQ, false, false, "", "retention")) {
      std::fprintf(stderr, "deletion failed for camera %d\n", c);
    }
    per_camera.push_back(Seconds(t));
    // The psql read itself is one transaction.
    transactions += Transactions(conn) - before - 1;
  }
  const double total = Seconds(start);
  std::sort(per_camera.begin(), per_camera.end());
  const std::string left = Psql(conn, "SELECT count(*) FROM \\\"recordingFiles\\\" WHERE NOT \\\"free\\\"");
  std::printf("expired %d cameras in %.3f s: per camera median %.3f s, max %.3f s; %.1f transactions per camera; "
              "recording rows left %s\n",
              cameras, total, per_camera[per_camera.size() / 2], per_camera.back(),
              static_cast<double>(transactions) / cameras, left.c_str());
  return 0;
}
