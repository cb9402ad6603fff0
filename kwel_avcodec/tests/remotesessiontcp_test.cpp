// TCP sessions against the test peer's loopback listeners.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "kwel_abstraction/errors.h"
#include "peer/transcodepeer.h"
#include "remote/remotesessionimpl.h"
#include "support/network.h"
#include "support/tempdir.h"

namespace kwel::avcodec::internal::remote {
namespace {

using namespace kwel::errors;
using testpeer::TranscodePeer;

// The session's ownership moves from the returned pointer through release() into a pointer of the
// concrete type, which gives the tests access to Descriptor(). The downcast relies on Create
// building a RemoteSessionImpl; a null result stays null through the cast, and the reason is then
// in err.
std::unique_ptr<RemoteSessionImpl> Open(const std::string& ip, uint16_t port, int32_t& err) {
  remote_session_settings_t settings;
  settings.ip = ip;
  settings.port = port;
  settings.clientType = 1;
  settings.clientName = "camera 7";
  auto session = RemoteSession::Create(settings, &err);
  return std::unique_ptr<RemoteSessionImpl>(static_cast<RemoteSessionImpl*>(session.release()));
}

// An ASSERT that fails here ends this helper but not the test that called it, so nothing may
// follow the call that depends on its success.
void ExpectServed(TranscodePeer& peer, RemoteSessionImpl& session) {
  int nodelay = 0;
  socklen_t length = sizeof(nodelay);
  ASSERT_EQ(getsockopt(session.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_EQ(nodelay, 1);
  decoder_settings_t decoder;
  decoder.codecName = "h264";
  // The result is the new node's id, expected to be 1 for the first node of a fresh session.
  EXPECT_EQ(session.CreateDecoder(decoder), 1);
  // Two requests are due: the init sent while opening and the decoder creation above. The wait
  // comes first because the list is indexed next.
  ASSERT_TRUE(peer.WaitForRequests(2));
  EXPECT_EQ(peer.Requests()[0].code, REQUEST_INIT);
  EXPECT_EQ(peer.Requests()[0].strings.at("clientName"), "camera 7");
  EXPECT_TRUE(peer.Violations().empty());
}

TEST(RemoteSessionTcp, ConnectsOverIpv4WithNoDelay) {
  kwel::testsupport::TempDir dir;
  TranscodePeer peer;
  // Port 0 lets the system pick a free port, which TcpPort() then reports.
  ASSERT_TRUE(peer.Start(dir.File("p.sock"), "127.0.0.1:0"));
  int32_t err = -1;
  auto session = Open("127.0.0.1", peer.TcpPort(), err);
  ASSERT_EQ(err, 0);
  ExpectServed(peer, *session);
}

TEST(RemoteSessionTcp, ConnectsOverIpv6Loopback) {
  if (!kwel::testsupport::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  kwel::testsupport::TempDir dir;
  TranscodePeer peer;
  ASSERT_TRUE(peer.Start(dir.File("p.sock"), "[::1]:0"));
  int32_t err = -1;
  auto session = Open("::1", peer.TcpPort(), err);
  ASSERT_EQ(err, 0);
  ExpectServed(peer, *session);
}

TEST(RemoteSessionTcp, NamesAreNotResolved) {
  kwel::testsupport::InstallLogCapture();
  int32_t err = -1;
  EXPECT_EQ(Open("localhost", 7, err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_INVALID_SESSION_SETTINGS);
  // The streamed text is evaluated when the check fails, and then the log has at least one record,
  // so index 0 exists.
  EXPECT_TRUE(kwel::testsupport::CapturedLog().empty()) << kwel::testsupport::CapturedLog()[0].text;
  // 300 does not fit in an address byte, so this is no numeric IPv4 address either.
  EXPECT_EQ(Open("300.1.1.1", 7, err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_INVALID_SESSION_SETTINGS);
}

TEST(RemoteSessionTcp, RefusedConnectGivesTheErrnoCode) {
  // A port that was just free: bound, read back and closed.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t length = sizeof(a);
  // The bind used port 0 from the zeroed struct; this call writes the chosen port back in network
  // byte order, hence the ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  kwel::testsupport::InstallLogCapture();
  int32_t err = -1;
  EXPECT_EQ(Open("127.0.0.1", ntohs(a.sin_port), err), nullptr);
  EXPECT_EQ(err, ErrnoCode(ECONNREFUSED));
  bool logged = false;
  for (const auto& r : kwel::testsupport::CapturedLog()) {
    logged |= r.text.find("<-# RemoteSessionImpl::Init FAILED! Failed to connect to remote session: err=" +
                          std::to_string(ErrnoCode(ECONNREFUSED))) != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kwel::avcodec::internal::remote
