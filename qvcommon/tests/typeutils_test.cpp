/*
 * Pins down the conversions between stream types, channels and recording modes and their names,
 * letters and wire numbers, and the merging done by AddInterval. The conversion tests walk tables
 * that mix valid values with neighbours just outside the range, because unknown input has to end
 * in a defined fallback. AddInterval runs as a parameterised suite in which each row is a test of
 * its own.
 */
#include "qvcommon/typeutils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qv {
namespace {

// value and wire are separate because they differ for unknown types: 5 goes out as 0.
struct StreamTypeCase {
  int32_t value;
  const char* name;
  char letter;
  int32_t wire;
};

// The name of an unknown type keeps its number, as in "undefined 7", while its letter is u and its
// wire value 0. The letter t belongs to timelapse, so thumbnails have j.
TEST(StreamTypeTest, NamesLettersAndWireValues) {
  const std::vector<StreamTypeCase> cases = {
      {0, "undefined 0", 'u', 0},        {1, "rotating", 'r', 1},  {2, "timelapse", 't', 2},
      {3, "thumbnails", 'j', 3},         {4, "savedthumbnails", 's', 4},
      {5, "undefined 5", 'u', 0},        {7, "undefined 7", 'u', 0},
  };
  for (const auto& c : cases) {
    // Adds the value to a failure message, which would otherwise not tell which row failed.
    SCOPED_TRACE(c.value);
    const auto type = static_cast<StreamType>(c.value);
    EXPECT_EQ(StreamTypeToName(type), c.name);
    EXPECT_EQ(StreamTypeToLetter(type), c.letter);
    EXPECT_EQ(ToProtoStreamType(type), c.wire);
  }
}

// Matching allows no other case and no trailing space. "undefined 0" is a name StreamTypeToName
// produces, yet it gives UNDEFINED only as any unknown text does.
TEST(StreamTypeTest, FromNameIsExactAndCaseSensitive) {
  const std::vector<std::pair<std::string, StreamType>> cases = {
      {"rotating", StreamType::ROTATING},
      {"timelapse", StreamType::TIMELAPSE},
      {"thumbnails", StreamType::THUMBNAILS},
      {"savedthumbnails", StreamType::SAVED_THUMBNAILS},
      {"Rotating", StreamType::UNDEFINED},
      {"rotating ", StreamType::UNDEFINED},
      {"undefined 0", StreamType::UNDEFINED},
      {"", StreamType::UNDEFINED},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(StreamTypeFromName(name), type) << name;
  }
}

// Types keep their number on the wire, unlike channels, which are shifted by one.
TEST(StreamTypeTest, FromWireKeepsOneToFour) {
  const std::vector<std::pair<int32_t, StreamType>> cases = {
      {0, StreamType::UNDEFINED}, {1, StreamType::ROTATING},         {2, StreamType::TIMELAPSE},
      {3, StreamType::THUMBNAILS}, {4, StreamType::SAVED_THUMBNAILS}, {5, StreamType::UNDEFINED},
      {-1, StreamType::UNDEFINED},
  };
  for (const auto& [wire, type] : cases) {
    EXPECT_EQ(FromProtoStreamType(wire), type) << wire;
  }
}

// Channels count from 0 and their wire values from 1, so HQ is 0 here and 1 there, which leaves
// wire 0 for INVALID. The shift holds only for the four real channels: INVALID is 100 but goes out
// as 0, not 101, and an incoming 101 is INVALID as well.
TEST(StreamChannelTest, WireValueIsOneHigher) {
  const std::vector<std::pair<int32_t, StreamChannel>> from_wire = {
      {0, StreamChannel::INVALID}, {1, StreamChannel::HQ},      {2, StreamChannel::AQ},
      {3, StreamChannel::LQ},      {4, StreamChannel::PACKAGE}, {5, StreamChannel::INVALID},
      {101, StreamChannel::INVALID},
  };
  for (const auto& [wire, channel] : from_wire) {
    EXPECT_EQ(FromProtoStreamChannel(wire), channel) << wire;
  }
  const std::vector<std::pair<StreamChannel, int32_t>> to_wire = {
      {StreamChannel::HQ, 1}, {StreamChannel::AQ, 2},      {StreamChannel::LQ, 3},
      {StreamChannel::PACKAGE, 4}, {StreamChannel::INVALID, 0}, {static_cast<StreamChannel>(4), 0},
      {static_cast<StreamChannel>(-1), 0},
  };
  for (const auto& [channel, wire] : to_wire) {
    EXPECT_EQ(ToProtoStreamChannel(channel), wire) << ToString(channel);
  }
}

TEST(StreamChannelTest, FromIndexAndText) {
  EXPECT_EQ(StreamChannelFromIndex(0), StreamChannel::HQ);
  EXPECT_EQ(StreamChannelFromIndex(3), StreamChannel::PACKAGE);
  EXPECT_EQ(StreamChannelFromIndex(4), StreamChannel::INVALID);
  // The largest uint64_t must not be narrowed to a small or negative index before the range check.
  EXPECT_EQ(StreamChannelFromIndex(static_cast<uint64_t>(-1)), StreamChannel::INVALID);

  // Parsing accepts what std::stoi does: leading white space, a plus sign and trailing text, so
  // "2abc" is read as 2. A number that is no channel gives INVALID instead of an exception.
  const std::vector<std::pair<std::string, StreamChannel>> cases = {
      {"0", StreamChannel::HQ},  {"2", StreamChannel::LQ},       {"3", StreamChannel::PACKAGE},
      {" 2", StreamChannel::LQ}, {"2abc", StreamChannel::LQ},    {"+1", StreamChannel::AQ},
      {"7", StreamChannel::INVALID}, {"-1", StreamChannel::INVALID}, {"100", StreamChannel::INVALID},
  };
  for (const auto& [text, channel] : cases) {
    EXPECT_EQ(ParseStreamChannel(text), channel) << text;
  }
  // Text without a leading number throws, and so does one too large for an int: 99999999999
  // exceeds 2147483647.
  EXPECT_THROW(ParseStreamChannel("abc"), std::invalid_argument);
  EXPECT_THROW(ParseStreamChannel(""), std::invalid_argument);
  EXPECT_THROW(ParseStreamChannel("99999999999"), std::out_of_range);
}

TEST(StreamChannelTest, TextIsDecimalValue) {
  EXPECT_EQ(ToString(StreamChannel::HQ), "0");
  EXPECT_EQ(ToString(StreamChannel::PACKAGE), "3");
  // ParseStreamChannel turns "100" back into INVALID, so the text survives a round trip.
  EXPECT_EQ(ToString(StreamChannel::INVALID), "100");
}

// Modes 0 to 4 have letters of their own, and anything above shares u.
TEST(RecordingModeTest, LettersAndIntegers) {
  const std::vector<std::pair<uint32_t, const char*>> cases = {
      {0, "n"}, {1, "e"}, {2, "c"}, {3, "s"}, {4, "a"}, {5, "u"}, {100, "u"},
  };
  for (const auto& [value, letter] : cases) {
    EXPECT_EQ(RecordingModeToLetter(static_cast<RecordingMode>(value)), letter) << value;
  }
  EXPECT_EQ(RecordingModeFromInt(0), RecordingMode::NEVER);
  EXPECT_EQ(RecordingModeFromInt(4), RecordingMode::ADAPTIVE);
  EXPECT_EQ(RecordingModeFromInt(5), RecordingMode::UNKNOWN);
  // As a signed 32-bit number this is -1, which a check of the upper bound alone would let
  // through.
  EXPECT_EQ(RecordingModeFromInt(0xFFFFFFFFu), RecordingMode::UNKNOWN);
}

// name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct IntervalCase {
  const char* name;
  // The lists are in ascending order without overlaps, before and after the call.
  IntervalList before;
  Interval added;
  int32_t tolerance;
  IntervalList after;
};

