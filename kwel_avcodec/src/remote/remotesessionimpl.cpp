/*
 * Carries requests to the transcoding service over one stream socket and reads its length-prefixed
 * replies. Init checks the settings, connects and may announce the client; after that each
 * operation tests the descriptor, sends its request through SendResult and, for the create calls
 * and GetFrame, reads the reply with ReadRawMessage into the shared buffer. The other operations
 * wait for no answer. Replies are matched to requests by order and code byte alone, so a request
 * that has a reply must have it read before the next one is sent.
 */
#include "remote/remotesessionimpl.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "common/platform.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::avcodec {

using internal::remote::RemoteSessionImpl;

// err may be null and is written on success too, with 0. A session that fails Init is destroyed
// here, and its destructor closes a socket left open.
std::unique_ptr<RemoteSession> RemoteSession::Create(const remote_session_settings_t& settings, int32_t* err) {
  auto session = std::make_unique<RemoteSessionImpl>(settings);
  const int32_t result = session->Init();
  if (err != nullptr) *err = result;
  if (result != 0) return nullptr;
  return session;
}

}  // namespace kwel::avcodec

namespace kwel::avcodec::internal::remote {

using kwel::abstraction::LOG_LEVEL_ERROR;
using namespace kwel::errors;

#define SESSION_LOG(operation) KWEL_LOG(LOG_LEVEL_ERROR) << "<-# RemoteSessionImpl::" << operation

namespace {

constexpr uint32_t kBufferGranule = 4096;
constexpr size_t kMaxUnixPathLength = sizeof(sockaddr_un::sun_path) - 1;  // 107
// Negative like the minus errno results of Receive, so its callers need a single sign test for
// every kind of failure.
constexpr int64_t kPeerClosed = -104;
constexpr int64_t kReceiveTimedOut = -110;

// The time-out override; an unreadable or negative value keeps the default.
int64_t ReadIoTimeoutMs() {
  const std::string text = getEnvironmentVariable(kIoTimeoutVariable);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "500ms" keeps the default, while "0" is accepted and
  // turns the time-outs off.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return kDefaultIoTimeoutMs;
  }
  return value;
}

std::string TimestampText(const kwel::media::dts_cts_t& ts) { return ts.ToString(); }

}  // namespace

RemoteSessionImpl::RemoteSessionImpl(const remote_session_settings_t& settings) : settings_(settings) {}

RemoteSessionImpl::RemoteSessionImpl(int connectedFd, const remote_session_settings_t& settings)
    : settings_(settings), fd_(connectedFd) {}

RemoteSessionImpl::~RemoteSessionImpl() {
  if (fd_ >= 0) ::close(fd_);
}

// A descriptor of -1 is the mark of a closed session that the operations test first. It also keeps
// the destructor from closing a number the process may have reused since.
void RemoteSessionImpl::CloseSocket() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int32_t RemoteSessionImpl::Init() {
  // Equal emptiness means both or neither are set; exactly one kind of address is required.
  if (settings_.ip.empty() == settings_.unixSocketPath.empty()) {
    SESSION_LOG("Init") << " FAILED! Invalid remote session settings: ip=" << settings_.ip
                        << " unixSocketPath=" << settings_.unixSocketPath;
    return KWEL_MAKE_ERROR(AVCODEC_ERR_INVALID_SESSION_SETTINGS);
  }
  if (!settings_.ip.empty() && settings_.port == 0) {
    SESSION_LOG("Init") << " FAILED! Invalid remote session settings: ip=" << settings_.ip
                        << " port=" << settings_.port;
    return KWEL_MAKE_ERROR(AVCODEC_ERR_INVALID_SESSION_SETTINGS);
  }
  // ConnectSocketUnix copies the path and its terminating zero without a check of its own and
  // relies on this limit.
  if (settings_.unixSocketPath.size() > kMaxUnixPathLength) {
    SESSION_LOG("Init") << " FAILED! Invalid remote session settings: unixSocketPath=" << settings_.unixSocketPath;
    return KWEL_MAKE_ERROR(AVCODEC_ERR_INVALID_SESSION_SETTINGS);
  }

  // Has to be read before connecting, as ConnectSocket puts the value on the new socket.
  ioTimeoutMs_ = ReadIoTimeoutMs();
  int32_t result = settings_.ip.empty() ? ConnectSocketUnix() : ConnectSocketTcp();
  if (result != 0) {
    // An address text that is not numeric is refused without a line: names
    // are never resolved here.
    if (result != AVCODEC_ERR_INVALID_SESSION_SETTINGS) {
      SESSION_LOG("Init") << " FAILED! Failed to connect to remote session: err=" << result;
    }
    return result;
  }

  // A client with neither type nor name sends no REQUEST_INIT. When it is sent, no reply is read
  // for it.
  if (settings_.clientType != 0 || !settings_.clientName.empty()) {
    result = SendResult(sender_.Init(fd_, settings_.clientType, settings_.clientName));
    if (result < 0) {
      SESSION_LOG("Init") << " FAILED! Failed to send REQUEST_INIT: err=" << result;
      return KWEL_MAKE_ERROR(AVCODEC_ERR_REMOTE_IO);
    }
  }
  return 0;
}

