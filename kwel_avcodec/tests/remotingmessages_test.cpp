/*
 * Checks the binary message layer without a peer: first how requests are assembled, then how
 * replies are decoded. Request tests fill a sender up to its limits and read the refusal from the
 * exception text, or from the log where the sender turns the exception into an error code. Reply
 * tests hand byte arrays to the parsers and compare the return code, the decoded fields and the
 * logged line. The captured log is shared by the whole process, so tests clear it before a check
 * that an older line could satisfy.
 */
#include "kwel_avcodec/remote/remotingmessages.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_avcodec/remote/remoteframe.h"
#include "support/tempdir.h"

namespace kwel::avcodec::internal::remote {
namespace {

using kwel::errors::AVCODEC_ERR_REMOTE_IO;

bool Logged(const std::string& needle) {
  for (const auto& record : kwel::testsupport::CapturedLog()) {
    if (record.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// An empty result means that f returned normally. Exceptions not derived from std::runtime_error
// pass through and fail the test.
std::string ThrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(RequestSender, LimitsOnPartsFieldsAndSizes) {
  const uint8_t byte = 0;
  {
    request_sender_t sender;
    for (uint32_t i = 0; i < kMaxRequestParts; ++i) sender.AddField(&byte, 1);
    EXPECT_EQ(ThrownBy([&] { sender.AddField(&byte, 1); }), "Too many fields in the message");
    // Each accepted part was one byte, so the total equals the number of parts; the refused one
    // has added nothing.
    EXPECT_EQ(sender.TotalSize(), kMaxRequestParts);
  }
  {
    request_sender_t sender;
    // Zero-length fields use up the limit as well, because it counts fields and not bytes.
    for (uint32_t i = 0; i < kMaxVariableFields; ++i) sender.AddLengthPrefixedField(&byte, 0);
    EXPECT_EQ(ThrownBy([&] { sender.AddLengthPrefixedField(&byte, 1); }), "Too many fields in the message");
  }
  {
    // Variable fields also run into the part limit: 15 fields are 30 parts.
    request_sender_t sender;
    sender.AddField(&byte, 1);
    // One plain part and 15 fields of two parts each make 31, all accepted. The next field would
    // need parts 32 and 33 and is refused.
    for (uint32_t i = 0; i < 15; ++i) sender.AddLengthPrefixedField(&byte, 1);
    EXPECT_EQ(ThrownBy([&] { sender.AddLengthPrefixedField(&byte, 1); }), "Too many fields in the message");
  }
  {
    request_sender_t sender;
    // One byte longer than the limit, so the oversized calls below still describe memory that
    // exists.
    static std::vector<uint8_t> big(kMaxFieldSize + 1);
    EXPECT_EQ(ThrownBy([&] { sender.AddField(big.data(), kMaxFieldSize); }), "");
    EXPECT_EQ(ThrownBy([&] { sender.AddField(big.data(), kMaxFieldSize + 1); }), "Field size is too large");
    EXPECT_EQ(ThrownBy([&] { sender.AddLengthPrefixedField(big.data(), kMaxFieldSize + 1); }),
              "Field size is too large");
  }
}

TEST(RequestSender, OversizedStringIsCaughtByTheBuilder) {
  kwel::testsupport::InstallLogCapture();
  request_sender_t sender;
  encoder_settings_t settings;
  settings.profile.assign(kMaxFieldSize + 1, 'x');
  // No socket is touched: the build fails before the send.
  EXPECT_EQ(sender.CreateEncoder(-1, settings), AVCODEC_ERR_REMOTE_IO);
  EXPECT_TRUE(Logged("<-# request_sender_t::CreateEncoder FAILED! Failed to send request: Field size is too large"));
}

// One reply body and what its parser must make of it. value is checked after failures too:
// UINT64_MAX for a node id, 0 for a version. A null line means that the log is not checked.
struct value_reply_case_t {
  const char* name;
  std::vector<uint8_t> body;
  int32_t result;
  uint64_t value;
  const char* line;
};

TEST(ReplyParsers, NodeIdAndVersionReplies) {
  kwel::testsupport::InstallLogCapture();
  // A body is the reply code followed by a big-endian number, so the bytes 0 0 0 0 0 0 1 0 after
  // the code read as 256. The logged err tells the failures apart: -1 when the number is cut
  // short, 0 when the body is empty or has another reply's code. The enc case with 0x80 in front
  // checks that the top bit of the id survives.
  const std::vector<value_reply_case_t> cases = {
      {"dec", {0x81, 0, 0, 0, 0, 0, 0, 0, 7}, 0, 7, nullptr},
      {"dec", {0x81, 0, 0, 0, 0, 0, 0, 0, 7, 0xEE}, 0, 7, nullptr},  // trailing bytes ignored
      {"dec", {0x81}, AVCODEC_ERR_REMOTE_IO, UINT64_MAX,
       "<-# response_create_dec_t::Parse FAILED! Failed to parse response: size=1, err=-1"},
      {"dec", {0x83, 0, 0, 0, 0, 0, 0, 0, 7}, AVCODEC_ERR_REMOTE_IO, UINT64_MAX,
       "<-# response_create_dec_t::Parse FAILED! Failed to parse response: size=9, err=0"},
      {"dec", {}, AVCODEC_ERR_REMOTE_IO, UINT64_MAX,
       "<-# response_create_dec_t::Parse FAILED! Failed to parse response: size=0, err=0"},
      {"enc", {0x83, 0x80, 0, 0, 0, 0, 0, 0, 0}, 0, 0x8000000000000000ull, nullptr},
      {"enc", {0x83, 1, 2, 3}, AVCODEC_ERR_REMOTE_IO, UINT64_MAX,
       "<-# response_create_enc_t::Parse FAILED! Failed to parse response: size=4, err=-1"},
      {"res", {0x82, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 256, nullptr},
      {"res", {0x81, 0, 0, 0, 0, 0, 0, 1, 0}, AVCODEC_ERR_REMOTE_IO, UINT64_MAX,
       "<-# response_create_res_t::Parse FAILED! Failed to parse response: size=9, err=0"},
      {"ver", {0x8A, 0, 0, 0, 1}, 0, 1, nullptr},
      {"ver", {0x8A, 0, 0, 1}, AVCODEC_ERR_REMOTE_IO, 0,
       "<-# response_version_t::Parse FAILED! Failed to parse response: size=4, err=-1"},
  };
  for (const auto& c : cases) {
    // Without this, a line logged by an earlier case could satisfy the check of a later one.
    kwel::testsupport::ClearCapturedLog();
    const std::string kind = c.name;
    const uint8_t* body = c.body.empty() ? nullptr : c.body.data();
    const uint32_t length = static_cast<uint32_t>(c.body.size());
    int32_t result = 0;
    uint64_t value = 0;
    if (kind == "dec") {
      response_create_dec_t r;
      result = r.Parse(body, length);
      value = r.nodeId;
    } else if (kind == "enc") {
      response_create_enc_t r;
      result = r.Parse(body, length);
      value = r.nodeId;
    } else if (kind == "res") {
      response_create_res_t r;
      result = r.Parse(body, length);
      value = r.nodeId;
    } else {
      // Any name other than the three above ends up here, so a new kind of reply needs its own
      // branch.
      response_version_t r;
      result = r.Parse(body, length);
      value = r.version;
    }
    SCOPED_TRACE(kind + " body of " + std::to_string(length));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(value, c.value);
    if (c.line != nullptr) {
      EXPECT_TRUE(Logged(c.line)) << c.line;
    }
  }
}

// Builds a frame reply: code 0x87, node id 9 in eight bytes, width 0x0140 = 320, height 0x00F0 =
// 240, a four-byte 3, then dataSize in big-endian order, 21 bytes in all. The announced dataSize
// and the number of bytes present are separate, so a test can make them disagree.
std::vector<uint8_t> FrameBody(uint32_t dataSize, uint32_t present) {
  std::vector<uint8_t> body = {0x87, 0, 0, 0, 0, 0, 0, 0, 9, 0x01, 0x40, 0x00, 0xF0, 0, 0, 0, 3};
  for (int i = 3; i >= 0; --i) body.push_back(static_cast<uint8_t>(dataSize >> (8 * i)));
  for (uint32_t i = 0; i < present; ++i) body.push_back(static_cast<uint8_t>(i));
  return body;
}

TEST(ReplyParsers, FrameReplies) {
  kwel::testsupport::InstallLogCapture();
  RemoteFrame frame;
  EXPECT_EQ(frame.engine, 3u);
  EXPECT_EQ(frame.expectedCode, 0x87);

  // All header fields and all data.
  std::vector<uint8_t> body = FrameBody(4, 4);
  ASSERT_EQ(frame.Parse(body.data(), static_cast<uint32_t>(body.size())), 0);
  EXPECT_EQ(frame.frameNodeId, 9u);
  EXPECT_EQ(frame.GetWidth(), 320);
  EXPECT_EQ(frame.GetHeight(), 240);
  EXPECT_EQ(frame.GetFixedHeaderSize(), 3u);
  EXPECT_EQ(frame.GetRawDataSize(), 4u);
  // The frame points into the caller's buffer instead of copying, so body must stay alive and
  // unchanged while data is used.
  ASSERT_EQ(frame.data, body.data() + kFrameReplyHeaderSize);

  // Fewer data bytes than announced: header only, still a success.
  body = FrameBody(100, 50);
  ASSERT_EQ(frame.Parse(body.data(), static_cast<uint32_t>(body.size())), 0);
  EXPECT_EQ(frame.dataSize, 100u);
  // dataSize keeps the announced 100 although 50 bytes came, so a reader has to test data, not
  // dataSize, before touching the picture.
  EXPECT_EQ(frame.data, nullptr);

  // The code alone: no frame, and the previous fields are reset.
  const uint8_t none[] = {0x87};
  ASSERT_EQ(frame.Parse(none, 1), 0);
  EXPECT_EQ(frame.frameNodeId, UINT64_MAX);
  EXPECT_EQ(frame.dataSize, 0u);

  // Each header field cut short.
  const std::vector<uint8_t> full = FrameBody(0, 0);
  // Starts at 2 because the code alone is a valid reply, as shown above, and stops one byte short
  // of a complete header.
  for (uint32_t length = 2; length < kFrameReplyHeaderSize; ++length) {
    kwel::testsupport::ClearCapturedLog();
    EXPECT_EQ(frame.Parse(full.data(), length), AVCODEC_ERR_REMOTE_IO) << length;
    EXPECT_TRUE(Logged("RemoteFrame::Parse FAILED! Failed to read response fields err: -1"));
  }
  kwel::testsupport::ClearCapturedLog();
  const uint8_t wrong[] = {0x83, 0};
  EXPECT_EQ(frame.Parse(wrong, 2), AVCODEC_ERR_REMOTE_IO);
  // A wrong code is reported with the same text as an empty body; the size at the end tells them
  // apart.
  EXPECT_TRUE(Logged("RemoteFrame::Parse Invalid response size: 2"));
  EXPECT_EQ(frame.Parse(nullptr, 0), AVCODEC_ERR_REMOTE_IO);
  EXPECT_TRUE(Logged("RemoteFrame::Parse Invalid response size: 0"));
}

}  // namespace
}  // namespace kwel::avcodec::internal::remote
