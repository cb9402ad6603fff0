#include "common/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>

namespace {

// The text a failing operation throws.
std::string ThrownText(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

TEST(VariantTest, SubscriptTurnsNullIntoMapWithNullEntry) {
  Variant v;
  EXPECT_TRUE(v == V_NULL);
  v["k"];
  EXPECT_TRUE(v == V_MAP);
  EXPECT_EQ(v.MapSize(), 1u);
  EXPECT_TRUE(v["k"] == V_NULL);
}

TEST(VariantTest, SubscriptOnTextThrowsWithDumpOfValue) {
  Variant v("abc");
  EXPECT_EQ(ThrownText([&] { v["k"]; }),
            "Variant::operator[] Subscript operator applied with key [k] on a incorrect Variant type: "
            "<STR name=\"\">abc</STR>");
  EXPECT_TRUE(v == "abc");  // unchanged
}

TEST(VariantTest, ConstLookupOfAbsentKeyGivesSharedNullWithoutAddingIt) {
  Variant v;
  v["a"] = int32_t(1);
  const Variant& c = v;
  const Variant& missing = c["b"];
  EXPECT_TRUE(missing == V_NULL);
  EXPECT_EQ(&missing, &c["zzz"]);
  EXPECT_EQ(v.MapSize(), 1u);
}

TEST(VariantTest, KeyLookupIgnoresCaseOnlyWhenAsked) {
  Variant v;
  v["fileName"] = "/tmp/x";
  EXPECT_TRUE(v.HasKey("FILENAME", false));
  EXPECT_FALSE(v.HasKey("FILENAME", true));
  EXPECT_TRUE(v.GetValue("FileName", false) == "/tmp/x");
  // Two keys that differ only in case: the one sorting first wins.
  v["FILENAME"] = "upper";
  EXPECT_TRUE(static_cast<const Variant&>(v).GetValue("filename", false) == "upper");
  v.RemoveKey("filename", false);
  EXPECT_EQ(v.MapSize(), 0u);
}

TEST(VariantTest, HasKeyOnScalarIsFalseWithoutThrowing) {
  Variant v(int32_t(3));
  EXPECT_FALSE(v.HasKey("a", true));
}

TEST(VariantTest, HasKeyChainMatchesNumericFamily) {
  struct Case {
    Variant value;
    bool numeric;
  };
  const std::vector<Case> cases = {
      {Variant(uint32_t(10)), true}, {Variant(int32_t(-1)), true}, {Variant(0.5), true},
      {Variant("10"), false},        {Variant(true), false},
  };
  for (const Case& c : cases) {
    Variant config;
    config["fileLength"] = c.value;
    EXPECT_EQ(config.HasKeyChain(V_NUMERIC, false, 1, "fileLength"), c.numeric) << c.value.ToString();
    EXPECT_EQ(config.HasKeyChain(V_NUMERIC, false, 1, "FILELENGTH"), c.numeric);
  }
  Variant nested;
  nested["a"]["b"] = "x";
  EXPECT_TRUE(nested.HasKeyChain(V_STR, true, 2, "a", "b"));
  EXPECT_FALSE(nested.HasKeyChain(V_STR, true, 2, "a", "c"));
  EXPECT_FALSE(nested.HasKeyChain(V_STR, true, 0));
}

// One row per (value, target): the conversion table with its saturation.
TEST(VariantTest, NumericConversionsTruncateAndSaturate) {
  EXPECT_EQ(static_cast<uint16_t>(Variant(int8_t(-1))), 65535);
  EXPECT_EQ(static_cast<uint16_t>(Variant(int32_t(70000))), 4464);
  EXPECT_EQ(static_cast<uint16_t>(Variant(70000.9)), 4464);
  EXPECT_EQ(static_cast<uint16_t>(Variant(-5.0)), 0);
  EXPECT_EQ(static_cast<int32_t>(Variant(1e12)), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(static_cast<int32_t>(Variant(-1e12)), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(static_cast<int32_t>(Variant(std::nan(""))), 0);
  EXPECT_EQ(static_cast<uint32_t>(Variant(-3.7)), 0u);
  EXPECT_EQ(static_cast<uint32_t>(Variant(int8_t(-2))), 0xFFFFFFFEu);
  EXPECT_EQ(static_cast<int32_t>(Variant(uint64_t(0x1234567890ull))), 0x34567890);
  EXPECT_EQ(static_cast<int64_t>(Variant(uint32_t(0xFFFFFFFFu))), 0xFFFFFFFFll);
  EXPECT_EQ(static_cast<int64_t>(Variant(int32_t(-7))), -7);
  EXPECT_EQ(static_cast<int64_t>(Variant(1e300)), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(static_cast<uint64_t>(Variant(int16_t(-1))), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(static_cast<uint64_t>(Variant(1e300)), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(static_cast<double>(Variant(uint64_t(3))), 3.0);
  EXPECT_EQ(static_cast<int32_t>(Variant()), 0);
  EXPECT_EQ(static_cast<int8_t>(Variant(int32_t(0x181))), int8_t(-127));
  EXPECT_EQ(static_cast<uint8_t>(Variant(int32_t(0x1FF))), 0xFF);
}

TEST(VariantTest, BooleanConversions) {
  EXPECT_FALSE(static_cast<bool>(Variant(int64_t(0))));
  EXPECT_TRUE(static_cast<bool>(Variant(0.5)));
  EXPECT_TRUE(static_cast<bool>(Variant(-0.0)));  // the bits, not the value
  EXPECT_FALSE(static_cast<bool>(Variant(0.0)));
  EXPECT_FALSE(static_cast<bool>(Variant()));
  EXPECT_TRUE(static_cast<bool>(Variant(uint8_t(2))));
}

TEST(VariantTest, TextConversions) {
  struct Case {
    Variant value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Variant(2.0), "2.000"},
      {Variant(false), "false"},
      {Variant(int8_t(-5)), "-5"},
      {Variant(int64_t(-5000000000)), "-5000000000"},
      {Variant(uint16_t(65535)), "65535"},
      {Variant(uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {Variant(uint16_t(2024), uint8_t(2), uint8_t(29)), "2024-02-29"},
      {Variant(uint8_t(7), uint8_t(8), uint8_t(9)), "07:08:09.000"},
      {Variant(uint16_t(2024), uint8_t(3), uint8_t(5), uint8_t(7), uint8_t(8), uint8_t(9)), "2024-03-05T07:08:09.000"},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<std::string>(c.value), c.text) << c.value.ToString();
}

TEST(VariantTest, FailedCastsThrowTheirTexts) {
  Variant text("x");
  Variant map;
  map["a"] = int32_t(1);
  EXPECT_EQ(ThrownText([&] { (void)static_cast<bool>(text); }),
            "Variant::operator bool Cast to bool failed: <STR name=\"\">x</STR>");
  EXPECT_EQ(ThrownText([&] { (void)static_cast<int32_t>(text); }),
            "Variant::operator int32_t Cast failed: <STR name=\"\">x</STR>");
  EXPECT_EQ(ThrownText([&] { (void)static_cast<uint64_t>(text); }),
            "Variant::operator uint64_t Cast failed: <STR name=\"\">x</STR>");
  EXPECT_EQ(ThrownText([&] { (void)static_cast<std::string>(map); }),
            "Variant::operator std::string Cast to string failed: <MAP name=\"\" isArray=\"false\">\n"
            "    <INT32 name=\"a\">1</INT32>\n</MAP>");
  EXPECT_EQ(ThrownText([&] { (void)text.begin(); }), "Variant::begin This is not a map-like variant: <STR name=\"\">x</STR>");
  const Variant& constText = text;
  EXPECT_EQ(ThrownText([&] { (void)constText["k"]; }),
            "Variant::operator[] Subscript operator (const) applied with key [k] on a incorrect Variant type: "
            "[<STR name=\"\">x</STR>]");
  EXPECT_EQ(ThrownText([&] { (void)map[Variant(1.5)]; }),
            "Variant::operator[] Variant has invalid type to be used as an index: <DOUBLE name=\"\">1.500</DOUBLE>");
}

TEST(VariantTest, TimestampsAreNormalised) {
  std::tm before1970{};
  before1970.tm_year = 60;
  before1970.tm_mday = 1;
  EXPECT_EQ(static_cast<std::string>(Variant(before1970)), "1970-01-01T00:00:00.000");
  std::tm feb31{};
  feb31.tm_year = 123;
  feb31.tm_mon = 1;
  feb31.tm_mday = 31;
  EXPECT_EQ(static_cast<std::string>(Variant(feb31)), "2023-03-03T00:00:00.000");
  EXPECT_EQ(Variant(feb31).GetTimeT(), 1677801600);
}

TEST(VariantTest, ToStringDumpsMapsIndented) {
  Variant v;
  v["a"] = int32_t(1);
  EXPECT_EQ(v.ToString("cfg", 0), "<MAP name=\"cfg\" isArray=\"false\">\n    <INT32 name=\"a\">1</INT32>\n</MAP>");
  Variant typed;
  typed.SetTypeName("call");
  typed["b"] = Variant("\x01\x02", 2);
  EXPECT_EQ(typed.ToString("", 1),
            "    <TYPED_MAP name=\"\" typename=\"call\" isArray=\"false\">\n"
            "        <BYTEARRAY name=\"b\">2 bytes</BYTEARRAY>\n    </TYPED_MAP>");
  EXPECT_EQ(Variant().ToString("n", 0), "<NULL name=\"n\"></NULL>");
}

TEST(VariantTest, ArraysUseIndexKeys) {
  Variant array;
  array.PushToArray(Variant(int32_t(5)));
  array.PushToArray(Variant("six"));
  EXPECT_TRUE(array.IsArray());
  EXPECT_EQ(array.MapDenseSize(), 2u);
  EXPECT_TRUE(array.HasKey("0x0000000000000001", true));
  EXPECT_TRUE(array[uint64_t(1)] == "six");
  EXPECT_TRUE(array[Variant(uint8_t(0))] == Variant(int32_t(5)));
  array.RemoveAt(0);
  EXPECT_EQ(array.MapDenseSize(), 0u);
  EXPECT_TRUE(array.HasIndex(1));
  Variant text("t");
  EXPECT_THROW(text.PushToArray(Variant()), std::runtime_error);
}

TEST(VariantTest, CompactPicksSmallestIntegerType) {
  struct Case {
    Variant value;
    VariantType type;
  };
  const std::vector<Case> cases = {
      {Variant(int64_t(5)), V_INT8},          {Variant(int64_t(200)), V_UINT8},
      {Variant(int64_t(-200)), V_INT16},      {Variant(uint64_t(40000)), V_UINT16},
      {Variant(int64_t(3000000000)), V_UINT32}, {Variant(int64_t(-3000000000)), V_INT64},
      {Variant(uint64_t(1) << 63), V_UINT64}, {Variant(7.0), V_INT8},
      {Variant(7.5), V_DOUBLE},               {Variant(1e12), V_DOUBLE},
  };
  for (const Case& c : cases) {
    Variant map;
    map["v"] = c.value;
    map.Compact();
    EXPECT_EQ(map["v"].GetType(), c.type) << c.value.ToString();
    EXPECT_EQ(static_cast<double>(map["v"]), static_cast<double>(c.value));
  }
}

TEST(VariantTest, EqualityComparesTypeAndValue) {
  EXPECT_TRUE(Variant() == [] { Variant u; u.Reset(true); return u; }());
  EXPECT_FALSE(Variant(int32_t(1)) == Variant(int64_t(1)));
  Variant a;
  a["x"]["y"] = "z";
  Variant b(a);  // deep copy
  EXPECT_TRUE(a == b);
  b["x"]["y"] = "w";
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a["x"]["y"] == "z");
}

TEST(VariantTest, TypeNameAndConvertToTimestamp) {
  Variant v;
  v.SetTypeName("method");
  EXPECT_EQ(v.GetTypeName(), "method");
  EXPECT_THROW(Variant(int32_t(1)).GetTypeName(), std::runtime_error);

  Variant parts;
  parts["year"] = int32_t(2024);
  parts["month"] = int32_t(3);
  parts["day"] = int32_t(5);
  parts["hour"] = int32_t(7);
  parts["min"] = int32_t(8);
  parts["sec"] = int32_t(9);
  parts["isdst"] = false;
  parts["type"] = "timestamp";
  ASSERT_TRUE(parts.ConvertToTimestamp());
  EXPECT_TRUE(parts == V_TIMESTAMP);
  EXPECT_EQ(static_cast<std::string>(parts), "2024-03-05T07:08:09.000");

  Variant parsed;
  ASSERT_TRUE(Variant::ParseTime("2024-03-05 07:08:09", "%Y-%m-%d %H:%M:%S", parsed));
  EXPECT_EQ(static_cast<std::string>(parsed), "2024-03-05T07:08:09.000");
  EXPECT_FALSE(Variant::ParseTime("nonsense", "%Y-%m-%d", parsed));
}

TEST(VariantTest, CommandLineArgumentsBecomeMap) {
  const char* argv[] = {"vdk", "config=/etc/vdk.json", "verbose"};
  Variant out;
  ASSERT_TRUE(Variant::DeserializeFromCmdLineArgs(3, argv, out));
  EXPECT_TRUE(out["program"] == "vdk");
  EXPECT_TRUE(out["arguments"]["config"] == "/etc/vdk.json");
  EXPECT_TRUE(out["arguments"]["verbose"] == Variant(true));
}

TEST(VariantTest, SmallOperations) {
  Variant text("raw");
  text.IsByteArray(true);
  EXPECT_TRUE(text.IsByteArray());
  EXPECT_EQ(text.ToString(), "<BYTEARRAY name=\"\">3 bytes</BYTEARRAY>");
  text.IsByteArray(false);
  EXPECT_TRUE(text == "raw");

  const Variant now = Variant::Now();
  EXPECT_TRUE(now == V_TIMESTAMP);
  EXPECT_GE(now.GetTimeT(), time(nullptr) - 5);
  const std::tm record = static_cast<std::tm>(Variant(uint16_t(2024), uint8_t(3), uint8_t(5)));
  EXPECT_EQ(record.tm_year, 124);
  EXPECT_EQ(record.tm_wday, 2);  // filled by the normalisation: a Tuesday
  EXPECT_THROW((void)static_cast<std::tm>(Variant(int32_t(1))), std::runtime_error);

  Variant map;
  map["a"] = int32_t(1);
  map["b"] = int32_t(2);
  map.RemoveAllKeys();
  EXPECT_EQ(map.MapSize(), 0u);
  EXPECT_TRUE(map == V_MAP);
  Variant scalar(int32_t(4));
  scalar.RemoveAllKeys();  // logged and ignored
  scalar.RemoveKey("a", true);
  scalar.RemoveAt(0);
  EXPECT_TRUE(scalar == Variant(int32_t(4)));
  scalar.Reset(true);
  EXPECT_TRUE(scalar == V_UNDEFINED);
  EXPECT_TRUE(scalar != V_NULL);
  EXPECT_EQ(scalar.MapSize(), 0u);
  scalar["k"] = uint16_t(9);  // undefined becomes a map as well
  EXPECT_EQ(static_cast<uint16_t>(scalar["k"]), 9);
}

// A value of every stored type, nested, for the round trips.
Variant Sample() {
  Variant v;
  v["null"];
  v["bool"] = true;
  v["i8"] = int8_t(-8);
  v["i16"] = int16_t(-16);
  v["i32"] = int32_t(-32);
  v["i64"] = int64_t(-64000000000);
  v["u8"] = uint8_t(8);
  v["u16"] = uint16_t(16);
  v["u32"] = uint32_t(32);
  v["u64"] = uint64_t(18446744073709551615ull);
  v["double"] = 0.1;
  v["text"] = "a <b> & \"c\"";
  v["bytes"] = Variant("\x00\xFF<", 3);
  v["ts"] = Variant(uint16_t(2024), uint8_t(3), uint8_t(5), uint8_t(7), uint8_t(8), uint8_t(9));
  v["date"] = Variant(uint16_t(2024), uint8_t(3), uint8_t(5));
  v["time"] = Variant(uint8_t(7), uint8_t(8), uint8_t(9));
  v["list"].PushToArray(Variant(int32_t(1)));
  v["list"].PushToArray(Variant("two"));
  v["typed"].SetTypeName("t");
  v["typed"]["k"] = "v";
  return v;
}

TEST(VariantTest, XmlRoundTripKeepsEveryType) {
  const Variant v = Sample();
  std::string xml;
  ASSERT_TRUE(v.SerializeToXml(xml));
  Variant back;
  ASSERT_TRUE(Variant::DeserializeFromXml(xml, back)) << xml;
  EXPECT_TRUE(back == v) << back.ToString() << "\n" << v.ToString();
  EXPECT_FALSE(Variant::DeserializeFromXml("<STR name=\"\">unterminated", back));
}

TEST(VariantTest, BinRoundTripKeepsEveryType) {
  const Variant v = Sample();
  std::string bin;
  ASSERT_TRUE(v.SerializeToBin(bin));
  Variant back;
  ASSERT_TRUE(Variant::DeserializeFromBin(reinterpret_cast<const uint8_t*>(bin.data()), bin.size(), back));
  EXPECT_TRUE(back == v);
  // Every truncation of valid bytes is refused, none is read past its end.
  for (size_t n = 0; n < bin.size(); ++n) {
    EXPECT_FALSE(Variant::DeserializeFromBin(reinterpret_cast<const uint8_t*>(bin.data()), n, back)) << n;
  }
}

TEST(VariantTest, FileRoundTrips) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("varianttest" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const Variant v = Sample();
  Variant fromXml;
  Variant fromBin;
  ASSERT_TRUE(v.SerializeToXmlFile((dir / "v.xml").string()));
  ASSERT_TRUE(Variant::DeserializeFromXmlFile((dir / "v.xml").string(), fromXml));
  ASSERT_TRUE(v.SerializeToBinFile((dir / "v.bin").string()));
  ASSERT_TRUE(Variant::DeserializeFromBinFile((dir / "v.bin").string(), fromBin));
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(fromXml == v);
  EXPECT_TRUE(fromBin == v);
}

TEST(VariantTest, JsonRoundTripOfJsonTypes) {
  Variant v;
  v["name"] = "cam \"1\"";
  v["count"] = int64_t(-3);
  v["big"] = uint64_t(18446744073709551615ull);
  v["ratio"] = 0.25;
  v["on"] = true;
  v["none"];
  v["list"].PushToArray(Variant(int64_t(1)));
  v["list"].PushToArray(Variant("x"));
  v["nested"]["a"] = int64_t(2);
  std::string json;
  ASSERT_TRUE(v.SerializeToJSON(json));
  Variant back;
  uint32_t position = 0;
  const std::string twoValues = json + " [1]";
  ASSERT_TRUE(Variant::DeserializeFromJSON(twoValues, back, position));
  EXPECT_GE(position, json.size());  // the value and any blanks after it
  EXPECT_LT(position, twoValues.size());
  EXPECT_TRUE(back == v) << json;
  Variant second;
  ASSERT_TRUE(Variant::DeserializeFromJSON(twoValues, second, position));
  EXPECT_TRUE(second.IsArray());
}

TEST(VariantTest, JsonNestingIsBounded) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  Variant out;
  uint32_t position = 0;
  EXPECT_FALSE(Variant::DeserializeFromJSON(deep, out, position));
  position = 0;
  EXPECT_FALSE(Variant::DeserializeFromJSON("{\"a\":", out, position));
  position = 0;
  ASSERT_TRUE(Variant::DeserializeFromJSON("42", out, position));
  EXPECT_EQ(static_cast<int64_t>(out), 42);
}

TEST(VariantTest, XmlRpcRequestOfTypedMap) {
  Variant call;
  call.SetTypeName("system.ping");
  call["a"] = int32_t(7);
  call["b"] = "x&y";
  call["c"] = Variant("hi!", 3);
  std::string xml;
  ASSERT_TRUE(call.SerializeToXmlRpcRequest(xml));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\"?><methodCall><methodName>system.ping</methodName><params>"
            "<param><value><i4>7</i4></value></param>"
            "<param><value><string>x&amp;y</string></value></param>"
            "<param><value><base64>aGkh</base64></value></param>"
            "</params></methodCall>");
  Variant plain;
  plain["a"] = int32_t(1);
  EXPECT_FALSE(plain.SerializeToXmlRpcRequest(xml));
  Variant response;
  EXPECT_FALSE(Variant::DeserializeFromXmlRpcResponse("<methodResponse/>", response));
}

}  // namespace
