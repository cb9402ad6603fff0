// Result codes and the per-thread error trace of the kwel libraries.
//
// A result code is a signed 32-bit value: 0 is success; a failure has bit 31
// set, bit 30 clear, the module number in bits 29-16 and the code within the
// module in bits 15-0. Module 0 wraps a POSIX errno. Raising a failure with
// MakeError records (code, file, line) in the calling thread's trace; layers
// above wrap it with ChainError. Programs register the text tables of the
// modules they want to print with static module_registrar_t instances.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kwel::errors {

// Module numbers.
inline constexpr uint16_t ERR_MODULE_ERRNO = 0;
inline constexpr uint16_t ERR_MODULE_ABSTRACTION = 1;
inline constexpr uint16_t ERR_MODULE_MEDIA = 11;
inline constexpr uint16_t ERR_MODULE_MEDIAFORMATS = 12;
inline constexpr uint16_t ERR_MODULE_AVCODEC = 13;

inline constexpr uint32_t ERR_FAILURE_BIT = 0x80000000u;
inline constexpr uint32_t ERR_INVALID_BIT = 0x40000000u;

// Failure code of a module: 0x80000000 + (module << 16) + code.
constexpr int32_t ErrorCode(uint16_t module, uint16_t code) {
  return static_cast<int32_t>(ERR_FAILURE_BIT | ((static_cast<uint32_t>(module) & 0x3FFFu) << 16) | code);
}

// Errno form: a positive errno or the negative value a system call returns.
constexpr int32_t ErrnoCode(int err) {
  const uint32_t magnitude = err < 0 ? static_cast<uint32_t>(0) - static_cast<uint32_t>(err) : static_cast<uint32_t>(err);
  return static_cast<int32_t>(ERR_FAILURE_BIT | (magnitude & 0xFFFFu));
}

// True for every value in 0x80000000-0xBFFFFFFF.
constexpr bool IsValidFailure(int32_t result) {
  const uint32_t u = static_cast<uint32_t>(result);
  return (u & ERR_FAILURE_BIT) != 0 && (u & ERR_INVALID_BIT) == 0;
}

constexpr uint16_t ErrorModule(int32_t result) {
  return static_cast<uint16_t>((static_cast<uint32_t>(result) >> 16) & 0x3FFFu);
}

// True for a failure that wraps a system error (EIO, ENOMEM, EMFILE...).
constexpr bool IsErrnoFailure(int32_t result) { return IsValidFailure(result) && ErrorModule(result) == ERR_MODULE_ERRNO; }

constexpr uint16_t ErrorCodeInModule(int32_t result) {
  return static_cast<uint16_t>(static_cast<uint32_t>(result) & 0xFFFFu);
}

// Module 1 (abstraction layer).
inline constexpr int32_t ABSTRACTION_ERR_NOT_IMPLEMENTED = ErrorCode(ERR_MODULE_ABSTRACTION, 0x0001);
inline constexpr int32_t ABSTRACTION_ERR_INVALID_PARAMETERS = ErrorCode(ERR_MODULE_ABSTRACTION, 0x0002);
inline constexpr int32_t ABSTRACTION_ERR_RANGE_NOT_AVAILABLE = ErrorCode(ERR_MODULE_ABSTRACTION, 0x0003);
inline constexpr int32_t ABSTRACTION_ERR_PUT_NOT_SUPPORTED = ErrorCode(ERR_MODULE_ABSTRACTION, 0x0004);
inline constexpr int32_t ABSTRACTION_ERR_INVALID_FILE_SIZE = ErrorCode(ERR_MODULE_ABSTRACTION, 0x0005);
inline constexpr int32_t ABSTRACTION_ERR_SHORT_READ = ErrorCode(ERR_MODULE_ABSTRACTION, 0x0006);
inline constexpr int32_t ABSTRACTION_ERR_SHORT_WRITE = ErrorCode(ERR_MODULE_ABSTRACTION, 0x0007);
inline constexpr int32_t ABSTRACTION_ERR_INVALID_FILE_OFFSET = ErrorCode(ERR_MODULE_ABSTRACTION, 0x0008);
inline constexpr int32_t ABSTRACTION_ERR_LOCK_ALREADY_INITIALIZED = ErrorCode(ERR_MODULE_ABSTRACTION, 0x0009);
inline constexpr int32_t ABSTRACTION_ERR_LOCK_NOT_INITIALIZED = ErrorCode(ERR_MODULE_ABSTRACTION, 0x000A);

