/*
 * Checks that socket addresses come out the same in every form they are offered in: numeric text,
 * raw bytes, "host:port" strings and sockaddr structures. Tables of inputs are turned into
 * SocketAddress objects, whose text, port, length and checksum are compared with fixed values.
 * ConnectThroughAddress goes further and uses such an address for a real loopback connection.
 * Cases that expect an error message install the shared log capture first and search it with
 * LogHas.
 */
#include "kwel_abstraction/socketaddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kwel_abstraction/crc32.h"
#include "support/network.h"
#include "support/tempdir.h"

namespace {

using kwel::abstraction::SockaddrToString;
using kwel::abstraction::SocketAddress;
namespace ts = kwel::testsupport;

// Finds text anywhere within a captured line. It sees only what was logged since the last clear,
// so InstallLogCapture must have run before the call under test.
bool LogHas(const std::string& text) {
  for (const auto& record : ts::CapturedLog()) {
    if (record.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// Pins down what the constructor accepts. Port 0 is valid but left out of the text, while IPv6
// keeps its brackets: "[fe80::1]" without a port, "[::1]:7550" with one. The lengths 16 and 28 are
// the sizes of sockaddr_in and sockaddr_in6. A rejected input leaves everything empty, including
// the port, even though one was passed in.
TEST(SocketAddressTest, BuiltFromNumericTextOrRawBytes) {
  struct Case {
    const char* name;
    int family;
    const char* text;
    uint16_t port;
    bool valid;
    const char* ip;
    const char* representation;
    socklen_t length;
  };
  const std::vector<Case> cases = {
      {"ipv4 with port", AF_INET, "192.168.1.10", 7550, true, "192.168.1.10", "192.168.1.10:7550", 16},
      {"ipv4 port 0", AF_INET, "10.0.0.5", 0, true, "10.0.0.5", "10.0.0.5", 16},
      {"ipv6 port 0", AF_INET6, "fe80::1", 0, true, "fe80::1", "[fe80::1]", 28},
      {"ipv6 with port", AF_INET6, "::1", 7550, true, "::1", "[::1]:7550", 28},
      {"ipv6 text for AF_INET", AF_INET, "::1", 7550, false, "", "", 0},
      {"bad ipv4 text for AF_INET6", AF_INET6, "300.1.1.1", 7550, false, "", "", 0},
      {"bad dotted text", AF_INET, "300.1.1.1", 1, false, "", "", 0},
      {"other family", AF_UNIX, "127.0.0.1", 1, false, "", "", 0},
      {"null address", AF_INET, nullptr, 1, false, "", "", 0},
  };
  for (const auto& c : cases) {
    const SocketAddress address(c.family, c.text, false, c.port);
    EXPECT_EQ(address.IsValid(), c.valid) << c.name;
    EXPECT_EQ(address.GetIp(), c.ip) << c.name;
    EXPECT_EQ(address.ToString(), c.representation) << c.name;
    EXPECT_EQ(address.GetLength(), c.length) << c.name;
    // Built from numeric text, an address has no host name, valid or not; SetFromString is what
    // fills it in.
    EXPECT_EQ(address.GetHost(), "") << c.name;
    EXPECT_EQ(address.GetPort(), c.valid ? c.port : 0) << c.name;
    if (!c.valid) {
      EXPECT_EQ(address.GetCrc32(), 0u) << c.name;
    }
  }

  // With true as the third argument the pointer is read as address bytes in network order, 4 for
  // AF_INET and 16 for AF_INET6, instead of text.
  const uint8_t v4[] = {10, 1, 2, 3};
  const SocketAddress raw4(AF_INET, v4, true, 80);
  EXPECT_EQ(raw4.ToString(), "10.1.2.3:80");
  // The bytes not listed are zero, so with the last one set to 5 the address shortens to
  // 2001:db8::5.
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 5;
  const SocketAddress raw6(AF_INET6, v6, true, 443);
  EXPECT_EQ(raw6.ToString(), "[2001:db8::5]:443");
  const auto* stored = reinterpret_cast<const sockaddr_in*>(raw4.GetSockAddr());
  // The stored structure holds the port in network byte order, ready for connect, while the
  // constructor takes it in host order.
  EXPECT_EQ(stored->sin_port, htons(80));
}

// The checksum starts from 0 and runs over the stored sockaddr, 16 or 28 bytes by family. Equal
// inputs therefore agree, a port one higher changes it, and a copy keeps it.
TEST(SocketAddressTest, CrcCoversTheStoredBytes) {
  const SocketAddress a(AF_INET, "192.168.1.10", false, 7550);
  const SocketAddress b(AF_INET, "192.168.1.10", false, 7550);
  const SocketAddress otherPort(AF_INET, "192.168.1.10", false, 7551);
  const SocketAddress v6(AF_INET6, "::1", false, 7550);
  EXPECT_EQ(a.GetCrc32(), b.GetCrc32());
  EXPECT_NE(a.GetCrc32(), otherPort.GetCrc32());
  EXPECT_EQ(a.GetCrc32(), kwel::abstraction::crc32Update(0, a.GetSockAddr(), 16));
  EXPECT_EQ(v6.GetCrc32(), kwel::abstraction::crc32Update(0, v6.GetSockAddr(), 28));
  SocketAddress copy = v6;
  EXPECT_EQ(copy.GetCrc32(), v6.GetCrc32());
  EXPECT_EQ(copy.ToString(), "[::1]:7550");
}

TEST(SocketAddressTest, SockaddrToStringFillsItsOutputs) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(554);
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  // Starting from "stale" and 1 makes it visible that the call really writes both outputs.
  std::string ip = "stale";
  uint16_t port = 1;
  EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&v4), &ip, &port), "127.0.0.1:554");
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, 554);
  EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr), "127.0.0.1:554");
  // A null address still resets both outputs, so a caller does not go on with values from an
  // earlier call.
  EXPECT_EQ(SockaddrToString(nullptr, &ip, &port), "");
  EXPECT_EQ(ip, "");
  EXPECT_EQ(port, 0);

  // Installing the capture also empties it, so the two messages checked below come from the
  // AF_PACKET call.
  ts::InstallLogCapture();
  sockaddr_storage unknown{};
  unknown.ss_family = AF_PACKET;  // no text form
  EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&unknown), &ip, &port), "");
  EXPECT_TRUE(LogHas("Error encountered while translating address into string: err: "));
  EXPECT_TRUE(LogHas("; gai_strerror(err): "));
}

