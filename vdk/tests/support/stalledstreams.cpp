/*
 * Opens gRPC calls with hand-written HTTP/2 frames on plain sockets, which gives full control over
 * the announced window and over when reading stops. Open gets its connections from Connect, which
 * exchanges preface and settings, then encodes one header block and one message and writes them
 * for each stream. The sockets stay in sockets_ until Close, and a failed step leaves its reason
 * in error_.
 */
#include "support/stalledstreams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace qv::vdk::vdktest {

namespace {

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4;
// The meaning of a flag depends on the frame type: 0x1 ends the stream on a DATA frame but marks
// an acknowledgement on SETTINGS.
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr uint16_t kEnablePush = 0x2, kInitialWindowSize = 0x4;
constexpr int kSettingsWaitMillis = 10000;  // against a server that never answers

// Network byte order, the top eight bits dropped: 300 becomes 00 01 2C.
void Put24(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>((value >> 16) & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

void Put32(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xFF));
  Put24(out, value & 0xFFFFFF);
}

// A frame is a 9-byte header (24-bit length, type, flags, stream number with the reserved top bit
// cleared) and the payload. The settings acknowledgement is 00 00 00 04 01 00 00 00 00. Payloads
// are not split, so each must fit the peer's maximum frame size.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string frame;
  Put24(frame, static_cast<uint32_t>(payload.size()));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  Put32(frame, stream & 0x7FFFFFFF);
  return frame + payload;
}

// An integer with a 7-bit prefix (the string lengths of the header block).
void PutHpackLength(std::string& out, size_t value) {
  // Up to 126 the length fits the prefix. From 127 on, the rest follows in groups of seven bits,
  // lowest first, the high bit set while more follow: 300 leaves 173 and becomes 7F AD 01.
  if (value < 127) {
    out.push_back(static_cast<char>(value));
    return;
  }
  out.push_back(static_cast<char>(127));
  value -= 127;
  while (value >= 128) {
    out.push_back(static_cast<char>((value % 128) | 0x80));
    value /= 128;
  }
  out.push_back(static_cast<char>(value));
}

