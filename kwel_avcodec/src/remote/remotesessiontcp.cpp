/*
 * Turns the configured numeric address and port into a socket address, connects through
 * ConnectSocket, then adjusts the Nagle setting on fd_, returning 0 only when all three steps
 * succeed.
 */
#include <sys/socket.h>

#include "common/platform.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_abstraction/socketaddress.h"
#include "remote/remotesessionimpl.h"

namespace kwel::avcodec::internal::remote {

int32_t RemoteSessionImpl::ConnectSocketTcp() {
  // Names are never resolved: the address must be numeric.
  const int family = settings_.ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  // A colon occurs in IPv6 text but not in dotted IPv4 text, so it settles the family without a
  // separate setting.
  const kwel::abstraction::SocketAddress address(family, settings_.ip.c_str(), false, settings_.port);
  if (!address.IsValid()) {
    return KWEL_MAKE_ERROR(kwel::errors::AVCODEC_ERR_INVALID_SESSION_SETTINGS);
  }
  const int32_t result = ConnectSocket(address.GetFamily(), address.GetSockAddr(), address.GetLength());
  if (result != 0) return result;
  if (!setFdNoNagle(fd_, false)) {
    KWEL_LOG(kwel::abstraction::LOG_LEVEL_ERROR) << "RemoteSessionImpl::" << "ConnectSocketTcp"
                                                 << " FAILED! setFdNoNagle() failed";
    return KWEL_MAKE_ERROR(kwel::errors::AVCODEC_ERR_REMOTE_IO);
  }
  return 0;
}

}  // namespace kwel::avcodec::internal::remote
