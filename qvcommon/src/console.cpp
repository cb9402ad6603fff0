/*
 * Works out which console model the process runs on and which product version is installed, and
 * picks thread counts and the socket buffer size by model. The model comes from the first line of
 * a version file, is looked up in a token table and is cached for the life of the process; the
 * product version comes from a command that runs anew on each query. Both sources can be replaced
 * at run time, but a new file path affects the model only if it is set before the first
 * GetConsoleType call. Version checks treat unusable text as older than the wanted version.
 */
#include "qvcommon/console.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "common/platform.h"
#include "kwel_abstraction/log.h"

namespace qv {

using namespace kwel::abstraction;

namespace {

// Indexed by the numeric value of Console::Type, so the order must follow the enum.
const char* const kTypeNames[] = {
    "CONSOLE_T00", "CONSOLE_T01", "CONSOLE_T02", "CONSOLE_T03", "CONSOLE_T04", "CONSOLE_T05", "CONSOLE_T06",
    "CONSOLE_T07", "CONSOLE_T08", "CONSOLE_T09", "CONSOLE_T10", "CONSOLE_T11", "CONSOLE_T12", "CONSOLE_T13",
    "CONSOLE_T14", "CONSOLE_T15", "CONSOLE_T16", "CONSOLE_T17", "CONSOLE_T18", "CONSOLE_T19", "CONSOLE_T20",
};

// Model token of the version file's first line -> console type.
const std::unordered_map<std::string, Console::Type> kModelTokens = {
    {"MODEL_K01", Console::CONSOLE_T01},   {"MODEL_K02", Console::CONSOLE_T02},
    {"MODEL_K03", Console::CONSOLE_T03},   {"CONSOLE_T04", Console::CONSOLE_T04},
    {"CONSOLE_T06", Console::CONSOLE_T06}, {"MODEL_K06", Console::CONSOLE_T06},
    {"MODEL_K07", Console::CONSOLE_T07},   {"MODEL_K08", Console::CONSOLE_T15},
    {"MODEL_K09", Console::CONSOLE_T16},   {"MODEL_K10", Console::CONSOLE_T17},
    {"MODEL_K11", Console::CONSOLE_T18},   {"MODEL_K12", Console::CONSOLE_T14},
    {"MODEL_K13", Console::CONSOLE_T13},   {"MODEL_K14", Console::CONSOLE_T13},
    {"CONSOLE_T08", Console::CONSOLE_T08}, {"CONSOLE_T09", Console::CONSOLE_T09},
    {"CONSOLE_T10", Console::CONSOLE_T10}, {"CONSOLE_T11", Console::CONSOLE_T11},
    {"CONSOLE_T05", Console::CONSOLE_T05}, {"MODEL_K20", Console::CONSOLE_T12},
    {"MODEL_K21", Console::CONSOLE_T19},   {"MODEL_K22", Console::CONSOLE_T20},
    {"MODEL_K23", Console::CONSOLE_T00},   {"MODEL_K24", Console::CONSOLE_T00},
};

// Replaceable inputs of the detection code. The mutex guards both fields, and an empty runner
// stands for Console::RunCommand.
struct Seams {
  std::mutex mutex;
  std::string version_file_path = Console::kDefaultVersionFilePath;
  Console::CommandRunner runner;
};

Seams& GetSeams() {
  static Seams seams;
  return seams;
}

std::string VersionFilePath() {
  auto& seams = GetSeams();
  std::lock_guard<std::mutex> lock(seams.mutex);
  // Returned by value, so the copy is made while the lock is still held.
  return seams.version_file_path;
}

std::string RunVersionCommand() {
  Console::CommandRunner runner;
  {
    // The runner is copied out under the lock and called after its release, so a slow command does
    // not hold up the setters and a runner may itself call SetCommandRunner.
    auto& seams = GetSeams();
    std::lock_guard<std::mutex> lock(seams.mutex);
    runner = seams.runner;
  }
  if (!runner) return Console::RunCommand(Console::kProductVersionCommand);
  return runner(Console::kProductVersionCommand);
}

// The upper-cased text before the first '.' of the version file's first line.
std::optional<std::string> ReadModelTokenFromVersion() {
  const std::string path = VersionFilePath();
  std::ifstream file(path);
  if (!file.is_open()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Console::" << "GetConsoleType" << " Failed to open " << path;
    return std::nullopt;
  }
  std::string line;
  if (!std::getline(file, line) || line.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Console::" << "GetConsoleType" << " Failed to read version line from " << path;
    return std::nullopt;
  }
  // For a first line "model_k08.5.1" the dot is at index 9, the token becomes "MODEL_K08" and the
  // table gives CONSOLE_T15.
  const auto dot = line.find('.');
  if (dot == std::string::npos) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Console::" << "GetConsoleType"
                              << " Failed to find model token delimiter in version line: " << line;
    return std::nullopt;
  }
  std::string token = line.substr(0, dot);
  if (token.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Console::" << "GetConsoleType"
                              << " Failed to parse model token from version line: " << line;
    return std::nullopt;
  }
  // The table keys are upper case. The cast to unsigned char is needed because toupper is
  // undefined for negative char values.
  for (auto& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return token;
}

int32_t HardwareThreads() {
  return static_cast<int32_t>(std::thread::hardware_concurrency());
}

}  // namespace

// The first differing component decides: 6.2.85 against 6.10.0 gives -1, since 2 < 10.
int Console::Version::Compare(const Version& other) const {
  if (major != other.major) return major < other.major ? -1 : 1;
  if (minor != other.minor) return minor < other.minor ? -1 : 1;
  if (patch != other.patch) return patch < other.patch ? -1 : 1;
  return 0;
}

Console::Type Console::GetConsoleType() {
  // The initialiser runs once, even when several threads make the first call together. UNKNOWN is
  // cached like any other result, so a version file that appears later is not noticed.
  static const Type type = DetectConsoleType();
  return type;
}

Console::Type Console::DetectConsoleType() {
  const auto token = ReadModelTokenFromVersion();
  if (!token) return UNKNOWN;
  KWEL_LOG(LOG_LEVEL_INFO) << "Console::GetConsoleType Parsed model token: " << *token;
  const auto it = kModelTokens.find(*token);
  if (it == kModelTokens.end()) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Console::GetConsoleType Unknown model token: " << *token;
    return UNKNOWN;
  }
  return it->second;
}

