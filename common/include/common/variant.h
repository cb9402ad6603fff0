// Dynamically typed value of the runtime foundation: nothing, a boolean, an
// integer of one of eight widths, a double, a UTC date, time or timestamp, a
// text, a byte array, or an ordered map of further values (plain, typed, or
// used as an array with the keys "0x%016lx" of the index).
//
// Log locations read their settings from one, and the parsed URI is one.
// Misuse (a cast or lookup on the wrong type) is logged at error level
// through Logger::Log and thrown as std::runtime_error with the same text.
// A Variant has no lock; it belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

enum VariantType : int32_t {
  V_NULL = 1,
  V_UNDEFINED = 2,
  V_BOOL = 3,
  V_INT8 = 4,
  V_INT16 = 5,
  V_INT32 = 6,
  V_INT64 = 7,
  V_UINT8 = 8,
  V_UINT16 = 9,
  V_UINT32 = 10,
  V_UINT64 = 11,
  V_DOUBLE = 12,
  V_NUMERIC = 13,  // never stored; in type tests it matches V_INT8 to V_DOUBLE
  V_TIMESTAMP = 14,
  V_DATE = 15,
  V_TIME = 16,
  V_STR = 17,
  V_TYPED_MAP = 18,
  V_MAP = 19,
  V_BYTEARRAY = 20,
};

struct VariantMapRecord;

class Variant {
 public:
  using Entries = std::map<std::string, Variant>;
  using iterator = Entries::iterator;

  Variant();
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant(bool value);
  Variant(int8_t value);
  Variant(int16_t value);
  Variant(int32_t value);
  Variant(int64_t value);
  Variant(uint8_t value);
  Variant(uint16_t value);
  Variant(uint32_t value);
  Variant(uint64_t value);
  Variant(double value);
  Variant(const char* text);
  Variant(const std::string& text);
  // V_BYTEARRAY holding a copy of the bytes.
  Variant(const void* bytes, uint32_t length);
  // V_DATE (month 1 to 12), V_TIME and V_TIMESTAMP, normalised like a timestamp.
  Variant(uint16_t year, uint8_t month, uint8_t day);
  Variant(uint8_t hour, uint8_t minute, uint8_t second);
  Variant(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second);
  // V_TIMESTAMP of the normalised record (times before 1970 become 1970-01-01T00:00:00).
  Variant(const std::tm& time);
  virtual ~Variant();

  // V_TIMESTAMP of the current UTC time.
  static Variant Now();

  // Releases the payload; leaves V_UNDEFINED when undefined is set, else V_NULL.
  void Reset(bool undefined = false);

  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  Variant& operator=(bool value);
  Variant& operator=(int8_t value);
  Variant& operator=(int16_t value);
  Variant& operator=(int32_t value);
  Variant& operator=(int64_t value);
  Variant& operator=(uint8_t value);
  Variant& operator=(uint16_t value);
  Variant& operator=(uint32_t value);
  Variant& operator=(uint64_t value);
  Variant& operator=(double value);
  Variant& operator=(const char* text);
  Variant& operator=(const std::string& text);
  Variant& operator=(const std::tm& time);

  // Type tests; V_NUMERIC matches every numeric type (V_BOOL is not numeric).
  bool operator==(VariantType type) const;
  bool operator!=(VariantType type) const { return !(*this == type); }
  // Same type and value; V_NULL and V_UNDEFINED equal each other.
  bool operator==(const Variant& other) const;
  bool operator!=(const Variant& other) const { return !(*this == other); }
  // True for a V_STR holding exactly that text.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }
  bool operator==(const std::string& text) const;
  bool operator!=(const std::string& text) const { return !(*this == text); }

  // Conversions; numeric casts truncate and saturate doubles (NaN gives 0).
  operator bool() const;
  operator int8_t() const;
  operator int16_t() const;
  operator int32_t() const;
  operator int64_t() const;
  operator uint8_t() const;
  operator uint16_t() const;
  operator uint32_t() const;
  operator uint64_t() const;
  operator double() const;
  operator std::string() const;
  operator std::tm() const;
  // Seconds since the epoch of a time value (timegm).
  time_t GetTimeT() const;

