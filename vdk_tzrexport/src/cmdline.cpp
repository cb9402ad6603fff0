/*
 * Turns the command line into one run of the tool: options are gathered into a single structure,
 * their combination is checked, the sources are opened as one stitched reader, and that reader
 * goes either to the extractor or to the export part sequence. A transcoder URI alone decides
 * between the two modes. Parsing may end the process, while later steps report failure through
 * their return value, which Main passes on as the exit status. The steps run from cheap to costly,
 * so bad options or unsuitable sources are refused before a reader exists.
 */
#include "vdk_tzrexport/cmdline.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/readerkwel.h"
#include "vdk_tzrexport/exporter.h"
#include "vdk_tzrexport/extractor.h"

namespace kwel::tzrexport {

using namespace kwel::abstraction;

namespace {

// The status 200 named at the end is kExitFramesSkipped of exporter.h written out as text, so the
// two must change together.
const char kUsageBody[] =
    "  -h, --help                   Prints this help and exits.\n"
    "  -s, --src-file=<path>        The path of the tzr file to be converted.\n"
    "                               Can be specified multiple times for stitching\n"
    "                               together multiple files. Order matters\n"
    "  -b, --begin-wallclock=<ms>   The wallclock to start from, in milliseconds.\n"
    "  -e, --end-wallclock=<ms>     The wallclock to end at, in milliseconds.\n"
    "  -d, --dst-file-base=<path>   The base path for creating the MP4 files.\n"
    "                               It will be appended with _%%d.mp4 suffix for\n"
    "                               each MP4 file generated\n"
    "  -D, --dst-jpeg-dir=<path>    The directory where to create Image files.\n"
    "                               Each file is named\n"
    "                               [<mac>_<channel>-]<wallclock_ms>-<human_readable_utc>.jpg\n"
    "                               when the wall clock is known, or\n"
    "                               [<mac>_<channel>-]unsynced-<raw_dts_ms>.jpg when clock\n"
    "                               sync is unavailable. A -<n> suffix is appended on\n"
    "                               name collisions. The mac/channel prefix is derived\n"
    "                               from the tzr file name and omitted if it cannot be\n"
    "                               determined (or the stitched sources disagree).\n"
    "  -t, --transcoder-uri=<uri>   QDM URI enabling transcode-extract mode:\n"
    "                               decodes video frames in [-b, -e] and writes\n"
    "                               them as JPEGs to --out-dir via QDM.\n"
    "                               Not compatible with -d or -D.\n"
    "  -o, --out-dir=<path>         Output directory for transcoded JPEGs (used\n"
    "                               with -t). Each file is named <wallclock_ms>.jpg.\n"
    "\n"
    "Exit status 200: the export went through but left out frames that an MP4\n"
    "cannot hold (each one is named by a warning on standard error; the frames\n"
    "of an audio codec that an MP4 cannot carry, such as Opus, by one warning).\n"
    "\n";

// With a null flag pointer getopt_long returns the letter in the last column, so long and short
// spellings reach the same case. A new option needs a row here, its letter in the short option
// string and a case in the switch. The row of zeros ends the table.
const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"src-file", required_argument, nullptr, 's'},
    {"dst-file-base", required_argument, nullptr, 'd'},
    {"dst-jpeg-dir", required_argument, nullptr, 'D'},
    {"begin-wallclock", required_argument, nullptr, 'b'},
    {"end-wallclock", required_argument, nullptr, 'e'},
    {"transcoder-uri", required_argument, nullptr, 't'},
    {"out-dir", required_argument, nullptr, 'o'},
    {nullptr, 0, nullptr, 0},
};

void PrintUsage(const char* program) { std::fputs(UsageText(program).c_str(), stdout); }

int64_t ParseWallClock(char option, const char* text) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // The whole text must be used up: "1700x" stops at the x and ends the process. A negative number
  // such as -5 passes, and ValidateCommandLine then treats it like a missing value.
  if (*end != '\0') {
    std::fprintf(stderr, "Invalid value for -%c: %s\n", option, text);
    std::exit(1);
  }
  return value;
}

// Fails the command line: the reason on stderr, optionally the usage text.
bool Reject(const char* message, const char* program, bool usage = true) {
  std::fprintf(stderr, "%s\n", message);
  if (usage) PrintUsage(program);
  // The constant false lets a caller report and fail in one return statement.
  return false;
}

}  // namespace

std::string UsageText(const char* program) {
  // A null name is replaced, since building a std::string from a null pointer is undefined.
  return std::string("Usage: ") + (program != nullptr ? program : "") + " <OPTIONS>\n" + kUsageBody;
}

