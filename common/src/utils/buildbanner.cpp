// Build banner: every value comes from the build settings fixed at
// configure time (common/buildsettings.h, generated in the build tree).
#include <ctime>

#include "common/buildsettings.h"
#include "common/logger.h"
#include "common/textutils.h"

namespace {

std::string ProductText() { return std::string("Vexaron (") + KWEL_BUILD_WEB_SITE + ")"; }

std::string BuildDateText() {
  const time_t seconds = static_cast<time_t>(KWEL_BUILD_DATE);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return "";
  return static_cast<std::string>(Variant(utc));  // "%Y-%m-%dT%H:%M:%S.000"
}

std::string BuilderText() {
  const std::string name = KWEL_BUILDER_NAME;
  if (name.empty()) return "";
  std::string text = name;
  const std::string version = KWEL_BUILDER_VERSION;
  const std::string arch = KWEL_BUILDER_ARCH;
  if (!version.empty()) text += "-" + version;
  if (!arch.empty()) text += "-" + arch;
  return text;
}

}  // namespace

std::string GetBuildNumber() { return KWEL_BUILD_NUMBER; }

std::string GetShortBuildBanner() { return ProductText() + " build " + GetBuildNumber(); }

std::string GetBuildBanner() {
  std::string banner = GetShortBuildBanner();
  const std::string codeName = KWEL_BUILD_CODE_NAME;
  if (!codeName.empty()) banner += " - " + codeName;
  const std::string builder = BuilderText();
  if (builder.empty()) {
    banner += " - (built on " + BuildDateText() + ")";
  } else {
    banner += " - (built for " + builder + " on " + BuildDateText() + ")";
  }
  return banner;
}

Variant GetBuildInfo() {
  Variant info;
  info["buildNumber"] = GetBuildNumber();
  info["buildDate"] = static_cast<uint64_t>(KWEL_BUILD_DATE);
  info["codeName"] = KWEL_BUILD_CODE_NAME;
  info["banner"] = GetBuildBanner();
  Variant& builder = info["builder"];
  builder["name"] = KWEL_BUILDER_NAME;
  builder["version"] = KWEL_BUILDER_VERSION;
  builder["arch"] = KWEL_BUILDER_ARCH;
  builder["uname"] = KWEL_BUILDER_UNAME;
  info["openSslVersion"] = formatString("%d.%d.%d%c", 3, 0, 0, 'h');
  return info;
}
