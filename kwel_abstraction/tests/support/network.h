// Test helper: whether the machine can use the IPv6 loopback address, so
// that cases needing it skip with a clear message instead of failing.
#pragma once

namespace kwel::testsupport {

// True when a socket can be bound to [::1].
bool HasIPv6Loopback();

}  // namespace kwel::testsupport
