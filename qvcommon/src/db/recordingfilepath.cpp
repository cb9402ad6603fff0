#include "qvcommon/db/recordingfilepath.h"

#include <filesystem>

namespace qv {

namespace {

constexpr char kExtension[] = ".tzr";
constexpr size_t kExtensionLength = sizeof(kExtension) - 1;
constexpr size_t kMaxStreamNameLength = 128;

}  // namespace

bool IsRecordingFilePathUnder(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty() || path.front() != '/' || root.front() != '/') {
    return false;
  }
  if (path.find('\0') != std::string::npos || root.find('\0') != std::string::npos) {
    return false;
  }
  // The path must already be normal: comparing it with its normal form
  // refuses ".", ".." and "//" as well as a trailing "/".
  if (std::filesystem::path(path).lexically_normal().generic_string() != path) {
    return false;
  }
  const std::string name = std::filesystem::path(path).filename().generic_string();
  if (name.size() <= kExtensionLength ||
      name.compare(name.size() - kExtensionLength, kExtensionLength, kExtension) != 0) {
    return false;
  }
  std::string base = std::filesystem::path(root).lexically_normal().generic_string();
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  if (base != "/") {
    base += '/';
  }
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0;
}

bool IsValidStreamName(const std::string& name) {
  if (name.size() > kMaxStreamNameLength || name.find("..") != std::string::npos) {
    return false;
  }
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace qv
