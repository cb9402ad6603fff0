/*
 * Gives recording tests a configured recorder and surroundings they control: chunk files in shared
 * memory, a host that notes requests instead of acting on them, and a relay that database traffic
 * passes through. Initialisation makes the temporary directory first, because the log path, the
 * transcoder socket and the removal at exit all use its name. Timers that reach the host wait in
 * its list until a test runs them. The relay has one accepting thread and two pump threads per
 * connection, which share the socket list under a mutex and the cut state as an atomic flag.
 */
#include "support/pipelinetesting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "qvcommon/console.h"
#include "support/testdatabase.h"
#include "vdk/cameramanager.h"
#include "vdk/recordingservice.h"

namespace qv::vdk::pipelinetest {

namespace fs = std::filesystem;
namespace mf = kwel::mediaformats;

namespace {

// The directory of the configuration and log files, removed at exit.
char g_service_dir[] = "/tmp/vdkpipelineXXXXXX";

void RemoveServiceDir() {
  std::error_code error;
  fs::remove_all(g_service_dir, error);
}

}  // namespace

void InitRecordingServiceOnce() {
  static const bool done = [] {
    // mkdtemp replaces the XXXXXX inside g_service_dir itself, so RemoveServiceDir and
    // TranscoderSocketPath have the real directory name only from here on.
    char* dir = ::mkdtemp(g_service_dir);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    std::atexit(&RemoveServiceDir);
    const std::string config = std::string(dir) + "/vdk.json";
    // One timelapse rendition of HQ H.264, so that HQ H.264 segments are
    // offered for transcoding.
    std::ofstream(config) << R"({"trace": {"stream_manager": 1, "camera_manager": 1},
      "transcoder": {"h264": {"0": [{"channel": 2, "codec": "h264", "bitrate": 500000, "gopSize": 30,
        "rcLookAhead": 10, "profile": "main", "preset": "fast", "level": "3.1", "tuning": "film",
        "idrFrequency": 1000, "width": 640, "algorithm": "bicubic"}]}}})";
    ::setenv("KWEL_VDK_LOG_PATH", (std::string(dir) + "/vdk").c_str(), 1);
    ::setenv("KWEL_VDK_TRANSCODER_URI", ("unix://" + TranscoderSocketPath()).c_str(), 1);
    ::unsetenv("QV_EXTERNAL_DIR");
    ::unsetenv("QV_INTERNAL_DIR");
    // Each command run through Console gets this one answer, whatever it asks. The runner has to
    // be in place before Init.
    Console::SetCommandRunner([](const std::string&) { return std::string("6.2.85\n"); });
    if (RecordingService::GetInstance()->Init(config) != 0) throw std::runtime_error("Init failed");
    return true;
  }();
  (void)done;
}

std::string TranscoderSocketPath() { return std::string(g_service_dir) + "/transcoder.sock"; }

ChunkArea::ChunkArea() {
  char dir[] = "/dev/shm/vdkchunksXXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp in /dev/shm failed");
  path_ = dir;
}

ChunkArea::~ChunkArea() {
  std::error_code error;
  fs::remove_all(path_, error);
}

Chunk ChunkArea::Write(int64_t start, int64_t end, size_t payload) {
  mf::testing::RecordingBuilder builder;
  builder.OpenPartition();
  // 90 kHz stream clock starting at a per-chunk offset.
  const int64_t dts0 = static_cast<int64_t>(counter_ + 1) * 90000 * 4000;
  // Ties the wall clock to dts0, which moves on by 360000000 ticks, or 4000 seconds, with each
  // step of counter_: a first chunk starts at 360000000, a second at 720000000.
  builder.ClockSync(start, dts0);
  const int64_t span = std::max<int64_t>(end - start, 1);
  const int frames = 4;
  for (int f = 0; f < frames; ++f) {
    // Whole milliseconds: a span of 1000 gives 0, 333, 666 and 1000, so the last frame falls
    // exactly on the end. An end at or before start counts as a span of 1 and gives 0, 0, 0 and 1.
    const int64_t offset_ms = span * f / (frames - 1);
    builder.Video(dts0 + offset_ms * 90, f == 0, f == 0 ? payload : 500);
  }
  builder.ClosePartition();
  Chunk chunk;
  chunk.path = path_ + "/chunk_" + std::to_string(counter_++) + ".tzr";
  std::ofstream(chunk.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(builder.Data().data()), static_cast<std::streamsize>(builder.Data().size()));
  chunk.frames = builder.frames;
  chunk.start = builder.frames.front().wallClock;
  chunk.end = builder.frames.back().wallClock;
  return chunk;
}

// Shares counter_ with Write, so a garbage file also moves the stream clock of the next chunk.
std::string ChunkArea::WriteGarbage() {
  const std::string path = path_ + "/garbage_" + std::to_string(counter_++) + ".tzr";
  std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
  return path;
}

