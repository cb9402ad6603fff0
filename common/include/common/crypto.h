// Byte-level helpers of the common utilities: lower-case hex text, hex and
// percent decoding, base64, bit strings, and the OpenSSL-backed digests
// (MD5, HMAC-SHA1/SHA2-256, streamed SHA-256) and Diffie-Hellman, plus RC4.
// CRC-32 lives in the abstraction layer (kwel_abstraction/crc32.h) because
// socket addresses need it there.
//
// Free functions run on the caller's thread, never throw on bad input, and
// log failures through Logger::Log at error level with the function's name.
//
// RC4, rc4KeysFromSecrets and md5Digest are weak primitives kept for peers
// that speak them; nothing in this project may use them to protect a secret,
// key, token, password or file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;
struct evp_pkey_st;

// Two lower-case hex digits per byte; "" for null or length 0.
std::string bytesToHex(const void* bytes, uint32_t length);

// Bytes written by pairs of hex digits (0-9, A-F, a-f, high nibble first);
// "" for null, length 0, an odd length or a non-hex character (logged).
std::string unhex(const char* text, uint32_t length);
// Also logs an odd-length text as invalid.
std::string unhex(const std::string& text);

// Percent-decoding: "%" and two hex digits become that byte (0 included),
// "+" stays as it is; a malformed escape is logged with the whole input and
// gives "".
std::string urlDecode(const char* text, size_t length);
std::string urlDecode(const std::string& text);
// Same decoding without any log line, for texts that may hold secrets (user
// information of a URI). False on a malformed escape.
bool urlDecodeQuiet(const std::string& text, std::string& out);

// Standard base64 on one line (no line breaks).
std::string base64Encode(const void* bytes, size_t length);
std::string base64Encode(const std::string& bytes);
// Bytes of a standard base64 text without line breaks; "" when it does not decode.
std::string base64Decode(const std::string& text);

// 16-byte MD5 digest, raw or as bytesToHex text; "" on failure. Weak: see above.
std::string md5Digest(const std::string& bytes, bool hex);

// Eight characters "0"/"1" per byte, most significant bit first.
std::string bytesToBits(const void* bytes, size_t length);

// RC4 state: the two indices and the permutation. Weak: see above.
struct rc4_state_t {
  uint8_t i = 0;
  uint8_t j = 0;
  uint8_t s[256] = {};
};
// Key schedule; a null or empty key leaves the identity permutation.
void rc4Init(rc4_state_t& state, const uint8_t* key, size_t keyLength);
// XORs the buffer in place with the key stream, continuing from the state.
void rc4Process(rc4_state_t& state, uint8_t* buffer, size_t length);
// Keys each state with the first 16 bytes of HMAC-SHA2-256(key, input);
// key and inputs are 128 bytes each. False when an HMAC fails.
bool rc4KeysFromSecrets(const uint8_t* key, const uint8_t* input1, const uint8_t* input2, rc4_state_t& state1,
                        rc4_state_t& state2);

// One contiguous piece of HMAC input.
struct byte_range_t {
  const void* data;
  size_t length;
};
inline constexpr uint32_t kHmacSha1 = 1;
inline constexpr uint32_t kHmacSha256 = 256;
// One HMAC over all ranges in order. output must hold 20 bytes for SHA1 and
// 32 for SHA2-256.
bool HMACSHA(uint32_t kind, const void* key, size_t keyLength, uint8_t* output, const byte_range_t* ranges,
             uint32_t count);

// Incremental SHA-256 over OpenSSL's digest interface.
class DigestSHA256Stream {
 public:
  DigestSHA256Stream();
  virtual ~DigestSHA256Stream();
  DigestSHA256Stream(const DigestSHA256Stream&) = delete;
  DigestSHA256Stream& operator=(const DigestSHA256Stream&) = delete;

  // Starts a new digest.
  bool Reset();
  // True for length 0; false after Final or on failure.
  bool Update(const void* bytes, size_t length);
  // Writes the 32-byte digest; true when 32 bytes were produced.
  bool Final(uint8_t* output);

 private:
  struct evp_md_ctx_st* context_ = nullptr;
  bool finished_ = true;
};

// Diffie-Hellman key agreement over a caller-given group (prime p and
// generator g as big-endian bytes). Used by one side of a session at a time.
class DHWrapper {
 public:
  // privateKeyLength in bits; 0 or less lets OpenSSL choose.
  DHWrapper(int32_t privateKeyLength, const std::string& prime, const std::string& generator);
  virtual ~DHWrapper();
  DHWrapper(const DHWrapper&) = delete;
  DHWrapper& operator=(const DHWrapper&) = delete;

  // Builds the group and generates this side's key pair.
  bool Initialize();
  // Size of the public key in bytes (the size of the prime); 0 before Initialize.
  int32_t GetPublicKeyLength() const;
  // The public key, left-padded to GetPublicKeyLength bytes.
  bool CopyPublicKey(uint8_t* destination, int32_t destinationLength) const;
  // Derives the shared secret with the peer's public key, once.
  bool CreateSharedKey(const uint8_t* peerPublicKey, int32_t length);
  bool CopySharedKey(uint8_t* destination, int32_t destinationLength) const;
  int32_t GetSharedKeyLength() const { return sharedKeyLength_; }

 private:
  struct evp_pkey_st* BuildKey(const char* function, const uint8_t* publicKey, int32_t publicKeyLength) const;

  int32_t privateKeyLength_;
  std::string prime_;
  std::string generator_;
  struct evp_pkey_st* key_ = nullptr;
  uint8_t* sharedKey_ = nullptr;
  int32_t sharedKeyLength_ = 0;
};
