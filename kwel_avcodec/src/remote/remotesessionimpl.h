// The session with the transcoding service: one socket, one reused request
// builder and one receive buffer that only grows. Every call blocks on the
// socket, so a session is used by one thread at a time. The remote codec
// nodes call the node operations on the session of their settings.
//
// Each reply has one deadline (the I/O time-out) across all its reads. A
// session that meets a failed or timed-out receive, a bad size word, a reply
// with another code than the one expected or a failed send closes its
// socket: the byte stream is then out of step with the service, and taking
// a late reply as the answer to a later request would be worse than failing
// every further operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kwel_avcodec/remote/remoteframe.h"
#include "kwel_avcodec/remote/remotesession.h"
#include "kwel_avcodec/remote/remotingmessages.h"
#include "kwel_avcodec/settings.h"
#include "kwel_media/mediatypes.h"

namespace kwel::avcodec::internal::remote {

// Environment override of the socket time-outs in milliseconds (0: none).
inline constexpr const char* kIoTimeoutVariable = "KWEL_AVCODEC_IO_TIMEOUT_MS";
inline constexpr int64_t kDefaultIoTimeoutMs = 30000;

class RemoteSessionImpl final : public RemoteSession {
 public:
  explicit RemoteSessionImpl(const remote_session_settings_t& settings);
  // Attaches to a descriptor that is already connected (tests and fuzzing);
  // the session owns and closes it. Init is not to be called then.
  RemoteSessionImpl(int connectedFd, const remote_session_settings_t& settings);
  ~RemoteSessionImpl() override;
  RemoteSessionImpl(const RemoteSessionImpl&) = delete;
  RemoteSessionImpl& operator=(const RemoteSessionImpl&) = delete;

  int32_t Init() override;

  // New node id, or a negative value whose low 32 bits are the result code.
  int64_t CreateDecoder(const decoder_settings_t& settings);
  int64_t CreateRescaler(const rescaler_settings_t& settings);
  int64_t CreateEncoder(const encoder_settings_t& settings);
  int32_t Decode(uint64_t nodeId, const void* data, size_t size, const kwel::media::dts_cts_t& ts);
  int32_t Rescale(uint64_t nodeId, uint64_t srcFrameNodeId);
  int32_t Encode(uint64_t nodeId, uint64_t srcFrameNodeId, const kwel::media::dts_cts_t& ts, bool forceKeyFrame);
  // 1: a frame with a data size; 0: none ready; negative: failure.
  int32_t GetFrame(uint64_t nodeId, RemoteFrame& frame);
  int32_t FlushNode(uint64_t nodeId);
  int32_t CloseNode(uint64_t nodeId);

  // Reads one reply; the body (code byte first) is then in ReceivedData.
  int32_t ReadRawMessage();

  int Descriptor() const { return fd_; }
  const uint8_t* ReceivedData() const { return buffer_.get(); }
  uint32_t ReceivedSize() const { return valid_; }
  uint32_t ReceiveCapacity() const { return capacity_; }
  const remote_session_settings_t& Settings() const { return settings_; }

 private:
  int32_t ConnectSocketUnix();
  int32_t ConnectSocketTcp();
  int32_t ConnectSocket(int family, const void* address, uint32_t length);
  using SteadyClock = std::chrono::steady_clock;
  // Appends count bytes to the buffer: the count, -104 when the peer closed,
  // -110 when the reply's deadline passed, else minus errno.
  int64_t Receive(uint32_t count, SteadyClock::time_point deadline);
  bool EnsureCapacity(uint32_t count);
  // Ends the connection after the stream went out of step.
  void CloseSocket();
  // Send step of the operations: closes the socket when bytes may have left.
  int32_t SendResult(int64_t sent);
  // Read, code check and node-id parse of the three create operations.
  template <typename Response>
  int64_t FinishCreate(const char* operation, const char* requestName, bool logged);

  remote_session_settings_t settings_;
  int fd_ = -1;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t capacity_ = 0;
  uint32_t valid_ = 0;
  int64_t ioTimeoutMs_ = kDefaultIoTimeoutMs;
  request_sender_t sender_;
};

}  // namespace kwel::avcodec::internal::remote
