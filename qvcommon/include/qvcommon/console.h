// Which console hardware the service runs on and which product version is
// installed. The hardware type comes from the first line of the product's
// version file, read once per process; the version from the package manager,
// asked anew on every call. All functions are static and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

class Console {
 public:
  enum Type : int32_t {
    CONSOLE_T00 = 0,
    CONSOLE_T01 = 1,
    CONSOLE_T02 = 2,
    CONSOLE_T03 = 3,
    CONSOLE_T04 = 4,
    CONSOLE_T05 = 5,
    CONSOLE_T06 = 6,
    CONSOLE_T07 = 7,
    CONSOLE_T08 = 8,
    CONSOLE_T09 = 9,
    CONSOLE_T10 = 10,
    CONSOLE_T11 = 11,
    CONSOLE_T12 = 12,
    CONSOLE_T13 = 13,
    CONSOLE_T14 = 14,
    CONSOLE_T15 = 15,
    CONSOLE_T16 = 16,
    CONSOLE_T17 = 17,
    CONSOLE_T18 = 18,
    CONSOLE_T19 = 19,
    CONSOLE_T20 = 20,
    UNKNOWN = 21,
  };

  struct Version {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;

    // -1, 0 or 1, major first.
    int Compare(const Version& other) const;
  };

  // Runs a shell command and returns its standard output ("" on failure).
  using CommandRunner = std::function<std::string(const std::string& command)>;

  static constexpr const char* kDefaultVersionFilePath = "/usr/lib/version";
  // The product version query; fixed text, nothing from outside goes into it.
  static constexpr const char* kProductVersionCommand =
      "/usr/bin/dpkg-query -W -f='${Version}' orvia-vantor 2>/dev/null";

  // Cached console type; the first call runs the detection.
  static Type GetConsoleType();
  // The detection itself, uncached (GetConsoleType caches its first result).
  static Type DetectConsoleType();
  // "CONSOLE_T00" .. "CONSOLE_T20"; "UNKNOWN" for anything else.
  static std::string TypeToString(Type type);

  // Sets the process-wide socket buffer limit from the console type: 1 MiB on
  // console type 12, 2 MiB on every other.
  static void InitSocketBufferSize();

  static bool ParseVersion(const std::string& text, Version& version);
  // True when text is older than major.minor.patch, and also when text is
  // empty or cannot be parsed (the restrictive answer).
  static bool IsVersionLessThan(const std::string& text, int32_t major, int32_t minor, int32_t patch);

  // popen of the command; "" when it cannot start or exits non-zero.
  static std::string RunCommand(const std::string& command);
  // The installed product version without trailing white space; "" when
  // unknown.
  static std::string GetProductVersion();
  static bool IsProductVersionLessThan(int32_t major, int32_t minor, int32_t patch);

  static int32_t DefaultThreadCount();
  static int32_t DefaultWorkerCount();

  // Where the version file is read from (default kDefaultVersionFilePath)
  // and what runs the version query (default RunCommand). Set before the
  // first detection: the recorder's environment may name another version
  // file, tests point them at their own fixtures.
  static void SetVersionFilePath(const std::string& path);
  static std::string GetVersionFilePath();
  static void SetCommandRunner(CommandRunner runner);
};

}  // namespace qv