// Module 11 (media parsers).
inline constexpr int32_t MEDIA_ERR_NOT_IMPLEMENTED = ErrorCode(ERR_MODULE_MEDIA, 0x0001);
inline constexpr int32_t MEDIA_ERR_CODEC_BYTES_FORMAT_NOT_SUPPORTED = ErrorCode(ERR_MODULE_MEDIA, 0x0002);
inline constexpr int32_t MEDIA_ERR_INVALID_FRAME = ErrorCode(ERR_MODULE_MEDIA, 0x0003);
inline constexpr int32_t MEDIA_ERR_EXP_GOLOMB = ErrorCode(ERR_MODULE_MEDIA, 0x0004);
inline constexpr int32_t MEDIA_ERR_UNSUPPORTED_CODEC_PARAMETERS = ErrorCode(ERR_MODULE_MEDIA, 0x0005);
inline constexpr int32_t MEDIA_ERR_INVALID_NALU = ErrorCode(ERR_MODULE_MEDIA, 0x0006);
inline constexpr int32_t MEDIA_ERR_CODEC_NOT_SUPPORTED = ErrorCode(ERR_MODULE_MEDIA, 0x0007);

// Module 12 (container formats).
inline constexpr int32_t MEDIAFORMATS_ERR_NOT_IMPLEMENTED = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0001);
inline constexpr int32_t MEDIAFORMATS_ERR_INVALID_FILE_SIZE = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0002);
inline constexpr int32_t MEDIAFORMATS_ERR_WRITER_OBSERVER_FAILED = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0003);
inline constexpr int32_t MEDIAFORMATS_ERR_SEEK_FAILED = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0004);
inline constexpr int32_t MEDIAFORMATS_ERR_INVALID_FILE_CONTENT = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0005);
inline constexpr int32_t MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0006);
inline constexpr int32_t MEDIAFORMATS_ERR_NOT_PARTITIONED = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0007);
inline constexpr int32_t MEDIAFORMATS_ERR_NULL_OBSERVER = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0008);
inline constexpr int32_t MEDIAFORMATS_ERR_DATA_SOURCE_ALLOC_FAILED = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0009);
inline constexpr int32_t MEDIAFORMATS_ERR_INVALID_OFFSET = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x000A);
inline constexpr int32_t MEDIAFORMATS_ERR_INVALID_FRAGMENT_DURATION = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x000B);
inline constexpr int32_t MEDIAFORMATS_ERR_INVALID_TRACK_INFO = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x000C);
inline constexpr int32_t MEDIAFORMATS_ERR_INVALID_WRITER_STATE = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x000D);
inline constexpr int32_t MEDIAFORMATS_ERR_NO_SYNC_NODE = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x000E);
inline constexpr int32_t MEDIAFORMATS_ERR_WALL_CLOCK_NOT_FOUND = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x000F);
inline constexpr int32_t MEDIAFORMATS_ERR_INVALID_PARAMETERS = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0010);
inline constexpr int32_t MEDIAFORMATS_ERR_DATA_SOURCE_IO = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0011);
inline constexpr int32_t MEDIAFORMATS_ERR_PARTITION_ALREADY_OPEN = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0012);
inline constexpr int32_t MEDIAFORMATS_ERR_NO_MORE_PARTITIONS = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0013);
inline constexpr int32_t MEDIAFORMATS_ERR_PARTITION_TABLE_FULL = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0014);
inline constexpr int32_t MEDIAFORMATS_ERR_READER_OBSERVER_FAILED = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0015);
inline constexpr int32_t MEDIAFORMATS_ERR_LIBAV_ALLOC_CONTEXT = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0016);
inline constexpr int32_t MEDIAFORMATS_ERR_LIBAV_WRITE_HEADER = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0017);
inline constexpr int32_t MEDIAFORMATS_ERR_LIBAV_WRITE_TRAILER = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0018);
inline constexpr int32_t MEDIAFORMATS_ERR_LIBAV_WRITE_FRAME = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0019);
inline constexpr int32_t MEDIAFORMATS_ERR_LIBAV_MUXER_NOT_FOUND = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x001A);
inline constexpr int32_t MEDIAFORMATS_ERR_INVALID_DELETE_PARTITION = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x001B);
inline constexpr int32_t MEDIAFORMATS_ERR_INVALID_DELETE_MODE = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x001C);
inline constexpr int32_t MEDIAFORMATS_ERR_INVALID_DELETE_OFFSET = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x001D);
inline constexpr int32_t MEDIAFORMATS_ERR_DOUBLE_APPEND = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x001E);
inline constexpr int32_t MEDIAFORMATS_ERR_SIMULTANEOUS_APPEND = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x001F);
inline constexpr int32_t MEDIAFORMATS_ERR_APPENDER_PATH_MISMATCH = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0020);
inline constexpr int32_t MEDIAFORMATS_ERR_FILE_LOCKED = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0021);
inline constexpr int32_t MEDIAFORMATS_ERR_NON_MONOTONIC_TIMESTAMP = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0022);
inline constexpr int32_t MEDIAFORMATS_ERR_SRTP_INIT_FAILED = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0023);
inline constexpr int32_t MEDIAFORMATS_ERR_NEED_MORE_DATA = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0024);
inline constexpr int32_t MEDIAFORMATS_ERR_MP4_PARSE_ERROR = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0025);
inline constexpr int32_t MEDIAFORMATS_ERR_INTERNAL_STATE = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0026);
inline constexpr int32_t MEDIAFORMATS_ERR_TRACK_CODEC_CHANGED = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0027);
// A frame's codec differs from its track's (fragmented MP4 writer); its text
// is "unknown".
inline constexpr int32_t MEDIAFORMATS_ERR_CODEC_MISMATCH = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0028);
// A chunk holds a record that readers refuse; nothing of it was appended.
inline constexpr int32_t MEDIAFORMATS_ERR_RECORD_REFUSED = ErrorCode(ERR_MODULE_MEDIAFORMATS, 0x0029);

