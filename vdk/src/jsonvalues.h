// Typed look-ups in the parsed configuration file. A value is taken only
// when its JSON kind is the expected one; otherwise the target keeps what it
// had and the caller is told false. "Integer" is a JSON number held as a
// signed 64-bit value (the parser's type for every integer that fits).
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace qv::vdk::json {

inline const boost::json::value* Find(const boost::json::object& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

inline bool TakeString(const boost::json::object& object, const char* key, std::string& target) {
  const boost::json::value* v = Find(object, key);
  if (v == nullptr || !v->is_string()) return false;
  target.assign(v->get_string().data(), v->get_string().size());
  return true;
}

inline bool TakeBool(const boost::json::object& object, const char* key, bool& target) {
  const boost::json::value* v = Find(object, key);
  if (v == nullptr || !v->is_bool()) return false;
  target = v->get_bool();
  return true;
}

inline bool TakeInt64(const boost::json::object& object, const char* key, int64_t& target) {
  const boost::json::value* v = Find(object, key);
  if (v == nullptr || !v->is_int64()) return false;
  target = v->get_int64();
  return true;
}

// Truncated to the 32-bit member, as the settings are declared.
inline bool TakeInt32(const boost::json::object& object, const char* key, int32_t& target) {
  int64_t value = 0;
  if (!TakeInt64(object, key, value)) return false;
  target = static_cast<int32_t>(value);
  return true;
}

// An integer that is not negative, also one above the signed range.
inline bool IsNonNegativeInteger(const boost::json::value& v) {
  return v.is_uint64() || (v.is_int64() && v.get_int64() >= 0);
}

inline bool TakeNonNegative(const boost::json::object& object, const char* key, uint64_t& target) {
  const boost::json::value* v = Find(object, key);
  if (v == nullptr || !IsNonNegativeInteger(*v)) return false;
  target = v->is_uint64() ? v->get_uint64() : static_cast<uint64_t>(v->get_int64());
  return true;
}

// The section's object, or null when it is absent or not an object.
inline const boost::json::object* Section(const boost::json::object& root, const char* key) {
  const boost::json::value* v = Find(root, key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

}  // namespace qv::vdk::json