void ParseCommandLine(int argc, char** argv, cmd_line_args_t& args) {
  while (true) {
    // A colon marks a letter that takes an argument, so optarg is set in the cases that use it; h
    // has none.
    const int c = getopt_long(argc, argv, "hs:d:D:b:e:t:o:", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 's':
        // Repeated -s options add up in the order given, which is the stitching order. For the
        // other options the last one wins.
        args.src_files.emplace_back(optarg);
        break;
      case 'd':
        args.dst_file_base = optarg;
        break;
      case 'D':
        args.dst_jpeg_dir = optarg;
        break;
      case 't':
        args.transcoder_uri = optarg;
        break;
      case 'o':
        args.out_dir = optarg;
        break;
      case 'b':
        args.begin_wallclock = ParseWallClock('b', optarg);
        break;
      case 'e':
        args.end_wallclock = ParseWallClock('e', optarg);
        break;
      case 'h':
        // Takes effect as soon as it is reached, so a malformed number before -h still ends the
        // process with 1.
        PrintUsage(argv[0]);
        std::exit(0);
      // getopt_long has already named the unknown option or missing argument on standard error.
      default:
        PrintUsage(argv[0]);
        std::exit(1);
    }
  }
}

bool ValidateCommandLine(const cmd_line_args_t& args, const char* program) {
  if (args.src_files.empty()) {
    return Reject("At least one file path is mandatory", program);
  }
  // Export mode needs at least one destination; -D alone is enough and gives images without MP4
  // files. The wall clocks of this mode are compared in Main.
  if (args.transcoder_uri.empty()) {
    if (args.dst_file_base.empty() && args.dst_jpeg_dir.empty()) {
      return Reject("Destination file base path is mandatory", program);
    }
    return true;
  }
  if (args.out_dir.empty()) {
    return Reject("--transcoder-uri requires --out-dir", program);
  }
  if (!args.dst_file_base.empty() || !args.dst_jpeg_dir.empty()) {
    return Reject("--transcoder-uri is not compatible with --dst-file-base or --dst-jpeg-dir", program);
  }
  // The fields start at -1, so a value below 0 counts as not given.
  if (args.begin_wallclock >= 0 && args.end_wallclock >= 0) {
    // Equal values are accepted, as the range includes both ends: 5000 to 5000 asks for that one
    // millisecond.
    if (args.end_wallclock >= args.begin_wallclock) {
      return true;
    }
    return Reject("end wallclock must be >= begin wallclock", program, false);
  }
  return Reject("--transcoder-uri requires --begin-wallclock and --end-wallclock", program);
}

int Main(int argc, char** argv) {
  SetStderrLogLevel(LOG_LEVEL_ERROR);
  SetLogCallback(WriteLogToStderr);

  cmd_line_args_t args;
  ParseCommandLine(argc, argv, args);
  if (!ValidateCommandLine(args, argv[0])) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, -1) << "Invalid parameters";
    // Only the low eight bits of the status reach the shell on POSIX systems, so -1 is seen there
    // as 255.
    return -1;
  }

  // Reading a FIFO would wait for a writer for ever, and a directory or a
  // device is no recording: only regular files (or links to them) are read.
  for (const auto& path : args.src_files) {
    struct stat status {};
    // stat follows links, so a link is judged by its target. A path that stat cannot read is not
    // reported here but goes on to the reader.
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      std::fprintf(stderr, "Source is not a regular file: %s\n", path.c_str());
      return -1;
    }
  }

  int32_t result = 0;
  std::unique_ptr<kwel::mediaformats::ReaderKWEL> reader =
      kwel::mediaformats::ReaderKWEL::Create(nullptr, args.src_files, 1, 0, -1, result);
  if (!reader) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, result) << "Unable to open TZR reader";
    return -1;
  }

  if (!args.transcoder_uri.empty()) {
    // Declared in this inner block, so it is destroyed before the reader it borrows.
    Extractor extractor(reader.get(), args.transcoder_uri, args.begin_wallclock, args.end_wallclock, args.out_dir);
    const int status = extractor.Run();
    // Only success prints here, since Run has already printed a line for each failure.
    if (status == kExtractOk) {
      std::printf("Extracted %" PRId64 " frame(s) in [%" PRId64 ", %" PRId64 "]\n", extractor.FilesWritten(),
                  args.begin_wallclock, args.end_wallclock);
    }
    return status;
  }

  // With neither option given both are -1 and the check passes, as it does with -e alone. With -b
  // 1000 alone the end is still -1, which is below 1000, so the run is refused: a begin needs an
  // end.
  if (args.end_wallclock < args.begin_wallclock) {
    std::fputs("Invalid begin or end wallclock\n", stderr);
    return -1;
  }
  // ValidateCommandLine has made sure that there is a first file.
  std::string prefix = PrefixFromFileName(args.src_files.front());
  for (const auto& path : args.src_files) {
    // One source that differs is enough to drop the prefix: "0123456789ab_2" next to
    // "0123456789ab_3" or next to a name without a prefix leaves the images unprefixed.
    if (PrefixFromFileName(path) != prefix) {
      prefix.clear();
      break;
    }
  }
  return RunExportParts(reader.get(), args.dst_file_base, args.dst_jpeg_dir, prefix, args.begin_wallclock,
                        args.end_wallclock);
}

}  // namespace kwel::tzrexport
