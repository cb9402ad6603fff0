// vdk_chunkfeeder: plays the stream receiver against a running recorder, for
// the benchmark and `make run` (built with the tests, never installed).
//
//   vdk_chunkfeeder --address unix:/path/vdk.sock --chunk-dir /dev/shm/x
//       [--camera ID:MAC ...] [--cameras N] [--channels 0,2] [--rate 1]
//       [--seconds S] [--burst] [--status-every S] [--bitrate BPS]
//       [--verify CONNINFO]
//
// Every stream sends one one-second chunk per 1/rate seconds, each chunk
// starting where the stream's last one ended on the wall clock. --cameras N
// adds the cameras "cam-<i>" with MACs "02000000<i as 4 hex digits>".
// --burst sends chunks of the first camera as fast as possible until the
// first RESOURCE_EXHAUSTED. --bitrate pads the H.264 to that many bits a
// second (125000 per KB of chunk). At the end (or on SIGINT/SIGTERM) it
// prints the calls, their outcomes, calls per second, client latency
// p50/p99 and the chunk bytes sent per second. --status-every S prints,
// every S seconds, one line per camera of what the recorder reports as
// recorded (its Notifications stream): per channel the chunks, their bytes,
// the container files written and the end of the last chunk, then the
// timelapse files. --verify then waits (up to 120 s) until every chunk
// answered OK has left the chunk area and counts what the recorder recorded
// from the container files that the database names ("recorded ..."): the
// frames of every stream against the frames of its chunks answered OK.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <pqxx/pqxx>

#include "common/timemanager.h"
#include "kwel_mediaformats/readerkwel.h"
#include "recordingstatus.h"
#include "support/chunkfeeder.h"

namespace {

namespace po = boost::program_options;
using namespace qv::vdk::feeder;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

struct Camera {
  std::string id;
  std::string mac;
};

struct Stats {
  std::mutex mutex;
  std::map<std::string, uint64_t> outcomes;
  std::vector<double> latencies_ms;
  uint64_t bytes = 0;

