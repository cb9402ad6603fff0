/*
 * Implements a value that can hold null, a boolean, a number, a time, text, bytes or a map of
 * further values, as a type tag beside one shared slot. Times, text, bytes and maps live on the
 * heap, owned by exactly one Variant and freed in Reset; copies are deep and moves leave the
 * source null. The other assignment operators build a temporary and end in the move assignment.
 * Subscripts on a non-const value create what is missing, while const ones return a shared null. A
 * wrong type mostly ends in Fail, which logs and throws, but the HasKey and Remove functions only
 * log and carry on.
 */
#include "common/variant.h"

#include <cmath>
#include <utility>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/logger.h"
#include "common/textutils.h"
#include "utils/variantinternal.h"

namespace {

// ConstLookup returns a reference to this object for each missing key, so it must stay null for
// the whole run.
const Variant kNullVariant;

bool IsTimeType(VariantType type) { return type == V_TIMESTAMP || type == V_DATE || type == V_TIME; }
bool IsMapType(VariantType type) { return type == V_MAP || type == V_TYPED_MAP; }

// Round toward zero and clamp to [lo, hi]; NaN gives 0.
template <typename T>
T SaturatingCast(double d) {
  if (std::isnan(d)) return 0;
  // Truncating first lets 2147483647.9 become 2147483647, which is below the bound of 2^31 and
  // converts normally. The bounds matter because casting a double that does not fit the target
  // type is undefined behaviour.
  const double t = std::trunc(d);
  if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // 2^63 and 2^64 are exact doubles; anything at or above the bound saturates.
  if (t >= std::ldexp(1.0, std::numeric_limits<T>::digits)) return std::numeric_limits<T>::max();
  return static_cast<T>(t);
}

// The fixed width makes text order equal numeric order: 2 and 16 end in "02" and "10", while
// without padding "0x10" would sort before "0x2". Array access goes through this text, so its
// format must be the same everywhere.
std::string IndexKey(uint64_t index) { return formatString("0x%016lx", index); }

bool KeyMatchesNoCase(const std::string& a, const std::string& b) { return stringEquals(a, b, false); }

// Normalise a broken-down UTC time: carry out-of-range fields and clamp
// times before the epoch to the epoch.
std::tm Normalise(const std::tm& in) {
  // timegm rewrites its argument, so it works on a copy. Converting back with gmtime_r also fills
  // in the weekday and day of year; 30 February 2023 comes out as 2 March.
  std::tm copy = in;
  time_t t = timegm(&copy);
  if (t < 0) t = 0;
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

std::string TimeText(VariantType type, const std::tm& time) {
  const char* format = type == V_DATE ? "%Y-%m-%d" : type == V_TIME ? "%H:%M:%S.000" : "%Y-%m-%dT%H:%M:%S.000";
  // The longest format gives 23 characters for a four-digit year, plus the terminating zero. If
  // the text does not fit, strftime returns 0 and the result is empty.
  char buffer[24];
  const size_t n = strftime(buffer, sizeof(buffer), format, &time);
  return n == 0 ? std::string() : std::string(buffer, n);
}

}  // namespace

// Returns null for a value that is not a storable type, V_NUMERIC included; ToString relies on
// that to detect a bad tag.
const char* VariantTypeTag(VariantType type) {
  switch (type) {
    case V_NULL: return "NULL";
    case V_UNDEFINED: return "UNDEFINED";
    case V_BOOL: return "BOOL";
    case V_INT8: return "INT8";
    case V_INT16: return "INT16";
    case V_INT32: return "INT32";
    case V_INT64: return "INT64";
    case V_UINT8: return "UINT8";
    case V_UINT16: return "UINT16";
    case V_UINT32: return "UINT32";
    case V_UINT64: return "UINT64";
    case V_DOUBLE: return "DOUBLE";
    case V_TIMESTAMP: return "TIMESTAMP";
    case V_DATE: return "DATE";
    case V_TIME: return "TIME";
    case V_STR: return "STR";
    case V_TYPED_MAP: return "TYPED_MAP";
    case V_MAP: return "MAP";
    case V_BYTEARRAY: return "BYTEARRAY";
    default: return nullptr;
  }
}

// ---- lifetime ----

Variant::Variant() { value_.u64 = 0; }

// The assignment releases what this object held before, so the slot has to be cleared first.
Variant::Variant(const Variant& other) {
  value_.u64 = 0;
  *this = other;
}

// Takes over the payload pointer. Clearing other is what keeps two destructors from deleting the
// same payload.
Variant::Variant(Variant&& other) noexcept : type_(other.type_), value_(other.value_) {
  other.type_ = V_NULL;
  other.value_.u64 = 0;
}

// The whole slot is cleared before the narrow field is written, because operator bool tests all of
// it: stray bytes beside an int8_t of 0 would make it true.
#define KWEL_VARIANT_SCALAR_CTOR(ctype, vtype, field) \
  Variant::Variant(ctype value) : type_(vtype) {      \
    value_.u64 = 0;                                   \
    value_.field = value;                             \
  }
KWEL_VARIANT_SCALAR_CTOR(bool, V_BOOL, b)
KWEL_VARIANT_SCALAR_CTOR(int8_t, V_INT8, i8)
KWEL_VARIANT_SCALAR_CTOR(int16_t, V_INT16, i16)
KWEL_VARIANT_SCALAR_CTOR(int32_t, V_INT32, i32)
KWEL_VARIANT_SCALAR_CTOR(int64_t, V_INT64, i64)
KWEL_VARIANT_SCALAR_CTOR(uint8_t, V_UINT8, u8)
KWEL_VARIANT_SCALAR_CTOR(uint16_t, V_UINT16, u16)
KWEL_VARIANT_SCALAR_CTOR(uint32_t, V_UINT32, u32)
KWEL_VARIANT_SCALAR_CTOR(uint64_t, V_UINT64, u64)
KWEL_VARIANT_SCALAR_CTOR(double, V_DOUBLE, d)
#undef KWEL_VARIANT_SCALAR_CTOR

Variant::Variant(const char* text) : Variant(std::string(text == nullptr ? "" : text)) {}

Variant::Variant(const std::string& text) : type_(V_STR) { value_.bytes = new std::string(text); }

// Copies exactly length bytes, so zero bytes inside the data are kept.
Variant::Variant(const void* bytes, uint32_t length) : type_(V_BYTEARRAY) {
  value_.bytes = new std::string(static_cast<const char*>(bytes), length);
}

// The month counts from 1 here and from 0 in std::tm. Fields out of range are carried by
// Normalise: 2024, 2, 30 becomes 2024-03-01. The slot is cleared first because SetTime calls
// Reset.
Variant::Variant(uint16_t year, uint8_t month, uint8_t day) {
  value_.u64 = 0;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  SetTime(V_DATE, t);
}

// The time is placed on 1 January 1970, so GetTimeT gives the seconds since midnight: 01:02:03
// yields 3723. An hour of 25 carries into the next day and prints as 01.
Variant::Variant(uint8_t hour, uint8_t minute, uint8_t second) {
  value_.u64 = 0;
  std::tm t{};
  t.tm_year = 70;
  t.tm_mday = 1;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  SetTime(V_TIME, t);
}

Variant::Variant(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
  value_.u64 = 0;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  SetTime(V_TIMESTAMP, t);
}

Variant::Variant(const std::tm& time) {
  value_.u64 = 0;
  SetTime(V_TIMESTAMP, time);
}

Variant::~Variant() { Reset(false); }

Variant Variant::Now() {
  const time_t now = time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  return Variant(t);
}

// Frees the payload that the tag names, so tag and slot must agree whenever this runs. It leaves
// either V_NULL or V_UNDEFINED, which compare equal but differ in IsArray and PushToArray.
void Variant::Reset(bool undefined) {
  if (IsTimeType(type_)) {
    delete value_.time;
  } else if (type_ == V_STR || type_ == V_BYTEARRAY) {
    delete value_.bytes;
  } else if (IsMapType(type_)) {
    delete value_.map;
  }
  type_ = undefined ? V_UNDEFINED : V_NULL;
  value_.u64 = 0;
}

void Variant::SetTime(VariantType type, const std::tm& time) {
  // The new record is made before the old payload goes, so this value is unchanged if the
  // allocation throws.
  std::tm* record = new std::tm(Normalise(time));
  Reset(false);
  type_ = type;
  value_.time = record;
}

Variant& Variant::operator=(const Variant& other) {
  if (this == &other) return *this;
  // Build the copy first: other may live inside this value's payload.
  Variant copy;
  // Setting the tag before allocating is harmless: if new throws, the slot of copy is still zero
  // and its destructor deletes a null pointer.
  copy.type_ = other.type_;
  if (IsTimeType(other.type_)) {
    copy.value_.time = new std::tm(*other.value_.time);
  } else if (other.type_ == V_STR || other.type_ == V_BYTEARRAY) {
    copy.value_.bytes = new std::string(*other.value_.bytes);
  } else if (IsMapType(other.type_)) {
    // Copying the record copies its entries with the Variant copy constructor, so nested maps are
    // duplicated all the way down.
    copy.value_.map = new VariantMapRecord(*other.value_.map);
  } else {
    copy.value_ = other.value_;
  }
  return *this = std::move(copy);
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this == &other) return *this;
  // In v = std::move(v["child"]), other lives inside the map being replaced. old keeps that map
  // alive until the return, and by then other is null, so the child's payload is not freed with
  // it.
  Variant old(static_cast<Variant&&>(*this));  // released after the swap; other may be inside it
  type_ = other.type_;
  value_ = other.value_;
  other.type_ = V_NULL;
  other.value_.u64 = 0;
  return *this;
}

