// A parsed URI: a Variant map whose keys hold every piece a caller may want
// (scheme, user, password, host, port, path, document, query parameters).
// The transcoder front end and the export tool parse the transcoding
// service's address with URI::FromString and then use either the socket
// path of a file-form URI ("file", "unix", "ndi") or host and port.
//
// The map keeps "userName", "password" and "fullUriWithAuth" for callers,
// but nothing here logs them: the URI never dumps its map, and the user
// information is decoded without any log line. Lines that name a URI must
// use "fullUri". A URI belongs to the thread that fills it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/variant.h"

class URI : public Variant {
 public:
  URI() = default;
  URI(const URI&) = default;
  URI& operator=(const URI&) = default;
  ~URI() override;

  // parseURI, then (when asked and not file form) host resolution into "ip"
  // and "ipAndPort". On failure out is V_NULL and false is returned.
  static bool FromString(const std::string& text, bool resolveHost, URI& out);
  // Copies a map that holds every network-form key with its type.
  static bool FromVariant(const Variant& source, URI& out);

  // scheme://[user:password@]host[:port]documentPath; "" when scheme, host or
  // document path is empty.
  std::string ComposeBase() const;
  // ComposeBase, the document and, when asked, "?" and the parameters.
  std::string Compose(const std::string& document, bool withParameters) const;

  // Readers: the key's value, or the default ("", 0, false) when absent.
  uint16_t Port() const;
  std::string Host() const;
  bool PortSpecified() const;
  std::string FullDocumentPath() const;
  bool IsFileScheme() const;
  std::string Scheme() const;
  std::string UserName() const;
  std::string Password() const;
  std::string DocumentPath() const;
  std::string FullParameters() const;

  // Writers.
  void Scheme(const std::string& value);
  void IsFileScheme(bool value);
  void FullDocumentPath(const std::string& value);
  void Ip(const std::string& value);
  void IpAndPort(const std::string& value);

 private:
  const Variant* Find(const char* key) const;
  std::string StringOf(const char* key) const;
};

// The parser behind URI::FromString.
bool parseURI(const std::string& text, URI& out);

// Numeric address of a host text ("[v6]" unbracketed for the look-up);
// ipForUri is the address bracketed again when the host was an IPv6 literal.
bool ResolveHostName(const std::string& host, std::string& ip, std::string& ipForUri);

// Scheme to default port; read-only once built.
const std::map<std::string, uint16_t>& defaultSchemePorts();