// Module 13 (transcoding client). No message texts are registered for it.
inline constexpr int32_t AVCODEC_ERR_NOT_SUPPORTED = ErrorCode(ERR_MODULE_AVCODEC, 0x0001);
inline constexpr int32_t AVCODEC_ERR_NULL_OBSERVER = ErrorCode(ERR_MODULE_AVCODEC, 0x0002);
inline constexpr int32_t AVCODEC_ERR_TS_QUEUE_FULL = ErrorCode(ERR_MODULE_AVCODEC, 0x0009);
inline constexpr int32_t AVCODEC_ERR_TS_QUEUE_EMPTY = ErrorCode(ERR_MODULE_AVCODEC, 0x000A);
inline constexpr int32_t AVCODEC_ERR_INVALID_FRAME = ErrorCode(ERR_MODULE_AVCODEC, 0x000D);
inline constexpr int32_t AVCODEC_ERR_UNSUPPORTED_ENGINE = ErrorCode(ERR_MODULE_AVCODEC, 0x0015);
inline constexpr int32_t AVCODEC_ERR_NO_SESSION = ErrorCode(ERR_MODULE_AVCODEC, 0x001F);
inline constexpr int32_t AVCODEC_ERR_INVALID_SESSION_SETTINGS = ErrorCode(ERR_MODULE_AVCODEC, 0x0020);
inline constexpr int32_t AVCODEC_ERR_SESSION_CLOSED = ErrorCode(ERR_MODULE_AVCODEC, 0x0021);
inline constexpr int32_t AVCODEC_ERR_REMOTE_IO = ErrorCode(ERR_MODULE_AVCODEC, 0x0022);
inline constexpr int32_t AVCODEC_ERR_UNEXPECTED_RESPONSE = ErrorCode(ERR_MODULE_AVCODEC, 0x0023);

