#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "remote/remotesessionimpl.h"

#include <cerrno>

namespace kwel::avcodec::internal::remote {

int32_t RemoteSessionImpl::ConnectSocketTcp() {
  static const bool logged = [] {
    KWEL_LOG(kwel::abstraction::LOG_LEVEL_ERROR) << "ConnectSocketTcp not built yet";
    return true;
  }();
  (void)logged;
  return KWEL_MAKE_ERRNO_ERROR(EAFNOSUPPORT);
}

}  // namespace kwel::avcodec::internal::remote
