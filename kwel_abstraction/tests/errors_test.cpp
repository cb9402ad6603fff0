/*
 * Checks how a 32-bit result code is laid out, how a code becomes text through functions
 * registered per module, and how failures collect as rows in a context of their own for each
 * thread. Registrations live in objects, so the texts that can be found follow the scope of those
 * objects, and one left alive would change later results. Trace tests that need a known start call
 * MakeError, which drops whatever the context held before. The last table covers a helper that
 * takes a text and a number out of a string by regular expression.
 */
#include "kwel_abstraction/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

namespace kwel::errors {
namespace {

// The registry is process-wide; each test registers what the program under
// imitation would and drops it again at the end of the test.
struct RecorderTexts {
  module_registrar_t errno_module{ERR_MODULE_ERRNO, &ErrnoText};
};

// Registers the errno module too, as RecorderTexts does, so the two structs must not be alive
// together: a second registration of a taken module is refused.
struct ExportToolTexts {
  module_registrar_t mediaformats{ERR_MODULE_MEDIAFORMATS, &MediaformatsErrorText};
  module_registrar_t media{ERR_MODULE_MEDIA, &MediaErrorText};
  module_registrar_t abstraction{ERR_MODULE_ABSTRACTION, &AbstractionErrorText};
  module_registrar_t errno_module{ERR_MODULE_ERRNO, &ErrnoText};
};

TEST(ResultCodeTest, LayoutPlacesModuleAndCode) {
  // Bit 31 marks a failure, the module starts at bit 16 and the low 16 bits hold the code:
  // 0x80010002 is module 1, code 2, and 0x800C0027 is module 12, code 0x27.
  EXPECT_EQ(static_cast<uint32_t>(ABSTRACTION_ERR_INVALID_PARAMETERS), 0x80010002u);
  EXPECT_EQ(static_cast<uint32_t>(MEDIA_ERR_INVALID_FRAME), 0x800B0003u);
  EXPECT_EQ(static_cast<uint32_t>(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT), 0x800C0005u);
  EXPECT_EQ(static_cast<uint32_t>(MEDIAFORMATS_ERR_TRACK_CODEC_CHANGED), 0x800C0027u);
  EXPECT_EQ(ErrorModule(MEDIAFORMATS_ERR_DOUBLE_APPEND), 12);
  EXPECT_EQ(ErrorCodeInModule(MEDIAFORMATS_ERR_DOUBLE_APPEND), 0x1E);
  // A failure needs bit 31 set and bit 30 clear. 0xBFFFFFFF is the highest such value, 0xC0000001
  // has both bits and 0x40000000 has bit 30 alone.
  EXPECT_TRUE(IsValidFailure(static_cast<int32_t>(0xBFFFFFFFu)));
  EXPECT_FALSE(IsValidFailure(static_cast<int32_t>(0xC0000001u)));
  EXPECT_FALSE(IsValidFailure(0x40000000));
}

TEST(ResultCodeTest, ErrnoOfEitherSignGivesSameCode) {
  // Errno codes use module 0, so 5 only gains the failure bit and becomes 0x80000005; EINVAL is
  // 22, or 0x16.
  EXPECT_EQ(MakeErrnoError(5, __FILE__, __LINE__), static_cast<int32_t>(0x80000005u));
  EXPECT_EQ(MakeErrnoError(-5, __FILE__, __LINE__), static_cast<int32_t>(0x80000005u));
  EXPECT_EQ(ErrnoCode(-EINVAL), static_cast<int32_t>(0x80000016u));
}

struct TextCase {
  uint32_t code;
  std::optional<const char*> recorder;  // nullopt: the system's errno text for the low bits
  std::optional<const char*> export_tool;
};

class ErrorTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextTest, TextDependsOnRegisteredModules) {
  const TextCase& c = GetParam();
  const int32_t code = static_cast<int32_t>(c.code);
  // Copied at once, because strerror may reuse its buffer on a later call. For 0x80000002 the mask
  // leaves 2.
  const std::string errno_text = std::strerror(static_cast<int>(c.code & 0xFFFF));
  {
    RecorderTexts recorder;
    EXPECT_EQ(std::string(GetErrorText(code)), c.recorder ? *c.recorder : errno_text) << std::hex << c.code;
  }
  {
    ExportToolTexts export_tool;
    EXPECT_EQ(std::string(GetErrorText(code)), c.export_tool ? *c.export_tool : errno_text) << std::hex << c.code;
  }
}

constexpr const char* kUnknown = "### UNKNOWN ERROR CODE ###";

// Two fallbacks differ here. kUnknown means that the code is no valid failure or that its module
// has no function registered; the lower-case "unknown" comes from a registered module that has no
// text for the code. So 0x800C0028 changes from the first to the second once module 12 is
// registered.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorTextTest,
    ::testing::Values(TextCase{0, "OK", "OK"},                       //
                      TextCase{0x40000000u, kUnknown, kUnknown},     // bit 31 clear
                      TextCase{0xC0000002u, kUnknown, kUnknown},     // bits 31 and 30 both set
                      TextCase{0xFFFFFFFFu, kUnknown, kUnknown},     //
                      TextCase{0x80000002u, std::nullopt, std::nullopt},  // ENOENT
                      TextCase{0x800C0005u, kUnknown, "Incorrect TZR file content"},
                      TextCase{0x800C0028u, kUnknown, "unknown"},
                      TextCase{0x800C0029u, kUnknown, "The source holds a TZR record that readers refuse"},
                      TextCase{0x800C002Au, kUnknown, "unknown"},    // last row and above
                      TextCase{0x800C7FFFu, kUnknown, "unknown"},
                      TextCase{0x800B0008u, kUnknown, "unknown"},
                      TextCase{0x800B0003u, kUnknown, "The frame provided for codec bytes extraction is invalid"},
                      TextCase{0x80010006u, kUnknown, "read() POSIX function did not full complete"},
                      TextCase{0x8001000Bu, kUnknown, "unknown"},
                      TextCase{0x800C0000u, kUnknown, "OK"},          // low bits 0 print row 0
                      TextCase{0x800D0001u, kUnknown, kUnknown}));    // module 13 has no texts

