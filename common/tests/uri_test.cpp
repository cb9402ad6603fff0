#include "common/uri.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/logcapture.h"
#include "support/network.h"

namespace {

using kwel::testsupport::LoggerCapture;

using Expected = std::vector<std::pair<std::string, Variant>>;

Variant Params(const std::vector<std::pair<std::string, std::string>>& entries) {
  Variant map;
  map.IsArray(false);
  for (const auto& [name, value] : entries) map[name] = value;
  return map;
}

struct ParseCase {
  std::string name;
  std::string input;
  Expected keys;          // checked on success
  std::string failure;    // the logged line on failure
};

std::vector<ParseCase> Cases() {
  const uint16_t p80 = 80, p554 = 554, p1935 = 1935, p8554 = 8554, p8080 = 8080, p81 = 81;
  const std::string query = "a=1&b&=3&c=";
  return {
      {"unix socket", "unix:///var/run/qdm/qdm",
       {{"scheme", "unix"}, {"isFileScheme", true}, {"fullDocumentPath", "/var/run/qdm/qdm"}}, ""},
      {"capital scheme", "UNIX:///tmp/sock", {{"scheme", "unix"}, {"fullDocumentPath", "/tmp/sock"}}, ""},
      {"relative file", "file://relative/path", {{"scheme", "file"}, {"fullDocumentPath", "relative/path"}}, ""},
      {"ndi", " ndi://source ", {{"scheme", "ndi"}, {"fullDocumentPath", "source"}}, ""},
      {"http host alone", "http://example.com",
       {{"scheme", "http"}, {"isFileScheme", false}, {"host", "example.com"}, {"port", p80},
        {"portSpecified", false}, {"hostAndPort", "example.com"}, {"fullDocumentPathWithParameters", "/"},
        {"fullDocumentPath", "/"}, {"documentPath", "/"}, {"document", ""}, {"documentWithFullParameters", ""},
        {"fullParameters", ""}, {"parameters", Params({})}, {"fullUri", "http://example.com"},
        {"userName", ""}, {"password", ""}, {"ip", ""}, {"ipAndPort", ""}},
       ""},
      {"rtsp query", "rtsp://cam:8554/live/main?" + query,
       {{"host", "cam"}, {"port", p8554}, {"portSpecified", true}, {"hostAndPort", "cam:8554"},
        {"fullDocumentPath", "/live/main"}, {"fullDocumentPathWithParameters", "/live/main?" + query},
        {"documentPath", "/live/"}, {"document", "main"}, {"fullParameters", query},
        {"documentWithFullParameters", "main?" + query}, {"parameters", Params({{"a", "1"}, {"b", ""}, {"c", ""}})},
        {"fullUri", "rtsp://cam:8554/live/main?" + query}},
       ""},
      {"user without password", "rtsp://admin@cam:8554/live/main?" + query,
       {{"userName", "admin"}, {"password", ""}, {"host", "cam"}, {"port", p8554},
        {"fullUri", "rtsp://cam:8554/live/main?" + query},
        {"fullUriWithAuth", "rtsp://admin@cam:8554/live/main?" + query}},
       ""},
      {"escaped at signs", "rtsp://us%40er:p%40ss@cam/x",
       {{"userName", "us@er"}, {"password", "p@ss"}, {"host", "cam"}, {"port", p554}, {"fullUri", "rtsp://cam/x"}},
       ""},
      {"password without user", "rtsp://:secret@cam/x", {}, "Invalid username/password specified"},
      {"at right after scheme", "rtsp://@cam/x", {}, "Invalid username/password specified"},
      {"unknown scheme without port", "tcp://host", {}, "Invalid URI. No port specified and the scheme `tcp` is unknown"},
      {"explicit port 0", "HTTP://host:0/", {}, "Invalid URI. No port specified and the scheme `http` is unknown"},
      {"unknown scheme with port", "tcp://host:9000", {{"scheme", "tcp"}, {"port", uint16_t(9000)}}, ""},
      {"leading zero", "http://host:080/", {}, "Invalid port number specified: `080`"},
      {"sign", "http://host:+80/", {}, "Invalid port number specified: `+80`"},
      {"blank", "http://host: 80/", {}, "Invalid port number specified: ` 80`"},
      {"too large", "http://host:65536/", {}, "Invalid port number specified: `65536`"},
      {"no digits", "http://host:/", {}, "Invalid port number specified: ``"},
      {"letters", "http://host:8a/", {}, "Invalid port number specified: `8a`"},
      {"largest port", "http://host:65535/", {{"port", uint16_t(65535)}, {"portSpecified", true}}, ""},
      {"ipv6 with port", "http://[::1]:8080/x", {{"host", "[::1]"}, {"port", p8080}, {"portSpecified", true}}, ""},
      {"ipv6 default port", "http://[::1]/x", {{"host", "[::1]"}, {"port", p80}, {"portSpecified", false}}, ""},
      {"unbracketed ipv6", "http://::1:80/", {}, "Invalid port number specified: `:1:80`"},
      {"empty host with port", "rtsp://:554/x", {{"host", ""}, {"port", p554}, {"hostAndPort", ":554"}}, ""},
      {"at after slash", "http://host/path@x",
       {{"host", "host"}, {"userName", ""}, {"fullDocumentPath", "/path@x"}, {"document", "path@x"}}, ""},
      {"query without slash", "http://host?x=1",
       {{"host", "host?x=1"}, {"fullDocumentPathWithParameters", "/"}, {"parameters", Params({})}}, ""},
      {"trimmed", "  http://host:81/a \t\r\n",
       {{"originalUri", "http://host:81/a"}, {"fullUri", "  http://host:81/a \t\r\n"},
        {"fullUriWithAuth", "  http://host:81/a \t\r\n"}, {"port", p81}, {"document", "a"}}, ""},
      {"trimmed with user", " http://u:p@host/a ",
       {{"fullUri", "http://host/a"}, {"fullUriWithAuth", " http://u:p@host/a "}, {"userName", "u"},
        {"password", "p"}}, ""},
      {"rtmp stream name", "rtmp://fms/app/mp4:folder/stream",
       {{"port", p1935}, {"documentPath", "/app/"}, {"document", "mp4:folder/stream"},
        {"fullDocumentPath", "/app/mp4:folder/stream"}}, ""},
      {"rtmp without colon", "rtmp://fms/app/inst/stream", {{"documentPath", "/app/inst/"}, {"document", "stream"}}, ""},
      {"duplicate parameter", "http://h/d?k=1&k=2", {{"parameters", Params({{"k", "2"}})}}, ""},
      {"empty", "", {}, "Empty uri"},
      {"blank only", " \t\r\n", {}, "Empty uri"},
      {"no scheme", "host:80", {}, "Unable to determine scheme"},
      {"no authority", "http://", {}, "Invalid host:port specified"},
      {"blank authority", "http:// /x", {}, "Invalid host:port specified"},
  };
}

TEST(URITest, FromStringTable) {
  LoggerCapture log;
  for (const auto& c : Cases()) {
    log.Clear();
    URI uri;
    ASSERT_TRUE(URI::FromString("http://stale:1/old", false, uri));
    const bool ok = URI::FromString(c.input, false, uri);
    EXPECT_EQ(ok, c.failure.empty()) << c.name;
    if (ok) {
      EXPECT_TRUE(log.Lines().empty()) << c.name;
      for (const auto& [key, value] : c.keys) {
        EXPECT_TRUE(uri.HasKey(key, true)) << c.name << " " << key;
        EXPECT_TRUE(uri[key] == value) << c.name << " " << key << ":\n" << uri[key].ToString();
      }
      if (uri.IsFileScheme()) {
        EXPECT_EQ(uri.MapSize(), 3u) << c.name;
      } else {
        EXPECT_EQ(uri.MapSize(), 20u) << c.name;
        EXPECT_TRUE(uri["fullUriWithAuth"] == c.input) << c.name;
      }
      continue;
    }
    ASSERT_EQ(log.Lines().size(), 1u) << c.name;
    EXPECT_EQ(log.Lines()[0].message, c.failure) << c.name;
    EXPECT_EQ(log.Lines()[0].function, "parseURI") << c.name;
    EXPECT_EQ(log.Lines()[0].file, "") << c.name;
    EXPECT_EQ(log.Lines()[0].level, 1) << c.name;
    // A failed parse leaves nothing behind: every reader gives its default.
    EXPECT_EQ(uri.GetType(), V_NULL) << c.name;
    EXPECT_EQ(uri.Port(), 0) << c.name;
    EXPECT_EQ(uri.Host(), "") << c.name;
    EXPECT_FALSE(uri.PortSpecified()) << c.name;
    EXPECT_EQ(uri.FullDocumentPath(), "") << c.name;
    EXPECT_FALSE(uri.IsFileScheme()) << c.name;
    EXPECT_EQ(uri.Scheme(), "") << c.name;
  }
}

TEST(URITest, ReadersOfTheCallers) {
  URI uri;
  ASSERT_TRUE(URI::FromString("unix:///var/run/qdm/qdm", false, uri));
  EXPECT_TRUE(uri.IsFileScheme());
  EXPECT_EQ(uri.FullDocumentPath(), "/var/run/qdm/qdm");
  EXPECT_FALSE(uri.PortSpecified());
  EXPECT_EQ(uri.Port(), 0);
  ASSERT_TRUE(URI::FromString("tcp://10.0.0.5:7550", false, uri));
  EXPECT_FALSE(uri.IsFileScheme());
  EXPECT_TRUE(uri.PortSpecified());
  EXPECT_EQ(uri.Host(), "10.0.0.5");
  EXPECT_EQ(uri.Port(), 7550);
  EXPECT_EQ(uri.FullDocumentPath(), "/");
}

TEST(URITest, ResolvesIPv6Literals) {
  if (!kwel::testsupport::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  URI uri;
  ASSERT_TRUE(URI::FromString("http://[::1]:8080/x", true, uri));
  EXPECT_TRUE(uri["ip"] == "::1");
  EXPECT_TRUE(uri["ipAndPort"] == "[::1]:8080");
  std::string resolved, forUri;
  EXPECT_TRUE(ResolveHostName("[::1]", resolved, forUri));
  EXPECT_EQ(resolved, "::1");
  EXPECT_EQ(forUri, "[::1]");
  EXPECT_TRUE(ResolveHostName("::1", resolved, forUri));
  EXPECT_EQ(forUri, "[::1]");
}

TEST(URITest, ResolvesNumericAndLoopbackHosts) {
  URI uri;
  ASSERT_TRUE(URI::FromString("rtsp://127.0.0.1/x", true, uri));
  EXPECT_TRUE(uri["ip"] == "127.0.0.1");
  EXPECT_TRUE(uri["ipAndPort"] == "127.0.0.1:554");
  ASSERT_TRUE(URI::FromString("http://localhost:81/", true, uri));
  // Which loopback a name resolves to first is the resolver's choice.
  const std::string ip = uri["ip"];
  EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
  EXPECT_TRUE(uri["ipAndPort"] == ip + ":81");
  // File forms are not resolved.
  ASSERT_TRUE(URI::FromString("unix:///run/x", true, uri));
  EXPECT_FALSE(uri.HasKey("ip", true));

  std::string resolved, forUri;
  EXPECT_TRUE(ResolveHostName("127.0.0.1", resolved, forUri));
  EXPECT_EQ(forUri, "127.0.0.1");

  LoggerCapture log;
  for (const char* silent : {"", "[", ":"}) {
    resolved = "stale";
    EXPECT_FALSE(ResolveHostName(silent, resolved, forUri)) << silent;
    EXPECT_EQ(resolved, "") << silent;
  }
  EXPECT_TRUE(log.Lines().empty());

  // "[]" leaves an empty name for the look-up, which fails at once.
  ASSERT_FALSE(URI::FromString("http://[]:80/", true, uri));
  EXPECT_EQ(uri.GetType(), V_NULL);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].function, "ResolveHostName");
  EXPECT_EQ(lines[0].message.rfind("Error encountered while translating string into address: (", 0), 0u);
  EXPECT_EQ(lines[1].function, "FromString");
  EXPECT_EQ(lines[1].message, "Unable to resolve host: []");
}

