/*
 * Converts bytes to and from hex, percent-encoded, base64 and bit text, and provides RC4, MD5,
 * HMAC and a streaming SHA-256 on top of OpenSSL. Hex and percent decoding share one digit
 * decoder. The text functions return "" on failure, which looks the same as an empty result, while
 * the HMAC and stream functions return false. RC4 state and the SHA-256 stream keep their position
 * between calls, so the order of calls matters.
 */
#include "common/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/logger.h"

// __func__ expands where the macro is used, so each line names the function that failed.
#define CRYPTO_LOG(...) Logger::Log(1, "", 0, __func__, __VA_ARGS__)

namespace {

// Accepts both cases and gives -1 for anything else: 'b' is 1 past 'a' and gives 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs of hex digits; bad is set to the first offending character.
bool DecodeHexPairs(const char* text, uint32_t length, std::string& out, char& bad) {
  out.clear();
  out.reserve(length / 2);
  // Stops before a lone last digit, which would be ignored; callers pass even lengths.
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) {
      bad = high < 0 ? text[i] : text[i + 1];
      out.clear();
      return false;
    }
    out += static_cast<char>((high << 4) | low);
  }
  return true;
}

// The one percent-decoder. The quiet form writes no line at all: its input
// may be a secret that must not reach the log.
bool PercentDecode(const char* text, size_t length, bool quiet, std::string& out) {
  out.clear();
  out.reserve(length);
  bool ok = true;
  for (size_t i = 0; ok && i < length; ++i) {
    // Everything except a percent sign is copied as it stands, so a plus sign is not turned into a
    // blank.
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    std::string byte;
    // Both digits must lie inside the text. In "a%20" the sign is at 1 and 3 < 4 holds; in "%2" 2
    // < 2 fails, byte stays empty and the whole decoding fails.
    if (i + 2 < length) {
      char bad = 0;
      // unhex writes its own line for a bad digit before ours.
      if (quiet) DecodeHexPairs(text + i + 1, 2, byte, bad);
      else byte = unhex(text + i + 1, 2);
    }
    // A decoded byte has size 1 even for %00, so an empty string can only mean failure.
    ok = !byte.empty();
    out += byte;
    // Passes the two digits; the loop increment passes the percent sign.
    i += 2;
  }
  if (ok) return true;
  out.clear();
  if (!quiet) {
    Logger::Log(1, "", 0, "urlDecode", "Invalid input for url decode: `%.*s`", static_cast<int>(length), text);
  }
  return false;
}

// Frees the whole chain, so one pointer to its head owns both the filter and the BIO behind it.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

}  // namespace

// Writes two lowercase digits per byte, high half first: 0x3F gives "3f".
std::string bytesToHex(const void* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return "";
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.resize(static_cast<size_t>(length) * 2);
  for (uint32_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  return out;
}

// An odd length is refused silently here, whereas the string overload logs it.
std::string unhex(const char* text, uint32_t length) {
  if (text == nullptr || length == 0 || length % 2 != 0) return "";
  std::string out;
  char bad = 0;
  if (!DecodeHexPairs(text, length, out, bad)) {
    CRYPTO_LOG("Invalid character detected: %c", bad);
    return "";
  }
  return out;
}

std::string unhex(const std::string& text) {
  if (text.size() % 2 != 0) {
    CRYPTO_LOG("Invalid hex string: %s", text.c_str());
    return "";
  }
  if (text.empty()) return "";
  return unhex(text.data(), static_cast<uint32_t>(text.size()));
}

std::string urlDecode(const char* text, size_t length) {
  std::string out;
  if (text == nullptr || length == 0) return out;
  PercentDecode(text, length, false, out);
  return out;
}

std::string urlDecode(const std::string& text) { return urlDecode(text.data(), text.size()); }

// The return value separates a bad input from an empty one, and out is cleared on failure.
bool urlDecodeQuiet(const std::string& text, std::string& out) { return PercentDecode(text.data(), text.size(), true, out); }

std::string base64Encode(const void* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return "";
  // Bytes written to the filter at the head come out encoded in the memory BIO behind it.
  BioPtr chain(BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem())));
  if (!chain) {
    CRYPTO_LOG("Unable to create the base64 filter");
    return "";
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < length) {
    // BIO_write takes an int length, so larger inputs go in pieces of at most 1 GiB.
    const size_t piece = length - done > 0x40000000 ? 0x40000000 : length - done;
    const int written = BIO_write(chain.get(), p + done, static_cast<int>(piece));
    if (written <= 0) {
      CRYPTO_LOG("Unable to encode %zu bytes", length);
      return "";
    }
    done += static_cast<size_t>(written);
  }
  // The filter holds back an incomplete block until the flush, which writes it with its padding.
  // Without this the end of the text would be missing.
  if (BIO_flush(chain.get()) != 1) {
    CRYPTO_LOG("Unable to encode %zu bytes", length);
    return "";
  }
  char* data = nullptr;
  // data points into the memory BIO and is valid only while chain lives, hence the copy.
  const long size = BIO_get_mem_data(BIO_next(chain.get()), &data);
  std::string out;
  out.reserve(size > 0 ? static_cast<size_t>(size) : 0);
  // The filter breaks lines every 64 characters; the text stays on one line.
  for (long i = 0; i < size; ++i) {
    if (data[i] != '\n' && data[i] != '\r') out += data[i];
  }
  return out;
}