  VariantType GetType() const { return type_; }
  bool IsNumeric() const { return type_ >= V_INT8 && type_ <= V_DOUBLE; }
  bool IsByteArray() const { return type_ == V_BYTEARRAY; }
  // Switches a V_STR to V_BYTEARRAY (flag set) or back (flag clear).
  void IsByteArray(bool flag);
  // The isArray flag of a V_MAP (false otherwise).
  bool IsArray() const;
  // V_NULL becomes an empty V_MAP; a V_MAP gets its isArray flag set to flag.
  void IsArray(bool flag);

  // Map access. The non-const forms create missing keys as V_NULL (and turn
  // a V_NULL or V_UNDEFINED value into an empty V_MAP first); the const forms
  // give a shared V_NULL for a missing key.
  Variant& operator[](const std::string& key);
  Variant& operator[](const char* key);
  Variant& operator[](uint64_t index);
  Variant& operator[](const Variant& key);
  const Variant& operator[](const std::string& key) const;
  const Variant& operator[](const char* key) const;
  const Variant& operator[](uint64_t index) const;
  const Variant& operator[](const Variant& key) const;

  // Without caseSensitive the first key in key order that matches ignoring
  // ASCII case. Not map-like: logs and gives false.
  bool HasKey(const std::string& key, bool caseSensitive) const;
  bool HasIndex(uint64_t index) const;
  Variant& GetValue(const std::string& key, bool caseSensitive);
  const Variant& GetValue(const std::string& key, bool caseSensitive) const;
  // True when depth (1 to 255) nested keys, given as const char* after depth,
  // exist and the last value passes operator==(type).
  bool HasKeyChain(VariantType type, bool caseSensitive, uint32_t depth, ...) const;

  iterator begin();
  iterator end();

  // Typed maps: the type name also names the XML-RPC method.
  void SetTypeName(const std::string& name);
  std::string GetTypeName() const;
  uint32_t MapSize() const;
  // Number of consecutive indices present from 0.
  uint32_t MapDenseSize() const;
  void RemoveKey(const std::string& key, bool caseSensitive);
  void RemoveAt(uint64_t index);
  void RemoveAllKeys();
  void PushToArray(const Variant& value);
  // Each numeric value, recursively, becomes the smallest integer type that holds it.
  void Compact();
  // Turns a map with "year", "month", "day", "hour", "min", "sec", "isdst" and
  // "type" ("date", "time" or "timestamp") into that time value.
  bool ConvertToTimestamp();

  // Debug text: one element per value, maps with their entries indented by
  // four blanks per depth.
  std::string ToString(const std::string& name = "", int32_t depth = 0) const;

  // V_TIMESTAMP parsed with strptime over the current UTC time.
  static bool ParseTime(const char* text, const char* format, Variant& out);

  // Serialised forms. Each deserialiser bounds the nesting depth of its input.
  bool SerializeToJSON(std::string& out) const;
  // Parses one JSON value starting at position and moves position past it.
  static bool DeserializeFromJSON(const std::string& text, Variant& out, uint32_t& position);
  bool SerializeToXml(std::string& out) const;
  bool SerializeToXmlElement(std::string& out, const std::string& name = "") const;
  static bool DeserializeFromXml(const std::string& text, Variant& out);
  bool SerializeToXmlFile(const std::string& path) const;
  static bool DeserializeFromXmlFile(const std::string& path, Variant& out);
  bool SerializeToXmlRpcElement(std::string& out) const;
  bool SerializeToXmlRpcRequest(std::string& out) const;
  static bool DeserializeFromXmlRpcResponse(const std::string& text, Variant& out);
  bool SerializeToBin(std::string& out) const;
  static bool DeserializeFromBin(const uint8_t* data, size_t length, Variant& out);
  bool SerializeToBinFile(const std::string& path) const;
  static bool DeserializeFromBinFile(const std::string& path, Variant& out);
  // {"program": argv[0], "arguments": {name: value text, or true for a bare name}}.
  static bool DeserializeFromCmdLineArgs(int count, const char* const* arguments, Variant& out);

 private:
  friend struct VariantCodec;

  void SetTime(VariantType type, const std::tm& time);
  VariantMapRecord* MapLike() const;
  const Variant& ConstLookup(const std::string& key) const;
  [[noreturn]] void Fail(const char* function, const std::string& message) const;

  VariantType type_ = V_NULL;
  union {
    bool b;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    double d;
    std::tm* time;
    std::string* bytes;
    VariantMapRecord* map;
  } value_;
};

// Payload of V_MAP and V_TYPED_MAP.
struct VariantMapRecord {
  std::string typeName;
  Variant::Entries entries;
  bool isArray = false;
};