bool RecordingHost::TranscodeSegment(const std::shared_ptr<Segment>& segment) {
  if (!has_transcoding_thread) return false;
  transcoded.push_back(segment);
  return true;
}

bool RecordingHost::CloseTranscoders(const std::string& camera_id) {
  // Runs before the check below, so a test's callback is called even when the request is then
  // refused.
  if (on_close_transcoders) on_close_transcoders();
  if (!has_transcoding_thread) return false;
  closed_transcoders.push_back(camera_id);
  return true;
}

void RecordingHost::RecordingDeletedNotification(const std::string& camera_id, qv::StreamType, qv::StreamChannel channel,
                                                 uint64_t start, uint64_t end) {
  deletions.push_back({camera_id, channel, start, end});
}

void RecordingHost::RecoverFile(const qv::FileInfo& file, const qv::StreamInfo&,
                                std::shared_ptr<std::atomic<bool>> recovery_ongoing) {
  recoveries.push_back({file, std::move(recovery_ongoing)});
}

void RecordingHost::RunForStreamLater(const std::string& camera_id, qv::StreamChannel channel, qv::StreamType type,
                                      std::chrono::milliseconds delay, std::function<void(StreamManager&)> work) {
  timers.push_back({camera_id, channel, type, delay, std::move(work)});
}

size_t RecordingHost::RunTimers(StreamManager& stream) {
  std::vector<Timer> due;
  // Swapping empties the list before any work runs, so work that asks for another timer cannot
  // disturb the loop. If two are due and one asks again, the result is 2 and one timer waits for
  // the next call.
  due.swap(timers);
  for (Timer& timer : due) timer.work(stream);
  return due.size();
}

size_t RecordingHost::RunTimers(CameraManager& camera) {
  std::vector<Timer> due;
  due.swap(timers);
  for (Timer& timer : due) {
    // Looked up anew for each timer, since earlier work may have changed the streams; a timer
    // whose stream is not found is dropped.
    if (auto stream = camera.GetStreamManager(timer.channel, timer.type, nullptr, false)) timer.work(*stream);
  }
  return due.size();
}

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("relay: cannot listen");
  }
  socklen_t length = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses listen_fd_. The socket already listens, so a client may
  // connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpRelay::~TcpRelay() {
  // Set before the shutdown that wakes accept, so that the acceptor sees it and returns. With the
  // acceptor joined, pumps_ can no longer grow while it is walked, and the sockets are closed only
  // after the last pump has ended.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  Cut();
  for (std::thread& pump : pumps_) pump.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [client, server] : links_) {
    ::close(client);
    ::close(server);
  }
}

// Shuts the sockets down but leaves them open: the pumps still hold the descriptor numbers, which
// the system could give to another file after a close.
void TcpRelay::Cut() {
  cut_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [client, server] : links_) {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
}

void TcpRelay::Restore() { cut_ = false; }

void TcpRelay::AcceptLoop() {
  while (!stop_) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stop_) return;
      continue;
    }
    // A client's connect succeeds while the relay is cut, and the connection then ends at once
    // instead of being refused.
    if (cut_) {
      ::close(client);
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    links_.emplace_back(client, server);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
    pumps_.emplace_back([this, client, server] { Pump(server, client); });
  }
}

// Copies one direction until end of file or an error. Shutting down both sockets afterwards wakes
// the opposite pump from its read, so one side closing ends the whole link.
void TcpRelay::Pump(int from, int to) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof(buffer));
    if (n <= 0) break;
    ssize_t written = 0;
    while (written < n) {
      // A peer that has gone must not raise SIGPIPE in the test process.
      const ssize_t w = ::send(to, buffer + written, static_cast<size_t>(n - written), MSG_NOSIGNAL);
      if (w <= 0) break;
      written += w;
    }
    if (written < n) break;
  }
  ::shutdown(to, SHUT_RDWR);
  ::shutdown(from, SHUT_RDWR);
}

int FixturePort() {
  const std::string conn = qv::test::TestConnString();
  std::smatch match;
  if (!std::regex_search(conn, match, std::regex("port=(\\d+)"))) throw std::runtime_error("no port in " + conn);
  return std::stoi(match[1]);
}

std::string TcpConnString(const std::string& dbname, int port) {
  std::string conn = qv::test::WithDatabase(qv::test::TestConnString(), dbname);
  conn = std::regex_replace(conn, std::regex("host=\\S*"), "host=127.0.0.1");
  conn = std::regex_replace(conn, std::regex("port=\\d+"), "port=" + std::to_string(port));
  return conn + " connect_timeout=2";
}

std::shared_ptr<qv::ConnectionPool> MakeQuickPool(const std::string& conn_str) {
  qv::ConnectionPool::Config config;
  config.min_size = 1;
  config.max_size = 2;
  config.target_pool_size = 1;
  config.grow_wait_time = 20;
  config.max_wait_time = 100;
  return std::make_shared<qv::ConnectionPool>(conn_str, config, nullptr);
}

}  // namespace qv::vdk::pipelinetest
