// The LiveTimelapse stream: the fmp4_data framing of one chunk's message,
// and the strategy served over gRPC on loopback in front of the dispatcher
// singleton without pools (no camera has a request handler).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "asyncgrpc/streaming/livetimelapsestrategy.h"
#include "asyncgrpc/streaming/streamingserviceimpl.h"
#include "orvia/vexaron/streaming/v1/api.grpc.pb.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "vdk/requestdispatcher.h"
#include "vdk/transcoder/gop_chunk.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace str = orvia::vexaron::streaming::v1;

// Gives n consecutive byte values from first on, so a lost or shifted byte shows up in a
// comparison: Bytes(10, 'A') is "ABCDEFGHIJ". Past 256 bytes the pattern repeats, as in the
// 70000-byte fragment below.
std::string Bytes(size_t n, char first) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(first + i);
  return bytes;
}

// ASSERT_TRUE needs a void function, and its failure returns from Fill alone: the calling test is
// marked failed but runs on with the buffer unfilled.
void Fill(IOBuffer& buffer, const std::string& bytes) {
  ASSERT_TRUE(buffer.ReadFromBytes(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char of 0x80 or more could be negative, and c >> 4 would
  // then index before the digits. 0xF8 gives "f8".
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(LiveTimelapseFramingTest, RecordsCarryCodecInitAndFragmentWith24BitLengths) {
  gops_transcoded list;
  Fill(list.fmp4_init, Bytes(10, 'A'));
  gop_chunk_t chunk;
  chunk.fmp4Codec = "abc";
  Fill(chunk.fmp4_buffer_, Bytes(100, 0));
  Fill(chunk.tzr_buffer_, "tzr");
  chunk.complete_gop_ = true;
  auto response = LiveTimelapseStrategy::MakeResponse(list, chunk, 1);
  ASSERT_TRUE(response);
  const std::string& data = response->fmp4_data();
  // Each record is a 4-byte header and its payload: (4 + 3) + (4 + 10) + (4 + 100) = 125, so the
  // headers start at 0, 7 and 21.
  ASSERT_EQ(data.size(), 125u);
  // F8 00 00 03 "abc", FA 00 00 0A and the segment, FE 00 00 64 and the fragment.
  EXPECT_EQ(Hex(data.substr(0, 7)), "f8000003616263");
  EXPECT_EQ(Hex(data.substr(7, 4)), "fa00000a");
  EXPECT_EQ(data.substr(11, 10), Bytes(10, 'A'));
  EXPECT_EQ(Hex(data.substr(21, 4)), "fe000064");
  EXPECT_EQ(data.substr(25), Bytes(100, 0));
  EXPECT_EQ(response->tzr_data(), "tzr");
  EXPECT_TRUE(response->complete_gop());

  // Without codec string and segment only the fragment record is left.
  gops_transcoded bare;
  gop_chunk_t partial;
  // 70000 is 0x011170, too large for 16 bits, so all three length bytes are non-zero and their
  // big-endian order is checked.
  Fill(partial.fmp4_buffer_, Bytes(70000, 0));
  response = LiveTimelapseStrategy::MakeResponse(bare, partial, 1);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->fmp4_data().size(), 70004u);
  EXPECT_EQ(Hex(response->fmp4_data().substr(0, 4)), "fe011170");
  EXPECT_FALSE(response->complete_gop());
  EXPECT_TRUE(response->tzr_data().empty());

  // A codec string without segment: F8 then FE.
  gop_chunk_t coded;
  coded.fmp4Codec = "avc1.64001f";
  Fill(coded.fmp4_buffer_, "x");
  response = LiveTimelapseStrategy::MakeResponse(bare, coded, 1);
  ASSERT_TRUE(response);
  // The codec string has 11 characters, hence the length 00000b.
  EXPECT_EQ(Hex(response->fmp4_data()), "f800000b" + Hex("avc1.64001f") + "fe000001" + Hex("x"));
}

TEST(LiveTimelapseFramingTest, ChunksWithoutFragmentOrBytesAndOversizedRecords) {
  test::InstallLogCapture();
  gops_transcoded list;
  Fill(list.fmp4_init, "init");
  gop_chunk_t tzr_only;
  Fill(tzr_only.tzr_buffer_, "records");
  auto response = LiveTimelapseStrategy::MakeResponse(list, tzr_only, 7);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->tzr_data(), "records");
  // The list does have an initialisation segment here, yet it is not sent without a fragment to
  // follow it.
  EXPECT_TRUE(response->fmp4_data().empty());
  // The captured lines are not cleared in this test; r_id=7, unlike the 1 of the test above, keeps
  // its counts apart.
  EXPECT_EQ(test::CountCapturedLines("GenerateResponse FAILED! r_id=7 No fmp4 data to be sent"), 1u);

  gop_chunk_t empty;
  EXPECT_FALSE(LiveTimelapseStrategy::MakeResponse(list, empty, 7));
  EXPECT_EQ(test::CountCapturedLines("GenerateResponse FAILED! r_id=7 No data to be sent"), 1u);

  // 16777216 bytes do not fit the 24-bit length: no message, not a
  // wrapped length.
  gop_chunk_t huge;
  Fill(huge.fmp4_buffer_, std::string(LiveTimelapseStrategy::kMaxRecordLength + 1, 'x'));
  EXPECT_FALSE(LiveTimelapseStrategy::MakeResponse(list, huge, 7));
  EXPECT_EQ(test::CountCapturedLines(" FAILED! r_id=7 record too large for a 24-bit length"), 1u);
  gop_chunk_t largest;
  Fill(largest.fmp4_buffer_, std::string(LiveTimelapseStrategy::kMaxRecordLength, 'x'));
  // The empty list and unset codec string leave the fragment record first, so its header is at
  // offset 0: FE and the largest length, ffffff (16777215).
  response = LiveTimelapseStrategy::MakeResponse(gops_transcoded(), largest, 7);
  ASSERT_TRUE(response);
  EXPECT_EQ(Hex(response->fmp4_data().substr(0, 4)), "feffffff");
}

class LiveTimelapseServedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    pipelinetest::InitRecordingServiceOnce();
    RequestDispatcher::Create();
  }
  static void TearDownTestSuite() { RequestDispatcher::Destroy(); }

  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, which BuildAndStart writes to port; it is only
    // valid after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    qv::AsyncServiceImpl::CompletionQueues queues;
    // gRPC takes completion queues only before BuildAndStart. Their ownership then moves on to
    // impl_.
    queues.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port != 0);
    impl_ = std::make_unique<StreamingServiceImpl>(&service_, std::move(queues));
    stub_ = str::StreamingAPI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    test::ClearCapturedLines();
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when server_ may be null and impl_ not
    // yet made.
    if (server_) {
      // Cancelling first keeps Shutdown from waiting out its 3 s for open calls. gRPC wants the
      // server shut down before its completion queues, which impl_ holds, so impl_ comes last.
      impl_->CancelActiveCalls();
      server_->Shutdown(std::chrono::system_clock::now() + 3s);
      impl_->Shutdown();
    }
    server_.reset();
    impl_.reset();
  }

  // The server keeps only a pointer to the service, so service_ is declared before server_ and
  // destroyed after it.
  str::StreamingAPI::AsyncService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<StreamingServiceImpl> impl_;
  std::unique_ptr<str::StreamingAPI::Stub> stub_;
};