TEST(URITest, FromVariantAndComposeRoundTrip) {
  URI parsed;
  ASSERT_TRUE(URI::FromString("rtsp://user:pw@cam:8554/live/main?a=1&b=2", false, parsed));
  EXPECT_EQ(parsed.ComposeBase(), "rtsp://user:pw@cam:8554/live/");
  EXPECT_EQ(parsed.Compose("main", true), "rtsp://user:pw@cam:8554/live/main?a=1&b=2");
  EXPECT_EQ(parsed.Compose("other", false), "rtsp://user:pw@cam:8554/live/other");

  const Variant plain = parsed;
  URI copy;
  ASSERT_TRUE(URI::FromVariant(plain, copy));
  EXPECT_TRUE(static_cast<const Variant&>(copy) == plain);
  EXPECT_EQ(copy.Compose("main", true), parsed.Compose("main", true));
  URI reparsed;
  ASSERT_TRUE(URI::FromString(copy.Compose("main", true), false, reparsed));
  EXPECT_TRUE(reparsed["parameters"] == parsed["parameters"]);
  EXPECT_EQ(reparsed.Port(), 8554);

  URI noUser;
  ASSERT_TRUE(URI::FromString("http://host/a/b", false, noUser));
  EXPECT_EQ(noUser.ComposeBase(), "http://host/a/");  // no port part without an explicit port
  ASSERT_TRUE(URI::FromString("http://only@host:8080/a/b?x=1", false, noUser));
  EXPECT_EQ(noUser.Compose("b", true), "http://host:8080/a/b?x=1");  // user information needs both parts
  EXPECT_EQ(URI().ComposeBase(), "");
  EXPECT_EQ(URI().Compose("x", true), "");

  LoggerCapture log;
  URI out = parsed;
  EXPECT_FALSE(URI::FromVariant(Variant("rtsp://cam/x"), out));
  EXPECT_EQ(out.GetType(), V_NULL);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Variant is not a map"});

  struct Broken {
    const char* key;
    Variant value;
  };
  const std::vector<Broken> broken = {
      {"port", Variant("8554")}, {"portSpecified", Variant(uint8_t(1))}, {"parameters", Variant("a=1")},
      {"host", Variant(int32_t(5))}, {"ip", Variant()},
  };
  for (const auto& b : broken) {
    log.Clear();
    Variant changed = plain;
    changed[b.key] = b.value;
    EXPECT_FALSE(URI::FromVariant(changed, out)) << b.key;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"One or more type mismatch"}) << b.key;
  }
  log.Clear();
  Variant missing = plain;
  missing.RemoveKey("documentPath", true);
  EXPECT_FALSE(URI::FromVariant(missing, out));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"One or more type mismatch"});
  // Any numeric port type is accepted.
  Variant widened = plain;
  widened["port"] = uint64_t(8554);
  EXPECT_TRUE(URI::FromVariant(widened, out));
  EXPECT_EQ(out.Port(), 8554);
}