std::string base64Encode(const std::string& bytes) { return base64Encode(bytes.data(), bytes.size()); }

std::string base64Decode(const std::string& text) {
  // BIO_new_mem_buf takes an int length, which sets the upper limit.
  if (text.empty() || text.size() > 0x7FFFFFFF) return "";
  BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  BIO* filter = BIO_new(BIO_f_base64());
  if (source == nullptr || filter == nullptr) {
    // The two are not joined yet, so each is freed separately; BIO_free accepts null.
    BIO_free(source);
    BIO_free(filter);
    CRYPTO_LOG("Unable to create the base64 filter");
    return "";
  }
  // Makes the filter read the text as one line without newlines, the form base64Encode produces.
  BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
  BioPtr chain(BIO_push(filter, source));
  std::string out;
  // Four characters hold at most three bytes, and the extra 3 cover an incomplete group: 10
  // characters reserve 2 * 3 + 3 = 9 bytes.
  out.resize(text.size() / 4 * 3 + 3);
  size_t total = 0;
  for (;;) {
    const int n = BIO_read(chain.get(), out.data() + total, static_cast<int>(out.size() - total));
    // The end of the data and a decoding error both stop here, so malformed text gives whatever
    // was decoded before it, without a log line.
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  out.resize(total);
  return out;
}

// Gives 32 hex digits when hex is set, else the 16 raw bytes, which may include zeros.
std::string md5Digest(const std::string& bytes, bool hex) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16) {
    CRYPTO_LOG("Unable to compute the MD5 digest");
    return "";
  }
  return hex ? bytesToHex(digest, size) : std::string(reinterpret_cast<const char*>(digest), size);
}

std::string bytesToBits(const void* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return "";
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.reserve(length * 8);
  for (size_t i = 0; i < length; ++i) {
    // Highest bit first: 0x05 gives "00000101".
    for (int bit = 7; bit >= 0; --bit) out += ((p[i] >> bit) & 1) != 0 ? '1' : '0';
  }
  return out;
}

void rc4Init(rc4_state_t& state, const uint8_t* key, size_t keyLength) {
  for (int k = 0; k < 256; ++k) state.s[k] = static_cast<uint8_t>(k);
  state.i = 0;
  state.j = 0;
  // Without a key the state stays the plain sequence 0 to 255, ready for rc4Process.
  if (key == nullptr || keyLength == 0) return;
  uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    // The cast keeps j within 0 to 255, and the modulo repeats a key shorter than 256 bytes.
    j = static_cast<uint8_t>(j + state.s[k] + key[static_cast<size_t>(k) % keyLength]);
    std::swap(state.s[k], state.s[j]);
  }
}

// XORs the key stream into the buffer in place, so the same call encrypts and decrypts when both
// sides start from the same state. The position is stored back at the end, so a stream split over
// several calls gives the same bytes as one call.
void rc4Process(rc4_state_t& state, uint8_t* buffer, size_t length) {
  if (buffer == nullptr) return;
  uint8_t i = state.i;
  uint8_t j = state.j;
  for (size_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + state.s[i]);
    std::swap(state.s[i], state.s[j]);
    buffer[n] ^= state.s[static_cast<uint8_t>(state.s[i] + state.s[j])];
  }
  state.i = i;
  state.j = j;
}

