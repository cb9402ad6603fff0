// The session against the scripted test peer over a private Unix socket.
#include "remote/remotesessionimpl.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "peer/transcodepeer.h"
#include "support/tempdir.h"

namespace kwel::avcodec::internal::remote {
namespace {

using namespace kwel::errors;
using testpeer::MakeFrameReply;
using testpeer::MakeNodeIdReply;
using testpeer::MakeReply;
using testpeer::peer_action_t;
using testpeer::peer_request_t;
using testpeer::TranscodePeer;

// Reads two digits at a time and skips spaces only between pairs, so adjacent literals may join
// without a space: "03" followed by "00 00" still gives 03 00 00. A single digit left at the end
// is dropped by the loop condition, and a non-hex pair makes std::stoul throw.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Matches a substring of a single record, so expected lines may leave out a prefix or a variable
// tail such as the strerror text. Records pile up until ClearCapturedLog, which is why tests clear
// them just before the call they check; otherwise an earlier record could satisfy the search.
bool Logged(const std::string& needle) {
  for (const auto& record : kwel::testsupport::CapturedLog()) {
    if (record.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

peer_action_t Action(peer_action_t::Kind kind, std::chrono::milliseconds delay = {}) {
  peer_action_t action;
  action.kind = kind;
  action.delay = delay;
  return action;
}

kwel::media::dts_cts_t Timestamp(int64_t dts, uint32_t rate, uint32_t cts) {
  kwel::media::dts_cts_t ts;
  ts.dts.value = dts;
  ts.dts.clockRate = rate;
  ts.cts = cts;
  return ts;
}

class RemoteSessionTest : public ::testing::Test {
 protected:
  // The peer has to be listening before a test calls Connect, so a failed start ends the test here
  // instead of showing up as a connection error.
  void SetUp() override {
    kwel::testsupport::InstallLogCapture();
    socketPath_ = dir_.File("peer.sock");
    ASSERT_TRUE(peer_.Start(socketPath_));
  }

  // Stops the peer before reading its violations. A request the peer refused fails the test even
  // if the session's own results looked right, unless the test set violationsExpected_.
  void TearDown() override {
    peer_.Stop();
    EXPECT_TRUE(violationsExpected_ || peer_.Violations().empty())
        << "peer refused a request: " << (peer_.Violations().empty() ? "" : peer_.Violations()[0]);
  }

  remote_session_settings_t UnixSettings(uint16_t clientType = 0, const std::string& name = "") const {
    remote_session_settings_t s;
    s.unixSocketPath = socketPath_;
    s.clientType = clientType;
    s.clientName = name;
    return s;
  }

  // Moves ownership from the interface pointer to the implementation type, so tests can reach
  // Descriptor, ReceiveCapacity and the raw read calls. The static_cast relies on Create building
  // a RemoteSessionImpl. A failed Create is reported here but still returns null, so callers
  // assert on the pointer before using it.
  std::unique_ptr<RemoteSessionImpl> Connect(uint16_t clientType = 0, const std::string& name = "") {
    int32_t err = -1;
    std::unique_ptr<RemoteSession> session = RemoteSession::Create(UnixSettings(clientType, name), &err);
    EXPECT_EQ(err, 0);
    return std::unique_ptr<RemoteSessionImpl>(static_cast<RemoteSessionImpl*>(session.release()));
  }

  // The request the peer recorded last, once it has count of them.
  peer_request_t Request(size_t count) {
    // One-way requests return before the peer has read them, so the list may be looked at only
    // after this wait. The count starts at 1: Request(1) is requests[0]. If the wait runs out, an
    // empty request is returned, so the caller's comparison fails without an out-of-range access.
    EXPECT_TRUE(peer_.WaitForRequests(count));
    const auto requests = peer_.Requests();
    return requests.size() >= count ? requests[count - 1] : peer_request_t{};
  }

  // Members are destroyed in reverse order, so the peer goes away before the directory that holds
  // its socket.
  kwel::testsupport::TempDir dir_;
  std::string socketPath_;
  TranscodePeer peer_;
  // Set by a test that provokes a refusal on purpose; TearDown then accepts a non-empty violation
  // list.
  bool violationsExpected_ = false;
};

TEST_F(RemoteSessionTest, RequestBytesMatchTheProtocolExamples) {
  auto session = Connect(2, "ab");
  // The leading size word counts itself: 4 for the size, 1 for the code, 2 for the client type, 4
  // for the name length and 2 for "ab" make 13, or 0x0D.
  ASSERT_TRUE(session);
  // REQUEST_INIT, client type 2, name "ab".
  EXPECT_EQ(Request(1).raw, Hex("00 00 00 0D 0B 00 02 00 00 00 02 61 62"));

  decoder_settings_t decoder;
  decoder.codecName = "h264";
  decoder.decoderFlag = 1;
  // Node ids count up from 1 in each connection. The five creations are requests 2 to 6 after the
  // opening one, so the GetFrame below is request 7 and the encoder request 8.
  for (int64_t id = 1; id <= 5; ++id) ASSERT_EQ(session->CreateDecoder(decoder), id);
  EXPECT_EQ(Request(2).raw, Hex("00 00 00 0E 01 00 00 00 04 68 32 36 34 01"));

  RemoteFrame frame;
  // Zero means that no frame is ready, here because nothing was decoded; 1 means that the frame
  // was filled, and negative values are errors.
  EXPECT_EQ(session->GetFrame(5, frame), 0);
  EXPECT_EQ(Request(7).raw, Hex("00 00 00 0D 07 00 00 00 00 00 00 00 05"));

  // Uses default settings, so this check also pins the defaults: a changed default changes these
  // bytes. The size is 46 fixed bytes plus strings of 4, 4, 3, 6 and 0 characters, which gives 63,
  // or 0x3F.
  EXPECT_GE(session->CreateEncoder(encoder_settings_t{}), 0);
  const peer_request_t enc = Request(8);
  EXPECT_EQ(enc.raw, Hex("00 00 00 3F 03"
                         "00 00 00 04 68 32 36 34"       // "h264"
                         "00 0F 42 40 00 00 00 00"       // bitrate, quality
                         "3C 00 3F F0 00 00 00 00 00 00" // gop 60, maxB 0, speed-up 1.0
                         "FF 01 00"                      // look-ahead -1, references, cache
                         "00 00 00 04 68 69 67 68"       // "high"
                         "00 00 00 03 34 2E 30"          // "4.0"
                         "00 00 00 06 6D 65 64 69 75 6D" // "medium"
                         "00 00 00 00"));                // empty tuning
  EXPECT_EQ(enc.rawSize, 63u);
}

// With client type 0 and no name there is no opening request, so CreateDecoder is request 1 and
// each later call adds one. The indexes passed to Request depend on that order; inserting a call
// means renumbering those after it.
TEST_F(RemoteSessionTest, RequestSizesAndFieldsOfEveryOperation) {
  auto session = Connect();
  ASSERT_TRUE(session);
  decoder_settings_t decoder;
  decoder.codecName = "h265";
  decoder.decoderFlag = 1;
  const int64_t dec = session->CreateDecoder(decoder);
  ASSERT_EQ(dec, 1);

  // DECODE: 33 + frame, with big-endian rate, DTS and CTS.
  const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
  // Each byte of the DTS and CTS differs from its neighbours, so a swapped byte order or a shifted
  // field shows up in the comparison. The size is 33 + 3 = 36, or 0x24, and the rate 90000 is 00
  // 01 5F 90.
  ASSERT_EQ(session->Decode(dec, payload, 3, Timestamp(0x0102030405060708, 90000, 0x11223344)), 0);
  peer_request_t r = Request(2);
  EXPECT_EQ(r.raw, Hex("00 00 00 24 04 00 00 00 00 00 00 00 01 00 01 5F 90 01 02 03 04 05 06 07 08"
                       "11 22 33 44 00 00 00 03 AA BB CC"));

  RemoteFrame decoded;
  ASSERT_EQ(session->GetFrame(dec, decoded), 1);
  EXPECT_EQ(decoded.data, nullptr);  // header-only: the picture stays in the service
  EXPECT_GT(decoded.dataSize, 0u);

  // CREATE_RES: 30 + format; 70000 x 10 goes out as its low 16 bits.
  rescaler_settings_t rescaler;
  rescaler.targetFormatName = "yuv420p";
  // The values are chosen to overflow 16 bits: 70000 - 65536 = 4464 for the width, and 65537 -
  // 65536 = 1 for the left crop below. No error is raised; the high bits are just not sent.
  rescaler.targetResolution = {70000, 10};
  rescaler.crop = {65537, 2, 3, 4};
  rescaler.hflip = 1;
  rescaler.rotation_degrees = 90;
  rescaler.algorithm = 512;
  const int64_t res = session->CreateRescaler(rescaler);
  ASSERT_EQ(res, 2);
  r = Request(4);
  EXPECT_EQ(r.rawSize, 30u + 7u);
  EXPECT_EQ(r.numbers["algorithm"], 512u);
  EXPECT_EQ(r.numbers["targetWidth"], 4464u);
  EXPECT_EQ(r.numbers["targetHeight"], 10u);
  EXPECT_EQ(r.strings["targetFormatName"], "yuv420p");
  EXPECT_EQ(r.numbers["cropLeft"], 1u);
  EXPECT_EQ(r.numbers["hflip"], 1u);
  EXPECT_EQ(r.numbers["rotation_degrees"], 90u);

  // Passes on the frame's id, not its pixels, because the picture never left the service. The 21
  // bytes are size, code and two 8-byte ids.
  ASSERT_EQ(session->Rescale(res, decoded.frameNodeId), 0);
  EXPECT_EQ(Request(5).rawSize, 21u);
  RemoteFrame rescaled;
  ASSERT_EQ(session->GetFrame(res, rescaled), 1);
  // The peer works with the width it received, so the shortened value comes back in the frame.
  EXPECT_EQ(rescaled.width, 4464);

  // CREATE_ENC: 46 + strings; maxB 258 goes out as 2.
  encoder_settings_t encoder;
  encoder.codecName = "mjpeg";
  // This field is one byte on the wire: 258 - 256 = 2.
  encoder.maxBFramesInSequence = 258;
  encoder.tuning = "t";
  const int64_t enc = session->CreateEncoder(encoder);
  ASSERT_EQ(enc, 3);
  r = Request(7);
  // The added numbers are the lengths of "mjpeg", the default "high", "4.0" and "medium", and the
  // tuning "t", 65 bytes in total.
  EXPECT_EQ(r.rawSize, 46u + 5 + 4 + 3 + 6 + 1);
  EXPECT_EQ(r.numbers["maxBFramesInSequence"], 2u);

  // ENCODE: 38 bytes.
  ASSERT_EQ(session->Encode(enc, rescaled.frameNodeId, Timestamp(-1, 0, 0), true), 0);
  r = Request(8);
  EXPECT_EQ(r.rawSize, 38u);
  EXPECT_EQ(r.numbers["dts"], UINT64_MAX);  // -1 as the signed 64-bit value
  EXPECT_EQ(r.numbers["forceKeyFrame"], 1u);
  RemoteFrame jpeg;
  // Unlike the decoder's and rescaler's frames, an encoder's frame brings its bytes in the reply.
  // One Encode yields one frame, so the next GetFrame returns 0.
  ASSERT_EQ(session->GetFrame(enc, jpeg), 1);
  ASSERT_NE(jpeg.data, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(jpeg.data, jpeg.data + jpeg.dataSize), testpeer::CannedJpeg());
  EXPECT_EQ(session->GetFrame(enc, jpeg), 0);

  ASSERT_EQ(session->FlushNode(enc), 0);
  ASSERT_EQ(session->CloseNode(enc), 0);
  ASSERT_EQ(session->CloseNode(res), 0);
  ASSERT_EQ(session->CloseNode(dec), 0);
  // Asks for the last request first: once 14 have been recorded, request 11 is there as well.
  r = Request(14);
  EXPECT_EQ(r.raw, Hex("00 00 00 0D 09 00 00 00 00 00 00 00 01"));
  EXPECT_EQ(Request(11).code, REQUEST_FLUSH);

  // The version request is built but sent by no operation.
  ASSERT_EQ(session->Descriptor() >= 0, true);
  // Drives the exchange by hand on the session's own socket. No reply may be outstanding at this
  // point, or ReadRawMessage would pick up that one. The parser then reads from the session's
  // receive buffer.
  request_sender_t sender;
  EXPECT_EQ(sender.Version(session->Descriptor()), 9);
  EXPECT_EQ(session->ReadRawMessage(), 0);
  response_version_t version;
  EXPECT_EQ(version.Parse(session->ReceivedData(), session->ReceivedSize()), 0);
  EXPECT_EQ(version.version, 1u);
}

// Walks the accepted and refused settings. On Linux the path field of a Unix socket address holds
// 108 bytes including the closing NUL, so 107 characters is the longest path that fits and 108 is
// refused before any connection attempt.
TEST_F(RemoteSessionTest, InitChecksSettingsAndConnects) {
  struct init_case_t {
    const char* name;
    std::string ip;
    uint16_t port;
    std::string path;
    int32_t result;
    std::string line;
  };
  // A peer at a path of exactly 107 characters.
  std::string longPath = dir_.Path() + "/";
  // Pads the directory path to the exact limit. The directory itself must be shorter than 107
  // characters, because the subtraction is unsigned.
  longPath += std::string(107 - longPath.size(), 'p');
  ASSERT_EQ(longPath.size(), 107u);
  TranscodePeer longPeer;
  ASSERT_TRUE(longPeer.Start(longPath));
  const std::string tooLong = longPath + "q";
  const std::string missing = dir_.File("nobody.sock");

  const std::vector<init_case_t> cases = {
      {"107 characters", "", 0, longPath, 0, ""},
      {"108 characters", "", 0, tooLong, AVCODEC_ERR_INVALID_SESSION_SETTINGS,
       "<-# RemoteSessionImpl::Init FAILED! Invalid remote session settings: unixSocketPath=" + tooLong},
      {"both", "127.0.0.1", 7, socketPath_, AVCODEC_ERR_INVALID_SESSION_SETTINGS,
       " FAILED! Invalid remote session settings: ip=127.0.0.1 unixSocketPath=" + socketPath_},
      {"neither", "", 7, "", AVCODEC_ERR_INVALID_SESSION_SETTINGS,
       " FAILED! Invalid remote session settings: ip= unixSocketPath="},
      {"port 0", "127.0.0.1", 0, "", AVCODEC_ERR_INVALID_SESSION_SETTINGS,
       " FAILED! Invalid remote session settings: ip=127.0.0.1 port=0"},
      {"no service", "", 0, missing, ErrnoCode(ENOENT),
       "<-# RemoteSessionImpl::ConnectSocket FAILED! Failed to connect to remote session: err=-1 errno=2 strerror="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kwel::testsupport::ClearCapturedLog();
    remote_session_settings_t settings;
    settings.ip = c.ip;
    settings.port = c.port;
    settings.unixSocketPath = c.path;
    // A start value that is no expected result, so a Create that leaves err untouched fails the
    // check, on success too.
    int32_t err = 12345;
    auto session = RemoteSession::Create(settings, &err);
    EXPECT_EQ(err, c.result);
    EXPECT_EQ(session != nullptr, c.result == 0);
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(c.line)) << c.line;
    }
    // A failed connection is logged twice: ConnectSocket reports the plain errno, and Init reports
    // the code made from it.
    if (c.result == ErrnoCode(ENOENT)) {
      EXPECT_TRUE(Logged("<-# RemoteSessionImpl::Init FAILED! Failed to connect to remote session: err=" +
                         std::to_string(ErrnoCode(ENOENT))));
    }
  }
  // The session of the first case was destroyed at the end of its loop pass, so its connection
  // must be seen closing here. Refused cases never reach this peer.
  EXPECT_TRUE(longPeer.WaitForClosed(1));
  longPeer.Stop();
}

// Either a client type or a name is enough to send the opening request. The peer's list runs
// across connections, so the second session's first request is number 2. The inner scopes destroy
// each session, which the final wait for two closed connections needs.
TEST_F(RemoteSessionTest, OpeningRequestFollowsClientTypeAndName) {
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  {
    auto silent = Connect(0, "");
    ASSERT_TRUE(silent);
    // Without an opening request a new session sends nothing, so an operation is needed to see
    // what comes first.
    ASSERT_EQ(silent->CreateDecoder(decoder), 1);
    EXPECT_EQ(Request(1).code, REQUEST_CREATE_DEC);  // nothing came before it
  }
  {
    auto named = Connect(0, "vdk_tzrextract");
    ASSERT_TRUE(named);
    const peer_request_t init = Request(2);
    EXPECT_EQ(init.code, REQUEST_INIT);
    EXPECT_EQ(init.numbers.at("clientType"), 0u);
    EXPECT_EQ(init.strings.at("clientName"), "vdk_tzrextract");
    EXPECT_EQ(init.rawSize, 11u + 14u);
  }
  EXPECT_TRUE(peer_.WaitForClosed(2));  // destroying a session closes its socket
}

// One scripted reply and what the session must make of it. The code selects both the request the
// peer answers this way and the operation the test calls. With socketKept false, the session must
// have closed its own socket.
struct reply_case_t {
  const char* name;
  uint8_t code;                // request the scripted reply answers
  std::vector<uint8_t> reply;  // raw reply bytes
  int64_t result;
  std::vector<std::string> lines;
  bool socketKept;
  bool peerCloses = false;  // the peer ends the connection after its reply
};

// The rule under test: a message that was read whole but has bad contents fails only that call,
// since the next message still starts at a known place. A bad size, a cut-off message or a reply
// code for another request leaves the position in doubt, so the session closes.
TEST_F(RemoteSessionTest, RepliesAreCheckedBeforeUse) {
  // The size word counts itself and the code byte, so 5 is the smallest valid value. Ids above
  // 2^63-1 do not fit the signed result, where negative values mean errors, so they are refused,
  // while 2^63-1 itself passes. A frame that announces more data than it carries still counts as a
  // frame, but without data.
  const std::vector<reply_case_t> cases = {
      {"size word 4", REQUEST_GET_FRAME, Hex("00 00 00 04"), AVCODEC_ERR_REMOTE_IO,
       {"<-# RemoteSessionImpl::ReadRawMessage FAILED! Invalid message size: size=4"}, false},
      {"size word 0x800000", REQUEST_GET_FRAME, Hex("00 80 00 00 87"), AVCODEC_ERR_REMOTE_IO,
       {"<-# RemoteSessionImpl::ReadRawMessage FAILED! Invalid message size: size=8388608"}, false},
      {"size 5, 1-byte body", REQUEST_GET_FRAME, Hex("00 00 00 05 87"), 0, {}, true},
      {"0x81 code only", REQUEST_CREATE_DEC, Hex("00 00 00 05 81"), AVCODEC_ERR_REMOTE_IO,
       {"<-# response_create_dec_t::Parse FAILED! Failed to parse response: size=1, err=-1"}, true},
      // A reply to another request: the stream is out of step.
      {"0x82 to CreateEncoder", REQUEST_CREATE_ENC, MakeNodeIdReply(0x82, 4), AVCODEC_ERR_UNEXPECTED_RESPONSE,
       {"<-# RemoteSessionImpl::CreateEncoder FAILED! Invalid response for REQUEST_CREATE_ENC: size=9 pBuffer[0]=130"},
       false},
      {"0x81 to GetFrame", REQUEST_GET_FRAME, MakeNodeIdReply(0x81, 4), AVCODEC_ERR_UNEXPECTED_RESPONSE,
       {"<-# RemoteSessionImpl::GetFrame FAILED! Invalid response for REQUEST_GET_FRAME: size=9 pBuffer[0]=129"},
       false},
      {"0x87 header with data size 0", REQUEST_GET_FRAME, MakeFrameReply(3, 16, 16, 0, 0, {}), 0, {}, true},
      {"100 announced, 50 sent", REQUEST_GET_FRAME, MakeFrameReply(3, 16, 16, 0, 100, std::vector<uint8_t>(50, 1)), 1,
       {}, true},
      {"short frame header", REQUEST_GET_FRAME, MakeReply({0x87, 0, 0, 0}), AVCODEC_ERR_REMOTE_IO,
       {"RemoteFrame::Parse FAILED! Failed to read response fields err: -1",
        "<-# RemoteSessionImpl::GetFrame FAILED! Failed to parse response: size=4 err=" +
            std::to_string(AVCODEC_ERR_REMOTE_IO)},
       true},
      {"more bytes announced than sent", REQUEST_CREATE_RES, Hex("00 00 00 0D 82 00 00"), AVCODEC_ERR_REMOTE_IO,
       {"<-# RemoteSessionImpl::ReadRawMessage FAILED! Failed to read raw message: err=-104",
        "<-# RemoteSessionImpl::CreateRescaler FAILED! Failed to read raw message: err=" +
            std::to_string(AVCODEC_ERR_REMOTE_IO)},
       false, true},
      {"node id 2^63 to CreateDecoder", REQUEST_CREATE_DEC, MakeNodeIdReply(0x81, 0x8000000000000000ull),
       AVCODEC_ERR_UNEXPECTED_RESPONSE,
       {"<-# RemoteSessionImpl::CreateDecoder FAILED! Node id out of range: 9223372036854775808"}, true},
      {"node id 2^64-1 to CreateRescaler", REQUEST_CREATE_RES, MakeNodeIdReply(0x82, UINT64_MAX),
       AVCODEC_ERR_UNEXPECTED_RESPONSE,
       {"<-# RemoteSessionImpl::CreateRescaler FAILED! Node id out of range: 18446744073709551615"}, true},
      {"node id 2^63-1 is valid", REQUEST_CREATE_ENC, MakeNodeIdReply(0x83, 0x7FFFFFFFFFFFFFFFll),
       0x7FFFFFFFFFFFFFFFll, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = Connect();
    ASSERT_TRUE(session);
    decoder_settings_t decoder;
    decoder.codecName = "h264";
    // GetFrame needs an existing node. It is created before the script is set, so that only the
    // request under test gets the scripted reply.
    if (c.code == REQUEST_GET_FRAME) {
      ASSERT_EQ(session->CreateDecoder(decoder), 1);
    }
    peer_action_t action;
    action.bytes = c.reply;
    // For the reply that announces 13 bytes and sends 7, closing makes the read end at once with
    // -104 (ECONNRESET); an open connection would leave it waiting for the time-out.
    action.closeAfter = c.peerCloses;
    peer_.Script(c.code, action);
    kwel::testsupport::ClearCapturedLog();
    RemoteFrame frame;
    int64_t result = 0;
    switch (c.code) {
      case REQUEST_CREATE_DEC:
        result = session->CreateDecoder(decoder);
        break;
      case REQUEST_CREATE_RES:
        result = session->CreateRescaler(rescaler_settings_t{});
        break;
      case REQUEST_CREATE_ENC:
        result = session->CreateEncoder(encoder_settings_t{});
        break;
      default:
        result = session->GetFrame(1, frame);
        break;
    }
    EXPECT_EQ(result, c.result);
    if (c.result < 0) {
      // Callers that keep only the low 32 bits still see the code.
      EXPECT_EQ(static_cast<int32_t>(result), static_cast<int32_t>(c.result));
    }
    for (const auto& line : c.lines) {
      EXPECT_TRUE(Logged(line)) << line;
    }
    EXPECT_EQ(session->Descriptor() >= 0, c.socketKept);
    if (!c.socketKept) {
      // No later read may take a stale reply: the session is closed.
      kwel::testsupport::ClearCapturedLog();
      EXPECT_EQ(session->GetFrame(1, frame), AVCODEC_ERR_SESSION_CLOSED);
      EXPECT_TRUE(Logged("<-# RemoteSessionImpl::GetFrame FAILED! Remote session is closed -1"));
    }
    if (std::string(c.name) == "100 announced, 50 sent") {
      EXPECT_EQ(frame.dataSize, 100u);
      EXPECT_EQ(frame.data, nullptr);
      EXPECT_EQ(frame.frameNodeId, 3u);
    }
  }
}

TEST_F(RemoteSessionTest, ReplyInSingleByteWritesParsesAsOne) {
  auto session = Connect();
  ASSERT_TRUE(session);
  peer_action_t slow;
  slow.kind = peer_action_t::SINGLE_BYTES;
  peer_.Script(REQUEST_CREATE_DEC, slow);
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  EXPECT_EQ(session->CreateDecoder(decoder), 1);
  // A byte left over from the first reply would be taken as the start of this one, so the id 2
  // shows that all of it was consumed.
  EXPECT_EQ(session->CreateDecoder(decoder), 2);  // the stream is still in step
}

TEST_F(RemoteSessionTest, PeerClosingWhileAReplyIsAwaited) {
  auto session = Connect();
  ASSERT_TRUE(session);
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  ASSERT_EQ(session->CreateDecoder(decoder), 1);
  peer_.Script(REQUEST_GET_FRAME, Action(peer_action_t::CLOSE));
  kwel::testsupport::ClearCapturedLog();
  RemoteFrame frame;
  EXPECT_EQ(session->GetFrame(1, frame), AVCODEC_ERR_REMOTE_IO);
  EXPECT_TRUE(Logged("<-# RemoteSessionImpl::ReadRawMessage FAILED! Failed to read raw message: err=-104"));
  EXPECT_TRUE(Logged("<-# RemoteSessionImpl::GetFrame FAILED! Failed to read raw message: err=" +
                     std::to_string(AVCODEC_ERR_REMOTE_IO)));
  // Out of step: every later operation fails at once.
  EXPECT_EQ(session->Descriptor(), -1);
  EXPECT_EQ(session->GetFrame(1, frame), AVCODEC_ERR_SESSION_CLOSED);
  EXPECT_TRUE(Logged("<-# RemoteSessionImpl::GetFrame FAILED! Remote session is closed -1"));
  EXPECT_EQ(session->CreateDecoder(decoder), AVCODEC_ERR_SESSION_CLOSED);
  EXPECT_EQ(session->CloseNode(1), AVCODEC_ERR_SESSION_CLOSED);
  // The payload is valid, so the closed session is the only reason left for Decode to fail.
  const uint8_t byte = 0;
  EXPECT_EQ(session->Decode(1, &byte, 1, Timestamp(0, 90000, 0)), AVCODEC_ERR_SESSION_CLOSED);
  EXPECT_TRUE(Logged("<-# RemoteSessionImpl::Decode FAILED! Remote session is closed -1 for nodeId=1 size=1 dtsCts="));
}

// One-way requests read no reply, so a lost peer is noticed only by a later send. That send must
// return an error and not raise SIGPIPE.
TEST_F(RemoteSessionTest, OneWayRequestToAClosedPeerGivesEpipeWithoutSignal) {
  auto session = Connect();
  ASSERT_TRUE(session);
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  ASSERT_EQ(session->CreateDecoder(decoder), 1);
  peer_.Script(REQUEST_FLUSH, Action(peer_action_t::CLOSE));
  // Zero only says that the request was sent. The peer closes on receiving it, and the wait below
  // makes sure that has happened before the next send.
  ASSERT_EQ(session->FlushNode(1), 0);
  ASSERT_TRUE(peer_.WaitForClosed(1));
  // SIGPIPE keeps its default action here, which would end the test binary.
  struct sigaction current {};
  // A null new action only reads the current setting and changes nothing.
  sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  kwel::testsupport::ClearCapturedLog();
  const uint8_t payload[16] = {};
  // The logged size of 49 is 33 + 16 payload bytes, and EPIPE is 32, or 0x20, which gives the code
  // 0x80000020. The failed send also closes the session, so the FlushNode at the end no longer
  // reaches the socket.
  EXPECT_EQ(session->Decode(1, payload, sizeof(payload), Timestamp(0, 90000, 0)), ErrnoCode(EPIPE));
  EXPECT_EQ(ErrnoCode(EPIPE), static_cast<int32_t>(0x80000020));
  EXPECT_TRUE(Logged("<-# request_sender_t::Send FAILED! Failed to send request: sent=-1, totalSize=49, errno=32"));
  EXPECT_TRUE(Logged("<-# RemoteSessionImpl::Decode FAILED! Remote session decode failed for nodeId=1 size=16"));
  EXPECT_EQ(session->FlushNode(1), AVCODEC_ERR_SESSION_CLOSED);
}

TEST_F(RemoteSessionTest, DecodeFieldLimit) {
  auto session = Connect();
  ASSERT_TRUE(session);
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  ASSERT_EQ(session->CreateDecoder(decoder), 1);
  // One byte over the limit of 0xA00000 (10485760), so both calls below read inside the buffer.
  // The largest request is then 10485760 + 33 = 10485793 bytes.
  std::vector<uint8_t> frame(0xA00001, 0x5A);

  ASSERT_EQ(session->Decode(1, frame.data(), 0xA00000, Timestamp(0, 90000, 0)), 0);
  EXPECT_EQ(Request(2).rawSize, 10485793u);

  kwel::testsupport::ClearCapturedLog();
  EXPECT_EQ(session->Decode(1, frame.data(), 0xA00001, Timestamp(1, 90000, 0)), AVCODEC_ERR_REMOTE_IO);
  EXPECT_TRUE(Logged("<-# request_sender_t::Decode FAILED! Failed to send request: Field size is too large"));
  // Nothing left: the stream is in step and the session goes on.
  EXPECT_GE(session->Descriptor(), 0);
  RemoteFrame out;
  EXPECT_EQ(session->GetFrame(1, out), 1);
  // The third recorded request is GetFrame, so the refused Decode put no bytes on the wire.
  EXPECT_EQ(Request(3).code, REQUEST_GET_FRAME);
}

TEST_F(RemoteSessionTest, SilentPeerTimesOut) {
  // The time-out is taken from the environment when the session is created, so the variable is set
  // only around Connect. It is removed before the assertion, so a failure cannot leak it into
  // later tests.
  ASSERT_EQ(setenv(kIoTimeoutVariable, "300", 1), 0);
  auto session = Connect();
  unsetenv(kIoTimeoutVariable);
  ASSERT_TRUE(session);
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  ASSERT_EQ(session->CreateDecoder(decoder), 1);
  peer_.Script(REQUEST_GET_FRAME, Action(peer_action_t::NO_ANSWER));
  kwel::testsupport::ClearCapturedLog();
  RemoteFrame frame;
  // The reply's deadline is on the monotonic clock.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session->GetFrame(1, frame), AVCODEC_ERR_REMOTE_IO);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The 300 ms set, not the default 30 s; a loaded machine may wake the
  // reader late.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  // The lower bound shows that the call really waited, with some slack below 300 ms. The error
  // -110 is ETIMEDOUT, while a closed peer gives -104.
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_TRUE(Logged("<-# RemoteSessionImpl::ReadRawMessage FAILED! Failed to read raw message: err=-110"));
  EXPECT_EQ(session->GetFrame(1, frame), AVCODEC_ERR_SESSION_CLOSED);
}

// The time-out bounds the whole reply, not each read of it: a peer that
// drips a byte every 250 ms cannot hold the caller past it.
TEST_F(RemoteSessionTest, SlowDripReplyFailsAtItsDeadline) {
  ASSERT_EQ(setenv(kIoTimeoutVariable, "500", 1), 0);
  auto session = Connect();
  unsetenv(kIoTimeoutVariable);
  ASSERT_TRUE(session);
  // Each 250 ms gap is shorter than the 500 ms limit, so a time-out applied to each read alone
  // would never fire. Only a deadline for the whole reply ends this call early.
  peer_.Script(REQUEST_CREATE_DEC, Action(peer_action_t::SINGLE_BYTES, std::chrono::milliseconds(250)));
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  kwel::testsupport::ClearCapturedLog();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session->CreateDecoder(decoder), AVCODEC_ERR_REMOTE_IO);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The 13 bytes would take 3.25 s.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
  EXPECT_TRUE(Logged("<-# RemoteSessionImpl::ReadRawMessage FAILED! Failed to read raw message: err=-110"));
  EXPECT_EQ(session->Descriptor(), -1);
  RemoteFrame frame;
  EXPECT_EQ(session->GetFrame(1, frame), AVCODEC_ERR_SESSION_CLOSED);
}

// Unset, non-numeric and negative values fall back to 30000 ms. Zero is taken as given, and a zero
// socket time-out means that the call may block without limit.
TEST_F(RemoteSessionTest, TimeOutsFollowTheEnvironment) {
  struct timeout_case_t {
    const char* value;  // null: unset
    long expectedMs;
  };
  const std::vector<timeout_case_t> cases = {
      {nullptr, 30000}, {"0", 0}, {"1500", 1500}, {"junk", 30000}, {"-5", 30000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv(kIoTimeoutVariable);
    } else {
      setenv(kIoTimeoutVariable, c.value, 1);
    }
    auto session = Connect();
    unsetenv(kIoTimeoutVariable);
    ASSERT_TRUE(session);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      timeval tv{};
      socklen_t length = sizeof(tv);
      ASSERT_EQ(getsockopt(session->Descriptor(), SOL_SOCKET, option, &tv, &length), 0);
      // Joins both parts of the timeval: 1500 ms comes back as 1 s and 500000 us, so 1000 + 500.
      EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, c.expectedMs) << option;
    }
  }
}

TEST_F(RemoteSessionTest, DelayedReplyWithinTheTimeOutIsTaken) {
  auto session = Connect();
  ASSERT_TRUE(session);
  peer_.Script(REQUEST_CREATE_DEC, Action(peer_action_t::DELAY, std::chrono::milliseconds(50)));
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  EXPECT_EQ(session->CreateDecoder(decoder), 1);
}

TEST_F(RemoteSessionTest, StrictPeerRefusesForeignIds) {
  // Set first, so TearDown accepts the refusal even if an assertion ends the test early.
  violationsExpected_ = true;
  auto session = Connect();
  ASSERT_TRUE(session);
  // Node 9 was never created: the peer logs and drops the connection.
  EXPECT_EQ(session->Rescale(9, 1), 0);
  ASSERT_TRUE(peer_.WaitForClosed(1));
  ASSERT_EQ(peer_.Violations().size(), 1u);
  EXPECT_EQ(peer_.Violations()[0], "unknown node id 9");
  RemoteFrame frame;
  // Rescale succeeded as a one-way send, so the session does not yet know that the peer is gone.
  // This is the first send after the drop and gets EPIPE, not the closed-session code.
  EXPECT_EQ(session->GetFrame(9, frame), ErrnoCode(EPIPE));
}

TEST_F(RemoteSessionTest, ReceiveBufferGrowsInPagesAndIsKept) {
  auto session = Connect();
  ASSERT_TRUE(session);
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  ASSERT_EQ(session->CreateDecoder(decoder), 1);
  EXPECT_EQ(session->ReceiveCapacity(), 4096u);
  // 10000 data bytes plus the header need more than two pages (8192) and fit in three, hence the
  // capacity of 12288. Checking the last byte, 9999, shows that the whole payload arrived.
  peer_.ScriptReply(REQUEST_GET_FRAME, MakeFrameReply(3, 1, 1, 0, 10000, std::vector<uint8_t>(10000, 7)));
  RemoteFrame frame;
  ASSERT_EQ(session->GetFrame(1, frame), 1);
  ASSERT_NE(frame.data, nullptr);
  EXPECT_EQ(frame.data[9999], 7);
  EXPECT_EQ(session->ReceiveCapacity(), 12288u);
  EXPECT_EQ(session->GetFrame(1, frame), 0);
  EXPECT_EQ(session->ReceiveCapacity(), 12288u);  // never shrinks
}

// Started as a script's background job (make run), with Ctrl-C ignored: the
// terminal's Ctrl-C reaches the whole process group, and the peer must
// outlast the recorder, which the script stops first, so only SIGTERM ends
// it.
TEST(TranscodePeerProgram, ServesASessionIgnoresAnIgnoredCtrlCAndStopsOnSigterm) {
  kwel::testsupport::TempDir dir;
  const std::string path = dir.File("child.sock");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An ignored signal stays ignored across exec, whereas a handler would be reset, so this gives
    // the peer the same start as a background job.
    signal(SIGINT, SIG_IGN);
    dup2(out[1], 1);
    close(out[0]);
    execl(KWEL_TRANSCODE_PEER_BIN, KWEL_TRANSCODE_PEER_BIN, "--socket", path.c_str(), nullptr);
    // Reached only if exec fails. _exit ends the child without running the test program's exit
    // handlers a second time.
    _exit(127);
  }
  // The parent must give up its write end, or fgets would never see end of file if the child died
  // before printing. The ready line also tells that the socket can be connected to.
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char ready[256] = {};
  ASSERT_NE(fgets(ready, sizeof(ready), lines), nullptr);
  EXPECT_EQ(std::string(ready), "kwel_transcode_peer ready socket=" + path + " tcp=0\n");

