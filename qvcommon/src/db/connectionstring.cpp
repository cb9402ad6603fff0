/*
 * Adapts libpq connection strings: one entry point adds a five second connect timeout where none
 * is given, the other replaces passwords with a fixed mask. Both first tell a URI from the
 * keyword/value form by its prefix, since the two separate their settings differently. Masking
 * builds a new string and keeps the text around the password as it was.
 */
#include "qvcommon/db/connectionstring.h"

#include <cctype>
#include <string_view>

namespace qv {

namespace {

constexpr std::string_view kMask = "****";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsUri(std::string_view text) { return StartsWith(text, "postgresql://") || StartsWith(text, "postgres://"); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Keyword/value form: "key = value" pairs separated by blanks; a value is
// either single-quoted (backslash escapes) or runs to the next blank.
std::string MaskKeywordForm(const std::string& text) {
  std::string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (IsSpace(text[i])) {
      out += text[i++];
      continue;
    }
    const size_t key_begin = i;
    while (i < n && text[i] != '=' && !IsSpace(text[i])) ++i;
    const std::string_view key(text.data() + key_begin, i - key_begin);
    // Blanks may stand on both sides of the equals sign, so "password = x" is still read as one
    // pair.
    size_t j = i;
    while (j < n && IsSpace(text[j])) ++j;
    if (j >= n || text[j] != '=') {
      // Not a pair: copy the word and go on.
      out.append(text, key_begin, i - key_begin);
      continue;
    }
    ++j;
    while (j < n && IsSpace(text[j])) ++j;
    const size_t value_begin = j;
    if (j < n && text[j] == '\'') {
      ++j;
      while (j < n && text[j] != '\'') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value. The bound keeps j from running past the end.
        if (text[j] == '\\' && j + 1 < n) ++j;
        ++j;
      }
      if (j < n) ++j;  // closing quote
    } else {
      while (j < n && !IsSpace(text[j])) {
        if (text[j] == '\\' && j + 1 < n) ++j;
        ++j;
      }
    }
    // Key, equals sign and blanks are copied as written; only the value is swapped, its quotes
    // included.
    out.append(text, key_begin, value_begin - key_begin);
    if (EqualsNoCase(key, "password")) {
      out += kMask;
    } else {
      out.append(text, value_begin, j - value_begin);
    }
    i = j;
  }
  return out;
}

// URI form: user info "user:password@" before the host (ends at the first
// "@" before any "/", as libpq reads it) and "password=" in the query.
std::string MaskUriForm(const std::string& text) {
  std::string out = text;
  const size_t authority = out.find("://") + 3;
  size_t p = authority;
  while (p < out.size() && out[p] != '@' && out[p] != '/') ++p;
  if (p < out.size() && out[p] == '@') {
    // A colon after the "@" introduces the port, so "user@host:5432" has nothing to mask here.
    const size_t colon = out.find(':', authority);
    if (colon != std::string::npos && colon < p) {
      out.replace(colon + 1, p - colon - 1, kMask);
    }
  }
  const size_t query = out.find('?', authority);
  if (query == std::string::npos) return out;
  size_t param = query + 1;
  while (param <= out.size()) {
    size_t amp = out.find('&', param);
    if (amp == std::string::npos) amp = out.size();
    const size_t eq = out.find('=', param);
    if (eq != std::string::npos && eq < amp &&
        EqualsNoCase(std::string_view(out).substr(param, eq - param), "password")) {
      out.replace(eq + 1, amp - eq - 1, kMask);
      // The mask changes the length, so the old amp no longer fits. In "?password=xy&b=2" eq is 9
      // and amp was 12; the "&" now sits at 9 + 1 + 4 = 14.
      amp = eq + 1 + kMask.size();
    }
    param = amp + 1;
  }
  return out;
}

}  // namespace

std::string AddConnectTimeout(const std::string& conn_str) {
  if (conn_str.find("connect_timeout=") != std::string::npos) {
    return conn_str;
  }
  if (!IsUri(conn_str)) {
    // An empty string gets no leading blank; "host=a" becomes "host=a connect_timeout=5".
    return conn_str.empty() ? "connect_timeout=5" : conn_str + " connect_timeout=5";
  }
  return conn_str + (conn_str.find('?') != std::string::npos ? "&connect_timeout=5" : "?connect_timeout=5");
}

std::string MaskConnectionString(const std::string& conn_str) {
  return IsUri(conn_str) ? MaskUriForm(conn_str) : MaskKeywordForm(conn_str);
}

}  // namespace qv
