/*
 * Finds out whether this machine has an IPv6 loopback by binding a throwaway socket to ::1, on a
 * port the kernel picks.
 */
#include "support/network.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kwel::testsupport {

bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kwel::testsupport
