// The recorder's resident size against the number of Notifications streams
// whose clients never read (raw HTTP/2, a stream window of 0): for each
// count, the streams are opened on a running recorder, held for a while
// (the largest resident size meanwhile counts), closed, and the resident
// size followed until it is back near where it started or the wait is over.
//
// Usage: stalled_streams_bench <address> <recorder pid> <logs dir>
//            [hold seconds] [counts...]
// (address: "unix:<path>" or "<IPv4>:<port>"; logs dir: the recorder's log
// directory, whose main logs count the subscriptions; hold: 15 s by
// default; counts: 10 100 1000 by default.) One line per count.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orvia/vexaron/recording/v1/api.pb.h"
#include "support/stalledstreams.h"
#include "support/vdktestsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace vdktest = qv::vdk::vdktest;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <address> <recorder pid> <logs dir> [hold seconds] [counts...]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const auto pid = static_cast<pid_t>(std::atoi(argv[2]));
  const std::string logs = argv[3];
  const int hold = argc > 4 ? std::atoi(argv[4]) : 15;
  std::vector<size_t> counts;
  for (int i = 5; i < argc; ++i) counts.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (counts.empty()) counts = {10, 100, 1000};
  const std::string subscribed = "<-# RequestDispatcher::SubscribeNotification id=";
  const std::string request = orvia::vexaron::recording::v1::NotificationsRequest().SerializeAsString();

  for (const size_t streams : counts) {
    const int64_t start = vdktest::ResidentKib(pid);
    const size_t before = vdktest::CountInMainLogs(logs, subscribed);
    vdktest::StalledStreams stalled(address);
    if (!stalled.Open(vdktest::StalledStreams::kNotifications, request, streams, std::min<size_t>(streams, 50))) {
      std::fprintf(stderr, "%zu streams: %s\n", streams, stalled.Error().c_str());
      return 1;
    }
    const Clock::time_point opened = Clock::now();
    int64_t peak = start;
    bool all = false;
    while (Clock::now() < opened + std::chrono::seconds(hold)) {
      peak = std::max(peak, vdktest::ResidentKib(pid));
      all = all || vdktest::CountInMainLogs(logs, subscribed) >= before + streams;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stalled.Close();
    const Clock::time_point closed = Clock::now();
    int64_t after = vdktest::ResidentKib(pid);
    while (after > start + 50 * 1024 && Clock::now() < closed + std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      after = vdktest::ResidentKib(pid);
    }
    const double back = std::chrono::duration<double>(Clock::now() - closed).count();
    std::printf("%4zu stalled streams%s: vdk RSS %lld KiB before, %lld KiB at most over %d s, %lld KiB %.1f s after "
                "the clients closed\n",
                streams, all ? "" : " (not all subscribed)", static_cast<long long>(start),
                static_cast<long long>(peak), hold, static_cast<long long>(after), back);
    std::fflush(stdout);
    // The recorder settles before the next count.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return 0;
}
