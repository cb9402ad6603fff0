/*
 * Turns text, raw bytes or a sockaddr into a comparable IPv4 or IPv6 address and back, and
 * classifies it by range. SocketAddress keeps the binary form in _address and derives the ip,
 * port, text and CRC from it. Parsing runs through ParseAndResolve, which splits host and port and
 * asks the resolver, and then Finish, which fills the derived fields. The address family doubles
 * as the validity flag: a cleared object has neither IP family, so the IPv4 and IPv6 range checks
 * answer false for it.
 */
#include "kwel_abstraction/socketaddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "kwel_abstraction/crc32.h"
#include "kwel_abstraction/log.h"

namespace kwel::abstraction {

namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

// Any family other than AF_INET6 gets the IPv4 length, so callers must check the family themselves
// where that matters.
socklen_t FamilyLength(int family) {
  return family == AF_INET6 ? static_cast<socklen_t>(sizeof(sockaddr_in6)) : static_cast<socklen_t>(sizeof(sockaddr_in));
}

// Stores the port in network byte order. The family must already be set, since for any other
// family nothing is written.
void SetPort(sockaddr_storage& address, uint16_t port) {
  if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
}

// Decimal digits only, at most 65535.
bool ParsePort(const std::string& text, uint16_t& port) {
  // Five digits at most keeps the sum at 99999 or below, so it cannot overflow before the range
  // check. Leading zeros count towards the limit: "00080" gives 80, "000080" is rejected.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

// Takes the first resolver result only. Returns 0 or a getaddrinfo error code, and on failure
// leaves out and length untouched.
int LookupFirstAddress(const std::string& host, const addrinfo* hints, sockaddr_storage& out, socklen_t& length) {
  addrinfo* results = nullptr;
  const int err = getaddrinfo(host.c_str(), nullptr, hints, &results);
  if (err != 0) return err;
  if (results == nullptr) return EAI_NONAME;
  // The whole storage is zeroed first, so bytes beyond the copied address are defined.
  std::memset(&out, 0, sizeof(out));
  length = results->ai_addrlen < sizeof(out) ? results->ai_addrlen : static_cast<socklen_t>(sizeof(out));
  std::memcpy(&out, results->ai_addr, length);
  freeaddrinfo(results);
  return 0;
}

// Formats without a reverse name lookup, because of NI_NUMERICHOST. host changes only on success.
int NumericHostOf(const sockaddr_storage& address, std::string& host) {
  char text[NI_MAXHOST] = {};
  const int err = getnameinfo(reinterpret_cast<const sockaddr*>(&address), FamilyLength(address.ss_family), text,
                              sizeof(text), nullptr, 0, NI_NUMERICHOST);
  if (err == 0) host = text;
  return err;
}

std::string SockaddrToString(const sockaddr* address, std::string* ip, uint16_t* port) {
  if (ip != nullptr) ip->clear();
  if (port != nullptr) *port = 0;
  if (address == nullptr) return "";
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  const int err = getnameinfo(address, FamilyLength(address->sa_family), host, sizeof(host), service, sizeof(service),
                              NI_NUMERICHOST | NI_NUMERICSERV);
  if (err != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Error encountered while translating address into string: "
                              << "err: " << err << "; "
                              << "gai_strerror(err): " << gai_strerror(err);
    return "";
  }
  // Still in network byte order. Zero is the same in either order, so the test below needs no
  // conversion; ntohs is applied only when the value is handed out.
  const uint16_t networkPort = address->sa_family == AF_INET6
                                   ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                   : reinterpret_cast<const sockaddr_in*>(address)->sin_port;
  std::string text = address->sa_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host);
  if (networkPort != 0) text += ":" + std::string(service);
  if (ip != nullptr) *ip = host;
  if (port != nullptr) *port = ntohs(networkPort);
  return text;
}

SocketAddress::SocketAddress() { Clear(); }

// With raw set, address points to 4 bytes for IPv4 or 16 for IPv6, in network byte order;
// otherwise it is a null-terminated numeric string. Host names are not resolved here. A null
// pointer, an unknown family or unparsable text leaves the object cleared and invalid.
SocketAddress::SocketAddress(int family, const void* address, bool raw, uint16_t port) {
  Clear();
  if (address == nullptr) return;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(_address);
    if (raw) std::memcpy(&v4.sin_addr, address, 4);
    else if (inet_pton(AF_INET, static_cast<const char*>(address), &v4.sin_addr) != 1) {
      Clear();
      return;
    }
  } else if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(_address);
    if (raw) std::memcpy(&v6.sin6_addr, address, 16);
    else if (inet_pton(AF_INET6, static_cast<const char*>(address), &v6.sin6_addr) != 1) {
      Clear();
      return;
    }
  } else {
    return;
  }
  // The family is set only after the bytes were accepted, and before SetPort, which depends on it.
  _address.ss_family = static_cast<sa_family_t>(family);
  SetPort(_address, port);
  _host.clear();
  _length = FamilyLength(family);
  Finish();
}

