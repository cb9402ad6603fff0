#include "qvcommon/db/recordingfilepath.h"

#include <filesystem>

#include "common/textutils.h"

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

const std::regex& RecordingFileNamePattern() {
  static const std::regex pattern(
      "([0-9a-fA-F]{12}(?:-[0-9]+)?)_(0|2|3)_(timelapse|rotating|thumbnails)_([0-9]{13})(.tzr)",
      std::regex::ECMAScript);
  return pattern;
}

bool StreamNameFitsCamera(const std::string& stream_name, const std::string& mac, StreamChannel channel,
                          StreamType type) {
  // The name as the file manager makes it, with a creation time of 13 digits
  // as every time until the year 2286 has.
  const std::string prefix = stream_name.empty() ? std::string() : stream_name + "_";
  const std::string name = prefix + StreamTypeToName(type) + "_0000000000000.tzr";
  std::smatch match;
  if (!std::regex_search(name, match, RecordingFileNamePattern())) return true;
  // Without a MAC the camera has no name to be held to.
  if (mac.empty()) return true;
  // The receiver may spell the MAC in either letter case; the recovery
  // finds the camera either way.
  return stringEquals(match[1].str(), mac, false) && match[2].str() == std::to_string(static_cast<int32_t>(channel));
}

}  // namespace qv
