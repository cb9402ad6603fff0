#pragma once

// Command line and program entry of vdk_tzrexport. The parser ends the
// process itself for -h and for malformed options, as a command-line tool
// does; everything else returns to Main, which returns the exit status.

#include <cstdint>
#include <string>
#include <vector>

namespace kwel::tzrexport {

class cmd_line_args_t {
 public:
  virtual ~cmd_line_args_t() = default;

  std::vector<std::string> src_files;
  std::string dst_file_base;
  std::string dst_jpeg_dir;
  std::string transcoder_uri;
  std::string out_dir;
  int64_t begin_wallclock = -1;  // milliseconds since the epoch
  int64_t end_wallclock = -1;
};

// The usage text for the program name as invoked.
std::string UsageText(const char* program);

// getopt_long over argv; exits with 0 after -h and with 1 on an unknown
// option, a missing argument or a malformed number.
void ParseCommandLine(int argc, char** argv, cmd_line_args_t& args);

// Checks the combination of options; prints the reason (and usage) to the
// standard streams and returns false when it does not hold.
bool ValidateCommandLine(const cmd_line_args_t& args, const char* program);

// The whole program: returns the exit status.
int Main(int argc, char** argv);

}  // namespace kwel::tzrexport
