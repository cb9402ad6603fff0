/*
 * Keeps one error record per thread and turns numeric result codes into text. A failure starts
 * with MakeError, which empties the calling thread's context and stores the first entry; callers
 * passing the failure up may put their own code in front with ChainError. FormatErrorTrace prints
 * a context and gets each text through GetErrorText, which asks a registry of per-module text
 * functions. The registry is filled and emptied by module_registrar_t objects and has no lock, so
 * they must come and go while one thread runs.
 */
#include "kwel_abstraction/errors.h"

#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <regex>

namespace kwel::errors {
namespace {

constexpr const char* kUnknownErrorCode = "### UNKNOWN ERROR CODE ###";

// Written only while one thread runs (static initialisation and exit), read
// without a lock in between.
std::map<uint16_t, error_text_fn_t>* g_registry = nullptr;

// Pthreads calls this at thread exit with the thread's stored pointer if that is not null. The
// cast must match the type that GetErrorContext allocates.
void FreeContext(void* context) { delete static_cast<error_context_t*>(context); }

// The key is made on first use so that a failure raised from another
// translation unit's static initialiser finds it too.
pthread_key_t ContextKey() {
  // Initialisation of a function-local static is synchronised, so the key is created once even
  // when several threads arrive together.
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, &FreeContext);
    return k;
  }();
  return key;
}

// Touch the key during static initialisation, while only one thread runs.
[[maybe_unused]] const pthread_key_t g_key_at_startup = ContextKey();

// The last entry answers for codes past the end: with the 12 abstraction texts, code 3 gives entry
// 3, while code 500 is clamped to index 11, "unknown".
template <size_t N>
const char* TableText(const char* const (&table)[N], uint16_t code) {
  return table[std::min<size_t>(code, N - 1)];
}

// TableText uses the code as the index, so entries must keep their places. A new text goes just
// before the closing "unknown", and the asserted size below changes with it.
const char* const kAbstractionTexts[] = {
    "OK",
    "Functionality not yet implemented",
    "Invalid function parameters",
    "Specified range not available",
    "Data source does not support put method",
    "The specified file size is invalid",
    "read() POSIX function did not full complete",
    "write() POSIX function did not full complete",
    "Invalid file offset provided for the file operation",
    "File lock already initialized",
    "File lock not initialized",
    "unknown",
};

const char* const kMediaTexts[] = {
    "OK",
    "Functionality not yet implemented",
    "Codec bytes format not supported",
    "The frame provided for codec bytes extraction is invalid",
    "The stream of bits could not be read as an Exp-Golomb number",
    "The codec parameters provided are not supported",
    "Invalid NALU provided",
    "Codec type not supported",
    "unknown",
};

// The "unknown" at index 40 holds a place so that the text after it stays at 41; the closing one
// at 42 serves codes out of range.
const char* const kMediaformatsTexts[] = {
    "OK",
    "Functionality not yet implemented",
    "The specified file size is too small or is not a multiple of 4096",
    "The TZR writer observer failed when called",
    "Seeking inside the provided data source failed",
    "Incorrect TZR file content",
    "Not enough space to store the contents",
    "The specified TZR file is not partitioned",
    "The observer can not be NULL",
    "Not enough memory to create a data source",
    "The provided offset is incorrect",
    "The provided fragment duration is invalid",
    "The track information is not valid",
    "Invalid internal FMP4 writer state",
    "TZR file without sync node",
    "The specified wall clock was not found",
    "Incorrect parameters provided",
    "Doing data source I/O failed",
    "TZR partition already opened",
    "No more partitions available",
    "Too many entries in the partition table",
    "The TZR reader observer failed when called",
    "LibAv API error. avformat_alloc_context() failed",
    "LibAv API error. avformat_write_header() failed",
    "LibAv API error. av_write_trailer() failed",
    "LibAv API error. av_write_frame() failed",
    "LibAv muxer not found",
    "Incorrect partition selected for delete",
    "Incorrect delete mode selected",
    "Incorrect offset detected while analyzing partition for delete",
    "Double TZR file append detected",
    "Simultaneous TZR file append detected",
    "TZR appender present on the same inode but with a different file path",
    "TZR file locked by by one of append, deleteContent or recover operations",
    "Non-monotonic timestamp provided",
    "SRTP session init failed",
    "Need more data for parsing",
    "MP4 parsing error",
    "Internal state error",
    "Track codec changed",
    "unknown",
    "The source holds a TZR record that readers refuse",
    "unknown",
};

