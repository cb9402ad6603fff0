// Fixture of the node and graph tests: a test peer on a private Unix socket
// and one session connected to it, with the log captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "peer/transcodepeer.h"
#include "remote/remotesessionimpl.h"
#include "support/tempdir.h"

namespace kwel::avcodec::testing {

kwel::media::dts_cts_t Timestamp(int64_t dts, uint32_t rate = 90000, uint32_t cts = 0);
// True when a captured line holds the text (at the level, when one is given).
bool Logged(const std::string& needle, int level = -1);
size_t CountLogged(const std::string& needle);
testpeer::peer_action_t Action(testpeer::peer_action_t::Kind kind);

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the session; the scripted peer runs unless a test changed it first.
  void Connect();
  // The requests of one code (0: all) the peer has seen so far; waits until
  // the peer recorded at least count requests in all.
  std::vector<testpeer::peer_request_t> Requests(uint8_t code = 0) const;
  size_t CountRequests(uint8_t code) const { return Requests(code).size(); }
  // Waits until every request sent so far has been recorded: a VERSION
  // request and its answer mark the end of the stream.
  void Sync();

  kwel::testsupport::TempDir dir_;
  testpeer::TranscodePeer peer_;
  std::unique_ptr<internal::remote::RemoteSessionImpl> session_;
  bool violationsExpected_ = false;
};

}  // namespace kwel::avcodec::testing