// One row of a trace: the code raised and where.
struct error_entry_t {
  int32_t code = 0;
  const char* file = nullptr;  // static text passed by the raising site
  int32_t line = 0;
};

// One captured stack frame; display is fixed at construction.
struct stack_frame_t {
  stack_frame_t(std::string raw_symbol, std::string module_name, std::string function_name, uint64_t frame_offset);

  std::string raw;
  std::string module;
  std::string function;
  uint64_t offset = 0;
  std::string display;
};

// Per-thread failure record: rows newest first, captured stack, extra values.
struct error_context_t {
  std::vector<error_entry_t> errors;
  std::vector<stack_frame_t> stack;
  std::map<std::string, std::string> extra_info;
};

// Text function of a module: code within the module to a static message.
using error_text_fn_t = const char* (*)(uint16_t code);

// Registers one module's text function for its lifetime. Instances are meant
// to be static objects of the program that wants the texts printed; the
// registry has no lock and is only changed while a single thread runs.
class module_registrar_t {
 public:
  module_registrar_t(uint16_t module, error_text_fn_t text_fn);
  ~module_registrar_t();
  module_registrar_t(const module_registrar_t&) = delete;
  module_registrar_t& operator=(const module_registrar_t&) = delete;

 private:
  uint16_t module_;
  bool registered_;  // false when the module was already taken; then the destructor leaves it alone
};

// Clears the calling thread's context and records (code, file, line) as its
// only row. Returns code.
int32_t MakeError(int32_t code, const char* file, int32_t line);

// MakeError of the errno form of err (positive or negative errno).
int32_t MakeErrnoError(int err, const char* file, int32_t line);

// Wraps the callee's result: 0 stays 0, the same code passes unchanged, any
// other failure gets code added in front of the existing rows.
int32_t ChainError(int32_t code, int32_t result, const char* file, int32_t line);

// Sets (or replaces) one extra value of the calling thread's context.
void AddErrorInfo(const std::string& key, const std::string& value);

// Message text of a result code; "### UNKNOWN ERROR CODE ###" when it cannot
// be named.
const char* GetErrorText(int32_t code);

// The calling thread's context, created on first use; null only when it
// cannot be allocated.
error_context_t* GetErrorContext();

// Multi-line text of a trace: "Errors:", "Extra info:" and "Stack:" sections.
std::string FormatErrorTrace(const error_context_t& context);

// Module 0's text function: strerror of the code.
const char* ErrnoText(uint16_t code);

// Text functions of modules 1, 11 and 12.
const char* AbstractionErrorText(uint16_t code);
const char* MediaErrorText(uint16_t code);
const char* MediaformatsErrorText(uint16_t code);

// Replaces the context's captured stack with the current call stack.
void CaptureStack(error_context_t& context);

// Finds pattern (ECMAScript) in input and copies out one text group and one
// number group (base detected from its prefix). True only when both groups
// exist and are non-empty.
bool ExtractRegexGroups(const std::string& input, const std::string& pattern, size_t text_group,
                        size_t number_group, std::string& text, int64_t& number);

}  // namespace kwel::errors

#define KWEL_MAKE_ERROR(code) ::kwel::errors::MakeError((code), __FILE__, __LINE__)
#define KWEL_MAKE_ERRNO_ERROR(err) ::kwel::errors::MakeErrnoError((err), __FILE__, __LINE__)
#define KWEL_CHAIN_ERROR(code, result) ::kwel::errors::ChainError((code), (result), __FILE__, __LINE__)
