/*
 * Picks a writable root directory from the environment, checks for the external directory and
 * reports service state to systemd. Nothing is cached, so each call sees the current environment
 * and file system.
 */
#include "common/systemutils.h"

#include <malloc.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace {

// sd_notify returns 0 when no notification socket is set and a negative value on error, so false
// covers both cases.
bool Notify(const char* message) { return sd_notify(0, message) > 0; }

}  // namespace

std::string GetRootDirectoryFromEnv() {
  // The order sets the priority: the internal directory is tried only if the external one is
  // unset, missing, not a directory or not writable.
  for (const char* name : {"QV_EXTERNAL_DIR", "QV_INTERNAL_DIR"}) {
    const char* value = std::getenv(name);
    const std::string tag = std::string("[") + name + "]=[";
    if (value == nullptr) {
      std::cout << tag << "N/A]" << std::endl;
      continue;
    }
    const std::string shown = tag + value + "]";
    std::cout << shown << std::endl;
    struct stat st {};
    if (::stat(value, &st) != 0) {
      std::cout << shown << " does not exists - skip" << std::endl;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      std::cout << shown << " is not directory" << std::endl;
      continue;
    }
    if (::access(value, W_OK) == 0) {
      std::cout << shown << " exists - use it" << std::endl;
      return value;
    }
    std::cout << shown << " not writable - skip" << std::endl;
  }
  return std::string();
}

bool IsExternalDirAvailable() {
  const char* value = std::getenv("QV_EXTERNAL_DIR");
  struct stat st {};
  return value != nullptr && ::stat(value, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsParentInit() { return ::getppid() == 1; }

bool NotifySystemdReady() { return Notify("READY=1"); }
bool NotifySystemdWatchdog() { return Notify("WATCHDOG=1"); }
bool NotifySystemdStopping() { return Notify("STOPPING=1"); }

void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}
