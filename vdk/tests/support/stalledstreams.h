// Server streams whose client never reads, over raw HTTP/2 on loopback:
// each connection announces a stream flow-control window of 0 and is not
// read after the server's settings have been acknowledged, so the server
// can send headers but no message. The recorder sees what a stalled or
// hostile client costs it. Used by the end-to-end tests and the subscriber
// benchmark.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::vdk::vdktest {

class StalledStreams {
 public:
  // The gRPC methods that the recorder streams from.
  static constexpr const char* kNotifications = "/orvia.vexaron.recording.v1.RecordingAPI/Notifications";
  static constexpr const char* kLiveTimelapse = "/orvia.vexaron.streaming.v1.StreamingAPI/LiveTimelapse";

  // address: "unix:<path>" or "<IPv4 address>:<port>".
  explicit StalledStreams(std::string address);
  // Closes every connection.
  ~StalledStreams();
  StalledStreams(const StalledStreams&) = delete;
  StalledStreams& operator=(const StalledStreams&) = delete;

  // Opens streams calls of method, each sending request (a serialized
  // request message), spread over connections connections. False, with
  // the reason in Error, when a connection could not be made or written.
  bool Open(const std::string& method, const std::string& request, size_t streams, size_t connections);
  // Closes every connection (the server sees the clients go).
  void Close();
  size_t Streams() const { return streams_; }
  const std::string& Error() const { return error_; }

 private:
  // A connection with the preface and settings exchanged; -1 on failure.
  int Connect();

  std::string address_;
  std::vector<int> sockets_;
  size_t streams_ = 0;
  std::string error_;
};

}  // namespace qv::vdk::vdktest