// Connects a TCP socket to a listener on the loopback address of family,
// through the address built from its numeric text and port.
void ConnectThroughAddress(int family, const char* loopback) {
  const int listener = socket(family, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so bind lets the kernel choose a free one and parallel runs do not
  // collide.
  sockaddr_storage bound{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof(v6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(v4);
  }
  if (bind(listener, reinterpret_cast<sockaddr*>(&bound), length) != 0) {
    close(listener);
    GTEST_SKIP() << "no " << loopback << " loopback on this machine";
  }
  ASSERT_EQ(listen(listener, 1), 0);
  // Reads back the port the kernel chose. It also rewrites length, which is later compared with
  // the length of the SocketAddress.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const uint16_t port = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);  // same offset in both families

  const SocketAddress address(family, loopback, false, port);
  ASSERT_TRUE(address.IsValid());
  EXPECT_EQ(address.GetLength(), length);
  EXPECT_EQ(address.GetPort(), port);
  const int client = socket(family, SOCK_STREAM, 0);
  // The kernel completes the handshake through the listen backlog, so one thread can connect first
  // and accept afterwards without blocking forever.
  ASSERT_EQ(connect(client, address.GetSockAddr(), address.GetLength()), 0) << address.ToString();
  const int accepted = accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  // A byte sent by the client and read on the accepted socket shows that the two ends belong to
  // the same connection.
  ASSERT_EQ(write(client, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(accepted, &byte, 1), 1);
  close(accepted);
  close(client);
  close(listener);
}

TEST(SocketAddressTest, ConnectsToAnIPv4Listener) { ConnectThroughAddress(AF_INET, "127.0.0.1"); }

TEST(SocketAddressTest, ConnectsToAnIPv6Listener) {
  // Skips before any socket is set up, so a machine without IPv6 reports a skip instead of a
  // failure.
  if (!ts::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ConnectThroughAddress(AF_INET6, "::1");
}

// Follows one address object through a series of SetFromString calls, so each success must also
// replace what the previous one left. The host keeps the name as written, without brackets, while
// the ip holds the resolved number.
TEST(SocketAddressTest, ParsesAndResolvesTexts) {
  ts::InstallLogCapture();
  SocketAddress address;
  ASSERT_TRUE(address.SetFromString(AF_UNSPEC, "localhost:7550"));
  EXPECT_EQ(address.GetHost(), "localhost");
  EXPECT_EQ(address.GetPort(), 7550);
  // Which loopback a name resolves to first is the resolver's choice.
  EXPECT_TRUE(address.GetIp() == "127.0.0.1" || address.GetIp() == "::1") << address.GetIp();
  EXPECT_TRUE(address.ToString() == "127.0.0.1:7550" || address.ToString() == "[::1]:7550") << address.ToString();
  EXPECT_EQ(address.GetCrc32(), kwel::abstraction::crc32Update(0, address.GetSockAddr(), address.GetLength()));

  ASSERT_TRUE(address.SetFromString(AF_UNSPEC, "[::1]:7550"));
  EXPECT_EQ(address.GetIp(), "::1");
  EXPECT_EQ(address.GetHost(), "::1");
  EXPECT_EQ(address.ToString(), "[::1]:7550");
  EXPECT_EQ(address.GetLength(), 28u);
  EXPECT_TRUE(address.IsIPv6Loopback());

  ASSERT_TRUE(address.SetFromString(AF_INET, "127.0.0.1"));
  EXPECT_EQ(address.ToString(), "127.0.0.1");
  EXPECT_EQ(address.GetPort(), 0);
  ASSERT_TRUE(address.SetFromString(AF_UNSPEC, "[::1]"));
  EXPECT_EQ(address.ToString(), "[::1]");

  // An AF_INET6 hint takes IPv4 results as mapped addresses.
  ASSERT_TRUE(address.SetFromString(AF_INET6, "127.0.0.1:80"));
  EXPECT_EQ(address.GetIp(), "::ffff:127.0.0.1");
  EXPECT_TRUE(address.IsIPv6IPv4Mapped());

  struct Bad {
    int hint;
    const char* text;
    const char* line;
  };
  // A port must be a whole number that fits 16 bits, and an empty one after the colon is an error,
  // not port 0. The last entry has a good port but asks for IPv4 from an IPv6 text, so it fails in
  // the translation; the 2 in its message is AF_INET.
  const std::vector<Bad> bad = {
      {AF_UNSPEC, "host:99999", "Failed to parse port: 99999"},
      {AF_UNSPEC, "host:80a", "Failed to parse port: 80a"},
      {AF_UNSPEC, "host:", "Failed to parse port: "},
      {AF_UNSPEC, "[::1]x", "Failed to parse port: x"},
      {AF_INET, "[::1]:80",
       "Error encountered while translating string into address: string: `::1:80`; hints.ai_family: 2; err: "},
  };
  for (const auto& b : bad) {
    ts::ClearCapturedLog();
    // Starts each round from a valid address, so the checks below prove that a failed call wipes
    // the old one instead of keeping it.
    ASSERT_TRUE(address.SetFromString(AF_INET, "127.0.0.1:1"));
    EXPECT_FALSE(address.SetFromString(b.hint, b.text)) << b.text;
    EXPECT_FALSE(address.IsValid()) << b.text;
    EXPECT_EQ(address.ToString(), "") << b.text;
    EXPECT_EQ(address.GetCrc32(), 0u) << b.text;
    EXPECT_TRUE(LogHas(b.line)) << b.text;
  }
  // Relies on the last table entry being the translation failure, because the capture is cleared
  // at the start of each round.
  EXPECT_TRUE(LogHas("; gai_strerror(err): "));
  // 65536 is one more than a 16-bit port can hold.
  EXPECT_FALSE(address.ParseAndResolve(AF_UNSPEC, "localhost:65536"));
}

TEST(SocketAddressTest, ClassifiesAddresses) {
  struct Case {
    int family;
    const char* text;
    std::string classes;  // the true ones, in Dump order
  };
  const std::vector<Case> cases = {
      {AF_INET, "0.0.0.0", "IsAny IsIPv4"},
      {AF_INET, "192.168.1.10", "IsIPv4"},
      {AF_INET, "224.0.0.1", "IsIPv4 IsIPv4Multicast"},
      {AF_INET, "239.255.255.255", "IsIPv4 IsIPv4Multicast"},
      {AF_INET6, "::", "IsAny IsIPv6"},
      {AF_INET6, "::1", "IsIPv6 IsIPv6Loopback"},
      {AF_INET6, "::ffff:10.0.0.1", "IsIPv6 IsIPv6IPv4Mapped"},
      {AF_INET6, "fd12::1", "IsIPv6 IsIPv6UniqueLocal"},
      {AF_INET6, "fe80::1", "IsIPv6 IsIPv6LinkLocal"},
      {AF_INET6, "2001:0:4136::1", "IsIPv6 IsIPv6Teredo"},
      {AF_INET6, "2001:2::1", "IsIPv6 IsIPv6Benchmarking"},
      {AF_INET6, "2001:10::1", "IsIPv6 IsIPv6Orchid"},
      {AF_INET6, "2002:c000:204::1", "IsIPv6 IsIPv6To4"},
      {AF_INET6, "2001:db8::1", "IsIPv6 IsIPv6Documentation"},
      {AF_INET6, "ff02::1", "IsIPv6 IsIPv6Multicast"},
      {AF_INET6, "2a00:1450::1", "IsIPv6 IsIPv6GlobalUnicast"},
  };
  for (const auto& c : cases) {
    const SocketAddress address(c.family, c.text, false, 0);
    ASSERT_TRUE(address.IsValid()) << c.text;
    const std::string dump = address.Dump();
    std::string trueOnes;
    size_t at = dump.find("IsValid: ");
    ASSERT_NE(at, std::string::npos);
    for (size_t end; (end = dump.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = dump.substr(at, end - at);
      const size_t colon = line.find(": ");
      if (line.substr(colon + 2) == "true" && line.substr(0, colon) != "IsValid") {
        trueOnes += (trueOnes.empty() ? "" : " ") + line.substr(0, colon);
      }
    }
    EXPECT_EQ(trueOnes, c.classes) << c.text;
  }
}

// Fixes the exact layout: field names are right-aligned to the 21 characters of
// _stringRepresentation, and the classes follow one per line. An empty address gives a single text
// without a newline.
TEST(SocketAddressTest, DumpOfEmptyAndValidAddresses) {
  EXPECT_EQ(SocketAddress().Dump(), "Invalid address");
  SocketAddress address;
  ASSERT_TRUE(address.SetFromString(AF_INET, "10.0.0.5:7550"));
  char crc[16];
  // The checksum is taken from the object itself, since this case is about its form: 0x and eight
  // digits, padded with zeros.
  std::snprintf(crc, sizeof(crc), "0x%08x", address.GetCrc32());
  EXPECT_EQ(address.Dump(),
            "                _host: 10.0.0.5\n"
            "                  _ip: 10.0.0.5\n"
            "                _port: 7550\n"
            "_stringRepresentation: 10.0.0.5:7550\n"
            "               _crc32: " +
                std::string(crc) +
                "\n"
                "IsValid: true\nIsAny: false\nIsIPv4: true\nIsIPv4Multicast: false\nIsIPv6: false\n"
                "IsIPv6Loopback: false\nIsIPv6IPv4Mapped: false\nIsIPv6UniqueLocal: false\n"
                "IsIPv6LinkLocal: false\nIsIPv6Teredo: false\nIsIPv6Benchmarking: false\nIsIPv6Orchid: false\n"
                "IsIPv6To4: false\nIsIPv6Documentation: false\nIsIPv6Multicast: false\n"
                "IsIPv6GlobalUnicast: false\n");
}

}  // namespace
