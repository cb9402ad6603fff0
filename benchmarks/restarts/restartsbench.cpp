// restarts_bench: the vdk program stopped under load, end to end. Cameras
// with two streams each (channels 0 and 2) send a one-second chunk per
// second per stream through a receiver that sends a refused or unanswered
// chunk again; the recorder is stopped a number of times at moments the
// load chooses, in turn with SIGTERM (an orderly stop, the first) and
// SIGKILL, so that five stops are three SIGTERM and two SIGKILL, and the
// database is stopped for a while in between; at the end the receiver's
// ledger is checked against the frames of the container files. Run by
// benchmarks/restarts_bench.sh, which makes the database, the cameras and
// the folders.
//
//   restarts_bench --conn <libpq conn> --video <dir> --chunks <dir> --work <dir>
//       [--cameras 64] [--stops 5] [--db-stop-cmd CMD --db-start-cmd CMD]
//       [--db-down 15] [--seed N]
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <grpcpp/grpcpp.h>

#include "common/timemanager.h"
#include "orvia/vexaron/recording/v1/test.grpc.pb.h"
#include "support/chunkfeeder.h"
#include "support/retryingreceiver.h"
#include "support/vdktestsupport.h"

namespace {

namespace po = boost::program_options;
namespace rec = orvia::vexaron::recording::v1;
using namespace qv::vdk;
using Clock = std::chrono::steady_clock;

// Gets its result from the command's standard output alone, read to the end; the exit status is
// dropped. A shell that cannot be started and a command that prints nothing both give an empty
// string. Because pclose waits for the shell, the caller goes on only after the command has ended,
// which the database stop and start below rely on.
std::string Run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = ::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Wraps the text in single quotes so that the shell takes it as one word. A quote inside closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The SQL below
// needs this, as it holds quotes of its own.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Holds one recorder process at a time. The environment and work folder stay the same over all
// starts, so a restarted process meets the logs, database and chunks its predecessor left. Start
// has to come before Stop, since process_ is null until then.
class Recorder {
 public:
  Recorder(std::map<std::string, std::optional<std::string>> env, std::string work)
      : env_(std::move(env)), work_(std::move(work)) {}

  // Starts the program and waits for its start-up to end; the seconds it
  // took, or a negative value.
  double Start() {
    // The logs keep the lines of earlier starts, so success is one line more than before: after
    // two starts the count is 2 and the wait ends at 3. It has to be counted before the process is
    // launched, or a quick start could be missed.
    const size_t before = vdktest::CountInMainLogs(work_ + "/logs", "Startup is successful");
    const auto begin = Clock::now();
    process_ = std::make_unique<vdktest::VdkProcess>(std::vector<std::string>{"--config", work_ + "/vdk.json"}, env_,
                                                     work_);
    while (vdktest::CountInMainLogs(work_ + "/logs", "Startup is successful") <= before) {
      // A start that logs nothing within three minutes gives -1, which main tells from a duration
      // by its sign.
      if (Clock::now() - begin > std::chrono::minutes(3)) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::chrono::duration<double>(Clock::now() - begin).count();
  }
  // The program's exit status (128 + the signal that ended it).
  int Stop(int signal) {
    // Waiting for the process to end keeps two recorders from sharing the socket and folders when
    // Start follows.
    process_->Signal(signal);
    return process_->Wait();
  }

 private:
  std::map<std::string, std::optional<std::string>> env_;
  std::string work_;
  std::unique_ptr<vdktest::VdkProcess> process_;
};

// Returns -1 when the call fails, which the caller's test for an empty queue treats as not empty
// yet. The lost counter is written only on success, so it keeps the value of the last answered
// call.
int32_t QueueSize(rec::TestAPI::Stub& stub, uint64_t* lost) {
  grpc::ClientContext context;
  // Without a deadline a recorder that does not answer would block the polling loop past its own
  // time limit.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  rec::StatusResponse status;
  if (!stub.Status(&context, rec::StatusRequest(), &status).ok()) return -1;
  if (lost) *lost = status.lost_chunks();
  return status.queue_size();
}

}  // namespace

// Starts the recorder, feeds it while stopping and restarting it, lets the receiver and the queue
// drain, stops it a last time and only then compares ledger and files. Exit status 2 means bad
// options, 1 a stalled run or a failed check.
int main(int argc, char** argv) {
  po::options_description options("restarts_bench options");
  options.add_options()("help", "this text")("conn", po::value<std::string>(), "the recorder's database")(
      "video", po::value<std::string>(), "the recording volume's video folder")(
      "chunks", po::value<std::string>(), "the chunk area")("work", po::value<std::string>(), "logs and sockets")(
      "cameras", po::value<int>()->default_value(64), "cameras cam-<i> with MACs 02000000<i as 4 hex digits>")(
      "stops", po::value<int>()->default_value(5), "stops, SIGTERM and SIGKILL in turn, SIGTERM first")(
      "db-stop-cmd", po::value<std::string>()->default_value(""), "stops the database")(
      "db-start-cmd", po::value<std::string>()->default_value(""), "starts it again")(
      "db-down", po::value<int>()->default_value(15), "seconds the database stays stopped")(
      "seed", po::value<unsigned>(), "of the stop moments");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << options << std::endl;
    return 2;
  }
  for (const char* required : {"conn", "video", "chunks", "work"}) {
    if (!vm.count(required) || vm.count("help")) {
      std::cout << options << std::endl;
      return vm.count("help") ? 0 : 2;
    }
  }
  const std::string conn = vm["conn"].as<std::string>();
  const std::string work = vm["work"].as<std::string>();
  const std::string chunks = vm["chunks"].as<std::string>();
  const int cameras = vm["cameras"].as<int>();
  const int stops = vm["stops"].as<int>();
  // The seed is printed in the summary, so that the same load amounts can be drawn again with
  // --seed.
  const unsigned seed = vm.count("seed") ? vm["seed"].as<unsigned>() : std::random_device()();
  std::mt19937 random(seed);
  const std::string address = "unix:" + work + "/vdk.sock";