  void Add(const grpc::Status& status, double ms, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string key = status.ok() ? "OK" : std::to_string(status.error_code()) + " " + status.error_message();
    ++outcomes[key];
    latencies_ms.push_back(ms);
    if (status.ok()) bytes += size;
  }
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[at];
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What one stream had answered OK.
struct Answered {
  uint64_t frames = 0;
  uint64_t chunks = 0;
  std::vector<std::string> paths;
};

uint64_t CountFrames(const std::string& path) {
  int32_t result = 0;
  auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
  uint64_t frames = 0;
  if (!reader) return 0;
  while (reader->ReadFrame(result) != nullptr) ++frames;
  return frames;
}

// Waits for the recorder to take up every chunk answered OK, then compares
// the frames of each stream's container files with the frames answered.
void Verify(const std::string& conninfo, const std::map<std::pair<std::string, int>, Answered>& answered,
            int fps) {
  const auto begin = Clock::now();
  size_t waiting = 0;
  do {
    waiting = 0;
    for (const auto& [key, stream] : answered) {
      for (const auto& path : stream.paths) waiting += Exists(path) ? 1 : 0;
    }
    if (waiting == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (Clock::now() - begin < std::chrono::seconds(120));
  const double settle = std::chrono::duration<double>(Clock::now() - begin).count();
  std::map<std::pair<std::string, int>, uint64_t> recorded;
  pqxx::connection connection(conninfo);
  pqxx::nontransaction work(connection);
  const pqxx::result rows = work.exec(
      "SELECT \"folder\" || '/' || \"file\", \"cameraId\", \"channel\" FROM \"recordingFiles\" "
      "WHERE COALESCE(\"free\", false) = false AND \"type\" = 'rotating'");
  for (const auto& row : rows) {
    recorded[{row[1].c_str(), row[2].as<int>()}] += CountFrames(row[0].c_str());
  }
  uint64_t frames_ok = 0, frames = 0, chunks_ok = 0, complete = 0;
  for (const auto& [key, stream] : answered) {
    frames_ok += stream.frames;
    chunks_ok += stream.chunks;
    const uint64_t got = recorded.count(key) ? recorded[key] : 0;
    frames += std::min(got, stream.frames);
    complete += got >= stream.frames ? 1 : 0;
  }
  std::cout << "recorded chunks=" << (fps > 0 ? frames / static_cast<uint64_t>(fps) : 0) << " of " << chunks_ok
            << " answered OK, frames=" << frames << " of " << frames_ok << ", streams complete " << complete << " of "
            << answered.size() << ", chunks still in the chunk area " << waiting << " after " << settle << " s"
            << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  po::options_description options("vdk_chunkfeeder options");
  options.add_options()("help", "this text")("address", po::value<std::string>(), "recorder address")(
      "chunk-dir", po::value<std::string>(), "the recorder's chunk area")(
      "camera", po::value<std::vector<std::string>>()->composing(), "ID:MAC of one camera (repeatable)")(
      "cameras", po::value<int>()->default_value(0), "number of generated cameras cam-<i>")(
      "channels", po::value<std::string>()->default_value("0"), "comma-separated channels (0 HQ, 2 LQ)")(
      "rate", po::value<double>()->default_value(1.0), "chunks per second per stream")(
      "seconds", po::value<double>()->default_value(0), "run time; 0 runs until SIGINT or SIGTERM")(
      "burst", "send the first camera's chunks as fast as possible until refused")(
      "bitrate", po::value<int64_t>()->default_value(0), "H.264 bits per second (padded), 0 for the picture's own")(
      "verify", po::value<std::string>(), "database connection: count what was recorded")(
      "work-dir", po::value<std::string>(), "where ffmpeg's source goes (default: the chunk area)")(
      "status-every", po::value<double>()->default_value(0), "seconds between status lines; 0: none");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << options << std::endl;
    return 2;
  }
  if (vm.count("help") || !vm.count("address") || !vm.count("chunk-dir")) {
    std::cout << options << std::endl;
    return vm.count("help") ? 0 : 2;
  }
  const std::string address = vm["address"].as<std::string>();
  const std::string chunk_dir = vm["chunk-dir"].as<std::string>();
  std::vector<Camera> cameras;
  if (vm.count("camera")) {
    for (const std::string& c : vm["camera"].as<std::vector<std::string>>()) {
      const size_t colon = c.find(':');
      if (colon == std::string::npos) {
        std::cerr << "--camera wants ID:MAC, got " << c << std::endl;
        return 2;
      }
      cameras.push_back({c.substr(0, colon), c.substr(colon + 1)});
    }
  }
  for (int i = 0; i < vm["cameras"].as<int>(); ++i) {
    char mac[16];
    std::snprintf(mac, sizeof(mac), "02000000%04X", i & 0xFFFF);
    cameras.push_back({"cam-" + std::to_string(i), mac});
  }
  if (cameras.empty()) {
    std::cerr << "no camera: give --camera or --cameras" << std::endl;
    return 2;
  }
  std::vector<int> channels;
  std::stringstream list(vm["channels"].as<std::string>());
  for (std::string item; std::getline(list, item, ',');) channels.push_back(std::stoi(item));
  const double rate = std::max(0.01, vm["rate"].as<double>());
  const double seconds = vm["seconds"].as<double>();
  const std::string work_dir = vm.count("work-dir") ? vm["work-dir"].as<std::string>() : chunk_dir;
  const double status_every = vm["status-every"].as<double>();

  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
  H264Source source(work_dir, 10, 10, vm["bitrate"].as<int64_t>());
  if (!source.Ok()) {
    std::cerr << source.Error() << std::endl;
    return 1;
  }
  Feeder feeder(address);
  Stats stats;
  // A receiver sends a chunk once its second is over: the first one began a
  // second ago.
  const int64_t start_ms = GetTimeMillis() - 1000;

  if (vm.count("burst")) {
    ChunkWriter writer(source, chunk_dir, cameras[0].mac, channels.front(), start_ms);
    const auto begin = Clock::now();
    uint64_t calls = 0;
    while (!g_stop.load()) {
      const FedChunk chunk = writer.Next();
      const auto sent = Clock::now();
      const grpc::Status status = feeder.Send(MakeRequest(cameras[0].id, writer.Channel(), chunk, calls));
      stats.Add(status, std::chrono::duration<double, std::milli>(Clock::now() - sent).count(), FileSize(chunk.path));
      ++calls;
      if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        std::remove(chunk.path.c_str());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        std::cout << "burst: first RESOURCE_EXHAUSTED \"" << status.error_message() << "\" after " << calls
                  << " calls in " << ms << " ms" << std::endl;
        return 0;
      }
      if (!status.ok()) {
        std::cerr << "burst: call " << calls << " failed: " << status.error_code() << " " << status.error_message()
                  << std::endl;
        return 1;
      }
    }
    return 0;
  }

  struct Stream {
    Camera camera;
    ChunkWriter writer;
    uint64_t sequence = 0;
    Answered answered;  // under stats.mutex
  };
  std::vector<Stream> streams;
  for (const Camera& camera : cameras) {
    for (int channel : channels) streams.push_back({camera, ChunkWriter(source, chunk_dir, camera.mac, channel, start_ms), 0, {}});
  }
  std::unique_ptr<RecordingStatus> status;
  std::thread status_thread;
  if (status_every > 0) {
    std::vector<std::string> ids;
    for (const Camera& camera : cameras) ids.push_back(camera.id);
    status = std::make_unique<RecordingStatus>(feeder.Stub(), ids, channels);
    if (!status->WaitSubscribed(std::chrono::seconds(30))) {
      std::cerr << "no Notifications stream from " << address << std::endl;
      return 1;
    }
    status_thread = std::thread([&] {
      const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(status_every));
      for (auto next = Clock::now() + every; !g_stop.load(); next += every) {
        // In short steps, so that a signal ends the wait soon.
        while (!g_stop.load() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (g_stop.load()) return;
        for (const std::string& line : status->Lines(GetTimeMillis())) std::cout << line << std::endl;
      }
    });
  }
  const unsigned workers = std::max(1u, std::min<unsigned>(8, static_cast<unsigned>(streams.size())));
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const auto begin = Clock::now();
  const auto until = seconds > 0 ? begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))
                                 : Clock::time_point::max();
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // Streams w, w + workers, ... spread over the period.
      for (uint64_t round = 0; !g_stop.load(); ++round) {
        for (size_t s = w; s < streams.size() && !g_stop.load(); s += workers) {
          const auto due = begin + period * round + period * static_cast<int64_t>(s) / static_cast<int64_t>(streams.size());
          if (due >= until) return;
          std::this_thread::sleep_until(due);
          if (g_stop.load()) return;
          Stream& stream = streams[s];
          const FedChunk chunk = stream.writer.Next();
          const uint64_t size = FileSize(chunk.path);
          if (status) status->Expect(stream.camera.id, stream.writer.Channel(), chunk.end, size);
          const auto sent = Clock::now();
          const grpc::Status answer =
              feeder.Send(MakeRequest(stream.camera.id, stream.writer.Channel(), chunk, stream.sequence++));
          stats.Add(answer, std::chrono::duration<double, std::milli>(Clock::now() - sent).count(), size);
          // A refused chunk stays with the receiver, which drops it.
          if (!answer.ok()) {
            std::remove(chunk.path.c_str());
            if (status) status->Forget(stream.camera.id, stream.writer.Channel(), chunk.end);
          } else if (vm.count("verify")) {
            std::lock_guard<std::mutex> lock(stats.mutex);
            stream.answered.frames += chunk.frames.size();
            ++stream.answered.chunks;
            stream.answered.paths.push_back(chunk.path);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  g_stop.store(true);  // the run time is over: the status lines end too
  if (status_thread.joinable()) status_thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::lock_guard<std::mutex> lock(stats.mutex);
  uint64_t calls = 0;
  for (const auto& [key, count] : stats.outcomes) {
    std::cout << "outcome " << key << ": " << count << std::endl;
    calls += count;
  }
  std::cout << "streams " << streams.size() << " calls " << calls << " in " << elapsed << " s: "
            << (elapsed > 0 ? static_cast<double>(calls) / elapsed : 0) << " calls/s, p50 "
            << Percentile(stats.latencies_ms, 0.5) << " ms, p99 " << Percentile(stats.latencies_ms, 0.99)
            << " ms, " << (elapsed > 0 ? static_cast<double>(stats.bytes) / elapsed / 1e6 : 0) << " MB/s appended"
            << " bytes=" << stats.bytes << std::endl;
  if (vm.count("verify")) {
    std::map<std::pair<std::string, int>, Answered> answered;
    for (const Stream& stream : streams) answered[{stream.camera.id, stream.writer.Channel()}] = stream.answered;
    Verify(vm["verify"].as<std::string>(), answered, source.Fps());
  }
  return 0;
}