// These build the new value before the old one is released, so the argument may refer to data that
// this Variant owns.
Variant& Variant::operator=(bool value) { return *this = Variant(value); }
Variant& Variant::operator=(int8_t value) { return *this = Variant(value); }
Variant& Variant::operator=(int16_t value) { return *this = Variant(value); }
Variant& Variant::operator=(int32_t value) { return *this = Variant(value); }
Variant& Variant::operator=(int64_t value) { return *this = Variant(value); }
Variant& Variant::operator=(uint8_t value) { return *this = Variant(value); }
Variant& Variant::operator=(uint16_t value) { return *this = Variant(value); }
Variant& Variant::operator=(uint32_t value) { return *this = Variant(value); }
Variant& Variant::operator=(uint64_t value) { return *this = Variant(value); }
Variant& Variant::operator=(double value) { return *this = Variant(value); }
Variant& Variant::operator=(const char* text) { return *this = Variant(text); }
Variant& Variant::operator=(const std::string& text) { return *this = Variant(text); }
Variant& Variant::operator=(const std::tm& time) { return *this = Variant(time); }

// ---- failures ----

void Variant::Fail(const char* function, const std::string& message) const {
  // This must not return normally: the switches in the casts end in it without returning a value.
  Logger::Log(1, "", 0, function, "%s", message.c_str());
  throw std::runtime_error(message);
}

