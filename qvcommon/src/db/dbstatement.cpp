/*
 * Turns C++ values into the text parameters of one SQL statement, and builds log line heads and
 * file paths from their parts. Each Add call appends one entry to values_, so the order of the
 * calls decides which value becomes $1, $2 and so on. The calls return the same object and can be
 * chained. Several typed overloads only convert their value and pass it on to the text or the
 * 64-bit overload.
 */
#include "db/dbstatement.h"

#include <filesystem>

#include "common/textutils.h"
#include "qvcommon/db/dbconversions.h"

namespace qv {

DbParams& DbParams::Add(const std::string& text) {
  values_.emplace_back(text);
  return *this;
}

// The texts a and b"c become {"a","b\"c"}. An empty set becomes {}, which = ANY matches with
// nothing.
DbParams& DbParams::AddTextArray(const std::set<std::string>& texts) {
  // Every element is quoted, with its quotes and backslashes escaped, so
  // that no text can end an element or the array.
  std::string literal = "{";
  for (const std::string& text : texts) {
    if (literal.size() > 1) literal += ',';
    literal += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  values_.emplace_back(std::move(literal));
  return *this;
}

// Without this overload a string literal would pick Add(bool), since pointer to bool is a standard
// conversion and beats the one to std::string. The text must not be null.
DbParams& DbParams::Add(const char* text) {
  values_.emplace_back(std::string(text));
  return *this;
}

DbParams& DbParams::Add(int64_t value) {
  values_.emplace_back(std::to_string(value));
  return *this;
}

DbParams& DbParams::Add(int32_t value) { return Add(static_cast<int64_t>(value)); }

DbParams& DbParams::Add(uint32_t value) { return Add(static_cast<int64_t>(value)); }

// Values above the signed range come out negative: 2^64 - 1 is sent as -1.
DbParams& DbParams::Add(uint64_t value) { return Add(static_cast<int64_t>(value)); }

DbParams& DbParams::Add(bool value) {
  values_.emplace_back(value ? "true" : "false");
  return *this;
}

DbParams& DbParams::AddNull() {
  values_.emplace_back(std::nullopt);
  return *this;
}

DbParams& DbParams::AddOptional(const std::string& text) { return text.empty() ? AddNull() : Add(text); }

DbParams& DbParams::Add(StreamChannel channel) { return Add(StreamChannelToInt(channel)); }

DbParams& DbParams::Add(StreamType type) { return Add(StreamTypeName(type)); }

std::string DbParams::ToString() const {
  std::string text;
  for (const auto& value : values_) {
    if (!text.empty()) text += ", ";
    // Values are often a client's texts (ids, event ids) as they came.
    text += value ? escapeText(*value) : "NULL";
  }
  return text;
}

std::string DbLineHead(const std::string& prefix, const char* marker, const char* method) {
  std::string head;
  if (!prefix.empty()) {
    head = "[" + prefix + "] ";
  }
  head += marker;
  head += "Db::";
  head += method;
  head += ' ';
  return head;
}

std::string JoinFolderAndFile(const std::string& folder, const std::string& file) {
  return (std::filesystem::path(folder) / std::filesystem::path(file)).generic_string();
}

void SplitPath(const std::string& path, std::string& folder, std::string& file) {
  const std::filesystem::path p(path);
  folder = p.parent_path().generic_string();
  file = p.filename().generic_string();
}

}  // namespace qv
