/*
 * Splits URI text into named parts kept as entries of a Variant map, and puts URI text together
 * again from those parts. FromString runs parseURI and then, if asked, ResolveHostName to fill in
 * the address entries; FromVariant takes a ready map instead and checks its keys and types first.
 * The getters read through Find and give an empty, zero or false value for a missing key, so they
 * also work on a reset URI and on the short file form. A failed parse, lookup or check leaves the
 * output reset.
 */
#include "common/uri.h"

#include <netdb.h>
#include <sys/socket.h>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/textutils.h"
#include "kwel_abstraction/socketaddress.h"

#define URI_LOG(...) Logger::Log(1, "", 0, __func__, __VA_ARGS__)

namespace {

// Keys of a network-form URI with the type FromVariant demands of them.
enum class KeyKind { kString, kNumeric, kBool, kMap };
struct NetworkKey {
  const char* name;
  KeyKind kind;
};
// parseURI writes each of these except "ip", which FromString adds, so a network URI from
// FromString passes FromVariant. A key added here must also be written there, or such a URI is
// refused when it comes back as a Variant.
const NetworkKey kNetworkKeys[] = {
    {"originalUri", KeyKind::kString},
    {"fullUri", KeyKind::kString},
    {"fullUriWithAuth", KeyKind::kString},
    {"scheme", KeyKind::kString},
    {"userName", KeyKind::kString},
    {"password", KeyKind::kString},
    {"host", KeyKind::kString},
    {"port", KeyKind::kNumeric},
    {"hostAndPort", KeyKind::kString},
    {"portSpecified", KeyKind::kBool},
    {"fullDocumentPathWithParameters", KeyKind::kString},
    {"fullDocumentPath", KeyKind::kString},
    {"fullParameters", KeyKind::kString},
    {"documentPath", KeyKind::kString},
    {"document", KeyKind::kString},
    {"documentWithFullParameters", KeyKind::kString},
    {"parameters", KeyKind::kMap},
    {"ip", KeyKind::kString},
    {"ipAndPort", KeyKind::kString},
};

// The comparison is exact, so the scheme must already be in lower case, as it is in parseURI.
bool IsFileFormScheme(const std::string& scheme) { return scheme == "file" || scheme == "unix" || scheme == "ndi"; }

// Canonical decimal of 0..65535: digits only, no sign, no leading zeros.
bool ParseCanonicalPort(const std::string& text, uint16_t& port) {
  // The length limit keeps value at or below 99999, so the sum below cannot overflow.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // Printing the number back catches leading zeros: "080" gives 80, which prints as "80" and
  // differs. "0" passes here, and parseURI turns port 0 down later.
  if (value > 65535 || formatString("%u", value) != text) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Splits the document path into the path up to the document and the document.
void SplitDocument(const std::string& scheme, const std::string& path, std::string& documentPath,
                   std::string& document) {
  // path must not be empty, because path.size() - 1 would wrap around; parseURI passes text that
  // begins with "/".
  size_t slash = std::string::npos;
  const size_t colon = path.find(':');
  if (scheme.rfind("rtmp", 0) == 0 && colon != std::string::npos) {
    // rtmp stream names may hold "/" after a "mp4:"-style prefix: the
    // document starts after the last "/" before the first ":".
    const size_t from = colon < path.size() - 1 ? colon : path.size() - 1;
    // For "/vod/mp4:dir/x.mp4" the colon is at 8 and the slash found is at 4, which gives "/vod/"
    // and "mp4:dir/x.mp4".
    slash = path.rfind('/', from);
  } else {
    // The search runs backwards and stops before index 0. "/live/a/b" finds the slash at 7 and
    // gives "/live/a/" and "b"; "/live" finds none, so the fallback to 0 gives "/" and "live".
    for (size_t k = path.size() - 1; k >= 1 && slash == std::string::npos; --k) {
      if (path[k] == '/') slash = k;
    }
  }
  if (slash == std::string::npos) slash = 0;
  documentPath = path.substr(0, slash + 1);
  document = path.substr(slash + 1);
}

}  // namespace

const std::map<std::string, uint16_t>& defaultSchemePorts() {
  // Built once, on the first call. The keys are in lower case to match the scheme as parseURI
  // looks it up; a scheme that is not listed needs an explicit port in the URI.
  static const std::map<std::string, uint16_t> ports = {
      {"http", 80},   {"rtmpt", 80},  {"rtmpte", 80},  {"https", 443},    {"rtmps", 443},
      {"rtsp", 554},  {"rtmp", 1935}, {"rtmpe", 1935}, {"liveflv", 6666},
  };
  return ports;
}

URI::~URI() = default;

bool parseURI(const std::string& text, URI& out) {
  out.Reset();
  std::string trimmed = text;
  trim(trimmed);
  if (trimmed.empty()) {
    URI_LOG("Empty uri");
    return false;
  }
  const size_t schemeEnd = trimmed.find("://");
  if (schemeEnd == std::string::npos) {
    URI_LOG("Unable to determine scheme");
    return false;
  }
  std::string scheme = trimmed.substr(0, schemeEnd);
  toLowerCase(scheme);
  size_t q = schemeEnd + 3;

  if (IsFileFormScheme(scheme)) {
    out.Scheme(scheme);
    out.IsFileScheme(true);
    out.FullDocumentPath(trimmed.substr(q));
    return true;
  }

  // 0 means that no port is known yet; the check before the entries are written relies on it.
  uint16_t port = 0;
  const auto known = defaultSchemePorts().find(scheme);
  if (known != defaultSchemePorts().end()) port = known->second;

  // User information: an "@" before the first "/" of the rest.
  std::string fullUri = text;
  std::string userName;
  std::string password;
  const size_t at = trimmed.find('@', q);
  const size_t firstSlash = trimmed.find('/', q);
  if (at != std::string::npos && (firstSlash == std::string::npos || at < firstSlash)) {
    const std::string userInfo = trimmed.substr(q, at - q);
    fullUri = trimmed.substr(0, q) + trimmed.substr(at + 1);
    q = at + 1;
    // The split comes before decoding, so an escaped colon in the user name is not taken for the
    // separator. Only the first ":" splits, so the password may hold more of them; without one the
    // password is empty.
    const size_t colon = userInfo.find(':');
    const std::string rawUser = userInfo.substr(0, colon);
    const std::string rawPassword = colon == std::string::npos ? "" : userInfo.substr(colon + 1);
    // Decoded quietly: a malformed escape must not put the secret in the log.
    if (rawUser.empty() || !urlDecodeQuiet(rawUser, userName) || !urlDecodeQuiet(rawPassword, password)) {
      URI_LOG("Invalid username/password specified");
      return false;
    }
  }

  const size_t slash = trimmed.find('/', q);
  std::string authority = slash == std::string::npos ? trimmed.substr(q) : trimmed.substr(q, slash - q);
  const std::string withParameters = slash == std::string::npos ? "/" : trimmed.substr(slash);
  trim(authority);
  if (authority.empty()) {
    URI_LOG("Invalid host:port specified");
    return false;
  }

  std::string host = authority;
  bool portSpecified = false;
  const bool bracketed = authority[0] == '[';
  // An IPv6 literal holds colons itself, so only "]:" ends a bracketed host. For "[::1]:1935" the
  // separator is at 4: the host is cut to "[::1", gets its "]" back, and the port text starts at
  // 6.
  const size_t separator = bracketed ? authority.find("]:") : authority.find(':');
  if (separator != std::string::npos) {
    host = authority.substr(0, separator);
    trim(host);
    if (bracketed) host += "]";
    const std::string portText = authority.substr(separator + (bracketed ? 2 : 1));
    uint16_t explicitPort = 0;
    if (!ParseCanonicalPort(portText, explicitPort)) {
      // An "@" left in the text means user information that was not taken as
      // such (a "/" inside a password, say): the port text may be part of the
      // password, so it is not quoted.
      if (trimmed.find('@', q) != std::string::npos) {
        URI_LOG("Invalid port number specified");
      } else {
        URI_LOG("Invalid port number specified: `%s`", portText.c_str());
      }
      return false;
    }
    port = explicitPort;
    portSpecified = true;
  }

  std::string fullDocumentPath = "/";
  std::string fullParameters;
  std::string documentPath = "/";
  std::string document;
  std::string documentWithFullParameters;
  Variant parameters;
  // Turns the null value into an empty map, so "parameters" has the type V_MAP that FromVariant
  // demands even when the URI has no query.
  parameters.IsArray(false);
  if (withParameters != "/") {
    const size_t question = withParameters.find('?');
    fullDocumentPath = withParameters.substr(0, question);
    if (question != std::string::npos) {
      fullParameters = withParameters.substr(question + 1);
      trim(fullParameters);
    }
    if (!fullParameters.empty()) {
      std::vector<std::string> pieces;
      splitString(fullParameters, "&", pieces);
      for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        const std::string name = piece.substr(0, equals);
        if (name.empty()) continue;
        // The value is kept as written, further "=" included, and a repeated name overwrites the
        // earlier one: "a=1&b&a=x=y" ends as a: "x=y" and b: "".
        parameters[name] = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
      }
    }
    SplitDocument(scheme, fullDocumentPath, documentPath, document);
    documentWithFullParameters = document;
    if (!fullParameters.empty()) documentWithFullParameters += "?" + fullParameters;
  }

