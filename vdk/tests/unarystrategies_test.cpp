// The settings, features, deletion, saved-recording and migration strategies
// over gRPC on loopback, in front of the real dispatcher singleton without
// worker pools: no housekeeper (so no recording state and no migration) and
// no request handler for any camera.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "asyncgrpc/recording/addsavedrecordingstrategy.h"
#include "asyncgrpc/recording/deleterecordingstrategy.h"
#include "asyncgrpc/recording/migratetzrfilesstrategy.h"
#include "asyncgrpc/recording/removesavedrecordingstrategy.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "support/logcapture.h"
#include "support/servedrecording.h"
#include "vdk/featuresconfig.h"
#include "vdk/requestdispatcher.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;

// Calls the strategies through a real gRPC stub and checks each call twice: by the status and
// response the client gets, and by the lines the strategy left in the captured log. The log tells
// what the status cannot, such as whether a refusal came from the strategy or from the dispatcher
// behind it. The dispatcher singleton must exist before the served recording and outlive it.
// Counts of log lines are exact, so a test that repeats calls clears the capture before each one.
// The last test uses no server call and drives completions directly on strategies it builds
// itself.
class UnaryStrategiesTest : public ::testing::Test {
 protected:
  // The final clear drops what start-up logged, so the counts in a test begin at zero. A failed
  // assertion here skips the test body, but TearDown still runs.
  void SetUp() override {
    test::InstallLogCapture();
    RequestDispatcher::Create();
    served_ = std::make_unique<vdktest::ServedRecording>();
    ASSERT_TRUE(served_->Ok());
    test::ClearCapturedLines();
  }
  // The reverse of SetUp: the server goes first, because its strategies call into the dispatcher
  // that is destroyed next.
  void TearDown() override {
    served_.reset();
    RequestDispatcher::Destroy();
  }
  // Each call gets a fresh context, since gRPC does not allow one to be reused. The context dies
  // on return, so call must be synchronous. The deadline turns a strategy that never answers into
  // a failed status after 30 s instead of a hanging test.
  template <class Call>
  static grpc::Status Unary(Call call) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    return call(&context);
  }
  rec::RecordingAPI::Stub& Stub() { return served_->Stub(); }

  std::unique_ptr<vdktest::ServedRecording> served_;
};

// The expected numbers are ascending whatever the order in the JSON: the second case names
// multipath before case_manager and still expects 1 before 6.
TEST_F(UnaryStrategiesTest, SupportedFeaturesListsTheSwitchesOnInTableOrder) {
  struct Case {
    const char* config;
    std::vector<int> features;
  };
  const std::vector<Case> cases = {
      {R"({"feature": {}})", {}},
      {R"({"feature": {"multipath": true, "case_manager": true}})", {1, 6}},
      {R"({"feature": {"case_manager": true, "snapshot_generation": true, "snapshot_store": true,
                       "snapshot_remove": true, "hdd_migration": true, "multipath": true}})",
       {1, 2, 3, 4, 5, 6}},
  };
  const char* everything_off = R"({"feature": {"case_manager": false, "snapshot_generation": false,
      "snapshot_store": false, "snapshot_remove": false, "hdd_migration": false, "multipath": false}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Names every switch as false, so a case does not depend on what init does with switches its
    // configuration omits. The fixture does not restore this singleton: the last case leaves all
    // six switches on.
    FeaturesConfig::GetInstance()->init(boost::json::parse(everything_off).as_object());
    FeaturesConfig::GetInstance()->init(boost::json::parse(c.config).as_object());
    // The client's name, be it empty, plain or with a line break, must not change the answer.
    for (const char* client : {"", "console-app", "x\ny"}) {
      rec::SupportedFeaturesRequest request;
      request.set_client(client);
      rec::SupportedFeaturesResponse response;
      ASSERT_TRUE(Unary([&](grpc::ClientContext* context) {
                    return Stub().SupportedFeatures(context, request, &response);
                  }).ok());
      std::vector<int> features(response.features().begin(), response.features().end());
      EXPECT_EQ(features, c.features) << client;
    }
  }
}

TEST_F(UnaryStrategiesTest, UpdateSettingsIsAnsweredAtOnceAndLoggedWithTracingOff) {
  for (int i = 0; i < 3; ++i) {  // the successor armed by each call takes the next
    // Without this the second round would count two Process lines instead of one. The wait below
    // belongs to the same rule: it keeps this round's last line from landing after the next clear.
    test::ClearCapturedLines();
    rec::UpdateSettingsResponse response;
    ASSERT_TRUE(Unary([&](grpc::ClientContext* context) {
                  return Stub().UpdateSettings(context, rec::UpdateSettingsRequest(), &response);
                }).ok());
    EXPECT_EQ(response.ByteSizeLong(), 0u);
    // Logged once the answer is out.
    ASSERT_TRUE(test::WaitForCapturedLine("<-# UpdateSettingsStrategy::Process 1", 60s));
    EXPECT_EQ(test::CountCapturedLines("#-> UpdateSettingsStrategy::Process "), 1u);
    // Each call arms a successor, yet with tracing off its creation must leave no line.
    EXPECT_EQ(test::CountCapturedLines("UpdateSettingsStrategy::Create"), 0u);
  }
}