// ---- comparisons ----

bool Variant::operator==(VariantType type) const {
  // V_NUMERIC stands for a group of types and is asked about, so it cannot be compared with the
  // stored tag.
  if (type == V_NUMERIC) return IsNumeric();
  return type_ == type;
}

// Null and undefined are equal to each other and to nothing else. Otherwise the types must match
// exactly: an int8_t 5 differs from an int32_t 5, so running Compact on one side can change the
// result.
bool Variant::operator==(const Variant& other) const {
  const bool nullish = type_ == V_NULL || type_ == V_UNDEFINED;
  const bool otherNullish = other.type_ == V_NULL || other.type_ == V_UNDEFINED;
  if (nullish || otherNullish) return nullish && otherNullish;
  if (type_ != other.type_) return false;
  switch (type_) {
    case V_BOOL: return value_.b == other.value_.b;
    case V_INT8: return value_.i8 == other.value_.i8;
    case V_INT16: return value_.i16 == other.value_.i16;
    case V_INT32: return value_.i32 == other.value_.i32;
    case V_INT64: return value_.i64 == other.value_.i64;
    case V_UINT8: return value_.u8 == other.value_.u8;
    case V_UINT16: return value_.u16 == other.value_.u16;
    case V_UINT32: return value_.u32 == other.value_.u32;
    case V_UINT64: return value_.u64 == other.value_.u64;
    case V_DOUBLE: return value_.d == other.value_.d;
    case V_TIMESTAMP:
    case V_DATE:
    case V_TIME: {
      // timegm writes to its argument, so both sides are copied to keep the stored times
      // untouched.
      std::tm a = *value_.time;
      std::tm b = *other.value_.time;
      return timegm(&a) == timegm(&b);
    }
    case V_STR:
    case V_BYTEARRAY: return *value_.bytes == *other.value_.bytes;
    case V_MAP:
    case V_TYPED_MAP:
      return value_.map->typeName == other.value_.map->typeName && value_.map->isArray == other.value_.map->isArray &&
             value_.map->entries == other.value_.map->entries;
    default: {
      const std::string message = formatString("Variant::%s Invalid variant type: %d", "operator==", type_);
      Fail("operator==", message);
    }
  }
}

// Only V_STR matches text; a byte array with the same content does not, and a null pointer is
// equal to nothing.
bool Variant::operator==(const char* text) const { return type_ == V_STR && text != nullptr && *value_.bytes == text; }

bool Variant::operator==(const std::string& text) const { return type_ == V_STR && *value_.bytes == text; }

// ---- conversions ----

#define KWEL_VARIANT_CAST_FAIL(function) \
  Fail(function, formatString("Variant::%s Cast failed: %s", function, ToString("", 0).c_str()))

// Null and undefined are false and numbers are true unless zero, so 0.5 is true. Text throws, even
// if it reads "true" or "false".
Variant::operator bool() const {
  switch (type_) {
    case V_NULL:
    case V_UNDEFINED: return false;
    case V_BOOL: return value_.b;
    case V_INT8:
    case V_INT16:
    case V_INT32:
    case V_INT64:
    case V_UINT8:
    case V_UINT16:
    case V_UINT32:
    case V_UINT64:
    case V_DOUBLE: return value_.u64 != 0;  // unused slot bytes are zero; -0.0 has its sign bit set
    default:
      Fail("operator bool", formatString("Variant::%s Cast to bool failed: %s", "operator bool", ToString("", 0).c_str()));
  }
}