// The "OK" for 0 also comes from a registered function, so this holds only while no other test has
// left a registrar alive.
TEST(ErrorTextTest, NoRegistryMakesEvenSuccessUnknown) { EXPECT_STREQ(GetErrorText(0), kUnknown); }

TEST(ModuleRegistrarTest, SecondRegistrationIsRefusedAndLeavesFirst) {
  module_registrar_t first(ERR_MODULE_MEDIA, &MediaErrorText);
  ::testing::internal::CaptureStderr();
  {
    // The text function differs from the first one, so an overwrite would change the text read
    // below.
    module_registrar_t second(ERR_MODULE_MEDIA, &AbstractionErrorText);
    module_registrar_t null_fn(ERR_MODULE_ABSTRACTION, nullptr);
    EXPECT_STREQ(GetErrorText(MEDIA_ERR_INVALID_FRAME), "The frame provided for codec bytes extraction is invalid");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Module already registered or NULL function provided"
            "Module already registered or NULL function provided");
  // The refused registrar's end must not take the first one's module away.
  EXPECT_STREQ(GetErrorText(MEDIA_ERR_INVALID_FRAME), "The frame provided for codec bytes extraction is invalid");
  EXPECT_STREQ(GetErrorText(ABSTRACTION_ERR_SHORT_READ), kUnknown);
}

struct ChainCase {
  const char* name;
  int32_t callee_result;
  int32_t expected;
  std::vector<int32_t> expected_rows;
};

TEST(ErrorTraceTest, ChainErrorRules) {
  const int32_t x = MEDIAFORMATS_ERR_DATA_SOURCE_IO;
  const int32_t y = ABSTRACTION_ERR_RANGE_NOT_AVAILABLE;
  // Each case raises x on top of a trace that holds y. A callee result of 0 is passed on and one
  // equal to x adds nothing, so the trace stays {y}; a differing failure puts x in front, which
  // keeps the outermost row first.
  const std::vector<ChainCase> cases = {
      {"success passes", 0, 0, {y}},
      {"same code adds no row", x, x, {y}},
      {"other failure goes in front", y, x, {x, y}},
  };
  for (const ChainCase& c : cases) {
    MakeError(y, "inner.cpp", 7);
    EXPECT_EQ(ChainError(x, c.callee_result, "outer.cpp", 9), c.expected) << c.name;
    std::vector<int32_t> rows;
    for (const error_entry_t& e : GetErrorContext()->errors) rows.push_back(e.code);
    EXPECT_EQ(rows, c.expected_rows) << c.name;
  }
}

TEST(ErrorTraceTest, MakeErrorDiscardsPreviousTraceAndExtraInfo) {
  MakeError(ABSTRACTION_ERR_SHORT_READ, "a.cpp", 1);
  KWEL_CHAIN_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO, ABSTRACTION_ERR_SHORT_READ);
  AddErrorInfo("size", "12");
  // Fills the stack by hand. Without the assertion that follows, the final check for an empty
  // stack could pass with nothing to discard.
  CaptureStack(*GetErrorContext());
  ASSERT_FALSE(GetErrorContext()->stack.empty());
  // The macro records the line it is used on, so the call must stay directly below this one; even
  // a comment between them breaks the check.
  const int line = __LINE__ + 1;
  EXPECT_EQ(KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME), MEDIA_ERR_INVALID_FRAME);
  const error_context_t& ctx = *GetErrorContext();
  ASSERT_EQ(ctx.errors.size(), 1u);
  EXPECT_EQ(ctx.errors[0].code, MEDIA_ERR_INVALID_FRAME);
  EXPECT_STREQ(ctx.errors[0].file, __FILE__);
  EXPECT_EQ(ctx.errors[0].line, line);
  EXPECT_TRUE(ctx.extra_info.empty());
  EXPECT_TRUE(ctx.stack.empty());
}

