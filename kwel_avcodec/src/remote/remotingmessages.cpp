/*
 * Encodes requests for the remote codec service and decodes its fixed-width replies, with numbers
 * big-endian both ways. A builder calls Begin, appends fields as iovec parts, and ends in Send,
 * which passes the whole list to one sendmsg call. Parts only point at memory: the caller's data,
 * the builder's local fixed_fields_t, or members of the sender, so all of it must stay alive and
 * unchanged until Send returns. The part list and counters belong to the sender, so it can hold
 * one request at a time.
 */
#include "kwel_avcodec/remote/remotingmessages.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::avcodec::internal::remote {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::errors::AVCODEC_ERR_REMOTE_IO;

namespace {

// Big-endian copies of a request's fixed fields, kept in the builder's frame
// until the send; each Put returns where its bytes lie.
class fixed_fields_t {
 public:
  const uint8_t* Put8(uint8_t v) { return Put(&v, 1); }
  const uint8_t* Put16(uint16_t v) {
    // The shifts give network order on any host: 0x1234 becomes the bytes 12 34.
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return Put(b, 2);
  }
  const uint8_t* Put32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    return Put(b, 4);
  }
  const uint8_t* Put64(uint64_t v) {
    uint8_t b[8];
    // The shift runs from 56 down to 0, so the most significant byte comes first.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return Put(b, 8);
  }

 private:
  const uint8_t* Put(const uint8_t* b, size_t n) {
    // Builders use fewer than 64 bytes of fixed fields; a wrong builder
    // fails loudly instead of writing past the array.
    if (used_ + n > sizeof(bytes_)) throw std::runtime_error("Too many fields in the message");
    // The array never moves and used_ only grows, so pointers returned earlier stay valid while
    // more fields are added.
    uint8_t* at = bytes_ + used_;
    std::memcpy(at, b, n);
    used_ += n;
    return at;
  }

  uint8_t bytes_[64];
  size_t used_ = 0;
};

// Folds n big-endian bytes into a number: 00 00 01 02 gives 258. More than 8 bytes would push the
// first ones out of the result.
uint64_t ReadBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Node-id and version replies: the code byte, then a width-byte value.
int32_t ParseValueReply(const char* name, uint8_t expectedCode, const uint8_t* body, uint32_t length, size_t width,
                        uint64_t& value) {
  // The order of the tests matters: body[0] may be read only once the body is known to be present
  // and not empty. This failure logs err=0, a value cut short logs err=-1.
  if (body == nullptr || length == 0 || body[0] != expectedCode) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# " << name << "::" << "Parse" << " FAILED! Failed to parse response: size="
                              << length << ", err=" << 0;
    return KWEL_MAKE_ERROR(AVCODEC_ERR_REMOTE_IO);
  }
  // The length is at least 1 here, so the subtraction cannot wrap. With width 8 the shortest
  // accepted reply is 9 bytes; extra bytes at the end are ignored.
  if (length - 1 < width) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# " << name << "::" << "Parse" << " FAILED! Failed to parse response: size="
                              << length << ", err=" << -1;
    return KWEL_MAKE_ERROR(AVCODEC_ERR_REMOTE_IO);
  }
  value = ReadBE(body + 1, width);
  return 0;
}

}  // namespace

// The shared parser yields 64 bits, hence the local; version keeps its old value when parsing
// fails.
int32_t response_version_t::Parse(const uint8_t* body, uint32_t length) {
  uint64_t value = 0;
  const int32_t result = ParseValueReply("response_version_t", expectedCode, body, length, 4, value);
  if (result == 0) version = static_cast<uint32_t>(value);
  return result;
}

// nodeId is passed by reference and written only on success, so a failed parse leaves it as it
// was.
int32_t response_create_dec_t::Parse(const uint8_t* body, uint32_t length) {
  return ParseValueReply("response_create_dec_t", expectedCode, body, length, 8, nodeId);
}

int32_t response_create_enc_t::Parse(const uint8_t* body, uint32_t length) {
  return ParseValueReply("response_create_enc_t", expectedCode, body, length, 8, nodeId);
}