  // Reached with 0 by an unknown scheme without a port and also by an explicit ":0".
  if (port == 0) {
    URI_LOG("Invalid URI. No port specified and the scheme `%s` is unknown", scheme.c_str());
    return false;
  }

  // Entries are written only now that every check has passed, so a failing network URI leaves none
  // behind.
  out["originalUri"] = trimmed;
  out["fullUri"] = fullUri;
  out["fullUriWithAuth"] = text;
  out.Scheme(scheme);
  out.IsFileScheme(false);
  out["userName"] = userName;
  out["password"] = password;
  out["host"] = host;
  out["port"] = port;
  out["hostAndPort"] = authority;
  out.IpAndPort("");
  out["portSpecified"] = portSpecified;
  out["fullDocumentPathWithParameters"] = withParameters;
  out.FullDocumentPath(fullDocumentPath);
  out["fullParameters"] = fullParameters;
  out["documentPath"] = documentPath;
  out["document"] = document;
  out["documentWithFullParameters"] = documentWithFullParameters;
  out["parameters"] = parameters;
  return true;
}

// Gives the numeric address twice: ip is bare, and ipForUri has brackets where a port may follow.
// Host "[::1]" gives "::1" and "[::1]". On failure ip is empty and ipForUri is left untouched.
bool ResolveHostName(const std::string& host, std::string& ip, std::string& ipForUri) {
  ip.clear();
  if (host.empty()) return false;
  std::string lookup = host;
  bool brackets = false;
  if (host[0] == '[') {
    if (host.size() < 2) return false;
    // Drops the first and last character, so a bracketed host must end in "]", as parseURI leaves
    // it.
    lookup = host.substr(1, host.size() - 2);
    brackets = true;
  } else if (host.find(':') != std::string::npos) {
    if (host == ":") return false;
    brackets = true;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  const int err = kwel::abstraction::LookupFirstAddress(lookup, nullptr, address, length);
  if (err != 0) {
    URI_LOG("Error encountered while translating string into address: (%d) %s", err, gai_strerror(err));
    return false;
  }
  std::string numeric;
  const int nameErr = kwel::abstraction::NumericHostOf(address, numeric);
  if (nameErr != 0) {
    URI_LOG("Error encountered while translating address into string: (%d) %s", nameErr, gai_strerror(nameErr));
    return false;
  }
  ip = numeric;
  ipForUri = brackets ? "[" + numeric + "]" : numeric;
  return true;
}

bool URI::FromString(const std::string& text, bool resolveHost, URI& out) {
  if (!parseURI(text, out)) {
    out.Reset();
    return false;
  }
  if (out.IsFileScheme()) return true;
  if (!resolveHost) {
    // The address entries are present but empty, because FromVariant looks for both keys.
    out.Ip("");
    out.IpAndPort("");
    return true;
  }
  const std::string host = out.Host();
  std::string ip;
  std::string ipForUri;
  if (!ResolveHostName(host, ip, ipForUri)) {
    URI_LOG("Unable to resolve host: %s", host.c_str());
    out.Reset();
    return false;
  }
  const uint16_t port = out.Port();
  out.Ip(ip);
  out.IpAndPort(port != 0 ? ipForUri + formatString(":%u", port) : ipForUri);
  return true;
}

bool URI::FromVariant(const Variant& source, URI& out) {
  out.Reset();
  // A V_TYPED_MAP is refused too, since this compares the exact type.
  if (source != V_MAP) {
    URI_LOG("Variant is not a map");
    return false;
  }
  for (const NetworkKey& key : kNetworkKeys) {
    if (!source.HasKey(key.name, true)) {
      URI_LOG("One or more type mismatch");
      return false;
    }
    const Variant& value = source[key.name];
    bool typed = false;
    switch (key.kind) {
      case KeyKind::kString: typed = value == V_STR; break;
      // Any numeric type will do, because Variant::Compact may have narrowed the port: 1935
      // becomes a V_INT16.
      case KeyKind::kNumeric: typed = value.IsNumeric(); break;
      case KeyKind::kBool: typed = value == V_BOOL; break;
      case KeyKind::kMap: typed = value == V_MAP; break;
    }
    if (!typed) {
      URI_LOG("One or more type mismatch");
      return false;
    }
  }
  // Assigns through the base class, which deep-copies the whole map, keys outside the table
  // included.
  static_cast<Variant&>(out) = source;
  return true;
}

std::string URI::ComposeBase() const {
  const std::string scheme = Scheme();
  const std::string host = Host();
  const std::string documentPath = DocumentPath();
  // Without one of these three parts there is no usable base, and Compose passes the empty string
  // on.
  if (scheme.empty() || host.empty() || documentPath.empty()) return "";
  std::string out = scheme + "://";
  const std::string userName = UserName();
  const std::string password = Password();
  // Credentials appear only when both parts are set; a user name without a password is left out.
  if (!userName.empty() && !password.empty()) out += userName + ":" + password + "@";
  out += host;
  if (PortSpecified()) out += formatString(":%u", static_cast<unsigned>(Port()));
  return out + documentPath;
}

std::string URI::Compose(const std::string& document, bool withParameters) const {
  std::string out = ComposeBase();
  if (out.empty()) return out;
  out += document;
  const std::string parameters = FullParameters();
  if (withParameters && !parameters.empty()) out += "?" + parameters;
  return out;
}

// The type test comes first because HasKey logs an error on a value that is not a map. The pointer
// refers to an entry owned by this URI, so it must not outlive a change to that entry.
const Variant* URI::Find(const char* key) const {
  if (*this != V_MAP || !HasKey(key, true)) return nullptr;
  return &(*this)[key];
}

// Only a missing key gives an empty string; an entry that is null or a map makes the string cast
// throw.
std::string URI::StringOf(const char* key) const {
  const Variant* value = Find(key);
  return value != nullptr ? static_cast<std::string>(*value) : std::string();
}

uint16_t URI::Port() const {
  const Variant* value = Find("port");
  return value != nullptr ? static_cast<uint16_t>(*value) : 0;
}

bool URI::PortSpecified() const {
  const Variant* value = Find("portSpecified");
  return value != nullptr && static_cast<bool>(*value);
}

// A missing flag counts as false, so a map accepted by FromVariant without this key is treated as
// a network URI.
bool URI::IsFileScheme() const {
  const Variant* value = Find("isFileScheme");
  return value != nullptr && static_cast<bool>(*value);
}

std::string URI::Host() const { return StringOf("host"); }
std::string URI::FullDocumentPath() const { return StringOf("fullDocumentPath"); }
std::string URI::Scheme() const { return StringOf("scheme"); }
std::string URI::UserName() const { return StringOf("userName"); }
std::string URI::Password() const { return StringOf("password"); }
std::string URI::DocumentPath() const { return StringOf("documentPath"); }
std::string URI::FullParameters() const { return StringOf("fullParameters"); }

// The setters use the inserting subscript, so the first one called on a reset URI also turns it
// into a map.
void URI::Scheme(const std::string& value) { (*this)["scheme"] = value; }
void URI::IsFileScheme(bool value) { (*this)["isFileScheme"] = value; }
void URI::FullDocumentPath(const std::string& value) { (*this)["fullDocumentPath"] = value; }
void URI::Ip(const std::string& value) { (*this)["ip"] = value; }
void URI::IpAndPort(const std::string& value) { (*this)["ipAndPort"] = value; }
