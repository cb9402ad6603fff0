/*
 * Listens on a Unix socket, and on TCP when asked, and gives each accepted connection its own
 * thread. That thread reads size-prefixed requests, decodes them strictly, checks their ids and
 * records them before answering from a queued test action, from real FFmpeg nodes or from a
 * built-in service with made-up frames. A broken rule is noted as a violation and ends the
 * connection. Script, recorded requests, violations and the connection list are shared with the
 * test under one mutex, while the node and frame tables belong to the connection's thread. Stop
 * must join every thread before the descriptors and the object go away.
 */
#include "peer/transcodepeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "kwel_abstraction/log.h"
#include "peer/ffmpegnodes.h"

namespace kwel::avcodec::testpeer {

namespace {

using kwel::abstraction::LOG_LEVEL_ERROR;

// Checked against the declared size, which counts the size word too, before the message buffer
// grows to it.
constexpr uint32_t kMaxRequestSize = 0xA00000 + 4096;  // a 10 MiB frame with its fields
constexpr uint32_t kMaxVariableField = 0xA00000;

// Payload of the scripted encoder's outputs. Their data size comes from size(), but Serve sets
// their width and height separately.
const std::vector<uint8_t> kCannedJpeg = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x08, 0x14, 0x14, 0x17, 0x14, 0x17, 0x1b,
    0x1b, 0x1b, 0x1b, 0x1b, 0x1b, 0x20, 0x1e, 0x20, 0x21, 0x21, 0x21, 0x20, 0x20, 0x20, 0x20, 0x21,
    0x21, 0x21, 0x24, 0x24, 0x24, 0x2a, 0x2a, 0x2a, 0x24, 0x24, 0x24, 0x21, 0x21, 0x24, 0x24, 0x28,
    0x28, 0x2a, 0x2a, 0x2e, 0x2f, 0x2e, 0x2b, 0x2b, 0x2a, 0x2b, 0x2f, 0x2f, 0x32, 0x32, 0x32, 0x3c,
    0x3c, 0x39, 0x39, 0x46, 0x46, 0x48, 0x56, 0x56, 0x67, 0xff, 0xc4, 0x00, 0x4a, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01,
    0x22, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02,
    0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0x00, 0x0f, 0xff, 0xd9,
};

// Appends the low width bytes, highest first: 0x0102 at width 4 gives 00 00 01 02, and 0x12345 at
// width 2 loses its top digit and gives 23 45.
void PutBE(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// send may accept only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error return; without it SIGPIPE would end the
// whole process.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// false when the peer closed or the socket failed before count bytes came.
bool ReadAll(int fd, uint8_t* data, size_t count) {
  while (count > 0) {
    // Asks for no more than is still missing, so bytes of the next request stay in the socket. A
    // return of 0 is the other side's orderly close.
    const ssize_t n = ::recv(fd, data, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Strict reader over one request body; any overrun is a violation.
class field_reader_t {
 public:
  // Keeps a pointer and a reference, not copies: the message buffer and the request must outlive
  // the reader.
  field_reader_t(const uint8_t* data, size_t size, peer_request_t& request)
      : at_(data), left_(size), request_(request) {}

  // Reads a big-endian number and stores it under its name, so 00 00 01 02 becomes 258. On failure
  // neither the request nor out changes, and the failure sticks: every later read returns false.
  bool Number(const char* name, int width, uint64_t* out = nullptr) {
    if (!ok_) return false;
    if (left_ < static_cast<size_t>(width)) return Fail(std::string("field ") + name + " beyond the declared size");
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | at_[i];
    at_ += width;
    left_ -= static_cast<size_t>(width);
    request_.numbers[name] = v;
    if (out != nullptr) *out = v;
    return true;
  }

  // Reads a 4-byte length and then that many bytes. The length is kept as a number called
  // name.length, even when the check below then rejects it.
  bool Var(const char* name) {
    uint64_t length = 0;
    if (!Number((std::string(name) + ".length").c_str(), 4, &length)) return false;
    // Comparing with left_ before the copy keeps the read inside the body. Length 0 passes and
    // stores an empty string.
    if (length > kMaxVariableField || length > left_) {
      return Fail(std::string("variable field ") + name + " length " + std::to_string(length) + " out of range");
    }
    request_.strings[name] = std::string(reinterpret_cast<const char*>(at_), length);
    at_ += length;
    left_ -= length;
    return true;
  }

  // Reports the result of all reads so far, which is why callers may ignore what their chain of
  // reads returned. Unread bytes count as a failure as well.
  bool Finish() {
    if (ok_ && left_ != 0) return Fail(std::to_string(left_) + " bytes after the last field");
    return ok_;
  }

  // Keeps only the first error text, the one nearest the cause. It returns false in every case so
  // that it can end a chain of && or be assigned to a validity flag.
  bool Fail(const std::string& text) {
    if (ok_) error_ = text;
    ok_ = false;
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  const uint8_t* at_;
  size_t left_;
  peer_request_t& request_;
  bool ok_ = true;
  std::string error_;
};

}  // namespace

// The size word counts itself: a body of the single byte 0x87 goes out as 00 00 00 05 87.
std::vector<uint8_t> MakeReply(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  PutBE(out, body.size() + 4, 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> MakeNodeIdReply(uint8_t code, uint64_t nodeId) {
  std::vector<uint8_t> body{code};
  PutBE(body, nodeId, 8);
  return MakeReply(body);
}

// dataSize is sent as given and not checked against data, which is what makes header-only frames
// possible: a 1280x720 picture can declare 1382400 bytes while the whole message is 25 bytes long.
std::vector<uint8_t> MakeFrameReply(uint64_t frameId, uint16_t width, uint16_t height, uint32_t fixedHeaderSize,
                                    uint32_t dataSize, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body{0x87};
  PutBE(body, frameId, 8);
  PutBE(body, width, 2);
  PutBE(body, height, 2);
  PutBE(body, fixedHeaderSize, 4);
  PutBE(body, dataSize, 4);
  body.insert(body.end(), data.begin(), data.end());
  return MakeReply(body);
}

const std::vector<uint8_t>& CannedJpeg() { return kCannedJpeg; }

// State of one connection; only its own thread touches the node tables.
struct TranscodePeer::connection_t {
  // A frame the scripted service has made but the client has not fetched yet. withData false means
  // that only the header is sent, though dataSize still names a picture size.
  struct output_t {
    uint64_t frameId;
    uint16_t width, height;
    uint32_t dataSize;
    bool withData;
  };
  struct node_t {
    uint8_t kind = 0;  // the create request's code
    // Target size of a scripted rescaler; 0 in either one stands for the peer's configured picture
    // size.
    uint16_t width = 0, height = 0;
    // First in, first out; used by the scripted service only, since FfmpegNodes holds its own
    // outputs.
    std::deque<output_t> outputs;
  };

  int index = 0;
  int fd = -1;  // guarded by the peer's mutex once the thread runs
  std::thread thread;
  std::map<uint64_t, node_t> nodes;
  // An id enters when its frame is fetched, not when it is made, so a client can't name a frame it
  // was never told about. Closing the node leaves its entries in place.
  std::map<uint64_t, uint8_t> frames;  // frame ids handed out, with the kind of node that made them
  uint64_t nextNodeId = 1;
  // Scripted service only; in FFmpeg mode the frame ids come from FfmpegNodes.
  uint64_t nextFrameId = 1;
  std::unique_ptr<FfmpegNodes> media;  // FFmpeg mode only
};

TranscodePeer::TranscodePeer() = default;
// Threads that are still joinable when destroyed would terminate the process, so they are joined
// here at the latest.
TranscodePeer::~TranscodePeer() { Stop(); }

// An empty tcpAddress means Unix socket only. On failure the descriptors opened so far stay in the
// members, and Stop closes them without trying to join an accept thread that never started.
bool TranscodePeer::Start(const std::string& unixPath, const std::string& tcpAddress) {
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) return false;
  unixPath_ = unixPath;
  unixFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // Using >= leaves room for the terminating NUL that is copied along with the path.
  if (unixFd_ < 0 || unixPath.size() >= sizeof(un.sun_path)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodePeer: cannot listen on " << unixPath;
    return false;
  }
  // The socket file of an earlier run must go before bind, which fails when the path already
  // exists.
  std::memcpy(un.sun_path, unixPath.c_str(), unixPath.size() + 1);
  ::unlink(unixPath.c_str());
  if (::bind(unixFd_, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0 || ::listen(unixFd_, 16) != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodePeer: cannot listen on " << unixPath << ": " << std::strerror(errno);
    return false;
  }
  if (!tcpAddress.empty()) {
    // The last colon separates the port, so the colons inside a bracketed IPv6 address do no harm:
    // "[::1]:9000" splits into "[::1]" and 9000. Without any colon the whole text is the host and
    // the port is 0.
    const size_t colon = tcpAddress.rfind(':');
    std::string host = tcpAddress.substr(0, colon);
    const int port = colon == std::string::npos ? 0 : std::atoi(tcpAddress.c_str() + colon + 1);
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (!host.empty() && host.front() == '[') {
      // Drops both brackets, since inet_pton doesn't accept them: "[::1]" becomes "::1".
      host = host.substr(1, host.size() - 2);
      family = AF_INET6;
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return false;
      length = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
      length = sizeof(sockaddr_in);
    }
    tcpFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a restarted peer bind its port again while old connections linger in TIME_WAIT.
    if (tcpFd_ >= 0) setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (tcpFd_ < 0 || ::bind(tcpFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(tcpFd_, 16) != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodePeer: cannot listen on " << tcpAddress << ": " << std::strerror(errno);
      return false;
    }
    // With port 0 the kernel picks a free one, so the real port has to be read back from the
    // socket.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    getsockname(tcpFd_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    tcpPort_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  started_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// The order matters: first end the accept thread so that no connection can be added, then unblock
// and join the connection threads, and close the listening descriptors last. A second call finds
// everything reset and does nothing.
void TranscodePeer::Stop() {
  if (started_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that an accept in progress has either already listed its
      // connection, which is then shut down below, or sees the flag and closes it.
      stopping_ = true;
    }
    const char byte = 0;
    (void)!::write(wakePipe_[1], &byte, 1);
    acceptThread_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& c : connections_) {
        // Wakes a thread blocked in recv or send. Serve closes the descriptor and sets it to -1
        // under the same mutex, so a number that has since been reused is never shut down here.
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    // Joined without the mutex, because Serve takes it on its way out and would deadlock. The list
    // can't change any more, as the accept thread is gone.
    for (auto& c : connections_) {
      if (c->thread.joinable()) c->thread.join();
    }
    started_ = false;
  }
  for (int* fd : {&unixFd_, &tcpFd_, &wakePipe_[0], &wakePipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (!unixPath_.empty()) {
    ::unlink(unixPath_.c_str());
    unixPath_.clear();
  }
}

void TranscodePeer::AcceptLoop() {
  for (;;) {
    // TCP comes last so that it can be left out by lowering the count when there is no TCP socket.
    pollfd fds[3] = {{wakePipe_[0], POLLIN, 0}, {unixFd_, POLLIN, 0}, {tcpFd_, POLLIN, 0}};
    const nfds_t count = tcpFd_ >= 0 ? 3 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at before the listeners, so a stop wins over waiting clients.
    if (fds[0].revents != 0) return;
    for (nfds_t i = 1; i < count; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Held until the thread object is stored, so Serve, which starts by taking the same mutex,
      // can't run ahead of it.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      auto connection = std::make_unique<connection_t>();
      // Entries are never removed, so the index stays valid for the peer's lifetime and the list
      // size is the number of connections accepted.
      connection->index = static_cast<int>(connections_.size());
      connection->fd = fd;
      // Points to the heap object, which stays put when the owning pointer is moved into the list.
      connection_t* raw = connection.get();
      connections_.push_back(std::move(connection));
      raw->thread = std::thread([this, raw] { Serve(raw); });
      changed_.notify_all();
    }
  }
}

// Queues an action for one future request with this code; code 0 matches any request.
void TranscodePeer::Script(uint8_t code, peer_action_t action) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.emplace_back(code, std::move(action));
}

// The bytes are sent exactly as given, so they must carry their own size word, as MakeReply adds
// it, unless a broken frame is wanted.
void TranscodePeer::ScriptReply(uint8_t code, std::vector<uint8_t> bytes) {
  peer_action_t action;
  action.kind = peer_action_t::REPLY;
  action.bytes = std::move(bytes);
  Script(code, std::move(action));
}

// Takes the oldest matching entry and removes it. With 7:A, 0:B, 7:C queued, a request with code 4
// takes B, and the next two with code 7 take A and C.
bool TranscodePeer::TakeAction(uint8_t code, peer_action_t& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = script_.begin(); it != script_.end(); ++it) {
    if (it->first == 0 || it->first == code) {
      action = std::move(it->second);
      script_.erase(it);
      return true;
    }
  }
  return false;
}

void TranscodePeer::Record(peer_request_t request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

// Only notes the failure; the caller has to leave its loop for the connection to close.
void TranscodePeer::Violation(int connection, const std::string& text) {
  KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodePeer: connection " << connection << " closed: " << text;
  std::lock_guard<std::mutex> lock(mutex_);
  violations_.push_back(text);
  changed_.notify_all();
}

// In the request loop, continue means that this request is done, with or without an answer, and
// break outside a switch ends the connection.
void TranscodePeer::Serve(connection_t* c) {
  int fd = -1;
  {
    // The local copy stays valid for the whole loop, as only this thread closes the descriptor, at
    // the end.
    std::lock_guard<std::mutex> lock(mutex_);
    fd = c->fd;
  }
  if (ffmpeg_) c->media = std::make_unique<FfmpegNodes>();
  std::vector<uint8_t> message;
  for (;;) {
    uint8_t sizeWord[4];
    // Ending here, between two requests, is a normal close and no violation; ending inside a body
    // is one.
    if (!ReadAll(fd, sizeWord, 4)) break;
    const uint32_t size = (uint32_t{sizeWord[0]} << 24) | (uint32_t{sizeWord[1]} << 16) |
                          (uint32_t{sizeWord[2]} << 8) | sizeWord[3];
    // The smallest request is 5 bytes, the size word and the code. A request refused here is not
    // recorded, as its body is never read.
    if (size < 5 || size > kMaxRequestSize) {
      Violation(c->index, "declared size " + std::to_string(size) + " out of range");
      break;
    }
    // The size word stays at the front, so the code is at index 4, the fields start at 5, and the
    // recorded bytes match the wire.
    message.assign(sizeWord, sizeWord + 4);
    message.resize(size);
    if (!ReadAll(fd, message.data() + 4, size - 4)) {
      Violation(c->index, "connection ended inside a request of " + std::to_string(size) + " bytes");
      break;
    }

    peer_request_t request;
    request.connection = c->index;
    request.code = message[4];
    request.rawSize = size;
    // Keeps just the beginning of large requests; rawSize still tells the full size.
    request.raw.assign(message.begin(), message.begin() + std::min<size_t>(size, kMaxRecordedBytes));
    field_reader_t in(message.data() + 5, size - 5, request);

    // Decode the fields of the code, strictly.
    uint64_t nodeId = 0, frameId = 0, value = 0;
    // Each chain lists the fields in wire order and stops at the first failure, which the reader
    // remembers until Finish.
    switch (request.code) {
      case 1:
        in.Var("codecName") && in.Number("decoderFlag", 1);
        break;
      case 2:
        in.Number("algorithm", 4) && in.Number("targetWidth", 2) && in.Number("targetHeight", 2) &&
            in.Var("targetFormatName") && in.Number("cropLeft", 2) && in.Number("cropTop", 2) &&
            in.Number("cropWidth", 2) && in.Number("cropHeight", 2) && in.Number("vflip", 1) &&
            in.Number("hflip", 1) && in.Number("scale_to_fit", 1) && in.Number("rotation_degrees", 2);
        break;
      case 3:
        in.Var("codecName") && in.Number("bitrate", 4) && in.Number("qualityCoefficient", 4) &&
            in.Number("gopSize", 1) && in.Number("maxBFramesInSequence", 1) && in.Number("gifSpeedupFactor", 8) &&
            in.Number("rcLookAhead", 1) && in.Number("referenceFramesCount", 1) &&
            in.Number("disableInternalCache", 1) && in.Var("profile") && in.Var("level") && in.Var("preset") &&
            in.Var("tuning");
        break;
      case 4:
        in.Number("nodeId", 8, &nodeId) && in.Number("clockRate", 4) && in.Number("dts", 8) &&
            in.Number("cts", 4) && in.Var("frame");
        break;
      case 5:
        in.Number("nodeId", 8, &nodeId) && in.Number("srcFrameNodeId", 8, &frameId);
        break;
      case 6:
        in.Number("nodeId", 8, &nodeId) && in.Number("srcFrameNodeId", 8, &frameId) && in.Number("clockRate", 4) &&
            in.Number("dts", 8) && in.Number("cts", 4) && in.Number("forceKeyFrame", 1, &value) &&
            (value <= 1 || in.Fail("force-key-frame flag " + std::to_string(value)));
        break;
      case 7:
      case 8:
      case 9:
        in.Number("nodeId", 8, &nodeId);
        break;
      case 10:
        in.Number("version", 4, &value) && (value == 1 || in.Fail("version request carries " + std::to_string(value)));
        break;
      case 11:
        in.Number("clientType", 2) && in.Var("clientName");
        break;
      default:
        in.Fail("unknown request code " + std::to_string(request.code));
        break;
    }
    bool valid = in.Finish();

    // Node and frame ids must be ones this connection handed out.
    auto node = c->nodes.end();
    if (valid && request.code >= 4 && request.code <= 9) {
      node = c->nodes.find(nodeId);
      // A create request's code doubles as the node's kind: code 4 needs a node made by 1, code 5
      // one made by 2, code 6 one made by 3. Codes 7 to 9 take any kind.
      const uint8_t wantKind = request.code == 4 ? 1 : request.code == 5 ? 2 : request.code == 6 ? 3 : 0;
      if (node == c->nodes.end()) {
        valid = in.Fail("unknown node id " + std::to_string(nodeId));
      } else if (wantKind != 0 && node->second.kind != wantKind) {
        valid = in.Fail("node id " + std::to_string(nodeId) + " is of another kind");
      }
    }
    if (valid && (request.code == 5 || request.code == 6)) {
      const auto frame = c->frames.find(frameId);
      // Encoder output (kind 3) is never a source. Rescaling takes decoder frames only, while
      // encoding also takes rescaled ones, so a frame of kind 2 passes with code 6 and fails with
      // code 5.
      if (frame == c->frames.end() || frame->second == 3 || (request.code == 5 && frame->second != 1)) {
        valid = in.Fail("unknown source frame id " + std::to_string(frameId));
      }
    }
    // Recorded before the verdict, so refused requests show up too, and before any answer, so a
    // test that has its reply also finds the request.
    Record(request);
    if (!valid) {
      Violation(c->index, in.Error());
      break;
    }

    peer_action_t action;
    // CLOSE, NO_ANSWER and REPLY bypass the service, so a scripted reply to a create request
    // registers no node and later use of its id is a violation. DELAY and SINGLE_BYTES let the
    // service run and change only how its reply is sent.
    const bool scripted = TakeAction(request.code, action);
    if (scripted && action.kind == peer_action_t::CLOSE) break;
    if (scripted && action.kind == peer_action_t::NO_ANSWER) continue;
    if (scripted && action.kind == peer_action_t::REPLY) {
      if (!WriteAll(fd, action.bytes.data(), action.bytes.size()) || action.closeAfter) break;
      continue;
    }

    std::vector<uint8_t> reply;
    if (c->media) {
      // The FFmpeg-backed service.
      std::string failure;
      switch (request.code) {
        case 1:
        case 2:
        case 3: {
          const uint64_t id = c->nextNodeId++;
          failure = c->media->Create(id, request);
          if (failure.empty()) {
            c->nodes[id].kind = request.code;
            // A reply code is the request code with the top bit set: 3 is answered with 0x83.
            reply = MakeNodeIdReply(static_cast<uint8_t>(0x80 | request.code), id);
          }
          break;
        }
        case 4:
          // Decode, rescale and encode get no reply of their own; the client collects the result
          // with code 7.
          failure = c->media->Decode(nodeId, request);
          break;
        case 5:
          failure = c->media->Rescale(nodeId, frameId);
          break;
        case 6:
          failure = c->media->Encode(nodeId, request);
          break;
        case 7: {
          ffmpeg_output_t out;
          if (c->media->TakeOutput(nodeId, out)) {
            // From here on the client may use this frame as a source, within the limits of the
            // node kind stored with it.
            c->frames[out.frameId] = node->second.kind;
            reply = MakeFrameReply(out.frameId, out.width, out.height, out.fixedHeaderSize, out.dataSize, out.data);
          } else {
            // A body of the code alone tells the client that no frame is ready.
            reply = MakeReply({0x87});
          }
          break;
        }
        case 8:
          failure = c->media->Flush(nodeId);
          break;
        case 9:
          c->media->Close(nodeId);
          c->nodes.erase(node);
          break;
        case 10:
          reply = MakeReply({0x8A, 0, 0, 0, 1});
          break;
        default:
          break;
      }
      if (!failure.empty()) {
        Violation(c->index, failure);
        break;
      }
    } else {
      // The scripted service.
      switch (request.code) {
        case 1:
        case 2:
        case 3: {
          const uint64_t id = c->nextNodeId++;
          connection_t::node_t& created = c->nodes[id];
          created.kind = request.code;
          if (request.code == 2) {
            created.width = static_cast<uint16_t>(request.numbers["targetWidth"]);
            created.height = static_cast<uint16_t>(request.numbers["targetHeight"]);
          }
          reply = MakeNodeIdReply(static_cast<uint8_t>(0x80 | request.code), id);
          break;
        }
        case 4: {
          const uint16_t w = pictureWidth_.load(), h = pictureHeight_.load();
          // Three halves of the pixel count is the size of a 4:2:0 picture: 1920x1080 gives
          // 3110400 bytes.
          node->second.outputs.push_back({c->nextFrameId++, w, h, uint32_t{w} * h * 3 / 2, false});
          break;
        }
        case 5: {
          // Each dimension falls back on its own, without keeping the aspect ratio: a 640x0 target
          // with 1920x1080 pictures gives 640x1080. The lower bound of 1 keeps the data size from
          // being zero when a picture dimension is 0.
          const uint16_t w = node->second.width != 0 ? node->second.width : pictureWidth_.load();
          const uint16_t h = node->second.height != 0 ? node->second.height : pictureHeight_.load();
          node->second.outputs.push_back({c->nextFrameId++, w, h, std::max<uint32_t>(1, uint32_t{w} * h * 3 / 2), false});
          break;
        }
        case 6:
          node->second.outputs.push_back(
              {c->nextFrameId++, 16, 16, static_cast<uint32_t>(kCannedJpeg.size()), true});
          break;
        case 7:
          if (node->second.outputs.empty()) {
            reply = MakeReply({0x87});
          } else {
            // Copied, because pop_front destroys the element.
            const connection_t::output_t out = node->second.outputs.front();
            node->second.outputs.pop_front();
            c->frames[out.frameId] = node->second.kind;
            reply = MakeFrameReply(out.frameId, out.width, out.height, 0, out.dataSize,
                                   out.withData ? kCannedJpeg : std::vector<uint8_t>{});
          }
          break;
        case 9:
          c->nodes.erase(node);
          break;
        case 10:
          reply = MakeReply({0x8A, 0, 0, 0, 1});
          break;
        // Flush lands here as well: scripted outputs are queued at once, so there is nothing to
        // drain.
        default:
          break;
      }
    }
    // No reply was due. A DELAY or SINGLE_BYTES action taken for such a request is used up without
    // effect.
    if (reply.empty()) continue;
    if (scripted && action.kind == peer_action_t::DELAY) {
      std::this_thread::sleep_for(action.delay);
    }
    if (scripted && action.kind == peer_action_t::SINGLE_BYTES) {
      bool ok = true;
      // Spaces the writes so that the client sees them as separate reads;
      // a delay set in the action makes it a slow drip.
      const std::chrono::microseconds spacing =
          action.delay.count() > 0 ? std::chrono::microseconds(action.delay) : std::chrono::microseconds(200);
      // At the default spacing a 25-byte header-only frame takes at least 5 ms.
      for (size_t i = 0; ok && i < reply.size(); ++i) {
        ok = WriteAll(fd, &reply[i], 1);
        std::this_thread::sleep_for(spacing);
      }
      if (!ok) break;
      continue;
    }
    if (!WriteAll(fd, reply.data(), reply.size())) break;
  }

  // Every way out of the loop ends here. Closing and resetting the descriptor under the mutex
  // keeps Stop from touching it afterwards.
  std::lock_guard<std::mutex> lock(mutex_);
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
  c->fd = -1;
  ++closed_;
  changed_.notify_all();
}

// Returns a copy, so the test can read it while connection threads go on recording.
std::vector<peer_request_t> TranscodePeer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> TranscodePeer::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

// Counts all connections since the start, closed ones included.
int TranscodePeer::ConnectionsAccepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(connections_.size());
}

int TranscodePeer::ConnectionsClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// count is a total since the start, not a number of new requests, so the call returns at once when
// that many were already recorded. False means the timeout passed first.
bool TranscodePeer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Also a running total; it rises for each connection that ends, whichever side ended it.
bool TranscodePeer::WaitForClosed(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

}  // namespace kwel::avcodec::testpeer