int32_t response_create_res_t::Parse(const uint8_t* body, uint32_t length) {
  return ParseValueReply("response_create_res_t", expectedCode, body, length, 8, nodeId);
}

request_sender_t::request_sender_t() { Reset(); }

// Old entries stay in parts_ and lengths_; the counts alone decide which of them are used.
void request_sender_t::Reset() {
  partCount_ = 0;
  totalSize_ = 0;
  lengthCount_ = 0;
}

// Both limits are checked before anything is written, so a refused field leaves the request
// unchanged. The const_cast only satisfies the iovec type, as sendmsg does not write to the data.
void request_sender_t::AddField(const void* data, size_t length) {
  if (partCount_ >= kMaxRequestParts) throw std::runtime_error("Too many fields in the message");
  if (length > kMaxFieldSize) throw std::runtime_error("Field size is too large");
  parts_[partCount_].iov_base = const_cast<void*>(data);
  parts_[partCount_].iov_len = length;
  ++partCount_;
  totalSize_ += static_cast<uint32_t>(length);
}

// Adds a length word and then the data as two parts. A four-character name adds 00 00 00 04 and
// its four bytes, 8 bytes in total; an empty one adds just a zero word.
void request_sender_t::AddLengthPrefixedField(const void* data, size_t length) {
  if (lengthCount_ >= kMaxVariableFields) throw std::runtime_error("Too many fields in the message");
  if (length > kMaxFieldSize) throw std::runtime_error("Field size is too large");
  // Both parts must fit, so that a refused field leaves no dangling length word.
  if (partCount_ + 2 > kMaxRequestParts) throw std::runtime_error("Too many fields in the message");
  // The word has to live in the sender, not on this stack frame, because the part list still
  // points at it when Send runs.
  uint32_t& word = lengths_[lengthCount_++];
  word = htonl(static_cast<uint32_t>(length));
  AddField(&word, sizeof(word));
  AddField(data, length);
}

// The first part points at totalSize_ itself, so the size word follows every later AddField
// without being patched. It counts its own 4 bytes too, which makes the total 5 after the code
// byte.
void request_sender_t::Begin(const uint8_t* code) {
  Reset();
  AddField(&totalSize_, sizeof(totalSize_));
  AddField(code, 1);
}