std::string Console::TypeToString(Type type) {
  const auto code = static_cast<int32_t>(type);
  // Keeps values outside the 21 table entries from being used as an index.
  if (code >= 0 && code <= 20) return kTypeNames[code];
  return "UNKNOWN";
}

void Console::InitSocketBufferSize() {
  const Type type = GetConsoleType();
  // CONSOLE_T12 gets 1 MiB; other types, UNKNOWN included, get 2 MiB.
  const int32_t size = type == CONSOLE_T12 ? 1048576 : 2097152;
  setMaxSocketBufferSize(size);
  KWEL_LOG(LOG_LEVEL_INFO) << "Console::" << "InitSocketBufferSize" << " TCP socket buffer size set to " << size
                           << " bytes for console type " << TypeToString(type);
}

// Accepts "6.2.85-1+b2" as 6, 2, 85 and "6.2" as 6, 2, 0, but rejects "6" and "6..1". Read version
// only after a true result: the upper limit is checked after its fields are assigned.
bool Console::ParseVersion(const std::string& text, Version& version) {
  if (text.empty()) return false;

  // Package versions carry revision suffixes ("6.2.85-1+b2"); only the
  // leading dotted numbers count.
  const std::string numeric = text.substr(0, text.find_first_not_of("0123456789."));
  std::istringstream in(numeric);
  std::string major;
  std::string minor;
  std::string patch;
  if (!std::getline(in, major, '.') || !std::getline(in, minor, '.')) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Console::" << "ParseVersion" << " Failed to parse version: " << text;
    return false;
  }
  if (!std::getline(in, patch)) patch.assign(1, '0');
  if (major.empty() || minor.empty()) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Console::" << "ParseVersion" << " Empty version component in: " << text
                                << " (major='" << major << "', minor='" << minor << "')";
    return false;
  }

  // Converted into temporaries first, so a throwing stoi leaves version unchanged.
  int32_t values[3];
  try {
    values[0] = std::stoi(major);
    values[1] = std::stoi(minor);
    values[2] = std::stoi(patch);
  } catch (const std::invalid_argument& e) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Console::" << "ParseVersion" << " Invalid version format: " << text << " (major='"
                                << major << "', minor='" << minor << "', patch='" << patch << "') - " << e.what();
    return false;
  } catch (const std::out_of_range& e) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Console::" << "ParseVersion" << " Version component out of integer range: "
                                << text << " (major='" << major << "', minor='" << minor << "', patch='" << patch
                                << "') - " << e.what();
    return false;
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Console::" << "ParseVersion" << " Unexpected error parsing version: " << text
                              << " - " << e.what();
    return false;
  }

  version.major = values[0];
  version.minor = values[1];
  version.patch = values[2];
  if (version.major > 99999 || version.minor > 99999 || version.patch > 99999) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Console::" << "ParseVersion" << " Version components out of bounds: " << text
                                << " (" << version.major << "." << version.minor << "." << version.patch << ")";
    return false;
  }
  return true;
}