TEST_F(UnaryStrategiesTest, DeleteRecordingOutsideTheRecordingStateIsCancelledFromProcess) {
  rec::DeleteRecordingRequest request;
  request.set_camera_id("cam-1");
  request.set_start_timestamp_wc(1000);
  request.set_end_timestamp_wc(2000);
  rec::DeleteRecordingResponse response;
  const grpc::Status status =
      Unary([&](grpc::ClientContext* context) { return Stub().DeleteRecording(context, request, &response); });
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(status.error_message(), "");
  // The refusal came back on the strand inside Process and was answered
  // there, before Process returned.
  ASSERT_TRUE(test::WaitForCapturedLine("<-# DeleteRecordingStrategy::Process 1", 60s));
  // One snapshot for all searches, so that the positions found can be compared. It is taken after
  // Process has logged its return, the last line needed.
  const std::vector<std::string> lines = test::CapturedLines();
  // Position of the first line holding needle, or -1 when none does; hence the checks for 0 or
  // more before the order is compared.
  auto at = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  const int answered = at("<-# DeleteRecordingStrategy::DoOnDeleteRecordingCompleted 0");
  const int returned = at("<-# DeleteRecordingStrategy::Process 1");
  ASSERT_GE(answered, 0);
  ASSERT_GE(returned, 0);
  EXPECT_LT(answered, returned);
  EXPECT_LT(at("DeleteRecording Not recording!"), answered);
}

TEST_F(UnaryStrategiesTest, AddSavedRecordingRefusesAnInvertedIntervalAndAnUnknownCamera) {
  {
    rec::AddSavedRecordingRequest request;
    request.set_camera_id("cam-1");
    // One past the end is the smallest inversion. With the equal bounds accepted in the second
    // block, it pins the check to start > end.
    request.set_start_timestamp(1001);
    request.set_end_timestamp(1000);
    rec::AddSavedRecordingResponse response;
    EXPECT_EQ(Unary([&](grpc::ClientContext* context) { return Stub().AddSavedRecording(context, request, &response); })
                  .error_code(),
              grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(test::WaitForCapturedLine("<-# AddSavedRecordingStrategy::Process 0", 60s));
    EXPECT_EQ(test::CountCapturedLines("<-# AddSavedRecordingStrategy::AddSavedRecording start is greater than end."),
              1u);
    EXPECT_EQ(test::CountCapturedLines("<-# AddSavedRecordingStrategy::Process 0"), 1u);
    // The strategy refused the interval itself: the dispatcher was not reached.
    EXPECT_EQ(test::CountCapturedLines("RequestDispatcher::AddSavedRecording"), 0u);
  }
  {
    // Equal bounds pass the check; the camera has no handler: error 7.
    rec::AddSavedRecordingRequest request;
    request.set_camera_id("cam-1");
    request.set_start_timestamp(1000);
    request.set_end_timestamp(1000);
    rec::AddSavedRecordingResponse response;
    EXPECT_EQ(Unary([&](grpc::ClientContext* context) { return Stub().AddSavedRecording(context, request, &response); })
                  .error_code(),
              grpc::StatusCode::CANCELLED);
    EXPECT_EQ(response.document_id(), "");
    const std::string failed = "    AddSavedRecordingStrategy::DoOnRecordingAdded FAILED! err=7 document_id=";
    // Counted without a wait, so the line must be logged before the answer goes out. Requiring
    // exactly one also ensures that the loop below has an id to check.
    ASSERT_EQ(test::CountCapturedLines(failed), 1u);
    for (const std::string& line : test::CapturedLines()) {
      const size_t at = line.find(failed);
      if (at == std::string::npos) continue;
      // The line ends with the document id, so the rest of it is the id. It is well formed
      // although the client got an empty one.
      const std::string id = line.substr(at + failed.size());
      EXPECT_TRUE(IsDocumentId(id)) << id;
    }
  }
}

TEST_F(UnaryStrategiesTest, RemoveSavedRecordingTakesOnlyDocumentIds) {
  struct Case {
    std::string id;
    grpc::StatusCode code;
  };
  // The malformed variants of the 36-character id each break one rule: text after the end, 35
  // characters, the first dash one place too far right, a last digit that is not hexadecimal.
  // Upper case is accepted.
  const std::vector<Case> cases = {
      {"", grpc::StatusCode::INVALID_ARGUMENT},
      {"../x", grpc::StatusCode::INVALID_ARGUMENT},
      {"0f8fad5b-d9cb-469f-a165-70867728950e'; DROP TABLE x; --", grpc::StatusCode::INVALID_ARGUMENT},
      {"0f8fad5b-d9cb-469f-a165-70867728950", grpc::StatusCode::INVALID_ARGUMENT},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", grpc::StatusCode::INVALID_ARGUMENT},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", grpc::StatusCode::INVALID_ARGUMENT},
      // Well formed: refused by the dispatcher outside the recording state.
      {"0f8fad5b-d9cb-469f-a165-70867728950e", grpc::StatusCode::CANCELLED},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", grpc::StatusCode::CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    test::ClearCapturedLines();
    rec::RemoveSavedRecordingRequest request;
    request.set_document_id(c.id);
    rec::RemoveSavedRecordingResponse response;
    const grpc::Status status = Unary(
        [&](grpc::ClientContext* context) { return Stub().RemoveSavedRecording(context, request, &response); });
    EXPECT_EQ(status.error_code(), c.code);
    const bool refused_here = c.code == grpc::StatusCode::INVALID_ARGUMENT;
    if (refused_here) {
      EXPECT_EQ(status.error_message(), "invalid document id");
    }
    // Logged once the answer is out.
    ASSERT_TRUE(test::WaitForCapturedLine("<-# RemoveSavedRecordingStrategy::Process 1", 60s));
    // A well-formed id leaves two lines naming the dispatcher's method and a malformed one none,
    // so the form is checked before the dispatcher is asked.
    EXPECT_EQ(test::CountCapturedLines("RequestDispatcher::RemoveSavedRecording"), refused_here ? 0u : 2u);
    if (!refused_here) {
      // The wrong state is error 6 here, unlike the 7 that AddSavedRecording logs for a camera
      // without handler.
      EXPECT_EQ(test::CountCapturedLines("    RemoveSavedRecordingStrategy::DoOnRecordingRemoved FAILED! err=6"), 1u);
    }
  }
}