SocketAddress::~SocketAddress() = default;

// The text form (also filling _ip and _port) and the CRC of the stored bytes.
void SocketAddress::Finish() {
  // The stored address, its family and _length must be complete before this point. A failed
  // conversion clears everything, so callers can tell from IsValid.
  _stringRepresentation = SockaddrToString(GetSockAddr(), &_ip, &_port);
  if (_stringRepresentation.empty()) {
    Clear();
    return;
  }
  // The checksum covers the port as well as the address, so the same host on two ports normally
  // gives different values.
  _crc32 = crc32Update(0, &_address, _length);
}

bool SocketAddress::IsValid() const { return _address.ss_family == AF_INET || _address.ss_family == AF_INET6; }

// Zeroing the storage also resets the family, which is what makes IsValid return false.
void SocketAddress::Clear() {
  _host.clear();
  _ip.clear();
  _port = 0;
  _stringRepresentation.clear();
  std::memset(&_address, 0, sizeof(_address));
  _length = 0;
  _crc32 = 0;
}

// Accepts "host", "host:port", "[v6]" and "[v6]:port". On success it fills the address, host, ip
// and port, but the text form and CRC stay empty until Finish runs. Every failure leaves the
// object cleared.
bool SocketAddress::ParseAndResolve(int familyHint, const std::string& text) {
  Clear();
  std::string host;
  std::string portText;
  bool hasPort = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port text starts at index 6. Without a closing bracket, the rest is taken as the
    // host and no port is read.
    host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < text.size()) {
      // Anything after the bracket must be ":" and the port; other text fails as a port.
      hasPort = true;
      portText = text.substr(text[close + 1] == ':' ? close + 2 : close + 1);
    }
  } else {
    // The last colon splits host from port, so an IPv6 literal has to be bracketed: a bare "::1"
    // would become host ":" and port "1". A trailing colon, as in "host:", fails because the port
    // text is empty.
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) {
      hasPort = true;
      portText = text.substr(colon + 1);
    }
  }
  uint16_t port = 0;
  if (hasPort && !ParsePort(portText, port)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Failed to parse port: " << portText;
    return false;
  }

  addrinfo hints{};
  hints.ai_family = familyHint;
  // Lets a host that has only IPv4 addresses resolve as ::ffff:a.b.c.d when IPv6 is asked for.
  if (familyHint == AF_INET6) hints.ai_flags = AI_V4MAPPED;
  socklen_t length = 0;
  // Writes straight into _address, which is why the error paths after it call Clear.
  const int err = LookupFirstAddress(host, &hints, _address, length);
  if (err != 0) {
    Clear();
    KWEL_LOG(LOG_LEVEL_ERROR) << "Error encountered while translating string into address: "
                              << "string: `" << host << ":" << portText << "`; "
                              << "hints.ai_family: " << familyHint << "; "
                              << "err: " << err << "; "
                              << "gai_strerror(err): " << gai_strerror(err);
    return false;
  }
  const int nameErr = NumericHostOf(_address, _ip);
  if (nameErr != 0) {
    Clear();
    KWEL_LOG(LOG_LEVEL_ERROR) << "Error encountered while translating address into string: "
                              << "err: " << nameErr << "; "
                              << "gai_strerror(err): " << gai_strerror(nameErr);
    return false;
  }
  // The lookup was given no service name, so the port has to be put into the result here.
  SetPort(_address, port);
  _length = FamilyLength(_address.ss_family);
  _host = host;
  _port = port;
  return true;
}

// Finish may clear the object if formatting fails, so the result is taken from IsValid rather than
// assumed.
bool SocketAddress::SetFromString(int familyHint, const std::string& text) {
  if (!ParseAndResolve(familyHint, text)) return false;
  Finish();
  return IsValid();
}