TEST_F(LiveTimelapseServedTest, ACameraWithoutRequestHandlerEndsAtOnceCancelled) {
  for (const char* camera : {"no such camera", ""}) {
    grpc::ClientContext context;
    // A stream that never ended would fail with DEADLINE_EXCEEDED instead of blocking the test.
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    str::LiveTimelapseRequest request;
    request.set_camera_id(camera);
    request.set_channel(orvia::vexaron::types::v1::STREAM_CHANNEL_LQ);
    auto reader = stub_->LiveTimelapse(&context, request);
    str::LiveTimelapseResponse message;
    EXPECT_FALSE(reader->Read(&message));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED) << camera;
  }
  // Only the call that named a camera is unbound at its end (after
  // Process, whose lines may follow the client's answer).
  ASSERT_TRUE(test::WaitForCapturedLines("Client unsubscribes r_id=", 2, 30s));
  // The wait above is met by two lines; the exact counts then show that neither call logged its
  // failed bind or its end twice.
  EXPECT_EQ(test::CountCapturedLines("Bind rpc stream failed."), 2u);
  EXPECT_EQ(test::CountCapturedLines("Client unsubscribes r_id="), 2u);
  EXPECT_EQ(test::CountCapturedLines("RequestDispatcher::UnbindRpcSendStream camera_id=no such camera"), 1u);
}

}  // namespace
}  // namespace qv::vdk