TEST(URITest, CredentialsNeverReachTheLog) {
  LoggerCapture log;
  URI uri;
  // A malformed escape in the password fails the parse without quoting it.
  EXPECT_FALSE(URI::FromString("rtsp://operator:Zq7%zzKestrelMoon@cam:554/live", false, uri));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Invalid username/password specified"});
  EXPECT_FALSE(URI::FromString("rtsp://Zq7%4KestrelUser:x@cam/live", false, uri));
  // Other failures of a URI with credentials name none of them either.
  EXPECT_FALSE(URI::FromString("rtsp://operator:Zq7KestrelMoon@cam:99999/live", false, uri));
  EXPECT_FALSE(URI::FromString("tcp://operator:Zq7KestrelMoon@cam/live", false, uri));
  EXPECT_FALSE(URI::FromString("http://operator:Zq7KestrelMoon@[]:80/", true, uri));
  // A "/" inside the password pushes the "@" into the path: what looks like the
  // port is then a piece of the password.
  EXPECT_FALSE(URI::FromString("tcp://operator:Zq7Kes/trelMoon@cam:80/", false, uri));
  ASSERT_TRUE(URI::FromString("rtsp://operator:Zq7%21KestrelMoon@cam/live", false, uri));
  EXPECT_EQ(uri.Password(), "Zq7!KestrelMoon");
  EXPECT_EQ(uri.UserName(), "operator");
  EXPECT_TRUE(uri["fullUri"] == "rtsp://cam/live");
  const std::string all = log.AllText();
  for (const char* secret : {"Zq7", "Kestrel", "Moon", "operator", "%zz"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
  }
  EXPECT_EQ(log.Lines().size(), 7u) << all;
}

TEST(URITest, DefaultSchemePorts) {
  const std::map<std::string, uint16_t> expected = {
      {"http", 80},   {"rtmpt", 80},  {"rtmpte", 80},  {"https", 443},    {"rtmps", 443},
      {"rtsp", 554},  {"rtmp", 1935}, {"rtmpe", 1935}, {"liveflv", 6666},
  };
  EXPECT_EQ(defaultSchemePorts(), expected);
}

}  // namespace
