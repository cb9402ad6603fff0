// One blocking stream-socket connection to the transcoding service, over a
// Unix-domain socket or TCP. The node operations live in the only
// implementation, RemoteSessionImpl; a session is used by one thread at a
// time (the transcoder that owns it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kwel::avcodec {

struct remote_session_settings_t {
  std::string ip;              // numeric IPv4 or IPv6 address; empty for a Unix socket
  uint16_t port = 0;           // TCP port; not 0 when ip is set
  std::string unixSocketPath;  // at most 107 characters; empty for TCP
  uint16_t clientType = 0;     // sent in the opening request; 0 for none
  std::string clientName;
};

// Client types the callers send.
inline constexpr uint16_t kClientTypeTimelapse = 1;
inline constexpr uint16_t kClientTypeSnapshot = 2;
inline constexpr uint16_t kClientTypeResize = 3;

class RemoteSession {
 public:
  // A connected session, or null with the failure in err (which may be null).
  static std::unique_ptr<RemoteSession> Create(const remote_session_settings_t& settings, int32_t* err);

  virtual ~RemoteSession() = default;
  // Checks the settings, connects and sends the opening request; Create
  // runs it once.
  virtual int32_t Init() = 0;
};

}  // namespace kwel::avcodec
