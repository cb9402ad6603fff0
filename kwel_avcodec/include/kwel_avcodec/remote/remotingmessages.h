// Wire protocol of the transcoding service, client side: request codes, the
// gather-list request builder and the parsers of the replies.
//
// Every message starts with a big-endian 32-bit total size that counts
// itself, then one code byte; a reply's code is 0x80 OR the request's.
// Integers are big-endian, a variable field is a 32-bit length followed by
// its bytes. Only create, get-frame and version requests are answered.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kwel_avcodec/settings.h"
#include "kwel_media/mediatypes.h"

namespace kwel::avcodec {

enum RequestCode : uint8_t {
  REQUEST_CREATE_DEC = 1,
  REQUEST_CREATE_RES = 2,
  REQUEST_CREATE_ENC = 3,
  REQUEST_DECODE = 4,
  REQUEST_RESCALE = 5,
  REQUEST_ENCODE = 6,
  REQUEST_GET_FRAME = 7,
  REQUEST_FLUSH = 8,
  REQUEST_CLOSE = 9,
  REQUEST_VERSION = 10,
  REQUEST_INIT = 11,
};

inline constexpr uint8_t kResponseFlag = 0x80;

namespace internal::remote {

inline constexpr uint32_t kMaxRequestParts = 32;
inline constexpr uint32_t kMaxVariableFields = 16;
inline constexpr uint32_t kMaxFieldSize = 0xA00000;  // 10 MiB in any one part
// Valid total sizes of a reply, size word included.
inline constexpr uint32_t kMinReplySize = 5;
inline constexpr uint32_t kMaxReplySize = 0x7FFFFF;
// Code byte, frame id, width, height, fixed header size, data size.
inline constexpr uint32_t kFrameReplyHeaderSize = 21;

// Base of a parsed reply: the code byte the parser expects.
struct response_t {
  explicit response_t(uint8_t code) : expectedCode(code) {}
  virtual ~response_t() = default;

  uint8_t expectedCode;
};

struct response_version_t : response_t {
  response_version_t() : response_t(kResponseFlag | REQUEST_VERSION) {}
  int32_t Parse(const uint8_t* body, uint32_t length);

  uint32_t version = 0;
};

struct response_create_dec_t : response_t {
  response_create_dec_t() : response_t(kResponseFlag | REQUEST_CREATE_DEC) {}
  int32_t Parse(const uint8_t* body, uint32_t length);

  uint64_t nodeId = UINT64_MAX;
};

struct response_create_enc_t : response_t {
  response_create_enc_t() : response_t(kResponseFlag | REQUEST_CREATE_ENC) {}
  int32_t Parse(const uint8_t* body, uint32_t length);

  uint64_t nodeId = UINT64_MAX;
};

struct response_create_res_t : response_t {
  response_create_res_t() : response_t(kResponseFlag | REQUEST_CREATE_RES) {}
  int32_t Parse(const uint8_t* body, uint32_t length);

  uint64_t nodeId = UINT64_MAX;
};

// Builds one request as a gather list and sends it with a single sendmsg.
// Parts point at the caller's memory (builder locals, settings strings,
// frame bytes), so everything handed in must stay valid until the builder
// returns; nothing is copied and nothing is allocated. One instance is
// reused for every request of a session, on the session's thread.
class request_sender_t {
 public:
  request_sender_t();
  request_sender_t(const request_sender_t&) = delete;
  request_sender_t& operator=(const request_sender_t&) = delete;

  // Throw std::runtime_error "Too many fields in the message" or "Field size
  // is too large".
  void AddField(const void* data, size_t length);
  void AddLengthPrefixedField(const void* data, size_t length);
  // The byte count sent, or a negative result code (errno form).
  int64_t Send(int fd);

  // One builder per request; each returns what Send returns, or
  // AVCODEC_ERR_REMOTE_IO when the request cannot be built (nothing sent).
  int64_t CreateDecoder(int fd, const decoder_settings_t& settings);
  int64_t CreateRescaler(int fd, const rescaler_settings_t& settings);
  int64_t CreateEncoder(int fd, const encoder_settings_t& settings);
  int64_t Decode(int fd, uint64_t nodeId, const void* data, size_t size, const kwel::media::dts_cts_t& ts);
  int64_t Rescale(int fd, uint64_t nodeId, uint64_t srcFrameNodeId);
  int64_t Encode(int fd, uint64_t nodeId, uint64_t srcFrameNodeId, const kwel::media::dts_cts_t& ts,
                 bool forceKeyFrame);
  int64_t GetFrame(int fd, uint64_t nodeId);
  int64_t Flush(int fd, uint64_t nodeId);
  int64_t Close(int fd, uint64_t nodeId);
  int64_t Init(int fd, uint16_t clientType, const std::string& clientName);
  int64_t Version(int fd);

  uint32_t TotalSize() const { return totalSize_; }

 private:
  void Reset();
  void Begin(const uint8_t* code);
  int64_t NodeIdRequest(int fd, uint8_t code, uint64_t nodeId);

  msghdr message_{};
  iovec parts_[kMaxRequestParts];
  uint32_t partCount_ = 0;
  uint32_t totalSize_ = 0;  // host order except during Send
  uint32_t lengths_[kMaxVariableFields];
  uint32_t lengthCount_ = 0;
};

}  // namespace internal::remote
}  // namespace kwel::avcodec