int32_t RemoteSessionImpl::ConnectSocketUnix() {
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, settings_.unixSocketPath.c_str(), settings_.unixSocketPath.size() + 1);
  // The terminating zero is not part of the address length.
  const uint32_t length = static_cast<uint32_t>(offsetof(sockaddr_un, sun_path) + settings_.unixSocketPath.size());
  return ConnectSocket(AF_UNIX, &address, length);
}

// Shared last step for both address families. After a failure past socket(), the descriptor stays
// in fd_ and is closed by the destructor.
int32_t RemoteSessionImpl::ConnectSocket(int family, const void* address, uint32_t length) {
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    // Saved first, because the logging below may itself change errno.
    const int err = errno;
    SESSION_LOG("ConnectSocket") << " FAILED! Failed to create socket: err=" << fd_ << " errno=" << err
                                 << " strerror=" << std::strerror(err);
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  // Time-outs go on before connecting, so that a hung service can stall
  // neither the connect nor any later send or receive for ever.
  if (ioTimeoutMs_ > 0) {
    timeval tv{};
    // 1500 ms is split into 1 s and 500000 us, which keeps the microseconds below one million.
    tv.tv_sec = static_cast<time_t>(ioTimeoutMs_ / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ioTimeoutMs_ % 1000) * 1000);
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
      const int err = errno;
      SESSION_LOG("ConnectSocket") << " FAILED! Failed to set socket time-outs: errno=" << err
                                   << " strerror=" << std::strerror(err);
      return KWEL_MAKE_ERRNO_ERROR(err);
    }
  }
  const int rc = ::connect(fd_, static_cast<const sockaddr*>(address), length);
  if (rc != 0) {
    const int err = errno;
    SESSION_LOG("ConnectSocket") << " FAILED! Failed to connect to remote session: err=" << rc << " errno=" << err
                                 << " strerror=" << std::strerror(err);
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  return 0;
}

// Makes room for count more bytes behind the valid ones. Since valid_ never exceeds capacity_, the
// subtraction cannot wrap. Growing replaces the buffer, so pointers into the old one, such as a
// RemoteFrame's data, end here.
bool RemoteSessionImpl::EnsureCapacity(uint32_t count) {
  if (capacity_ - valid_ >= count) return true;
  const uint64_t wanted = static_cast<uint64_t>(count) + valid_;
  // Rounds up to whole granules: 5000 wanted bytes become 8192. The 64-bit sum keeps a large count
  // from wrapping to a small allocation.
  const uint64_t rounded = (wanted + kBufferGranule - 1) / kBufferGranule * kBufferGranule;
  // The non-throwing form turns a lack of memory into false, which Receive reports as -ENOMEM.
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[rounded]);
  if (!grown) return false;
  if (valid_ != 0) std::memcpy(grown.get(), buffer_.get(), valid_);
  buffer_ = std::move(grown);
  capacity_ = static_cast<uint32_t>(rounded);
  return true;
}