  remote_session_settings_t settings;
  settings.unixSocketPath = path;
  settings.clientType = 2;
  settings.clientName = "vdk_tzrextract";
  int32_t err = -1;
  auto session = RemoteSession::Create(settings, &err);
  ASSERT_EQ(err, 0);
  // A borrowed pointer; session keeps ownership.
  auto* impl = static_cast<RemoteSessionImpl*>(session.get());
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  EXPECT_EQ(impl->CreateDecoder(decoder), 1);

  // A signal that a thread blocks is kept for sigwait even while ignored, so
  // no thread of the peer may block SIGINT (the main thread shows its mask
  // without the waited signals while it waits).
  size_t threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/task")) {
    std::ifstream status_file(task.path() / "status");
    for (std::string line; std::getline(status_file, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      ++threads;
      // The mask is hexadecimal and signal n is bit n - 1, so SIGINT (2) is the value 0x2.
      const uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
      EXPECT_EQ(blocked & (uint64_t{1} << (SIGINT - 1)), 0u) << task.path() << " blocks SIGINT";
    }
  }
  // Guards against an empty loop, in which no mask would have been checked, and asks for more than
  // one thread.
  EXPECT_GT(threads, 1u);
  kill(child, SIGINT);
  EXPECT_EQ(impl->CreateDecoder(decoder), 2) << "still serving after Ctrl-C";

  kill(child, SIGTERM);
  int status = 0;
  // The session is still open, so the peer must stop with a client connected. A normal exit with
  // status 0 shows that it handled SIGTERM itself and was not killed by it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(lines);
}

}  // namespace
}  // namespace kwel::avcodec::internal::remote