std::string SocketAddress::Dump() const {
  if (!IsValid()) return "Invalid address";
  char line[64];
  std::string out;
  out += "                _host: " + _host + "\n";
  out += "                  _ip: " + _ip + "\n";
  std::snprintf(line, sizeof(line), "                _port: %u\n", _port);
  out += line;
  out += "_stringRepresentation: " + _stringRepresentation + "\n";
  std::snprintf(line, sizeof(line), "               _crc32: 0x%08x\n", _crc32);
  out += line;
  const std::pair<const char*, bool> classes[] = {
      {"IsValid", IsValid()},
      {"IsAny", IsAny()},
      {"IsIPv4", IsIPv4()},
      {"IsIPv4Multicast", IsIPv4Multicast()},
      {"IsIPv6", IsIPv6()},
      {"IsIPv6Loopback", IsIPv6Loopback()},
      {"IsIPv6IPv4Mapped", IsIPv6IPv4Mapped()},
      {"IsIPv6UniqueLocal", IsIPv6UniqueLocal()},
      {"IsIPv6LinkLocal", IsIPv6LinkLocal()},
      {"IsIPv6Teredo", IsIPv6Teredo()},
      {"IsIPv6Benchmarking", IsIPv6Benchmarking()},
      {"IsIPv6Orchid", IsIPv6Orchid()},
      {"IsIPv6To4", IsIPv6To4()},
      {"IsIPv6Documentation", IsIPv6Documentation()},
      {"IsIPv6Multicast", IsIPv6Multicast()},
      {"IsIPv6GlobalUnicast", IsIPv6GlobalUnicast()},
  };
  for (const auto& [name, value] : classes) out += std::string(name) + ": " + Bool(value) + "\n";
  return out;
}

// Returns null unless the address is IPv6, which is how the IPv6 checks below answer false for
// IPv4 and cleared objects. The pointer refers to this object's own storage and follows its
// changes.
const uint8_t* SocketAddress::V6Bytes() const {
  if (_address.ss_family != AF_INET6) return nullptr;
  return reinterpret_cast<const sockaddr_in6&>(_address).sin6_addr.s6_addr;
}

bool SocketAddress::IsAny() const {
  if (_address.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(_address).sin_addr.s_addr == 0;
  const uint8_t* b = V6Bytes();
  if (b == nullptr) return false;
  for (int i = 0; i < 16; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool SocketAddress::IsIPv4() const { return _address.ss_family == AF_INET; }

bool SocketAddress::IsIPv4Multicast() const {
  if (_address.ss_family != AF_INET) return false;
  const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in&>(_address).sin_addr.s_addr);
  return (address & 0xF0000000u) == 0xE0000000u;
}

bool SocketAddress::IsIPv6() const { return _address.ss_family == AF_INET6; }

bool SocketAddress::IsIPv6Loopback() const {
  const uint8_t* b = V6Bytes();
  if (b == nullptr) return false;
  for (int i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

// The prefix is ::ffff:0:0/96: ten zero bytes, then two of 0xFF. The last four bytes hold the IPv4
// address and are not examined.
bool SocketAddress::IsIPv6IPv4Mapped() const {
  const uint8_t* b = V6Bytes();
  if (b == nullptr) return false;
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

bool SocketAddress::IsIPv6UniqueLocal() const {
  const uint8_t* b = V6Bytes();
  // The range fc00::/7 leaves the lowest bit of the first byte free, so both 0xFC and 0xFD match.
  return b != nullptr && (b[0] & 0xFE) == 0xFC;
}

bool SocketAddress::IsIPv6LinkLocal() const {
  const uint8_t* b = V6Bytes();
  // The range fe80::/10 fixes only the top two bits of the second byte, so fe80 through febf
  // match.
  return b != nullptr && b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

bool SocketAddress::IsIPv6Teredo() const {
  const uint8_t* b = V6Bytes();
  // 2001::/32, so the second 16-bit group must be zero.
  return b != nullptr && b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00;
}

bool SocketAddress::IsIPv6Benchmarking() const {
  const uint8_t* b = V6Bytes();
  // 2001:2::/48. All six prefix bytes are compared, so 2001:2:1:: does not match.
  return b != nullptr && b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x02 && b[4] == 0x00 && b[5] == 0x00;
}

bool SocketAddress::IsIPv6Orchid() const {
  const uint8_t* b = V6Bytes();
  return b != nullptr && b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x10;
}

bool SocketAddress::IsIPv6To4() const {
  const uint8_t* b = V6Bytes();
  return b != nullptr && b[0] == 0x20 && b[1] == 0x02;
}

bool SocketAddress::IsIPv6Documentation() const {
  const uint8_t* b = V6Bytes();
  return b != nullptr && b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8;
}

bool SocketAddress::IsIPv6Multicast() const {
  const uint8_t* b = V6Bytes();
  return b != nullptr && b[0] == 0xFF;
}

// Starts from 2000::/3, the top three bits being 001, and then removes the special ranges. 2600::1
// passes, while 2001:db8::1 lies inside the /3 but is excluded as documentation space.
bool SocketAddress::IsIPv6GlobalUnicast() const {
  const uint8_t* b = V6Bytes();
  if (b == nullptr || (b[0] & 0xE0) != 0x20) return false;
  return !IsIPv6Loopback() && !IsIPv6IPv4Mapped() && !IsIPv6UniqueLocal() && !IsIPv6LinkLocal() && !IsIPv6Teredo() &&
         !IsIPv6Benchmarking() && !IsIPv6Orchid() && !IsIPv6To4() && !IsIPv6Documentation() && !IsIPv6Multicast();
}

}  // namespace kwel::abstraction