// Answers true for empty or unparsable text, so a caller that cannot learn the version sees it as
// too old. An equal version gives false.
bool Console::IsVersionLessThan(const std::string& text, int32_t major, int32_t minor, int32_t patch) {
  if (text.empty()) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Console::" << "IsVersionLessThan"
                                << " Empty version string provided. Defaulting to restrictive behavior.";
    return true;
  }
  Version version;
  if (!ParseVersion(text, version)) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Console::" << "IsVersionLessThan" << " Failed to parse version: " << text
                                << ". Defaulting to restrictive behavior.";
    return true;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "Console::" << "IsVersionLessThan" << " Orvia Vantor version: " << text << " ("
                           << version.major << "." << version.minor << "." << version.patch << ")";
  Version wanted;
  wanted.major = major;
  wanted.minor = minor;
  wanted.patch = patch;
  return version.Compare(wanted) < 0;
}

std::string Console::RunCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string output;
  char buffer[128];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer) - 1, pipe)) > 0) output.append(buffer, n);
  // A non-zero status discards the output even if something was printed, so a failing command
  // looks like one that printed nothing.
  if (::pclose(pipe) != 0) return "";
  return output;
}

// Strips trailing white space such as the command's final newline. Output made only of white space
// ends up empty, which IsVersionLessThan treats as too old.
std::string Console::GetProductVersion() {
  std::string version = RunVersionCommand();
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.pop_back();
  return version;
}

bool Console::IsProductVersionLessThan(int32_t major, int32_t minor, int32_t patch) {
  return IsVersionLessThan(GetProductVersion(), major, minor, patch);
}

int32_t Console::DefaultThreadCount() {
  if (GetConsoleType() == CONSOLE_T12) return 64;
  const int32_t n = HardwareThreads();
  // hardware_concurrency returns 0 when the number cannot be determined.
  return n == 0 ? 4 : n;
}

int32_t Console::DefaultWorkerCount() {
  if (GetConsoleType() == CONSOLE_T12) return 16;
  const int32_t n = HardwareThreads();
  // Four is a floor here, not just a fallback: 2 hardware threads give 4 workers, 8 give 8, and an
  // undetermined 0 also gives 4.
  return n >= 4 ? n : 4;
}

void Console::SetVersionFilePath(const std::string& path) {
  auto& seams = GetSeams();
  std::lock_guard<std::mutex> lock(seams.mutex);
  seams.version_file_path = path;
}

std::string Console::GetVersionFilePath() { return VersionFilePath(); }

void Console::SetCommandRunner(CommandRunner runner) {
  auto& seams = GetSeams();
  std::lock_guard<std::mutex> lock(seams.mutex);
  seams.runner = std::move(runner);
}

}  // namespace qv