// Wide integers keep their low 32 bits while doubles saturate: an int64_t of 4294967297 gives 1,
// but a double of 1e12 gives 2147483647.
Variant::operator int32_t() const {
  switch (type_) {
    case V_NULL:
    case V_UNDEFINED: return 0;
    case V_BOOL: return value_.b ? 1 : 0;
    case V_UINT8: return value_.u8;
    case V_INT8: return value_.i8;
    case V_INT16: return value_.i16;
    case V_UINT16: return value_.u16;
    case V_INT32: return value_.i32;
    case V_UINT32: return static_cast<int32_t>(value_.u32);
    case V_INT64:
    case V_UINT64: return static_cast<int32_t>(static_cast<uint32_t>(value_.u64));
    case V_DOUBLE: return SaturatingCast<int32_t>(value_.d);
    default: KWEL_VARIANT_CAST_FAIL("operator int32_t");
  }
}

// Negative integers are sign-extended and then wrap, so an int8_t of -1 gives 4294967295; a double
// of -1.0 is clamped to 0.
Variant::operator uint32_t() const {
  switch (type_) {
    case V_NULL:
    case V_UNDEFINED: return 0;
    case V_BOOL: return value_.b ? 1 : 0;
    case V_UINT8: return value_.u8;
    case V_INT8: return static_cast<uint32_t>(static_cast<int32_t>(value_.i8));
    case V_INT16: return static_cast<uint32_t>(static_cast<int32_t>(value_.i16));
    case V_UINT16: return value_.u16;
    case V_INT32:
    case V_UINT32: return value_.u32;
    case V_INT64:
    case V_UINT64: return static_cast<uint32_t>(value_.u64);
    case V_DOUBLE: return SaturatingCast<uint32_t>(value_.d);
    default: KWEL_VARIANT_CAST_FAIL("operator uint32_t");
  }
}

Variant::operator uint16_t() const {
  // The clamp is at 32 bits and the upper half is then dropped: 70000.0 gives 4464.
  if (type_ == V_DOUBLE) return static_cast<uint16_t>(SaturatingCast<uint32_t>(value_.d));
  if (type_ == V_UINT16) return value_.u16;
  if (!(type_ == V_NULL || type_ == V_UNDEFINED || type_ == V_BOOL || IsNumeric())) {
    KWEL_VARIANT_CAST_FAIL("operator uint16_t");
  }
  return static_cast<uint16_t>(static_cast<uint32_t>(*this));
}

// Also serves the casts to uint64_t and double for the types that fit in 64 signed bits. A
// uint64_t above INT64_MAX comes out negative here, which is why those two casts handle V_UINT64
// themselves.
Variant::operator int64_t() const {
  switch (type_) {
    case V_NULL:
    case V_UNDEFINED: return 0;
    case V_BOOL: return value_.b ? 1 : 0;
    case V_UINT8: return value_.u8;
    case V_INT8: return value_.i8;
    case V_INT16: return value_.i16;
    case V_UINT16: return value_.u16;
    case V_INT32: return value_.i32;
    case V_UINT32: return value_.u32;
    case V_INT64: return value_.i64;
    case V_UINT64: return static_cast<int64_t>(value_.u64);
    case V_DOUBLE: return SaturatingCast<int64_t>(value_.d);
    default: KWEL_VARIANT_CAST_FAIL("operator int64_t");
  }
}

Variant::operator uint64_t() const {
  switch (type_) {
    case V_DOUBLE: return SaturatingCast<uint64_t>(value_.d);
    case V_UINT64: return value_.u64;
    case V_NULL:
    case V_UNDEFINED:
    case V_BOOL:
    case V_UINT8:
    case V_INT8:
    case V_INT16:
    case V_UINT16:
    case V_INT32:
    case V_UINT32:
    // Going through int64_t extends the sign: -1 becomes 18446744073709551615.
    case V_INT64: return static_cast<uint64_t>(static_cast<int64_t>(*this));
    default: KWEL_VARIANT_CAST_FAIL("operator uint64_t");
  }
}

Variant::operator double() const {
  switch (type_) {
    case V_DOUBLE: return value_.d;
    case V_UINT64: return static_cast<double>(value_.u64);
    case V_NULL:
    case V_UNDEFINED:
    case V_BOOL:
    case V_UINT8:
    case V_INT8:
    case V_INT16:
    case V_UINT16:
    case V_INT32:
    case V_UINT32:
    case V_INT64: return static_cast<double>(static_cast<int64_t>(*this));
    default: KWEL_VARIANT_CAST_FAIL("operator double");
  }
}

// The narrow casts take the low bits of the 32-bit conversion of the same
// signedness, so they saturate and fail like it.
Variant::operator int8_t() const {
  // The type test is made here so that the error names this cast and not the 32-bit one it relies
  // on. In range of type but not of value, the low bits remain: 300 gives 44.
  if (!(type_ == V_NULL || type_ == V_UNDEFINED || type_ == V_BOOL || IsNumeric())) KWEL_VARIANT_CAST_FAIL("operator int8_t");
  return static_cast<int8_t>(static_cast<int32_t>(*this));
}