TEST(ErrorTraceTest, EmptyTraceFormatsAsStackLine) { EXPECT_EQ(FormatErrorTrace(error_context_t{}), "Stack:\n"); }

TEST(ErrorTraceTest, FormatListsRowsExtraInfoAndFrames) {
  ExportToolTexts texts;
  error_context_t ctx;
  ctx.errors.push_back({MEDIAFORMATS_ERR_DATA_SOURCE_IO, "src/reader.cpp", 140});
  ctx.errors.push_back({MEDIAFORMATS_ERR_INVALID_FILE_CONTENT, "src/partition.cpp", 22});
  ctx.extra_info["size"] = "4096";
  ctx.extra_info["path"] = "/v/a.tzr";
  // A frame with a function name prints it with the offset, one with just a binary name prints
  // that with the offset, and one with neither prints its raw text alone.
  ctx.stack.emplace_back("raw0", "", "Open", 0x1f);
  ctx.stack.emplace_back("raw1", "libx.so", "", 0xA0);
  ctx.stack.emplace_back("./prog(+0x10)", "", "", 0);
  EXPECT_EQ(FormatErrorTrace(ctx),
            "Errors:\n"
            "   0x800c0011 at src/reader.cpp:140: Doing data source I/O failed\n"
            "   0x800c0005 at src/partition.cpp:22: Incorrect TZR file content\n"
            "Extra info:\n"
            "   path: /v/a.tzr\n"
            "   size: 4096\n"
            "Stack:\n"
            "   at Open + 0x1f\n"
            "   at libx.so + 0xa0\n"
            "   at ./prog(+0x10)");
}

TEST(ErrorTraceTest, AddErrorInfoReplacesValue) {
  MakeError(ABSTRACTION_ERR_INVALID_PARAMETERS, "a.cpp", 1);
  AddErrorInfo("offset", "1");
  AddErrorInfo("offset", "2");
  EXPECT_EQ(GetErrorContext()->extra_info.at("offset"), "2");
}

TEST(ErrorTraceTest, ThreadsSeeOnlyTheirOwnRows) {
  // Both threads raise before either reads, so a shared context would show.
  std::promise<void> a_raised, b_raised;
  auto a_done = a_raised.get_future().share();
  auto b_done = b_raised.get_future().share();
  // Returns true if the context holds just the caller's own row. In a shared context the later
  // MakeError would discard the other row, and one thread would read a foreign code.
  auto run = [](int32_t code, std::promise<void>& mine, std::shared_future<void> other) {
    MakeError(code, "t.cpp", 1);
    mine.set_value();
    other.wait();
    const auto& rows = GetErrorContext()->errors;
    return rows.size() == 1 && rows[0].code == code;
  };
  // A deferred call would start inside ra.get() and wait there for a thread that had not been
  // launched, so std::launch::async is needed. Promises cannot be copied, hence std::ref.
  auto ra = std::async(std::launch::async, run, ABSTRACTION_ERR_SHORT_READ, std::ref(a_raised), b_done);
  auto rb = std::async(std::launch::async, run, ABSTRACTION_ERR_SHORT_WRITE, std::ref(b_raised), a_done);
  EXPECT_TRUE(ra.get());
  EXPECT_TRUE(rb.get());
}

struct RegexCase {
  const char* input;
  const char* pattern;
  size_t text_group;
  size_t number_group;
  bool found;
  const char* text;
  int64_t number;
};

TEST(ExtractRegexGroupsTest, Cases) {
  // The prefix decides the base of the number: 0x1f is 31, 017 is 8 + 7 = 15 and 42 is decimal.
  // Bad input of each kind gives false, even a pattern that does not compile.
  const std::vector<RegexCase> cases = {
      {"cam-ab12 ch 0x1f", "(cam-[a-z0-9]+) ch (\\S+)", 1, 2, true, "cam-ab12", 31},
      {"file 017 at x", "(\\w+) (\\d+)", 1, 2, true, "file", 15},  // leading 0: octal
      {"vol 42", "(\\w+) (\\d+)", 1, 2, true, "vol", 42},
      {"vol 42", "(\\w+) (\\d+)", 1, 3, false, "", 0},         // group index out of range
      {"vol ", "(\\w+) (\\d*)", 1, 2, false, "", 0},           // empty number group
      {"nothing", "(\\d+)-(\\d+)", 1, 2, false, "", 0},
      {"a", "(", 1, 1, false, "", 0},                          // bad pattern
  };
  for (const RegexCase& c : cases) {
    std::string text;
    int64_t number = 0;
    EXPECT_EQ(ExtractRegexGroups(c.input, c.pattern, c.text_group, c.number_group, text, number), c.found)
        << c.input << " / " << c.pattern;
    if (c.found) {
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(number, c.number);
    }
  }
}

}  // namespace
}  // namespace kwel::errors
