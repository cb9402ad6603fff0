// One IPv4 or IPv6 endpoint held as a socket address ready for connect(),
// with its numeric text form, its port and a CRC-32 of the address bytes.
// The remote transcoding client builds one from the configured address and
// port and connects with GetSockAddr()/GetLength(). Also parses and resolves
// "host", "host:port" and "[v6]:port" texts, classifies addresses and dumps
// them. No lock: a SocketAddress belongs to one thread at a time.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace kwel::abstraction {

class SocketAddress {
 public:
  // Empty (invalid) address.
  SocketAddress();
  // family AF_INET or AF_INET6; address is the numeric text (raw false) or
  // the 4 or 16 address bytes (raw true). Any failure leaves it empty.
  SocketAddress(int family, const void* address, bool raw, uint16_t port);
  virtual ~SocketAddress();
  SocketAddress(const SocketAddress&) = default;
  SocketAddress& operator=(const SocketAddress&) = default;

  bool IsValid() const;
  // Clears, parses "host", "host:port" or "[v6]" with an optional ":port",
  // and resolves the host for the family hint (AF_UNSPEC, AF_INET or AF_INET6,
  // which also takes IPv4-mapped results); keeps the first result. Logged and
  // false on failure.
  bool ParseAndResolve(int familyHint, const std::string& text);
  // ParseAndResolve, then the text form and CRC; cleared on failure.
  bool SetFromString(int familyHint, const std::string& text);
  void Clear();
  // Fields and classes one per line; "Invalid address" when empty.
  std::string Dump() const;

  const std::string& GetHost() const { return _host; }
  const std::string& GetIp() const { return _ip; }
  uint16_t GetPort() const { return _port; }
  // "10.0.0.5:7550", "[::1]:7550", or without ":port" for port 0.
  const std::string& ToString() const { return _stringRepresentation; }
  uint32_t GetCrc32() const { return _crc32; }
  const sockaddr* GetSockAddr() const { return reinterpret_cast<const sockaddr*>(&_address); }
  socklen_t GetLength() const { return static_cast<socklen_t>(_length); }
  int GetFamily() const { return _address.ss_family; }

  // ---- address classes (false for the other family) ----
  bool IsAny() const;
  bool IsIPv4() const;
  bool IsIPv4Multicast() const;
  bool IsIPv6() const;
  bool IsIPv6Loopback() const;
  bool IsIPv6IPv4Mapped() const;
  bool IsIPv6UniqueLocal() const;
  bool IsIPv6LinkLocal() const;
  bool IsIPv6Teredo() const;
  bool IsIPv6Benchmarking() const;
  bool IsIPv6Orchid() const;
  bool IsIPv6To4() const;
  bool IsIPv6Documentation() const;
  bool IsIPv6Multicast() const;
  bool IsIPv6GlobalUnicast() const;

 private:
  const uint8_t* V6Bytes() const;
  void Finish();

  std::string _host;
  std::string _ip;
  uint16_t _port = 0;
  std::string _stringRepresentation;
  sockaddr_storage _address{};
  uint64_t _length = 0;
  uint32_t _crc32 = 0;
};

// Text form of a socket address as described for SocketAddress::ToString,
// with the numeric host in ip and the host-order port in port (either may be
// null); "" (logged) on failure or for null.
std::string SockaddrToString(const sockaddr* address, std::string* ip, uint16_t* port);

// The address look-up shared by the socket address and the URI: getaddrinfo
// of host without a service (hints may be null), the first result copied to
// out. 0, or the getaddrinfo error (EAI_NONAME for an empty result).
int LookupFirstAddress(const std::string& host, const addrinfo* hints, sockaddr_storage& out, socklen_t& length);
// Numeric host text of an address (length taken from its family); 0 or the
// getnameinfo error.
int NumericHostOf(const sockaddr_storage& address, std::string& host);

}  // namespace kwel::abstraction