class AddIntervalTest : public testing::TestWithParam<IntervalCase> {};

TEST_P(AddIntervalTest, MergesWithinTolerance) {
  const auto& c = GetParam();
  // The parameter is const and AddInterval changes the list in place, so it works on a copy.
  IntervalList list = c.before;
  AddInterval(list, c.added.first, c.added.second, c.tolerance);
  EXPECT_EQ(list, c.after);
}

// The tolerance widens the new interval on both sides for the comparison only, and touching
// counts. With 1000, {5000, 6000} reaches down to 4000 and so joins {0, 4000}. With 600, {1500,
// 2500} reaches from 900 to 3100 and bridges {0, 1000} and {3000, 4000}. The result keeps the real
// bounds: {500, 900} with 100 touches {1000, 2000} but yields a start of 500, not 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddIntervalTest,
    testing::Values(
        IntervalCase{"AppendsToEmpty", {}, {5000, 6000}, 1000, {{5000, 6000}}},
        IntervalCase{"MergesGapWithinTolerance", {{0, 4500}}, {5000, 6000}, 1000, {{0, 6000}}},
        IntervalCase{"MergesGapEqualToTolerance", {{0, 4000}}, {5000, 6000}, 1000, {{0, 6000}}},
        IntervalCase{"AppendsBeyondTolerance", {{0, 4500}}, {10000, 11000}, 1000, {{0, 4500}, {10000, 11000}}},
        IntervalCase{"InsertsBefore", {{1000, 2000}}, {100, 200}, 0, {{100, 200}, {1000, 2000}}},
        IntervalCase{"InsertsBetween", {{0, 10}, {100, 110}}, {50, 60}, 0, {{0, 10}, {50, 60}, {100, 110}}},
        IntervalCase{"SwallowsFollowers", {{0, 10}, {20, 30}, {40, 50}}, {5, 45}, 0, {{0, 50}}},
        IntervalCase{"BridgesTwoWithinTolerance", {{0, 1000}, {3000, 4000}}, {1500, 2500}, 600, {{0, 4000}}},
        IntervalCase{"ExtendsStartOfLaterElement", {{0, 10}, {1000, 2000}}, {500, 900}, 100, {{0, 10}, {500, 2000}}},
        IntervalCase{"ContainedChangesNothing", {{0, 100}}, {10, 20}, 0, {{0, 100}}},
        // 500 widened by 1000 stops at 0 instead of -500, so it no longer
        // reaches an element that ends before the epoch.
        IntervalCase{"WidenedStartStopsAtZero", {{-100, -50}}, {500, 600}, 1000, {{-100, -50}, {500, 600}}},
        // The widened end stops at the largest value instead of wrapping
        // round to the smallest.
        IntervalCase{"WidenedEndStopsAtTheLargestValue",
                     {{INT64_MAX - 500, INT64_MAX - 400}},
                     {INT64_MAX - 100, INT64_MAX},
                     1000,
                     {{INT64_MAX - 500, INT64_MAX}}}),
    [](const testing::TestParamInfo<IntervalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
