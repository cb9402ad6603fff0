// Test stand-in for the transcoding service, written from the wire protocol.
// It listens on a Unix socket (and optionally TCP), serves one thread per
// connection, checks every request strictly (declared size equals the
// bytes, variable lengths in range, known codes, node and frame ids it
// issued) and closes the connection with a log line on any violation. It
// records the raw bytes and decoded fields of every request for tests.
//
// FFmpeg mode (EnableFfmpeg before Start): the nodes decode, scale and
// encode for real, as peer/ffmpegnodes.h describes; scripts still apply.
//
// Scripted mode: node ids count from 1; decoders and rescalers answer each
// input with one header-only frame (data size above 0, no data bytes),
// encoders with one canned JPEG. A test can replace the answer to the next
// request of a code with a given reply, a reply in 1-byte writes, a delay,
// no answer, or closing the connection.
//
// Test support only: never linked into the programs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kwel::avcodec::testpeer {

// One request as the peer received it.
struct peer_request_t {
  int connection = 0;          // accept order, from 0
  uint8_t code = 0;
  uint32_t rawSize = 0;        // bytes of the whole request
  std::vector<uint8_t> raw;    // the bytes, the first kMaxRecordedBytes of them
  std::map<std::string, uint64_t> numbers;  // fixed fields by wire name
  std::map<std::string, std::string> strings;  // variable fields by wire name
};

inline constexpr uint32_t kMaxRecordedBytes = 1 << 20;

struct peer_action_t {
  enum Kind { REPLY, SINGLE_BYTES, DELAY, NO_ANSWER, CLOSE };
  Kind kind = REPLY;
  std::vector<uint8_t> bytes;  // REPLY: written as they are, size word included
  std::chrono::milliseconds delay{0};  // DELAY: before the reply; SINGLE_BYTES: between bytes
  bool closeAfter = false;     // REPLY: close the connection after writing
};

// Reply messages for scripts: the size word is computed from the body.
std::vector<uint8_t> MakeReply(const std::vector<uint8_t>& body);
std::vector<uint8_t> MakeNodeIdReply(uint8_t code, uint64_t nodeId);
// A frame reply whose header announces dataSize and that carries data
// (possibly fewer bytes than announced).
std::vector<uint8_t> MakeFrameReply(uint64_t frameId, uint16_t width, uint16_t height, uint32_t fixedHeaderSize,
                                    uint32_t dataSize, const std::vector<uint8_t>& data);
// The JPEG the scripted encoders return.
const std::vector<uint8_t>& CannedJpeg();

class TranscodePeer {
 public:
  TranscodePeer();
  ~TranscodePeer();
  TranscodePeer(const TranscodePeer&) = delete;
  TranscodePeer& operator=(const TranscodePeer&) = delete;

  // Listens on unixPath and, when tcpAddress is set ("127.0.0.1:0",
  // "[::1]:0"; port 0 picks one), on TCP. False with a log line on failure.
  bool Start(const std::string& unixPath, const std::string& tcpAddress = "");
  void Stop();

  uint16_t TcpPort() const { return tcpPort_; }
  const std::string& UnixPath() const { return unixPath_; }

  // The next request with this code (0: any code) gets the action instead
  // of its scripted answer. Actions of one code apply in order.
  void Script(uint8_t code, peer_action_t action);
  void ScriptReply(uint8_t code, std::vector<uint8_t> bytes);
  // Real decoding, scaling and encoding for the connections made afterwards.
  void EnableFfmpeg() { ffmpeg_ = true; }

  // Size of the pictures the scripted decoders report (320x240 at first).
  void SetScriptedPictureSize(uint16_t width, uint16_t height) {
    pictureWidth_ = width;
    pictureHeight_ = height;
  }

  std::vector<peer_request_t> Requests() const;
  std::vector<std::string> Violations() const;
  int ConnectionsAccepted() const;
  int ConnectionsClosed() const;

  // Wait on the peer's events, at most timeout as a guard against hangs.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForClosed(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct connection_t;
  void AcceptLoop();
  void Serve(connection_t* connection);
  bool TakeAction(uint8_t code, peer_action_t& action);
  void Record(peer_request_t request);
  void Violation(int connection, const std::string& text);

  std::string unixPath_;
  int unixFd_ = -1;
  int tcpFd_ = -1;
  uint16_t tcpPort_ = 0;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  bool started_ = false;

  // One lock for all shared state; connection threads hold it only briefly.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<connection_t>> connections_;
  std::deque<std::pair<uint8_t, peer_action_t>> script_;
  std::vector<peer_request_t> requests_;
  std::vector<std::string> violations_;
  int closed_ = 0;
  bool stopping_ = false;
  std::atomic<bool> ffmpeg_{false};
  std::atomic<uint16_t> pictureWidth_{320};
  std::atomic<uint16_t> pictureHeight_{240};
};

}  // namespace kwel::avcodec::testpeer
