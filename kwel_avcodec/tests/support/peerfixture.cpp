/*
 * Runs each test against its own peer on a Unix socket in a temporary directory, and offers
 * helpers to search the captured log. SetUp starts the peer, Connect opens the session, and
 * TearDown closes both and fails the test on unexpected violations. Since some requests have no
 * reply, a test calls Sync before it counts what Requests returns.
 */
#include "support/peerfixture.h"

#include "kwel_abstraction/log.h"

namespace kwel::avcodec::testing {

using testpeer::peer_action_t;
using testpeer::peer_request_t;

kwel::media::dts_cts_t Timestamp(int64_t dts, uint32_t rate, uint32_t cts) {
  kwel::media::dts_cts_t ts;
  ts.dts.value = dts;
  ts.dts.clockRate = rate;
  ts.cts = cts;
  return ts;
}

bool Logged(const std::string& needle, int level) {
  for (const auto& record : kwel::testsupport::CapturedLog()) {
    // A negative level matches records of any level.
    if (record.text.find(needle) != std::string::npos && (level < 0 || record.level == level)) return true;
  }
  return false;
}

size_t CountLogged(const std::string& needle) {
  size_t count = 0;
  for (const auto& record : kwel::testsupport::CapturedLog()) {
    // Counts records, not occurrences: a line holding the text twice counts once.
    if (record.text.find(needle) != std::string::npos) ++count;
  }
  return count;
}

peer_action_t Action(peer_action_t::Kind kind) {
  peer_action_t action;
  action.kind = kind;
  return action;
}

void PeerTest::SetUp() {
  kwel::testsupport::InstallLogCapture();
  kwel::abstraction::SetLogLevel(kwel::abstraction::LOG_LEVEL_DEBUG);
  ASSERT_TRUE(peer_.Start(dir_.File("peer.sock")));
}

void PeerTest::TearDown() {
  // The session closes while the peer still runs, and the violations are read after the peer has
  // stopped.
  session_.reset();
  peer_.Stop();
  EXPECT_TRUE(violationsExpected_ || peer_.Violations().empty())
      << "peer refused a request: " << (peer_.Violations().empty() ? "" : peer_.Violations()[0]);
}

void PeerTest::Connect() {
  remote_session_settings_t settings;
  settings.unixSocketPath = peer_.UnixPath();
  int32_t err = -1;
  std::unique_ptr<RemoteSession> session = RemoteSession::Create(settings, &err);
  ASSERT_EQ(err, 0);
  session_.reset(static_cast<internal::remote::RemoteSessionImpl*>(session.release()));
}

std::vector<peer_request_t> PeerTest::Requests(uint8_t code) const {
  std::vector<peer_request_t> out;
  for (auto& request : peer_.Requests()) {
    // Takes the requests recorded at this moment, without a wait of its own.
    if (code == 0 || request.code == code) out.push_back(request);
  }
  return out;
}

void PeerTest::Sync() {
  // Requests without a reply may still be in the socket; a version request
  // is answered only after everything before it was read.
  const size_t before = peer_.Requests().size();
  ASSERT_GE(session_->Descriptor(), 0);
  internal::remote::request_sender_t sender;
  ASSERT_GT(sender.Version(session_->Descriptor()), 0);
  // The answer has to be consumed here, or the session would take it for the reply to its next
  // request. The version request is itself recorded, so each Sync adds one to the unfiltered list.
  ASSERT_EQ(session_->ReadRawMessage(), 0);
  ASSERT_TRUE(peer_.WaitForRequests(before + 1));
}

}  // namespace kwel::avcodec::testing