Variant::operator int16_t() const {
  if (!(type_ == V_NULL || type_ == V_UNDEFINED || type_ == V_BOOL || IsNumeric())) KWEL_VARIANT_CAST_FAIL("operator int16_t");
  return static_cast<int16_t>(static_cast<int32_t>(*this));
}

Variant::operator uint8_t() const {
  if (!(type_ == V_NULL || type_ == V_UNDEFINED || type_ == V_BOOL || IsNumeric())) KWEL_VARIANT_CAST_FAIL("operator uint8_t");
  return static_cast<uint8_t>(static_cast<uint32_t>(*this));
}

#undef KWEL_VARIANT_CAST_FAIL

// Null, undefined and map values throw; they have no plain text form. Doubles are rounded to three
// decimals, so 1.23456 gives "1.235", and a byte array returns its raw bytes.
Variant::operator std::string() const {
  switch (type_) {
    case V_BOOL: return value_.b ? "true" : "false";
    case V_INT8:
    case V_INT16:
    case V_INT32: return formatString("%d", static_cast<int32_t>(*this));
    case V_INT64: return formatString("%ld", value_.i64);
    case V_UINT8:
    case V_UINT16:
    case V_UINT32: return formatString("%u", static_cast<uint32_t>(*this));
    case V_UINT64: return formatString("%lu", value_.u64);
    case V_DOUBLE: return formatString("%.3f", value_.d);
    case V_TIMESTAMP:
    case V_DATE:
    case V_TIME: return TimeText(type_, *value_.time);
    case V_STR:
    case V_BYTEARRAY: return *value_.bytes;
    default:
      // ToString prints nulls and maps without using this cast, so building the message cannot
      // lead back here.
      Fail("operator std::string", formatString("Variant::%s Cast to string failed: %s", "operator std::string",
                                                ToString("", 0).c_str()));
  }
}

Variant::operator std::tm() const {
  if (!IsTimeType(type_)) {
    Fail("operator tm", formatString("Variant::%s Cast to struct tm failed: %s", "operator tm", ToString("", 0).c_str()));
  }
  return *value_.time;
}

time_t Variant::GetTimeT() const {
  if (!IsTimeType(type_)) {
    Fail("GetTimeT",
         formatString("Variant::%s Cast to struct time_t failed: %s", "GetTimeT", ToString("", 0).c_str()));
  }
  std::tm copy = *value_.time;
  return timegm(&copy);
}

// Text and byte arrays share the same payload, so changing the tag is enough. Other types are left
// alone.
void Variant::IsByteArray(bool flag) {
  if (flag && type_ == V_STR) type_ = V_BYTEARRAY;
  else if (!flag && type_ == V_BYTEARRAY) type_ = V_STR;
}

bool Variant::IsArray() const { return type_ == V_MAP && value_.map->isArray; }

// Only V_NULL is turned into a new map. V_UNDEFINED, scalars and typed maps ignore the call.
void Variant::IsArray(bool flag) {
  if (type_ == V_NULL) {
    type_ = V_MAP;
    value_.map = new VariantMapRecord();
  }
  if (type_ == V_MAP) value_.map->isArray = flag;
}

// ---- map access ----

VariantMapRecord* Variant::MapLike() const { return IsMapType(type_) ? value_.map : nullptr; }

// Null and undefined become a map, and a missing key is inserted as null, so v["a"]["b"] = 1
// builds both levels. Merely reading through this overload therefore also adds the key.
Variant& Variant::operator[](const std::string& key) {
  if (type_ == V_NULL || type_ == V_UNDEFINED) {
    Reset(false);
    type_ = V_MAP;
    value_.map = new VariantMapRecord();
  }
  if (!IsMapType(type_)) {
    Fail("operator[]", formatString("Variant::%s Subscript operator applied with key [%s] on a incorrect Variant type: %s",
                                    "operator[]", key.c_str(), ToString("", 0).c_str()));
  }
  return value_.map->entries[key];
}

Variant& Variant::operator[](const char* key) { return (*this)[std::string(key == nullptr ? "" : key)]; }

Variant& Variant::operator[](uint64_t index) { return (*this)[IndexKey(index)]; }

// Never inserts: a missing key gives kNullVariant. Unlike the non-const subscript, it throws on a
// null value too, since that is not yet a map.
const Variant& Variant::ConstLookup(const std::string& key) const {
  const VariantMapRecord* map = MapLike();
  if (map == nullptr) {
    Fail("operator[]",
         formatString("Variant::%s Subscript operator (const) applied with key [%s] on a incorrect Variant type: [%s]",
                      "operator[]", key.c_str(), ToString("", 0).c_str()));
  }
  auto it = map->entries.find(key);
  return it == map->entries.end() ? kNullVariant : it->second;
}

const Variant& Variant::operator[](const std::string& key) const { return ConstLookup(key); }
const Variant& Variant::operator[](const char* key) const { return ConstLookup(key == nullptr ? "" : key); }
const Variant& Variant::operator[](uint64_t index) const { return ConstLookup(IndexKey(index)); }