// key, input1 and input2 must each point to 128 readable bytes. Each state is keyed with the first
// 16 of the 32 digest bytes.
bool rc4KeysFromSecrets(const uint8_t* key, const uint8_t* input1, const uint8_t* input2, rc4_state_t& state1,
                        rc4_state_t& state2) {
  uint8_t digest[32];
  const byte_range_t first{input1, 128};
  if (!HMACSHA(kHmacSha256, key, 128, digest, &first, 1)) return false;
  // Must run before the second HMACSHA, which overwrites digest. If that one fails, state1 is
  // already set and state2 is untouched.
  rc4Init(state1, digest, 16);
  const byte_range_t second{input2, 128};
  if (!HMACSHA(kHmacSha256, key, 128, digest, &second, 1)) return false;
  rc4Init(state2, digest, 16);
  return true;
}

// Authenticates the ranges in order as if they were one joined message. output needs room for 20
// bytes with SHA-1 and 32 with SHA-256.
bool HMACSHA(uint32_t kind, const void* key, size_t keyLength, uint8_t* output, const byte_range_t* ranges,
             uint32_t count) {
  const char* digestName = nullptr;
  size_t outputSize = 0;
  if (kind == kHmacSha1) {
    digestName = "SHA1";
    outputSize = 20;
  } else if (kind == kHmacSha256) {
    digestName = "SHA2-256";
    outputSize = 32;
  } else {
    CRYPTO_LOG("EVP_MAC Unknown DIGEST Type");
    return false;
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) {
    CRYPTO_LOG("EVP_MAC fetch HMAC Fail");
    return false;
  }
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  // The context keeps its own reference to the algorithm, so this one can be released before the
  // null check.
  EVP_MAC_free(mac);
  if (context == nullptr) {
    CRYPTO_LOG("EVP_MAC New Ctx Fail");
    return false;
  }
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> guard(context, EVP_MAC_CTX_free);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key even when it is empty.
  static const uint8_t kEmpty = 0;
  const auto* keyBytes = key != nullptr ? static_cast<const uint8_t*>(key) : &kEmpty;
  if (EVP_MAC_init(context, keyBytes, key != nullptr ? keyLength : 0, params) != 1) {
    CRYPTO_LOG("EVP_MAC Init Fail");
    return false;
  }
  for (uint32_t r = 0; r < count; ++r) {
    // An empty range adds nothing to the message, and its data pointer is not looked at.
    if (ranges[r].length == 0) continue;
    if (EVP_MAC_update(context, static_cast<const uint8_t*>(ranges[r].data), ranges[r].length) != 1) {
      std::printf("EVP_MAC UpdateData Fail\n");
      return false;
    }
  }
  size_t produced = 0;
  if (output == nullptr || EVP_MAC_final(context, output, &produced, outputSize) != 1 || produced != outputSize) {
    CRYPTO_LOG("EVP_MAC final Output Data Fail\n");
    return false;
  }
  return true;
}

DigestSHA256Stream::DigestSHA256Stream() { Reset(); }

DigestSHA256Stream::~DigestSHA256Stream() { EVP_MD_CTX_free(context_); }

bool DigestSHA256Stream::Reset() {
  // Set first, so that after a failure below Update and Final refuse to work until a Reset
  // succeeds.
  finished_ = true;
  // The context is created once and reused by later resets.
  if (context_ == nullptr) {
    context_ = EVP_MD_CTX_new();
    if (context_ == nullptr) {
      CRYPTO_LOG("EVP_MD_CTX_new Fail");
      return false;
    }
  }
  if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    CRYPTO_LOG("EVP_DigestInit_ex SHA256 Fail");
    return false;
  }
  finished_ = false;
  return true;
}

bool DigestSHA256Stream::Update(const void* bytes, size_t length) {
  if (finished_ || context_ == nullptr) return false;
  // An empty piece is accepted even with a null pointer.
  if (length == 0) return true;
  if (bytes == nullptr || EVP_DigestUpdate(context_, bytes, length) != 1) {
    CRYPTO_LOG("EVP_DigestUpdate SHA256 Fail");
    return false;
  }
  return true;
}

bool DigestSHA256Stream::Final(uint8_t* output) {
  if (finished_ || context_ == nullptr || output == nullptr) return false;
  // Set before the result is known: after a failed Final too, the stream needs a Reset. output
  // must hold 32 bytes.
  finished_ = true;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_, output, &size) != 1) {
    CRYPTO_LOG("EVP_DigestFinal_ex SHA256 Fail");
    return false;
  }
  return size == 32;
}