int64_t RemoteSessionImpl::Receive(uint32_t count, SteadyClock::time_point deadline) {
  if (!EnsureCapacity(count)) return -ENOMEM;
  // The loop runs until the whole announced count is in; with a time-out
  // every read waits only for what is left of the reply's deadline, so a
  // peer that drips bytes cannot stretch it.
  uint32_t got = 0;
  while (got < count) {
    if (ioTimeoutMs_ > 0) {
      // Rounded up so that a last fraction of a millisecond still counts as 1 and not as a
      // deadline already passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return kReceiveTimedOut;
      pollfd ready{fd_, POLLIN, 0};
      // poll takes an int, so a longer time-out is waited for in several rounds of the loop.
      const int polled = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
      if (polled < 0 && errno != EINTR) return -static_cast<int64_t>(errno);
      if (polled <= 0) continue;  // the deadline is checked again
    }
    // With a time-out, poll does the waiting and recv must not block past the deadline; without
    // one, recv itself may block for the full count.
    const int flags = ioTimeoutMs_ > 0 ? MSG_DONTWAIT : MSG_WAITALL;
    const ssize_t n = ::recv(fd_, buffer_.get() + valid_ + got, count - got, flags);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      continue;
    }
    // The requested length is above 0 inside the loop, so 0 from a stream socket means the peer
    // has ended its side.
    if (n == 0) return kPeerClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (ioTimeoutMs_ > 0) continue;  // readable without data: wait again
      return kReceiveTimedOut;
    }
    return -static_cast<int64_t>(errno);
  }
  // Counted once everything is in: a receive that fails midway leaves valid_ as it was.
  valid_ += got;
  return got;
}

// Reads the size word, then the body. Callers test the descriptor first; a failure on either read
// closes the socket, because the position in the stream is then unknown.
int32_t RemoteSessionImpl::ReadRawMessage() {
  // One deadline for the whole reply, on the monotonic clock.
  const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::milliseconds(ioTimeoutMs_);
  valid_ = 0;
  int64_t received = Receive(4, deadline);
  if (received < 0) {
    SESSION_LOG("ReadRawMessage") << " FAILED! Failed to read raw message: err=" << received;
    CloseSocket();
    return KWEL_MAKE_ERROR(AVCODEC_ERR_REMOTE_IO);
  }
  const uint8_t* b = buffer_.get();
  // The size is big-endian and includes its own four bytes: 00 00 00 19 is 25 and announces a body
  // of 21 bytes.
  const uint32_t size = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                        (static_cast<uint32_t>(b[2]) << 8) | b[3];
  // Checked before the size is used to grow the buffer. The subtraction of 4 below relies on the
  // lower bound being at least 4.
  if (size < kMinReplySize || size > kMaxReplySize) {
    SESSION_LOG("ReadRawMessage") << " FAILED! Invalid message size: size=" << size;
    CloseSocket();
    return KWEL_MAKE_ERROR(AVCODEC_ERR_REMOTE_IO);
  }
  // The body overwrites the size word, which puts the code byte at buffer_[0], where the callers
  // and the parsers look for it.
  valid_ = 0;
  received = Receive(size - 4, deadline);
  if (received < 0) {
    SESSION_LOG("ReadRawMessage") << " FAILED! Failed to read raw message: err=" << received;
    valid_ = 0;
    CloseSocket();
    return KWEL_MAKE_ERROR(AVCODEC_ERR_REMOTE_IO);
  }
  return 0;
}

// Reduces a sender's result to 0 or a negative code, so the byte count does not reach the callers.
int32_t RemoteSessionImpl::SendResult(int64_t sent) {
  if (sent >= 0) return 0;
  const int32_t result = static_cast<int32_t>(sent);
  // A refused build sent nothing; any send failure may have sent a part.
  if (ErrorModule(result) == ERR_MODULE_ERRNO) CloseSocket();
  return result;
}

// Shared second half of the create calls, run right after the request was sent. With logged false,
// failures of reading, code check and parsing are returned without a line.
template <typename Response>
int64_t RemoteSessionImpl::FinishCreate(const char* operation, const char* requestName, bool logged) {
  int32_t result = ReadRawMessage();
  if (result != 0) {
    if (logged) {
      SESSION_LOG(operation) << " FAILED! Failed to read raw message: err=" << result;
    }
    return result;
  }
  Response response;
  if (valid_ == 0 || buffer_[0] != response.expectedCode) {
    result = KWEL_MAKE_ERROR(AVCODEC_ERR_UNEXPECTED_RESPONSE);
    if (logged) {
      SESSION_LOG(operation) << " FAILED! Invalid response for " << requestName << ": size=" << valid_
                             << " pBuffer[0]=" << (valid_ != 0 ? static_cast<int>(buffer_[0]) : -1);
    }
    CloseSocket();  // the answer to another request: out of step
    return result;
  }
  result = response.Parse(buffer_.get(), valid_);
  if (result != 0) {
    if (logged) {
      SESSION_LOG(operation) << " FAILED! Failed to parse response: size=" << valid_ << " err=" << result;
    }
    // The socket stays open: the whole reply has been read and its code matched, so the stream is
    // still in step.
    return result;
  }
  // The result is signed: an id of 2^63 or more cannot be told from a
  // failure, so it is one, with a code in the low 32 bits.
  if (response.nodeId > static_cast<uint64_t>(INT64_MAX)) {
    SESSION_LOG(operation) << " FAILED! Node id out of range: " << response.nodeId;
    return KWEL_MAKE_ERROR(AVCODEC_ERR_UNEXPECTED_RESPONSE);
  }
  return static_cast<int64_t>(response.nodeId);
}