namespace {
// Key text of a Variant used as a subscript; false for a type that cannot be one.
bool SubscriptKey(const Variant& key, std::string& text) {
  // An accepted number is turned into the same text as a plain index, so a uint8_t 3 finds the
  // entry that index 3 wrote.
  switch (key.GetType()) {
    case V_INT8:
    case V_INT16:
    case V_UINT8:
    case V_UINT16:
    case V_UINT32:
    case V_UINT64: text = IndexKey(static_cast<uint64_t>(key)); return true;
    case V_STR: text = static_cast<std::string>(key); return true;
    default: return false;
  }
}
}  // namespace

Variant& Variant::operator[](const Variant& key) {
  std::string text;
  if (!SubscriptKey(key, text)) {
    Fail("operator[]", formatString("Variant::%s Variant has invalid type to be used as an index: %s", "operator[]",
                                    key.ToString("", 0).c_str()));
  }
  return (*this)[text];
}

const Variant& Variant::operator[](const Variant& key) const {
  std::string text;
  if (!SubscriptKey(key, text)) {
    Fail("operator[]", formatString("Variant::%s Variant has invalid type to be used as an index: %s", "operator[]",
                                    key.ToString("", 0).c_str()));
  }
  return ConstLookup(text);
}

// A value that is not a map is logged and answered with false, not thrown. Ignoring case costs a
// scan over the entries, while the exact form is a direct lookup.
bool Variant::HasKey(const std::string& key, bool caseSensitive) const {
  const VariantMapRecord* map = MapLike();
  if (map == nullptr) {
    Logger::Log(1, "", 0, "HasKey", "Variant::%s HasKey failed: %s", "HasKey", ToString("", 0).c_str());
    return false;
  }
  if (caseSensitive) return map->entries.count(key) != 0;
  for (const auto& entry : map->entries) {
    if (KeyMatchesNoCase(entry.first, key)) return true;
  }
  return false;
}

bool Variant::HasIndex(uint64_t index) const { return HasKey(IndexKey(index), true); }

// Ignoring case returns the first match met in entry order; if there is none, the key is inserted
// as spelled. On a null value the scan throws in begin(), whereas the case-sensitive form creates
// the map.
Variant& Variant::GetValue(const std::string& key, bool caseSensitive) {
  if (!caseSensitive) {
    for (auto& entry : *this) {
      if (KeyMatchesNoCase(entry.first, key)) return entry.second;
    }
  }
  return (*this)[key];
}

const Variant& Variant::GetValue(const std::string& key, bool caseSensitive) const {
  if (!caseSensitive) {
    Variant& self = const_cast<Variant&>(*this);  // begin() only reads; it fails on a value that is not map-like
    for (auto it = self.begin(); it != self.end(); ++it) {
      if (KeyMatchesNoCase(it->first, key)) return it->second;
    }
  }
  return ConstLookup(key);
}

// Follows depth keys down nested maps and tests the type of the last value: depth 2 with "a" and
// "b" asks about v["a"]["b"]. The arguments must be exactly depth values of type const char*,
// since va_arg cannot check them. type may be V_NUMERIC.
bool Variant::HasKeyChain(VariantType type, bool caseSensitive, uint32_t depth, ...) const {
  if (MapLike() == nullptr || depth == 0 || depth > 255) return false;
  va_list args;
  va_start(args, depth);
  const Variant* current = this;
  bool result = true;
  for (uint32_t i = 0; i < depth; ++i) {
    const char* key = va_arg(args, const char*);
    // Testing MapLike before HasKey keeps a chain that ends in a scalar from logging an error.
    if (key == nullptr || current->MapLike() == nullptr || !current->HasKey(key, caseSensitive)) {
      result = false;
      // Leaves the loop instead of returning, because va_end has to run on every path.
      break;
    }
    current = &current->GetValue(key, caseSensitive);
  }
  va_end(args);
  return result && *current == type;
}

// Iterating over a null value throws; it does not count as an empty map.
Variant::iterator Variant::begin() {
  VariantMapRecord* map = MapLike();
  if (map == nullptr) {
    Fail("begin", formatString("Variant::%s This is not a map-like variant: %s", "begin", ToString("", 0).c_str()));
  }
  return map->entries.begin();
}

Variant::iterator Variant::end() {
  VariantMapRecord* map = MapLike();
  if (map == nullptr) {
    Fail("end", formatString("Variant::%s This is not a map-like variant: %s", "end", ToString("", 0).c_str()));
  }
  return map->entries.end();
}

// A plain map keeps its entries and becomes typed. From then on IsArray() is false, and
// PushToArray and ConvertToTimestamp no longer accept it.
void Variant::SetTypeName(const std::string& name) {
  if (type_ == V_NULL || type_ == V_UNDEFINED) {
    Reset(false);
    value_.map = new VariantMapRecord();
  } else if (!IsMapType(type_)) {
    Fail("SetTypeName",
         formatString("Variant::%s SetMapName failed: %s", "SetTypeName", ToString("", 0).c_str()));
  }
  type_ = V_TYPED_MAP;
  value_.map->typeName = name;
}