// A literal header field without indexing, with a new name, no Huffman
// coding: the simplest form every decoder takes.
void PutHeader(std::string& block, const std::string& name, const std::string& value) {
  // The zero byte says that the name is spelled out and not indexed. The decoder's table stays
  // unchanged, so the same block can be sent again on every stream.
  block.push_back('\0');
  PutHpackLength(block, name.size());
  block += name;
  PutHpackLength(block, value.size());
  block += value;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only a part, hence the loop. MSG_NOSIGNAL turns a connection closed by the
    // peer into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes, waiting at most until the deadline of the
// exchange.
bool ReadExactly(int fd, size_t size, std::string& out) {
  out.resize(size);
  size_t done = 0;
  // A size of 0 succeeds without polling, as a frame with no payload needs.
  while (done < size) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kSettingsWaitMillis);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t n = ::recv(fd, out.data() + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the peer closed the connection before size bytes came.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

StalledStreams::StalledStreams(std::string address) : address_(std::move(address)) {}

StalledStreams::~StalledStreams() { Close(); }

int StalledStreams::Connect() {
  sockaddr_storage peer{};
  socklen_t peer_size = 0;
  const std::string unix_prefix = "unix:";
  if (address_.compare(0, unix_prefix.size(), unix_prefix) == 0) {
    auto* local = reinterpret_cast<sockaddr_un*>(&peer);
    const std::string path = address_.substr(unix_prefix.size());
    // The path must leave room for its terminating zero, which is copied too.
    if (path.size() >= sizeof(local->sun_path)) {
      error_ = "socket path too long: " + path;
      return -1;
    }
    local->sun_family = AF_UNIX;
    std::memcpy(local->sun_path, path.c_str(), path.size() + 1);
    peer_size = sizeof(sockaddr_un);
  } else {
    auto* inet = reinterpret_cast<sockaddr_in*>(&peer);
    const size_t colon = address_.rfind(':');
    if (colon == std::string::npos || ::inet_pton(AF_INET, address_.substr(0, colon).c_str(), &inet->sin_addr) != 1) {
      error_ = "neither unix:<path> nor an IPv4 address with a port: " + address_;
      return -1;
    }
    inet->sin_family = AF_INET;
    inet->sin_port = htons(static_cast<uint16_t>(std::stoi(address_.substr(colon + 1))));
    peer_size = sizeof(sockaddr_in);
  }
  // SOCK_CLOEXEC keeps the socket out of executed child programs, which would otherwise hold the
  // connection open after Close.
  const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), peer_size) != 0) {
    // The text is built before close, which may change errno.
    error_ = std::string("connect: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::string settings;
  // Each setting is a 16-bit id and a 32-bit value, so the two make a 12-byte payload.
  for (const auto& [id, value] : {std::pair<uint16_t, uint32_t>{kEnablePush, 0}, {kInitialWindowSize, 0}}) {
    settings.push_back(static_cast<char>(id >> 8));
    settings.push_back(static_cast<char>(id & 0xFF));
    Put32(settings, value);
  }
  if (!WriteAll(fd, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(kSettings, 0, 0, settings))) {
    error_ = std::string("write: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // The server's settings are acknowledged, so that it keeps the
  // connection; nothing is read after them.
  for (;;) {
    std::string header;
    std::string payload;
    if (!ReadExactly(fd, 9, header)) {
      error_ = "no settings from the server";
      ::close(fd);
      return -1;
    }
    const auto* h = reinterpret_cast<const uint8_t*>(header.data());
    const size_t length = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
    if (!ReadExactly(fd, length, payload)) {
      error_ = "short frame from the server";
      ::close(fd);
      return -1;
    }
    // Other frames, the acknowledgement of our own settings among them, are read and dropped until
    // the server's settings come.
    if (h[3] == kSettings && (h[4] & kAck) == 0) break;
  }
  if (!WriteAll(fd, Frame(kSettings, kAck, 0, ""))) {
    error_ = std::string("write: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool StalledStreams::Open(const std::string& method, const std::string& request, size_t streams,
                          size_t connections) {
  std::vector<int> fresh;
  for (size_t i = 0; i < connections; ++i) {
    const int fd = Connect();
    if (fd < 0) {
      // Connections are all or nothing: sockets_ is not touched until each one has been made.
      for (int open : fresh) ::close(open);
      return false;
    }
    fresh.push_back(fd);
  }
  std::string block;
  PutHeader(block, ":method", "POST");
  PutHeader(block, ":scheme", "http");
  PutHeader(block, ":path", method);
  // A Unix socket has no host name of its own.
  PutHeader(block, ":authority", address_.compare(0, 5, "unix:") == 0 ? "localhost" : address_);
  PutHeader(block, "content-type", "application/grpc");
  PutHeader(block, "te", "trailers");
  // gRPC puts a compression byte and a 32-bit length before the message, so a 5-byte request is
  // sent as 10 bytes.
  std::string message(1, '\0');  // not compressed
  Put32(message, static_cast<uint32_t>(request.size()));
  message += request;
  bool ok = true;
  for (size_t i = 0; i < streams && ok; ++i) {
    // Streams go round the connections in turn, and a client's stream numbers are odd and rising.
    // Five streams over two connections give 1, 3, 5 on the first and 1, 3 on the second.
    // connections must not be 0 when streams are asked for.
    const size_t connection = i % connections;
    const auto stream = static_cast<uint32_t>(2 * (i / connections) + 1);
    ok = WriteAll(fresh[connection],
                  Frame(kHeaders, kEndHeaders, stream, block) + Frame(kData, kEndStream, stream, message));
  }
  // Kept even after a failed write, so that Close still closes them; streams_ grows only on
  // success.
  sockets_.insert(sockets_.end(), fresh.begin(), fresh.end());
  if (!ok) {
    error_ = std::string("write: ") + std::strerror(errno);
    return false;
  }
  streams_ += streams;
  return true;
}

void StalledStreams::Close() {
  for (int fd : sockets_) ::close(fd);
  // Clearing the list lets Close run again, as from the destructor, without closing a descriptor
  // twice.
  sockets_.clear();
  streams_ = 0;
}

}  // namespace qv::vdk::vdktest