  std::map<std::string, std::optional<std::string>> env = {
      {"KWEL_VDK_LOG_PATH", work + "/logs/vdk"},   {"KWEL_VDK_JSON_DB_PATH", work + "/jsonDb"},
      {"KWEL_VDK_TMPFS_PATH", chunks},              {"KWEL_VDK_VIDEO_PATH", vm["video"].as<std::string>()},
      {"KWEL_VDK_SERVER_ADDRESS", address},         {"KWEL_VDK_DB_CONN", conn},
      {"KWEL_VDK_FILE_SIZE", "67108864"},           {"KWEL_VDK_NUM_RECYCLE_FILES", "4"}};
  vdktest::AddRoomyDisk(env);
  std::filesystem::create_directories(work + "/logs");
  Recorder recorder(env, work);
  std::vector<double> startups;
  // Measured before any chunk is sent, so the first value is a start without load, unlike those
  // after the stops.
  startups.push_back(recorder.Start());
  if (startups.back() < 0) {
    std::cerr << "vdk did not start" << std::endl;
    return 1;
  }

  feeder::H264Source source(work, 10, 10);
  if (!source.Ok()) {
    std::cerr << source.Error() << std::endl;
    return 1;
  }
  feeder::RetryingReceiver::Options receiving;
  receiving.address = address;
  receiving.chunk_dir = chunks;
  receiving.start_ms = GetTimeMillis();
  for (int i = 0; i < cameras; ++i) {
    char mac[16];
    // The mask keeps the number to four hex digits, so the text is 12 characters and fits the
    // buffer with its terminator. Camera 26 becomes 02000000001A.
    std::snprintf(mac, sizeof(mac), "02000000%04X", i & 0xFFFF);
    for (int channel : {0, 2}) receiving.streams.push_back({"cam-" + std::to_string(i), mac, channel});
  }
  // Each stream yields one chunk per second, so 64 cameras with two streams give 128.
  const uint64_t rate = receiving.streams.size();  // answers OK per second while all goes well
  feeder::RetryingReceiver receiver(source, receiving);
  const auto began = Clock::now();
  receiver.Start();
  const auto guard = std::chrono::minutes(3);
  // With 128 streams this draws between 128 and 640 chunks.
  std::uniform_int_distribution<uint64_t> load(rate, 5 * rate);  // 1 to 5 s of chunks between events
  // Five stops give 2, so the outage follows the second stop and its restart. A single stop gives
  // 0, which stop + 1 cannot equal, and the database is left alone.
  const int db_stop_after = stops / 2;
  int terms = 0;
  for (int stop = 0; stop < stops; ++stop) {
    const int signal = stop % 2 == 0 ? SIGTERM : SIGKILL;
    const char* name = signal == SIGTERM ? "SIGTERM" : "SIGKILL";
    terms += signal == SIGTERM ? 1 : 0;
    // The target counts from the chunks accepted so far, so a stop comes only once the recorder
    // has taken new load since its last restart. If that takes longer than the guard, the run ends
    // as stalled.
    if (!receiver.WaitForAccepted(receiver.Accepted() + load(random), guard)) {
      std::cerr << "the load stalled before stop " << stop + 1 << " (" << name << ")" << std::endl;
      return 1;
    }
    const uint64_t answered = receiver.Accepted();
    const auto signalled = Clock::now();
    const int exit_status = recorder.Stop(signal);
    std::cout << "stop " << stop + 1 << " " << name << " after " << answered << " chunks answered OK: exit status "
              << exit_status << " in " << std::chrono::duration<double>(Clock::now() - signalled).count() << " s"
              << std::endl;
    startups.push_back(recorder.Start());
    if (startups.back() < 0) {
      std::cerr << "vdk did not start again" << std::endl;
      return 1;
    }
    if (stop + 1 == db_stop_after && !vm["db-stop-cmd"].as<std::string>().empty()) {
      // Lets the restarted recorder take load before the database goes away. Unlike the wait
      // before a stop, a timeout here does not end the run.
      receiver.WaitForAccepted(receiver.Accepted() + load(random), guard);
      std::cout << "database stopped after " << receiver.Accepted() << " chunks answered OK" << std::endl;
      Run(vm["db-stop-cmd"].as<std::string>());
      // The recorder keeps running during the pause; the accepted counts printed on both sides
      // show how many chunks it answered OK meanwhile.
      std::this_thread::sleep_for(std::chrono::seconds(vm["db-down"].as<int>()));
      Run(vm["db-start-cmd"].as<std::string>());
      std::cout << "database started again at " << receiver.Accepted() << " chunks answered OK" << std::endl;
    }
  }
  // About three more seconds of chunks, 384 for 128 streams, show that the recorder takes load
  // again after the last event.
  receiver.WaitForAccepted(receiver.Accepted() + 3 * rate, guard);
  const bool drained = receiver.Finish(guard);
  const double fed = std::chrono::duration<double>(Clock::now() - began).count();

  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto test = rec::TestAPI::NewStub(channel);
  uint64_t lost_counter = 0;
  const auto until = Clock::now() + guard;
  // Chunks answered OK may still be queued, so the recorder is given until the guard to empty its
  // queue. A failed status call gives -1 and is tried again.
  while (QueueSize(*test, &lost_counter) != 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The recorder has ended before the tally reads rows and files, so it no longer changes them.
  // This stop is not among those counted in terms.
  const int status = recorder.Stop(SIGTERM);

  // The tally asks the callback for the container files of a stream, in order of their start time.
  // Rows marked free are left out, while a null in that column counts as not free.
  const feeder::RestartTally tally = feeder::Tally(
      receiver,
      [&](const feeder::ReceiverStream& stream) {
        std::vector<std::string> paths;
        // The options make psql skip its start-up file and print bare rows, one path per line. The
        // connection string and the query are quoted separately, so each reaches psql as one
        // argument.
        const std::string out = Run("psql -XAt " + Quoted(conn) + " -c " +
                                    Quoted("SELECT folder || '/' || file FROM \"recordingFiles\" WHERE \"cameraId\" = '" +
                                           stream.camera_id + "' AND channel = " + std::to_string(stream.channel) +
                                           " AND NOT COALESCE(free, false) ORDER BY start"));
        size_t from = 0;
        // Takes the text before each newline and skips blank lines; empty output gives no paths.
        for (size_t at; (at = out.find('\n', from)) != std::string::npos; from = at + 1) {
          if (at > from) paths.push_back(out.substr(from, at - from));
        }
        return paths;
      },
      source.Fps());
  std::cout << cameras << " cameras x 2 streams, " << stops << " stops (" << terms << " SIGTERM, " << stops - terms
            << " SIGKILL), seed " << seed << ", " << fed
            << " s of feeding" << (drained ? "" : " (not every chunk answered in the end)") << std::endl;
  std::cout << "chunks answered OK " << tally.accepted << ", recorded " << tally.recorded << ", lost " << tally.lost
            << ", duplicated " << tally.duplicated << ", given up " << tally.given_up << ", refused "
            << tally.refused << ", recorded with their answer lost " << tally.answer_lost << std::endl;
  if (!tally.first_problem.empty()) std::cout << "first problem: " << tally.first_problem << std::endl;
  // One value more than there are stops: the first start, then one per restart.
  std::cout << "start-ups to \"Startup is successful\" (s):";
  for (double s : startups) std::cout << " " << s;
  std::cout << std::endl;
  // The lost counter comes from the last process alone, whereas the log counts cover all starts,
  // since they share one log folder.
  std::cout << "lost_chunks of the last recorder " << lost_counter << ", vdk exit status " << status
            << ", \"Failed to get creation time\" lines "
            << vdktest::CountInMainLogs(work + "/logs", "Failed to get creation time")
            << ", chunks found recorded before a restart "
            << vdktest::CountInMainLogs(work + "/logs", "not appending it again") << ", kept at start-ups "
            << vdktest::CountInMainLogs(work + "/logs", ": answered OK and not recorded yet") << " accepted and "
            << vdktest::CountInMainLogs(work + "/logs", ": the receiver may send it again") << " spared" << std::endl;
  for (const auto& [text, count] : receiver.Answers()) std::cout << "answer " << count << " x " << text << std::endl;
  // Success needs the recorded chunks to equal those answered OK, with none lost or duplicated.
  // Refused chunks, lost answers and an incomplete drain are printed but do not by themselves
  // change the exit status.
  return tally.lost == 0 && tally.duplicated == 0 && tally.recorded == tally.accepted ? 0 : 1;
}