std::string Variant::GetTypeName() const {
  if (type_ != V_TYPED_MAP) {
    Fail("GetTypeName", formatString("Variant::%s GetMapName failed: %s", "GetTypeName", ToString("", 0).c_str()));
  }
  return value_.map->typeName;
}

uint32_t Variant::MapSize() const {
  if (type_ == V_NULL || type_ == V_UNDEFINED) return 0;
  const VariantMapRecord* map = MapLike();
  if (map == nullptr) Fail("MapSize", formatString("Variant::%s failed: %s", "MapSize", ToString("", 0).c_str()));
  return static_cast<uint32_t>(map->entries.size());
}

// Counts the entries 0, 1, 2 and so on up to the first gap: with 0, 1 and 3 present the result is
// 2. Other keys do not count.
uint32_t Variant::MapDenseSize() const {
  if (type_ == V_NULL || type_ == V_UNDEFINED) return 0;
  const VariantMapRecord* map = MapLike();
  if (map == nullptr) Fail("MapDenseSize", formatString("Variant::%s failed: %s", "MapDenseSize", ToString("", 0).c_str()));
  uint32_t count = 0;
  while (map->entries.count(IndexKey(count)) != 0) ++count;
  return count;
}

void Variant::RemoveKey(const std::string& key, bool caseSensitive) {
  VariantMapRecord* map = MapLike();
  if (map == nullptr) {
    Logger::Log(1, "", 0, "RemoveKey", "Variant::%s FAILED! key=[%s] [%s]. Ignoring...", "RemoveKey", key.c_str(),
                ToString("", 0).c_str());
    return;
  }
  if (caseSensitive) {
    map->entries.erase(key);
    return;
  }
  for (auto it = map->entries.begin(); it != map->entries.end();) {
    // erase returns the next valid iterator, which is needed because the erased one can no longer
    // be advanced. All spellings of the key are removed.
    it = KeyMatchesNoCase(it->first, key) ? map->entries.erase(it) : std::next(it);
  }
}

void Variant::RemoveAt(uint64_t index) {
  VariantMapRecord* map = MapLike();
  if (map == nullptr) {
    Logger::Log(1, "", 0, "RemoveAt", "Variant::%s FAILED! index=[%lu] [%s] Ignoring...", "RemoveAt", index,
                ToString("", 0).c_str());
    return;
  }
  // Later entries are not moved down. Removing 1 from 0, 1, 2 leaves a dense size of 1, so the
  // next PushToArray fills index 1 again.
  map->entries.erase(IndexKey(index));
}

void Variant::RemoveAllKeys() {
  VariantMapRecord* map = MapLike();
  if (map == nullptr) {
    Logger::Log(1, "", 0, "RemoveAllKeys", "Variant::%s FAILED! [%s] Ignoring...", "RemoveAllKeys",
                ToString("", 0).c_str());
    return;
  }
  // The type, the type name and the array flag survive; only the entries go.
  map->entries.clear();
}

// Stores the value at the first free index. A null value becomes an array, while an undefined one
// or a typed map throws. The free index is searched from 0 on each call, so filling a long array
// takes quadratic time.
void Variant::PushToArray(const Variant& value) {
  if (type_ != V_NULL && type_ != V_MAP) {
    Fail("PushToArray", formatString("Variant::%s This is not an array and it can't be converted to array: %s",
                                     "PushToArray", ToString("", 0).c_str()));
  }
  IsArray(true);
  const Variant copy(value);  // value may be an entry of this array
  value_.map->entries[IndexKey(MapDenseSize())] = copy;
}