int64_t request_sender_t::Send(int fd) {
  message_ = msghdr{};
  message_.msg_iov = parts_;
  message_.msg_iovlen = partCount_;
  const uint32_t total = totalSize_;
  // The first part refers to this member, so it must hold network order during the send. The
  // host-order value is put back afterwards.
  totalSize_ = htonl(total);
  // Cleared first so that a short send, which sets no errno, is not reported with a stale one.
  errno = 0;
  // MSG_NOSIGNAL turns a closed connection into an EPIPE result instead of a SIGPIPE that could
  // end the process.
  ssize_t sent = sendmsg(fd, &message_, MSG_NOSIGNAL);
  // Saved at once, since the logging below may change errno.
  const int err = errno;
  totalSize_ = total;
  if (sent == static_cast<ssize_t>(total)) {
    return sent;
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << "<-# request_sender_t::" << "Send" << " FAILED! Failed to send request: sent=" << sent
                            << ", totalSize=" << total << ", errno=" << err << ", err=" << std::strerror(err);
  // A partial send sets no errno; it still leaves the stream out of step.
  return KWEL_MAKE_ERRNO_ERROR(err != 0 ? err : EIO);
}

// Each builder: the size word counts itself, then the code byte, then the
// fields in wire order. Build errors are caught here; nothing was sent then.
#define KWEL_REQUEST_BUILD_FAILED(name, e)                                                                    \
  do {                                                                                                        \
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# request_sender_t::" << name << " FAILED! Failed to send request: "      \
                              << (e).what();                                                                  \
    return KWEL_MAKE_ERROR(AVCODEC_ERR_REMOTE_IO);                                                            \
  } while (0)

int64_t request_sender_t::CreateDecoder(int fd, const decoder_settings_t& settings) {
  // Declared outside the try block because Send, which runs after it, still reads these bytes
  // through the part list. The other builders depend on the same placement.
  fixed_fields_t f;
  try {
    Begin(f.Put8(REQUEST_CREATE_DEC));
    AddLengthPrefixedField(settings.codecName.data(), settings.codecName.size());
    AddField(f.Put8(settings.decoderFlag), 1);
  } catch (const std::exception& e) {
    KWEL_REQUEST_BUILD_FAILED("CreateDecoder", e);
  }
  return Send(fd);
}

// Uses 22 bytes of fixed fields. With the size word and the name's length word, the message is 30
// bytes plus the format name.
int64_t request_sender_t::CreateRescaler(int fd, const rescaler_settings_t& s) {
  fixed_fields_t f;
  try {
    Begin(f.Put8(REQUEST_CREATE_RES));
    AddField(f.Put32(static_cast<uint32_t>(s.algorithm)), 4);
    // Sizes and crop values travel as 16 bits each, so only 0 to 65535 arrive unchanged.
    AddField(f.Put16(static_cast<uint16_t>(s.targetResolution.w)), 2);
    AddField(f.Put16(static_cast<uint16_t>(s.targetResolution.h)), 2);
    AddLengthPrefixedField(s.targetFormatName.data(), s.targetFormatName.size());
    AddField(f.Put16(static_cast<uint16_t>(s.crop.left)), 2);
    AddField(f.Put16(static_cast<uint16_t>(s.crop.top)), 2);
    AddField(f.Put16(static_cast<uint16_t>(s.crop.width)), 2);
    AddField(f.Put16(static_cast<uint16_t>(s.crop.height)), 2);
    AddField(f.Put8(s.vflip), 1);
    AddField(f.Put8(s.hflip), 1);
    AddField(f.Put8(s.scale_to_fit), 1);
    AddField(f.Put16(s.rotation_degrees), 2);
  } catch (const std::exception& e) {
    KWEL_REQUEST_BUILD_FAILED("CreateRescaler", e);
  }
  return Send(fd);
}

// This is the longest part list of the builders: 20 parts, five of them length words.
// kMaxRequestParts and kMaxVariableFields must allow for that, and a new field here may need both
// raised.
int64_t request_sender_t::CreateEncoder(int fd, const encoder_settings_t& s) {
  fixed_fields_t f;
  try {
    Begin(f.Put8(REQUEST_CREATE_ENC));
    AddLengthPrefixedField(s.codecName.data(), s.codecName.size());
    AddField(f.Put32(s.bitrate), 4);
    AddField(f.Put32(s.qualityCoefficient), 4);
    AddField(f.Put8(s.gopSize), 1);
    AddField(f.Put8(static_cast<uint8_t>(s.maxBFramesInSequence)), 1);
    uint64_t speedupBits = 0;
    static_assert(sizeof(speedupBits) == sizeof(s.gifSpeedupFactor));
    // Sends the factor's bit pattern, not a rounded number. As an IEEE double, 1.0 travels as 3F
    // F0 followed by six zero bytes.
    std::memcpy(&speedupBits, &s.gifSpeedupFactor, sizeof(speedupBits));
    AddField(f.Put64(speedupBits), 8);
    AddField(f.Put8(static_cast<uint8_t>(s.rcLookAhead)), 1);
    AddField(f.Put8(static_cast<uint8_t>(s.referenceFramesCount)), 1);
    AddField(f.Put8(s.disableInternalCache), 1);
    AddLengthPrefixedField(s.profile.data(), s.profile.size());
    AddLengthPrefixedField(s.level.data(), s.level.size());
    AddLengthPrefixedField(s.preset.data(), s.preset.size());
    AddLengthPrefixedField(s.tuning.data(), s.tuning.size());
  } catch (const std::exception& e) {
    KWEL_REQUEST_BUILD_FAILED("CreateEncoder", e);
  }
  return Send(fd);
}

// The payload is not copied; the last part points straight at data. One above kMaxFieldSize throws
// while building, so the call fails with AVCODEC_ERR_REMOTE_IO and nothing is sent.
int64_t request_sender_t::Decode(int fd, uint64_t nodeId, const void* data, size_t size,
                                 const kwel::media::dts_cts_t& ts) {
  fixed_fields_t f;
  try {
    Begin(f.Put8(REQUEST_DECODE));
    AddField(f.Put64(nodeId), 8);
    AddField(f.Put32(ts.dts.clockRate), 4);
    // The cast keeps the two's complement bits, so a decoding time of -1 travels as eight FF
    // bytes.
    AddField(f.Put64(static_cast<uint64_t>(ts.dts.value)), 8);
    AddField(f.Put32(ts.cts), 4);
    AddLengthPrefixedField(data, size);
  } catch (const std::exception& e) {
    KWEL_REQUEST_BUILD_FAILED("Decode", e);
  }
  return Send(fd);
}

int64_t request_sender_t::Rescale(int fd, uint64_t nodeId, uint64_t srcFrameNodeId) {
  fixed_fields_t f;
  try {
    Begin(f.Put8(REQUEST_RESCALE));
    AddField(f.Put64(nodeId), 8);
    AddField(f.Put64(srcFrameNodeId), 8);
  } catch (const std::exception& e) {
    KWEL_REQUEST_BUILD_FAILED("Rescale", e);
  }
  return Send(fd);
}

// Holds the most fixed bytes of any builder, 34 of the 64 available.
int64_t request_sender_t::Encode(int fd, uint64_t nodeId, uint64_t srcFrameNodeId, const kwel::media::dts_cts_t& ts,
                                 bool forceKeyFrame) {
  fixed_fields_t f;
  try {
    Begin(f.Put8(REQUEST_ENCODE));
    AddField(f.Put64(nodeId), 8);
    AddField(f.Put64(srcFrameNodeId), 8);
    AddField(f.Put32(ts.dts.clockRate), 4);
    AddField(f.Put64(static_cast<uint64_t>(ts.dts.value)), 8);
    AddField(f.Put32(ts.cts), 4);
    AddField(f.Put8(forceKeyFrame ? 1 : 0), 1);
  } catch (const std::exception& e) {
    KWEL_REQUEST_BUILD_FAILED("Encode", e);
  }
  return Send(fd);
}

// Common body of the requests that carry nothing but a node id: 4 bytes of size, 1 of code and 8
// of id, so the size word reads 13.
int64_t request_sender_t::NodeIdRequest(int fd, uint8_t code, uint64_t nodeId) {
  fixed_fields_t f;
  try {
    Begin(f.Put8(code));
    AddField(f.Put64(nodeId), 8);
  } catch (const std::exception& e) {
    KWEL_REQUEST_BUILD_FAILED("NodeIdRequest", e);
  }
  return Send(fd);
}

int64_t request_sender_t::GetFrame(int fd, uint64_t nodeId) { return NodeIdRequest(fd, REQUEST_GET_FRAME, nodeId); }
int64_t request_sender_t::Flush(int fd, uint64_t nodeId) { return NodeIdRequest(fd, REQUEST_FLUSH, nodeId); }
int64_t request_sender_t::Close(int fd, uint64_t nodeId) { return NodeIdRequest(fd, REQUEST_CLOSE, nodeId); }

int64_t request_sender_t::Init(int fd, uint16_t clientType, const std::string& clientName) {
  fixed_fields_t f;
  try {
    Begin(f.Put8(REQUEST_INIT));
    AddField(f.Put16(clientType), 2);
    AddLengthPrefixedField(clientName.data(), clientName.size());
  } catch (const std::exception& e) {
    KWEL_REQUEST_BUILD_FAILED("Init", e);
  }
  return Send(fd);
}

int64_t request_sender_t::Version(int fd) {
  fixed_fields_t f;
  try {
    Begin(f.Put8(REQUEST_VERSION));
    AddField(f.Put32(1), 4);
  } catch (const std::exception& e) {
    KWEL_REQUEST_BUILD_FAILED("Version", e);
  }
  return Send(fd);
}

#undef KWEL_REQUEST_BUILD_FAILED

}  // namespace kwel::avcodec::internal::remote