// Writes no line for a closed session or a failed send, unlike the other two create calls; the
// caller learns of these from the result.
int64_t RemoteSessionImpl::CreateDecoder(const decoder_settings_t& settings) {
  if (fd_ < 0) return KWEL_MAKE_ERROR(AVCODEC_ERR_SESSION_CLOSED);
  const int32_t result = SendResult(sender_.CreateDecoder(fd_, settings));
  if (result < 0) return result;
  return FinishCreate<response_create_dec_t>("CreateDecoder", "REQUEST_CREATE_DEC", false);
}

int64_t RemoteSessionImpl::CreateRescaler(const rescaler_settings_t& settings) {
  if (fd_ < 0) {
    const int32_t result = KWEL_MAKE_ERROR(AVCODEC_ERR_SESSION_CLOSED);
    SESSION_LOG("CreateRescaler") << " FAILED! Remote session is closed " << fd_;
    return result;
  }
  const int32_t result = SendResult(sender_.CreateRescaler(fd_, settings));
  if (result < 0) {
    SESSION_LOG("CreateRescaler") << " FAILED! Failed to send create rescaler request: err=" << result;
    return result;
  }
  return FinishCreate<response_create_res_t>("CreateRescaler", "REQUEST_CREATE_RES", true);
}

int64_t RemoteSessionImpl::CreateEncoder(const encoder_settings_t& settings) {
  if (fd_ < 0) {
    const int32_t result = KWEL_MAKE_ERROR(AVCODEC_ERR_SESSION_CLOSED);
    SESSION_LOG("CreateEncoder") << " FAILED! Remote session is closed " << fd_;
    return result;
  }
  const int32_t result = SendResult(sender_.CreateEncoder(fd_, settings));
  if (result < 0) {
    SESSION_LOG("CreateEncoder") << " FAILED! Failed to send create encoder request: err=" << result;
    return result;
  }
  return FinishCreate<response_create_enc_t>("CreateEncoder", "REQUEST_CREATE_ENC", true);
}

// Success means that the request was sent, not that the data was decoded: no reply is read here,
// and pictures are fetched with GetFrame.
int32_t RemoteSessionImpl::Decode(uint64_t nodeId, const void* data, size_t size, const kwel::media::dts_cts_t& ts) {
  if (fd_ < 0) {
    const int32_t result = KWEL_MAKE_ERROR(AVCODEC_ERR_SESSION_CLOSED);
    SESSION_LOG("Decode") << " FAILED! Remote session is closed " << fd_ << " for nodeId=" << nodeId
                          << " size=" << size << " dtsCts=" << TimestampText(ts);
    return result;
  }
  const int32_t result = SendResult(sender_.Decode(fd_, nodeId, data, size, ts));
  if (result < 0) {
    SESSION_LOG("Decode") << " FAILED! Remote session decode failed for nodeId=" << nodeId << " size=" << size
                          << " dtsCts=" << TimestampText(ts) << " err=" << result;
  }
  return result;
}

// The source is named by the id the service gave it, so no picture data is sent. The result has to
// be fetched with GetFrame.
int32_t RemoteSessionImpl::Rescale(uint64_t nodeId, uint64_t srcFrameNodeId) {
  if (fd_ < 0) {
    const int32_t result = KWEL_MAKE_ERROR(AVCODEC_ERR_SESSION_CLOSED);
    SESSION_LOG("Rescale") << " FAILED! Remote session is closed " << fd_;
    return result;
  }
  const int32_t result = SendResult(sender_.Rescale(fd_, nodeId, srcFrameNodeId));
  if (result < 0) {
    SESSION_LOG("Rescale") << " FAILED! Remote session rescale failed for nodeId=" << nodeId
                           << " srcFrameNodeId=" << srcFrameNodeId << " err=" << result;
  }
  return result;
}