// A missing comma would join two neighbouring literals and shift the later texts by one code; the
// asserted sizes turn that into a compile error.
static_assert(std::size(kAbstractionTexts) == 12);
static_assert(std::size(kMediaTexts) == 9);
static_assert(std::size(kMediaformatsTexts) == 43);

std::string Hex(uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace

// The display text is fixed at construction, most specific name first: function "Run" with offset
// 26 shows as "Run + 0x1a". The body reads the members because the parameters have been moved
// from.
stack_frame_t::stack_frame_t(std::string raw_symbol, std::string module_name, std::string function_name,
                             uint64_t frame_offset)
    : raw(std::move(raw_symbol)),
      module(std::move(module_name)),
      function(std::move(function_name)),
      offset(frame_offset) {
  if (!function.empty()) {
    display = function + " + 0x" + Hex(offset);
  } else if (!module.empty()) {
    display = module + " + 0x" + Hex(offset);
  } else {
    // Frames from CaptureStack end up here, since it passes both names empty.
    display = raw;
  }
}

// The first registration of a module number wins. A refused registrar keeps registered_ false, so
// its destructor does not erase the entry that another registrar owns.
module_registrar_t::module_registrar_t(uint16_t module, error_text_fn_t text_fn) : module_(module), registered_(false) {
  if (text_fn == nullptr || (g_registry != nullptr && g_registry->count(module) != 0)) {
    std::fputs("Module already registered or NULL function provided", stderr);
    return;
  }
  if (g_registry == nullptr) {
    // Made on first use because registrars in other translation units may run before this one's
    // dynamic initialisation; the null pointer itself is constant-initialised and already in
    // place.
    g_registry = new std::map<uint16_t, error_text_fn_t>();
  }
  (*g_registry)[module] = text_fn;
  registered_ = true;
}

module_registrar_t::~module_registrar_t() {
  if (!registered_ || g_registry == nullptr) {
    return;
  }
  g_registry->erase(module_);
  // The last registrar to go frees the map and resets the pointer, so later lookups find null and
  // fall back to the unknown text.
  if (g_registry->empty()) {
    delete g_registry;
    g_registry = nullptr;
  }
}

// Thread-specific storage owns the context and frees it at thread exit, so callers must neither
// delete it nor keep it beyond the thread's life. The result is null when memory or the storage
// slot cannot be had.
error_context_t* GetErrorContext() {
  const pthread_key_t key = ContextKey();
  auto* context = static_cast<error_context_t*>(pthread_getspecific(key));
  if (context == nullptr) {
    context = new (std::nothrow) error_context_t();
    // Without the slot nothing would own the new context and the next call would allocate another,
    // so it is freed again.
    if (context != nullptr && pthread_setspecific(key, context) != 0) {
      delete context;
      context = nullptr;
    }
  }
  return context;
}

// Details from AddErrorInfo must be added after this call, which clears them with the older
// entries. The file pointer is stored without copying the text, so it should be a literal such as
// __FILE__.
int32_t MakeError(int32_t code, const char* file, int32_t line) {
  error_context_t* context = GetErrorContext();
  if (context == nullptr) {
    return code;
  }
  context->errors.clear();
  context->stack.clear();
  context->extra_info.clear();
  try {
    context->errors.push_back(error_entry_t{code, file, line});
  } catch (...) {
    // Out of memory: the code itself still goes back to the caller.
  }
  return code;
}

int32_t MakeErrnoError(int err, const char* file, int32_t line) { return MakeError(ErrnoCode(err), file, line); }

// New entries go to the front, so the list reads from the outermost caller down to the origin:
// MakeError(A), ChainError(B, A), ChainError(C, B) leave C, B, A. Success passes through as 0, and
// a result equal to code adds no duplicate.
int32_t ChainError(int32_t code, int32_t result, const char* file, int32_t line) {
  if (result == code || result == 0) {
    return result;
  }
  error_context_t* context = GetErrorContext();
  if (context == nullptr) {
    return code;
  }
  try {
    context->errors.insert(context->errors.begin(), error_entry_t{code, file, line});
  } catch (...) {
  }
  return code;
}

// A second value for the same key replaces the first; without a context the detail is dropped.
void AddErrorInfo(const std::string& key, const std::string& value) {
  error_context_t* context = GetErrorContext();
  if (context != nullptr) {
    context->extra_info[key] = value;
  }
}

const char* GetErrorText(int32_t code) {
  if (g_registry == nullptr) {
    return kUnknownErrorCode;
  }
  if (code == 0) {
    return "OK";
  }
  if (!IsValidFailure(code)) {
    return kUnknownErrorCode;
  }
  // The module part of the code selects the text function, which then receives only the code
  // within that module.
  const auto it = g_registry->find(ErrorModule(code));
  if (it == g_registry->end()) {
    return kUnknownErrorCode;
  }
  return it->second(ErrorCodeInModule(code));
}

// The first two sections appear only when they have content, while the "Stack:" heading is always
// written. No newline follows the last frame.
std::string FormatErrorTrace(const error_context_t& context) {
  std::string out;
  if (!context.errors.empty()) {
    out += "Errors:\n";
    char code_text[16];
    for (const error_entry_t& row : context.errors) {
      // The unsigned cast prints a negative code as eight two's complement digits, so -2 becomes
      // fffffffe.
      std::snprintf(code_text, sizeof(code_text), "%08x", static_cast<uint32_t>(row.code));
      out += "   0x";
      out += code_text;
      out += " at ";
      out += row.file != nullptr ? row.file : "";
      out += ":";
      out += std::to_string(row.line);
      out += ": ";
      out += GetErrorText(row.code);
      out += "\n";
    }
  }
  if (!context.extra_info.empty()) {
    out += "Extra info:\n";
    for (const auto& [key, value] : context.extra_info) {
      out += "   " + key + ": " + value + "\n";
    }
  }
  out += "Stack:\n";
  for (size_t i = 0; i < context.stack.size(); ++i) {
    out += "   at " + context.stack[i].display;
    if (i + 1 < context.stack.size()) {
      out += "\n";
    }
  }
  return out;
}

// A later strerror call may overwrite the text, so copy it if it has to last.
const char* ErrnoText(uint16_t code) { return std::strerror(code); }

const char* AbstractionErrorText(uint16_t code) { return TableText(kAbstractionTexts, code); }
const char* MediaErrorText(uint16_t code) { return TableText(kMediaTexts, code); }
const char* MediaformatsErrorText(uint16_t code) { return TableText(kMediaformatsTexts, code); }

void CaptureStack(error_context_t& context) {
  constexpr int kMaxFrames = 100;
  // Index 0 is this function and index 1 its caller unless they were inlined; ten captured frames
  // therefore leave eight.
  constexpr int kSkipped = 2;
  void* addresses[kMaxFrames];
  const int count = backtrace(addresses, kMaxFrames);
  char** symbols = count > 0 ? backtrace_symbols(addresses, count) : nullptr;
  context.stack.clear();
  for (int i = kSkipped; i < count; ++i) {
    const char* raw = symbols != nullptr && symbols[i] != nullptr ? symbols[i] : "<unknown>";
    context.stack.emplace_back(raw, std::string(), std::string(), 0);
  }
  // backtrace_symbols returns a single allocated block holding pointers and strings, so one free
  // releases it. The frames have copied their text by now.
  std::free(symbols);
}

// The pattern may match anywhere in input, and group 0 is the whole match. Both outputs stay
// untouched on failure, including a malformed pattern. Text must not be the same object as input,
// because the match refers into input and is read again after text is assigned.
bool ExtractRegexGroups(const std::string& input, const std::string& pattern, size_t text_group,
                        size_t number_group, std::string& text, int64_t& number) {
  try {
    const std::regex re(pattern, std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(input, match, re)) {
      return false;
    }
    if (text_group >= match.size() || number_group >= match.size()) {
      return false;
    }
    if (match[text_group].length() == 0 || match[number_group].length() == 0) {
      return false;
    }
    text = match[text_group].str();
    // Base 0 lets the prefix decide: "42" gives 42, "0x1f" gives 31 and "010" gives 8.
    number = std::strtoll(match[number_group].str().c_str(), nullptr, 0);
    return true;
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace kwel::errors