// Unlike the refused deletion, which ends as a bare CANCELLED, this refusal gives the client its
// own code and a message.
TEST_F(UnaryStrategiesTest, MigrationRefusedWithoutHousekeeperIsAWrongState) {
  rec::MigrateTzrFilesToExternalResponse response;
  const grpc::Status status = Unary([&](grpc::ClientContext* context) {
    return Stub().MigrateTzrFilesToExternal(context, rec::MigrateTzrFilesToExternalRequest(), &response);
  });
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "wrong state");
  EXPECT_EQ(test::CountCapturedLines("    MigrateTzrFilesStrategy::operator() FAILED! Migration failed"), 1u);
}

// A completion that comes after the call was cleaned up finds the strategy
// alive (the callback holds it) and answers nothing.
TEST_F(UnaryStrategiesTest, LateCompletionsFindNoCallAndSendNothing) {
  // Built with null arguments and never started, so there is no call to answer. The completions
  // report success, which shows that even a good result is dropped.
  auto deletion = std::make_shared<DeleteRecordingStrategy>(nullptr, nullptr);
  deletion->OnDeleteRecordingCompleted(true);
  auto added = std::make_shared<AddSavedRecordingStrategy>(nullptr, nullptr);
  added->OnRecordingAdded("id", kOk);
  auto removed = std::make_shared<RemoveSavedRecordingStrategy>(nullptr, nullptr);
  removed->OnRecordingRemoved(kOk);
  auto migration = std::make_shared<MigrateTzrFilesStrategy>(nullptr, nullptr);
  migration->OnMigrationResponse(true);
  // Checked without waiting: each completion has to log before it returns.
  EXPECT_EQ(test::CountCapturedLines("<-# DeleteRecordingStrategy::OnDeleteRecordingCompleted call is already closed"),
            1u);
  EXPECT_EQ(test::CountCapturedLines("<# AddSavedRecordingStrategy::OnRecordingAdded call is already closed"), 1u);
  EXPECT_EQ(test::CountCapturedLines("<# RemoveSavedRecordingStrategy::OnRecordingRemoved call is already closed"), 1u);
  // The migration strategy is checked by absence: the handler that logs the failure in the test
  // above must not log here.
  EXPECT_EQ(test::CountCapturedLines("MigrateTzrFilesStrategy::operator()"), 0u);
}

}  // namespace
}  // namespace qv::vdk