// Sends the id of the source picture with its time. Packets are collected afterwards with
// GetFrame, and one picture need not yield exactly one of them.
int32_t RemoteSessionImpl::Encode(uint64_t nodeId, uint64_t srcFrameNodeId, const kwel::media::dts_cts_t& ts,
                                  bool forceKeyFrame) {
  if (fd_ < 0) {
    const int32_t result = KWEL_MAKE_ERROR(AVCODEC_ERR_SESSION_CLOSED);
    SESSION_LOG("Encode") << " FAILED! Remote session is closed " << fd_;
    return result;
  }
  const int32_t result = SendResult(sender_.Encode(fd_, nodeId, srcFrameNodeId, ts, forceKeyFrame));
  if (result < 0) {
    SESSION_LOG("Encode") << " FAILED! Remote session encode failed for nodeId=" << nodeId
                          << " srcFrameNodeId=" << srcFrameNodeId << " dtsCts=" << TimestampText(ts)
                          << " forceKeyframe=" << (forceKeyFrame ? 1 : 0) << " err=" << result;
  }
  return result;
}

// Asks for one picture or packet and waits for the answer; callers that want everything repeat it
// until it returns 0.
int32_t RemoteSessionImpl::GetFrame(uint64_t nodeId, RemoteFrame& frame) {
  if (fd_ < 0) {
    const int32_t result = KWEL_MAKE_ERROR(AVCODEC_ERR_SESSION_CLOSED);
    SESSION_LOG("GetFrame") << " FAILED! Remote session is closed " << fd_;
    return result;
  }
  int32_t result = SendResult(sender_.GetFrame(fd_, nodeId));
  if (result < 0) {
    SESSION_LOG("GetFrame") << " FAILED! Remote session get frame failed for nodeId=" << nodeId << " err=" << result;
    return result;
  }
  result = ReadRawMessage();
  if (result != 0) {
    SESSION_LOG("GetFrame") << " FAILED! Failed to read raw message: err=" << result;
    return result;
  }
  if (valid_ == 0 || buffer_[0] != frame.expectedCode) {
    result = KWEL_MAKE_ERROR(AVCODEC_ERR_UNEXPECTED_RESPONSE);
    SESSION_LOG("GetFrame") << " FAILED! Invalid response for REQUEST_GET_FRAME: size=" << valid_
                            << " pBuffer[0]=" << (valid_ != 0 ? static_cast<int>(buffer_[0]) : -1);
    CloseSocket();  // the answer to another request: out of step
    return result;
  }
  // The frame's data points into buffer_ from here on and holds until the next reply is read.
  result = frame.Parse(buffer_.get(), valid_);
  if (result != 0) {
    SESSION_LOG("GetFrame") << " FAILED! Failed to parse response: size=" << valid_ << " err=" << result;
    return result;
  }
  // A frame that announces bytes it did not bring also gives 1, with data null; a caller that
  // needs the bytes has to check the pointer.
  return frame.dataSize != 0 ? 1 : 0;
}

// Sends the request alone. What the node still holds is then collected with GetFrame, as the
// encoder does after its flush.
int32_t RemoteSessionImpl::FlushNode(uint64_t nodeId) {
  if (fd_ < 0) {
    const int32_t result = KWEL_MAKE_ERROR(AVCODEC_ERR_SESSION_CLOSED);
    SESSION_LOG("FlushNode") << " FAILED! Remote session is closed " << fd_;
    return result;
  }
  const int32_t result = SendResult(sender_.Flush(fd_, nodeId));
  if (result < 0) {
    SESSION_LOG("FlushNode") << " FAILED! Remote session flush failed for nodeId=" << nodeId << " err=" << result;
  }
  return result;
}

// Quiet on failure, and no reply is read. The encoder and rescaler call it from their destructors
// and drop the result, so a session that is already closed does no harm there.
int32_t RemoteSessionImpl::CloseNode(uint64_t nodeId) {
  if (fd_ < 0) return KWEL_MAKE_ERROR(AVCODEC_ERR_SESSION_CLOSED);
  return SendResult(sender_.Close(fd_, nodeId));
}

#undef SESSION_LOG

}  // namespace kwel::avcodec::internal::remote
