// Build banner: the build's values come from the build settings fixed at
// configure time (common/buildsettings.h, generated in the build tree).
#include <ctime>

#include "common/buildsettings.h"
#include "common/logger.h"
#include "common/textutils.h"

namespace {

std::string ProductText(const BuildSettings& settings) { return "Vexaron (" + settings.web_site + ")"; }

// The text is UTC, so it does not depend on the time zone of the host. When gmtime_r cannot
// convert the value the result is "" and the banner is still built, just without a date.
std::string BuildDateText(int64_t date) {
  const time_t seconds = static_cast<time_t>(date);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return "";
  return static_cast<std::string>(Variant(utc));  // "%Y-%m-%dT%H:%M:%S.000"
}

// Joins name, version and architecture with hyphens and skips an empty version or architecture:
// "gcc", "" and "arm64" give "gcc-arm64". An empty name gives "" even when the other two are set,
// and FormatBuildBanner takes that as the sign to write "built on" instead of "built for".
std::string BuilderText(const BuildSettings& settings) {
  if (settings.builder_name.empty()) return "";
  std::string text = settings.builder_name;
  if (!settings.builder_version.empty()) text += "-" + settings.builder_version;
  if (!settings.builder_arch.empty()) text += "-" + settings.builder_arch;
  return text;
}

}  // namespace

BuildSettings GetBuildSettings() {
  BuildSettings settings;
  settings.number = KWEL_BUILD_NUMBER;
  settings.date = KWEL_BUILD_DATE;
  settings.code_name = KWEL_BUILD_CODE_NAME;
  settings.web_site = KWEL_BUILD_WEB_SITE;
  settings.builder_name = KWEL_BUILDER_NAME;
  settings.builder_version = KWEL_BUILDER_VERSION;
  settings.builder_arch = KWEL_BUILDER_ARCH;
  settings.builder_uname = KWEL_BUILDER_UNAME;
  return settings;
}

std::string FormatBuildBanner(const BuildSettings& settings) {
  std::string banner = ProductText(settings) + " build " + settings.number;
  if (!settings.code_name.empty()) banner += " - " + settings.code_name;
  const std::string builder = BuilderText(settings);
  if (builder.empty()) {
    banner += " - (built on " + BuildDateText(settings.date) + ")";
  } else {
    banner += " - (built for " + builder + " on " + BuildDateText(settings.date) + ")";
  }
  return banner;
}

std::string GetBuildNumber() { return KWEL_BUILD_NUMBER; }

std::string GetShortBuildBanner() { return ProductText(GetBuildSettings()) + " build " + GetBuildNumber(); }

std::string GetBuildBanner() { return FormatBuildBanner(GetBuildSettings()); }

Variant GetBuildInfo() {
  const BuildSettings settings = GetBuildSettings();
  Variant info;
  info["buildNumber"] = settings.number;
  // The cast picks the uint64_t constructor of Variant, so the date is stored as V_UINT64 whatever
  // integer type the setting has.
  info["buildDate"] = static_cast<uint64_t>(settings.date);
  info["codeName"] = settings.code_name;
  info["banner"] = FormatBuildBanner(settings);
  // The lookup creates the entry as V_NULL and the first assignment below turns it into a map. It
  // must stay a reference, since a copy would leave the entry in info empty.
  Variant& builder = info["builder"];
  builder["name"] = settings.builder_name;
  builder["version"] = settings.builder_version;
  builder["arch"] = settings.builder_arch;
  builder["uname"] = settings.builder_uname;
  info["openSslVersion"] = formatString("%d.%d.%d%c", 3, 0, 0, 'h');
  return info;
}