// Changes numbers to the smallest type that holds them, trying signed before unsigned at each
// width: 100 becomes V_INT8, 200 V_UINT8, 300 V_INT16 and 40000 V_UINT16. Maps are handled entry
// by entry, at all depths.
void Variant::Compact() {
  if (IsMapType(type_)) {
    for (auto& entry : value_.map->entries) entry.second.Compact();
    return;
  }
  if (!IsNumeric()) return;
  bool negative;
  uint64_t magnitude;
  if (type_ == V_DOUBLE) {
    const double d = value_.d;
    // Only whole doubles from -2^31 to 2^32 - 1 are converted, so 2.5 and 1e12 stay doubles. NaN
    // fails the first test because it differs from itself, and infinity fails a range test.
    if (std::trunc(d) != d || d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<uint32_t>::max()) {
      return;
    }
    negative = d < 0;
    magnitude = negative ? static_cast<uint64_t>(-static_cast<int64_t>(d)) : static_cast<uint64_t>(d);
  } else if (type_ == V_UINT64) {
    negative = false;
    magnitude = value_.u64;
  } else {
    const int64_t v = static_cast<int64_t>(*this);
    negative = v < 0;
    // Negating as unsigned also works for INT64_MIN, whose positive counterpart does not fit in
    // int64_t.
    magnitude = negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  }
  const int64_t sv = negative ? static_cast<int64_t>(static_cast<uint64_t>(0) - magnitude) : 0;
  if (negative) {
    // Negative values have only signed types to go to: -128 fits V_INT8 and -129 needs V_INT16.
    if (sv >= INT8_MIN) *this = static_cast<int8_t>(sv);
    else if (sv >= INT16_MIN) *this = static_cast<int16_t>(sv);
    else if (sv >= INT32_MIN) *this = static_cast<int32_t>(sv);
    else *this = sv;
    return;
  }
  if (magnitude <= INT8_MAX) *this = static_cast<int8_t>(magnitude);
  else if (magnitude <= UINT8_MAX) *this = static_cast<uint8_t>(magnitude);
  else if (magnitude <= INT16_MAX) *this = static_cast<int16_t>(magnitude);
  else if (magnitude <= UINT16_MAX) *this = static_cast<uint16_t>(magnitude);
  else if (magnitude <= INT32_MAX) *this = static_cast<int32_t>(magnitude);
  else if (magnitude <= UINT32_MAX) *this = static_cast<uint32_t>(magnitude);
  else if (magnitude <= INT64_MAX) *this = static_cast<int64_t>(magnitude);
  else *this = magnitude;
}

// Replaces a plain map holding these eight keys with the time it describes; any further keys are
// lost. When it returns false the map is unchanged.
bool Variant::ConvertToTimestamp() {
  if (type_ != V_MAP) return false;
  static const char* const kKeys[] = {"year", "month", "day", "hour", "min", "sec", "isdst", "type"};
  for (const char* key : kKeys) {
    // All keys are checked before any is read, because the non-const subscript below would insert
    // a missing one.
    if (!HasKey(key, true)) return false;
  }
  const Variant& typeValue = (*this)["type"];
  if (typeValue != V_STR) return false;
  const std::string kind = static_cast<std::string>(typeValue);
  VariantType target;
  if (kind == "date") target = V_DATE;
  else if (kind == "time") target = V_TIME;
  else if (kind == "timestamp") target = V_TIMESTAMP;
  else return false;
  std::tm t{};
  // The fields are gathered in a local record because SetTime frees the map they come from. A
  // field that cannot be cast to a number throws before that point.
  t.tm_year = static_cast<int32_t>((*this)["year"]) - 1900;
  t.tm_mon = static_cast<int32_t>((*this)["month"]) - 1;
  t.tm_mday = static_cast<int32_t>((*this)["day"]);
  t.tm_hour = static_cast<int32_t>((*this)["hour"]);
  t.tm_min = static_cast<int32_t>((*this)["min"]);
  t.tm_sec = static_cast<int32_t>((*this)["sec"]);
  t.tm_isdst = static_cast<bool>((*this)["isdst"]) ? 1 : 0;
  SetTime(target, t);
  return true;
}

bool Variant::ParseTime(const char* text, const char* format, Variant& out) {
  // strptime sets only the fields named in the format, so the rest come from the current UTC time:
  // "%H:%M" gives today's date and the current second.
  const time_t now = time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  if (text == nullptr || format == nullptr || strptime(text, format, &t) == nullptr) {
    Logger::Log(1, "", 0, "ParseTime", "Invalid timestamp (date, time or timestamp)");
    return false;
  }
  // The result is a V_TIMESTAMP whatever the format covers; on failure out is not touched.
  out = Variant(t);
  return true;
}

// ---- debug text ----

std::string Variant::ToString(const std::string& name, int32_t depth) const {
  const char* tag = VariantTypeTag(type_);
  if (tag == nullptr) {
    // Fail does not call ToString itself, so a bad tag ends in one exception and not in endless
    // recursion.
    Fail("ToString", formatString("Variant::%s Invalid type: %d", "ToString", type_));
  }
  const std::string indent(static_cast<size_t>(depth < 0 ? 0 : depth) * 4, ' ');
  std::string out = indent + "<" + tag + " name=\"" + name + "\"";
  if (IsMapType(type_)) {
    if (type_ == V_TYPED_MAP) out += " typename=\"" + value_.map->typeName + "\"";
    out += std::string(" isArray=\"") + (value_.map->isArray ? "true" : "false") + "\">\n";
    for (const auto& entry : value_.map->entries) {
      out += entry.second.ToString(entry.first, depth + 1);
      out += "\n";
    }
    out += indent + "</" + tag + ">";
    return out;
  }
  out += ">";
  switch (type_) {
    case V_NULL:
    case V_UNDEFINED: break;
    case V_DOUBLE: out += formatString("%.03f", value_.d); break;
    // Only the size is shown, which keeps binary data out of the log.
    case V_BYTEARRAY: out += formatString("%zu bytes", value_.bytes->size()); break;
    default: out += static_cast<std::string>(*this); break;
  }
  out += std::string("</") + tag + ">";
  return out;
}
