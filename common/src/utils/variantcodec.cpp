// Serialised forms of Variant: JSON (through Boost.JSON), a readable XML
// element form, XML-RPC requests and a tagged binary form. Nothing in the
// recorder stores these; they exist for tools and tests. Every reader bounds
// the nesting depth so that hostile input cannot exhaust the stack.
#include <boost/json.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/textutils.h"
#include "common/variant.h"
#include "utils/variantinternal.h"

namespace {

// Each recursive codec starts at depth 0 and refuses only values above this limit, so a value 64
// levels below the root is still handled and one at level 65 makes the whole call fail.
constexpr int kMaxDepth = 64;

VariantType TypeFromTag(const std::string& tag) {
  // A linear search over the type range, asking VariantTypeTag for each name so that readers and
  // writers share one set of tags. Values in the range without a tag give null and are skipped.
  for (int32_t t = V_NULL; t <= V_BYTEARRAY; ++t) {
    const char* name = VariantTypeTag(static_cast<VariantType>(t));
    if (name != nullptr && tag == name) return static_cast<VariantType>(t);
  }
  return V_NUMERIC;  // no stored value has it: marks an unknown tag
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // FromXml finds the end of an opening tag by the first '>' and the end of an attribute by the
  // next quote, so both must be escaped as well as '&' and '<'. With '<' escaped, text content can
  // never contain something that looks like a closing tag.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}

bool XmlUnescape(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // Only the four entities that XmlEscape writes are known; numeric ones such as "&#10;" and a
    // '&' without a later ';' are refused. On failure out may hold the part decoded so far.
    const size_t semi = text.find(';', i);
    if (semi == std::string::npos) return false;
    const std::string entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else return false;
    // Continues behind the semicolon, so decoded text is never decoded again: "&amp;lt;" gives
    // "&lt;" and not "<".
    i = semi;
  }
  return true;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable must be unsigned: a plain char may be negative for bytes from 0x80 up, and
  // the shift would then give a negative index into kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

bool FromHex(const std::string& text, std::string& out) {
  // Two digits make one byte, so an odd length cannot be valid. Empty text is accepted and gives
  // an empty result.
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = text[i + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else return false;
      // The first digit is the high half: "4a" gives 4, then 4 * 16 + 10 = 74. Lower case is
      // accepted although ToHex writes upper case.
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return true;
}

const char* TimeFormat(VariantType type) {
  // The ".000" is literal text in the format. ParseTimeText therefore accepts a time or timestamp
  // only when its fraction is exactly three zeros.
  return type == V_DATE ? "%Y-%m-%d" : type == V_TIME ? "%H:%M:%S.000" : "%Y-%m-%dT%H:%M:%S.000";
}

bool ParseTimeText(VariantType type, const std::string& text, Variant& out) {
  std::tm t{};
  // strptime sets only the fields named in the format, so the rest must start as a valid date. A
  // plain time would otherwise carry day 0; with these values it falls on 1 January 1970.
  t.tm_year = 70;
  t.tm_mday = 1;
  const char* end = strptime(text.c_str(), TimeFormat(type), &t);
  // The whole text must match; anything left behind the format is refused, for example a zone
  // suffix after a timestamp.
  if (end == nullptr || *end != '\0') return false;
  out = Variant(t);  // normalised V_TIMESTAMP; the record is then retyped below
  // The casts matter: a 16-bit first argument selects the date constructor, while three 8-bit ones
  // select the time constructor below. std::tm counts years from 1900 and months from 0, so
  // tm_year 124 and tm_mon 0 become 2024 and 1.
  if (type == V_DATE) out = Variant(static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint8_t>(t.tm_mon + 1),
                                    static_cast<uint8_t>(t.tm_mday));
  if (type == V_TIME)
    out = Variant(static_cast<uint8_t>(t.tm_hour), static_cast<uint8_t>(t.tm_min), static_cast<uint8_t>(t.tm_sec));
  return true;
}

}  // namespace

// Friend of Variant: the codecs read the payload directly.
struct VariantCodec {
  // ---- JSON ----
  static bool ToJson(const Variant& v, boost::json::value& out, int depth) {
    if (depth > kMaxDepth) return false;
    switch (v.type_) {
      case V_NULL:
      // JSON has fewer types than Variant, so this direction loses some of them: undefined becomes
      // null here, and times and byte arrays become strings, which FromJson reads back as plain
      // strings.
      case V_UNDEFINED: out = nullptr; return true;
      case V_BOOL: out = v.value_.b; return true;
      case V_INT8:
      case V_INT16:
      case V_INT32:
      case V_INT64:
      case V_UINT8:
      case V_UINT16:
      case V_UINT32: out = static_cast<int64_t>(v); return true;
      // Kept apart from the other integers because values above the int64_t maximum would not
      // survive the cast used for them.
      case V_UINT64: out = v.value_.u64; return true;
      case V_DOUBLE: out = v.value_.d; return true;
      case V_TIMESTAMP:
      case V_DATE:
      case V_TIME:
      case V_STR: out = static_cast<std::string>(v); return true;
      case V_BYTEARRAY: out = ToHex(*v.value_.bytes); return true;
      case V_MAP:
      case V_TYPED_MAP:
        // An array writes its values in the order of the entries and drops their keys; FromJson
        // numbers them again from 0. The type name of a typed map is not written, so it comes back
        // as a plain map.
        if (v.value_.map->isArray) {
          boost::json::array array;
          for (const auto& entry : v.value_.map->entries) {
            boost::json::value item;
            if (!ToJson(entry.second, item, depth + 1)) return false;
            array.push_back(std::move(item));
          }
          out = std::move(array);
        } else {
          boost::json::object object;
          for (const auto& entry : v.value_.map->entries) {
            boost::json::value item;
            if (!ToJson(entry.second, item, depth + 1)) return false;
            object[entry.first] = std::move(item);
          }
          out = std::move(object);
        }
        return true;
      default: return false;
    }
  }

  static void FromJson(const boost::json::value& in, Variant& out) {
    // There is no depth check here because the recursion follows a tree the parser has already
    // built, and DeserializeFromJSON gives that parser a depth limit. Another caller would have to
    // bound the depth itself.
    switch (in.kind()) {
      case boost::json::kind::null: out.Reset(false); break;
      case boost::json::kind::bool_: out = in.get_bool(); break;
      case boost::json::kind::int64: out = in.get_int64(); break;
      case boost::json::kind::uint64: out = in.get_uint64(); break;
      case boost::json::kind::double_: out = in.get_double(); break;
      case boost::json::kind::string: out = std::string(in.get_string().c_str(), in.get_string().size()); break;
      case boost::json::kind::array: {
        // Resetting first drops what out held, so old entries cannot mix with the new ones.
        // Setting the array flag before the loop also makes an empty JSON array come back as an
        // array and not as null.
        out.Reset(false);
        out.IsArray(true);
        uint64_t index = 0;
        for (const auto& item : in.get_array()) FromJson(item, out[index++]);
        break;
      }
      case boost::json::kind::object: {
        out.Reset(false);
        out.IsArray(false);
        for (const auto& item : in.get_object()) FromJson(item.value(), out[std::string(item.key())]);
        break;
      }
    }
  }

  // ---- XML ----
  static bool ToXml(const Variant& v, const std::string& name, std::string& out, int depth) {
    const char* tag = VariantTypeTag(v.type_);
    // A type without a tag cannot be read back by name, so it is refused. On failure out keeps the
    // text appended so far; SerializeToXmlElement hides this by building into a local string.
    if (tag == nullptr || depth > kMaxDepth) return false;
    out += "<";
    out += tag;
    out += " name=\"" + XmlEscape(name) + "\"";
    if (v.type_ == V_MAP || v.type_ == V_TYPED_MAP) {
      if (v.type_ == V_TYPED_MAP) out += " typename=\"" + XmlEscape(v.value_.map->typeName) + "\"";
      out += std::string(" isArray=\"") + (v.value_.map->isArray ? "true" : "false") + "\">";
      for (const auto& entry : v.value_.map->entries) {
        // The key travels as the name attribute of the child element, for arrays too, and FromXml
        // uses it to put the child back under the same key.
        if (!ToXml(entry.second, entry.first, out, depth + 1)) return false;
      }
    } else {
      out += ">";
      switch (v.type_) {
        case V_NULL:
        case V_UNDEFINED: break;
        // Seventeen significant digits are enough to read back exactly the same double; 0.1 is
        // written as 0.10000000000000001.
        case V_DOUBLE: out += formatString("%.17g", v.value_.d); break;
        case V_BYTEARRAY: out += ToHex(*v.value_.bytes); break;
        case V_STR: out += XmlEscape(*v.value_.bytes); break;
        default: out += static_cast<std::string>(v); break;
      }
    }
    out += "</";
    out += tag;
    out += ">";
    return true;
  }

  // Reads one element at pos; fills name with its name attribute.
  static bool FromXml(const std::string& text, size_t& pos, Variant& out, std::string& name, int depth) {
    if (depth > kMaxDepth || pos >= text.size() || text[pos] != '<') return false;
    // The tag name ends at the first space or '>'. The writer always puts a space there because a
    // name attribute follows, and an element without that attribute is refused below.
    const size_t tagEnd = text.find_first_of(" >", pos + 1);
    if (tagEnd == std::string::npos) return false;
    const std::string tag = text.substr(pos + 1, tagEnd - pos - 1);
    const VariantType type = TypeFromTag(tag);
    if (type == V_NUMERIC) return false;
    // This relies on '>' being escaped inside attribute values; a raw one would end the opening
    // tag too early.
    const size_t openEnd = text.find('>', tagEnd);
    if (openEnd == std::string::npos) return false;
    const std::string attributes = text.substr(tagEnd, openEnd - tagEnd);
    std::string typeName;
    bool isArray = false;
    if (!Attribute(attributes, "name", name)) return false;
    std::string flag;
    if (Attribute(attributes, "isArray", flag)) isArray = flag == "true";
    Attribute(attributes, "typename", typeName);
    pos = openEnd + 1;
    const std::string closing = "</" + tag + ">";
    out.Reset(false);
    if (type == V_MAP || type == V_TYPED_MAP) {
      // A plain map gets its array flag before the children, a typed map only after them and
      // directly in the map record. SetTypeName has to run first in the typed case, because that
      // later write goes through value_.map.
      if (type == V_TYPED_MAP) out.SetTypeName(typeName);
      else out.IsArray(isArray);
      // Children are read until the closing tag stands exactly at pos, so even white space between
      // elements is an error. At the end of the text the comparison fails and the recursive call
      // returns false, which ends the loop on truncated input.
      while (text.compare(pos, closing.size(), closing) != 0) {
        Variant child;
        std::string key;
        if (!FromXml(text, pos, child, key, depth + 1)) return false;
        // A repeated key replaces the earlier child.
        out[key] = std::move(child);
      }
      if (type == V_TYPED_MAP) out.value_.map->isArray = isArray;
      pos += closing.size();
      return true;
    }
    // Searching for the closing tag is enough for a scalar, since its text holds no raw '<'.
    // Unescaping must come after this search, or a string containing "</" could end the element
    // early.
    const size_t close = text.find(closing, pos);
    if (close == std::string::npos) return false;
    std::string content;
    if (!XmlUnescape(text.substr(pos, close - pos), content)) return false;
    pos = close + closing.size();
    return ScalarFromText(type, content, out);
  }

  static bool Attribute(const std::string& attributes, const std::string& key, std::string& value) {
    // The leading space keeps a search for "name" from matching inside "typename".
    const std::string marker = " " + key + "=\"";
    const size_t start = attributes.find(marker);
    if (start == std::string::npos) return false;
    const size_t begin = start + marker.size();
    const size_t end = attributes.find('"', begin);
    if (end == std::string::npos) return false;
    return XmlUnescape(attributes.substr(begin, end - begin), value);
  }

  static bool ScalarFromText(VariantType type, const std::string& content, Variant& out) {
    int64_t number = 0;
    switch (type) {
      // Null and undefined carry no payload, so any content makes the element invalid.
      case V_NULL: out.Reset(false); return content.empty();
      case V_UNDEFINED: out.Reset(true); return content.empty();
      case V_BOOL:
        if (content != "true" && content != "false") return false;
        out = content == "true";
        return true;
      case V_DOUBLE: {
        char* end = nullptr;
        const double d = strtod(content.c_str(), &end);
        // strtod stops at the first character it cannot use, so the end pointer must reach the
        // terminator. Empty text needs its own test because there the pointer is already at the
        // terminator.
        if (content.empty() || *end != '\0') return false;
        out = d;
        return true;
      }
      case V_UINT64: {
        char* end = nullptr;
        // strtoull reports overflow only through errno and does not clear it on success, so an old
        // error would otherwise look like a failure here. This type has its own branch because
        // parseInt64 fills an int64_t, which cannot hold the upper half of the range.
        errno = 0;
        const uint64_t u = strtoull(content.c_str(), &end, 10);
        if (content.empty() || *end != '\0' || errno != 0) return false;
        out = u;
        return true;
      }
      case V_INT8:
      case V_INT16:
      case V_INT32:
      case V_INT64:
      case V_UINT8:
      case V_UINT16:
      case V_UINT32: {
        if (!parseInt64(content, number)) return false;
        // The number is narrowed through Variant's conversion operators and not by a plain cast,
        // so those operators decide what a value outside the target type becomes, such as 300 for
        // V_INT8.
        const Variant wide(number);
        switch (type) {
          case V_INT8: out = static_cast<int8_t>(wide); break;
          case V_INT16: out = static_cast<int16_t>(wide); break;
          case V_INT32: out = static_cast<int32_t>(wide); break;
          case V_INT64: out = number; break;
          case V_UINT8: out = static_cast<uint8_t>(wide); break;
          case V_UINT16: out = static_cast<uint16_t>(wide); break;
          default: out = static_cast<uint32_t>(wide); break;
        }
        return true;
      }
      case V_TIMESTAMP:
      case V_DATE:
      case V_TIME: return ParseTimeText(type, content, out);
      case V_STR: out = content; return true;
      case V_BYTEARRAY: {
        std::string bytes;
        if (!FromHex(content, bytes)) return false;
        out = Variant(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return true;
      }
      default: return false;
    }
  }

  // ---- XML-RPC ----
  static bool ToXmlRpc(const Variant& v, std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    out += "<value>";
    switch (v.type_) {
      case V_NULL:
      case V_UNDEFINED: out += "<nil/>"; break;
      case V_BOOL: out += v.value_.b ? "<boolean>1</boolean>" : "<boolean>0</boolean>"; break;
      case V_INT8:
      case V_INT16:
      case V_INT32:
      case V_UINT8:
      case V_UINT16: out += "<i4>" + static_cast<std::string>(v) + "</i4>"; break;
      // The i4 element is a signed 32-bit number, so unsigned 32-bit values need i8: 4294967295
      // would not fit.
      case V_UINT32:
      case V_INT64:
      case V_UINT64: out += "<i8>" + static_cast<std::string>(v) + "</i8>"; break;
      case V_DOUBLE: out += formatString("<double>%.17g</double>", v.value_.d); break;
      case V_TIMESTAMP:
      case V_DATE:
      case V_TIME: {
        // The formatted text, such as 20240131T12:30:45, takes 17 characters for a four-digit
        // year, which leaves ample room for the terminator.
        char buffer[32];
        const size_t n = strftime(buffer, sizeof(buffer), "%Y%m%dT%H:%M:%S", v.value_.time);
        out += "<dateTime.iso8601>" + std::string(buffer, n) + "</dateTime.iso8601>";
        break;
      }
      case V_STR: out += "<string>" + XmlEscape(*v.value_.bytes) + "</string>"; break;
      case V_BYTEARRAY: out += "<base64>" + base64Encode(*v.value_.bytes) + "</base64>"; break;
      case V_MAP:
      case V_TYPED_MAP:
        // An array becomes a bare list of values and its keys are lost; a struct keeps them as
        // member names. The type name is not written here; only SerializeToXmlRpcRequest uses it,
        // as the method name.
        if (v.value_.map->isArray) {
          out += "<array><data>";
          for (const auto& entry : v.value_.map->entries) {
            if (!ToXmlRpc(entry.second, out, depth + 1)) return false;
          }
          out += "</data></array>";
        } else {
          out += "<struct>";
          for (const auto& entry : v.value_.map->entries) {
            out += "<member><name>" + XmlEscape(entry.first) + "</name>";
            if (!ToXmlRpc(entry.second, out, depth + 1)) return false;
            out += "</member>";
          }
          out += "</struct>";
        }
        break;
      default: return false;
    }
    out += "</value>";
    return true;
  }

  // ---- binary: type byte, then little-endian payload ----
  static void PutU32(std::string& out, uint32_t v) {
    // The lowest byte goes first whatever the byte order of the machine: 0x01020304 is written as
    // 04 03 02 01. Reader::U64 reverses this.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  static void PutU64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  static void PutText(std::string& out, const std::string& text) {
    // The length prefix lets text hold any bytes, including zero, without escaping. Reader::Text
    // expects the same four bytes.
    PutU32(out, static_cast<uint32_t>(text.size()));
    out += text;
  }

  static bool ToBin(const Variant& v, std::string& out, int depth) {
    if (depth > kMaxDepth || VariantTypeTag(v.type_) == nullptr) return false;
    out += static_cast<char>(v.type_);
    switch (v.type_) {
      case V_NULL:
      case V_UNDEFINED: break;
      case V_BOOL:
      case V_INT8:
      case V_UINT8: out += static_cast<char>(v.value_.u8); break;
      // Sixteen-bit values take four bytes. Reading the unsigned member avoids sign extension: an
      // int16 of -1 is written as FF FF 00 00, and FromBin refuses anything above 0xFFFF in this
      // place.
      case V_INT16:
      case V_UINT16: PutU32(out, v.value_.u16); break;
      case V_INT32:
      case V_UINT32: PutU32(out, v.value_.u32); break;
      case V_INT64:
      case V_UINT64:
      // The double is written as its raw bit pattern through the shared union, so it comes back
      // bit for bit. FromBin stores the eight bytes the same way.
      case V_DOUBLE: PutU64(out, v.value_.u64); break;
      case V_TIMESTAMP:
      case V_DATE:
      case V_TIME: PutU64(out, static_cast<uint64_t>(v.GetTimeT())); break;
      case V_STR:
      case V_BYTEARRAY: PutText(out, *v.value_.bytes); break;
      case V_MAP:
      case V_TYPED_MAP:
        // The type name is written for plain maps too, so both kinds of map have one layout: type
        // name, array flag, entry count, then key and value pairs.
        PutText(out, v.value_.map->typeName);
        out += static_cast<char>(v.value_.map->isArray ? 1 : 0);
        PutU32(out, static_cast<uint32_t>(v.value_.map->entries.size()));
        for (const auto& entry : v.value_.map->entries) {
          PutText(out, entry.first);
          if (!ToBin(entry.second, out, depth + 1)) return false;
        }
        break;
      default: return false;
    }
    return true;
  }

  struct Reader {
    const uint8_t* data;
    size_t length;
    size_t pos = 0;
    bool Get(void* dst, size_t n) {
      // pos never exceeds length, so the subtraction cannot wrap. Comparing n with the remaining
      // bytes, and not pos + n with length, also avoids an overflow for a huge n. A failed read
      // moves nothing.
      if (n > length - pos) return false;
      memcpy(dst, data + pos, n);
      pos += n;
      return true;
    }
    bool U64(uint64_t& v, size_t width) {
      // The width must be at most 8, the size of this buffer. Bytes not read do not take part, so
      // a one-byte field yields 0 to 255.
      uint8_t bytes[8] = {};
      if (!Get(bytes, width)) return false;
      v = 0;
      for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
      return true;
    }
    bool Text(std::string& text) {
      uint64_t n = 0;
      // The length comes from the input, so it is checked against the remaining bytes before any
      // memory is taken for the text.
      if (!U64(n, 4) || n > length - pos) return false;
      text.assign(reinterpret_cast<const char*>(data + pos), n);
      pos += n;
      return true;
    }
  };

  static bool FromBin(Reader& r, Variant& out, int depth) {
    if (depth > kMaxDepth) return false;
    uint64_t tag = 0;
    if (!r.U64(tag, 1)) return false;
    const VariantType type = static_cast<VariantType>(tag);
    // The tag is an arbitrary input byte, so it must name a storable type before the switch relies
    // on it.
    if (type == V_NUMERIC || VariantTypeTag(type) == nullptr) return false;
    out.Reset(false);
    uint64_t raw = 0;
    switch (type) {
      case V_NULL: return true;
      case V_UNDEFINED: out.Reset(true); return true;
      case V_BOOL:
      case V_INT8:
      case V_UINT8:
        if (!r.U64(raw, 1)) return false;
        // Only 0 and 1 are accepted, so no other bit pattern ever ends up in the bool member of
        // the union.
        if (type == V_BOOL && raw > 1) return false;
        break;
      case V_INT16:
      case V_UINT16:
        if (!r.U64(raw, 4) || raw > 0xFFFF) return false;
        break;
      case V_INT32:
      case V_UINT32:
        if (!r.U64(raw, 4)) return false;
        break;
      case V_INT64:
      case V_UINT64:
      case V_DOUBLE:
        if (!r.U64(raw, 8)) return false;
        break;
      case V_TIMESTAMP:
      case V_DATE:
      case V_TIME: {
        if (!r.U64(raw, 8)) return false;
        const time_t t = static_cast<time_t>(raw);
        // The seconds are split up as UTC, so the result does not depend on the time zone of the
        // machine. gmtime_r fails when the year does not fit its field, which a damaged file can
        // cause.
        std::tm record{};
        if (gmtime_r(&t, &record) == nullptr) return false;
        out.SetTime(type, record);
        return true;
      }
      case V_STR:
      case V_BYTEARRAY: {
        std::string text;
        if (!r.Text(text)) return false;
        // Strings and byte arrays share one layout; the value is first stored as a string and the
        // tag then decides whether it is marked as a byte array.
        out = text;
        out.IsByteArray(type == V_BYTEARRAY);
        return true;
      }
      case V_MAP:
      case V_TYPED_MAP: {
        std::string typeName;
        uint64_t isArray = 0;
        uint64_t count = 0;
        if (!r.Text(typeName) || !r.U64(isArray, 1) || !r.U64(count, 4)) return false;
        // The value is null at this point; this makes it a map, which the lines below need before
        // they reach through value_.map. It also makes an entry count of 0 give an empty map.
        out.IsArray(false);
        if (type == V_TYPED_MAP) out.SetTypeName(typeName);
        out.value_.map->isArray = isArray != 0;
        // The count is not used to reserve memory. Each entry needs at least five bytes, four for
        // the key length and one for the type, so an inflated count simply fails when the input
        // runs out.
        for (uint64_t i = 0; i < count; ++i) {
          std::string key;
          if (!r.Text(key)) return false;
          Variant child;
          if (!FromBin(r, child, depth + 1)) return false;
          out.value_.map->entries[key] = std::move(child);
        }
        return true;
      }
      default: return false;
    }
    // Shared end for the fixed-size types that left the switch by break. Writing the union
    // directly is possible because Reset above released any earlier payload and these types own no
    // memory.
    out.type_ = type;
    out.value_.u64 = raw;
    return true;
  }
};

namespace {

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // An empty file still returns true with an empty string; the XML and binary readers then refuse
  // it because they find no element or type byte.
  std::ostringstream buffer;
  buffer << file.rdbuf();
  bytes = buffer.str();
  return true;
}

}  // namespace

bool Variant::SerializeToJSON(std::string& out) const {
  boost::json::value value;
  if (!VariantCodec::ToJson(*this, value, 0)) return false;
  out = boost::json::serialize(value);
  return true;
}

bool Variant::DeserializeFromJSON(const std::string& text, Variant& out, uint32_t& position) {
  if (position > text.size()) return false;
  boost::json::parse_options options;
  // This limit also protects FromJson, which recurses over the result without counting.
  options.max_depth = kMaxDepth;
  boost::json::stream_parser parser({}, options);
  boost::json::error_code ec;
  // write_some stops after one complete value and reports how much it used, so several values in
  // one text can be read by calling again with the advanced position.
  const size_t consumed = parser.write_some(text.data() + position, text.size() - position, ec);
  if (ec) return false;
  // A value that ends the text (such as a bare number) completes only at finish.
  if (!parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return false;
  // Reached only when a complete value was parsed, so on failure both out and position stay as
  // they were.
  VariantCodec::FromJson(parser.release(), out);
  position += static_cast<uint32_t>(consumed);
  return true;
}

bool Variant::SerializeToXmlElement(std::string& out, const std::string& name) const {
  // Built apart from out, which is appended to only on success; the caller may already hold text
  // there, such as the prolog written by SerializeToXml.
  std::string element;
  if (!VariantCodec::ToXml(*this, name, element, 0)) return false;
  out += element;
  return true;
}

bool Variant::SerializeToXml(std::string& out) const {
  out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  return SerializeToXmlElement(out, "");
}

bool Variant::DeserializeFromXml(const std::string& text, Variant& out) {
  static const std::string kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // The prolog is optional but is skipped only if it matches byte for byte what SerializeToXml
  // writes; otherwise parsing starts at 0.
  size_t pos = text.compare(0, kProlog.size(), kProlog) == 0 ? kProlog.size() : 0;
  Variant value;
  std::string name;
  // The element must end exactly at the end of the text, so even a trailing newline is refused.
  // The name of the root is read but dropped, and out is assigned only after every check.
  if (!VariantCodec::FromXml(text, pos, value, name, 0) || pos != text.size()) return false;
  out = std::move(value);
  return true;
}

bool Variant::SerializeToXmlFile(const std::string& path) const {
  std::string text;
  return SerializeToXml(text) && WriteWholeFile(path, text);
}

bool Variant::DeserializeFromXmlFile(const std::string& path, Variant& out) {
  std::string text;
  return ReadWholeFile(path, text) && DeserializeFromXml(text, out);
}

bool Variant::SerializeToXmlRpcElement(std::string& out) const {
  std::string element;
  if (!VariantCodec::ToXmlRpc(*this, element, 0)) return false;
  out += element;
  return true;
}

bool Variant::SerializeToXmlRpcRequest(std::string& out) const {
  // The type name supplies the method name, so only a typed map can form a request. Each entry
  // becomes one parameter in the order of the entries, and its key is not sent.
  if (type_ != V_TYPED_MAP) return false;
  std::string text = "<?xml version=\"1.0\"?><methodCall><methodName>" + XmlEscape(value_.map->typeName) +
                     "</methodName><params>";
  for (const auto& entry : value_.map->entries) {
    text += "<param>";
    // Each parameter starts again at depth 0, so the nesting limit applies to each one separately.
    if (!entry.second.SerializeToXmlRpcElement(text)) return false;
    text += "</param>";
  }
  text += "</params></methodCall>";
  out = std::move(text);
  return true;
}

bool Variant::DeserializeFromXmlRpcResponse(const std::string&, Variant&) {
  Logger::Log(2, "", 0, "DeserializeFromXmlRpcResponse", "%s not yet implemented", "DeserializeFromXmlRpcResponse");
  return false;
}

bool Variant::SerializeToBin(std::string& out) const {
  std::string bytes;
  if (!VariantCodec::ToBin(*this, bytes, 0)) return false;
  out = std::move(bytes);
  return true;
}

bool Variant::DeserializeFromBin(const uint8_t* data, size_t length, Variant& out) {
  if (data == nullptr) return false;
  VariantCodec::Reader reader{data, length};
  Variant value;
  // Bytes left over after the value make the input invalid, so a buffer holds exactly one value.
  // Parsing into a local keeps out unchanged on failure.
  if (!VariantCodec::FromBin(reader, value, 0) || reader.pos != length) return false;
  out = std::move(value);
  return true;
}

bool Variant::SerializeToBinFile(const std::string& path) const {
  std::string bytes;
  return SerializeToBin(bytes) && WriteWholeFile(path, bytes);
}

bool Variant::DeserializeFromBinFile(const std::string& path, Variant& out) {
  std::string bytes;
  return ReadWholeFile(path, bytes) &&
         DeserializeFromBin(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

bool Variant::DeserializeFromCmdLineArgs(int count, const char* const* arguments, Variant& out) {
  if (count < 1 || arguments == nullptr || arguments[0] == nullptr) return false;
  Variant result;
  result["program"] = arguments[0];
  Variant& list = result["arguments"];
  // Makes the list a map even when no arguments follow the program name. The reference stays
  // usable because nothing else is added to result while it is in use.
  list.IsArray(false);
  for (int i = 1; i < count; ++i) {
    if (arguments[i] == nullptr) return false;
    const std::string argument = arguments[i];
    // Splits at the first '=' only: "a=b=c" gives key "a" with value "b=c", "a=" gives an empty
    // string, and "a" alone gives true. A repeated key keeps the last value.
    const size_t eq = argument.find('=');
    if (eq == std::string::npos) list[argument] = true;
    else list[argument.substr(0, eq)] = argument.substr(eq + 1);
  }
  out = std::move(result);
  return true;
}
