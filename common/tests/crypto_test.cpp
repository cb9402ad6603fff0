/*
 * Checks the crypto helpers against published test vectors, and their refusals against the exact
 * log lines they write. Binary results are turned into hex so that a mismatch is readable. A
 * LoggerCapture collects what the helpers log, and the tests clear it between checks so that each
 * comparison sees only its own lines. The hash stream, the RC4 state and the Diffie-Hellman object
 * carry state between calls, so their tests also fix the order of calls: what must come first,
 * what is refused afterwards and what must carry over.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logcapture.h"

namespace {

using kwel::testsupport::LoggerCapture;

// Passes the string's own length, so zero bytes inside a digest or key are converted like others.
std::string Hex(const std::string& bytes) { return bytesToHex(bytes.data(), static_cast<uint32_t>(bytes.size())); }
std::string Bytes(const std::string& hex) { return unhex(hex); }

TEST(CryptoTest, BytesToHexIsLowerCase) {
  const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(bytesToHex(bytes, 3), "00abff");
  // A null pointer gives an empty string even with a nonzero count.
  EXPECT_EQ(bytesToHex(nullptr, 3), "");
  EXPECT_EQ(bytesToHex(bytes, 0), "");
}

TEST(CryptoTest, UnhexDecodesPairsAndLogsBadInput) {
  LoggerCapture log;
  // Digits of either case are accepted, even mixed within one pair.
  EXPECT_EQ(unhex(std::string("0aFf")), std::string("\x0a\xff", 2));
  EXPECT_TRUE(log.Lines().empty());

  // An odd number of digits is refused as a whole: nothing is decoded, and the line quotes the
  // full input.
  EXPECT_EQ(unhex(std::string("abc")), "");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].message, "Invalid hex string: abc");
  EXPECT_EQ(log.Lines()[0].function, "unhex");
  EXPECT_EQ(log.Lines()[0].file, "");
  EXPECT_EQ(log.Lines()[0].level, 1);

  log.Clear();
  // One good digit before the bad one does not help: the result is empty, and the line names only
  // the offending character.
  EXPECT_EQ(unhex(std::string("0g")), "");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Invalid character detected: g"});
  log.Clear();
  // Empty and null input also give an empty result, but count as nothing to decode and log
  // nothing.
  EXPECT_EQ(unhex(std::string()), "");
  EXPECT_EQ(unhex(nullptr, 2), "");
  EXPECT_EQ(unhex("abc", 3), "");  // odd length through the pointer form: no line
  EXPECT_TRUE(log.Lines().empty());
}

TEST(CryptoTest, UrlDecodeTable) {
  struct Case {
    std::string input;
    std::string expected;
    // Messages expected from urlDecode, in order. An empty list also means that the input is
    // valid, which is the result expected from the quiet form.
    std::vector<std::string> lines;
  };
  // A plus sign stays a plus and does not become a space. An escape with fewer than two digits
  // behind the percent sign fails the whole input, so "100%" does not even return "100". For "%zz"
  // the digit decoder reports first and stops at the first z, then the URL decoder adds its own
  // line. "%00" yields a real zero byte, hence the expected string with an explicit length.
  const std::vector<Case> cases = {
      {"a%20b", "a b", {}},
      {"a+b", "a+b", {}},
      {"100%", "", {"Invalid input for url decode: `100%`"}},
      {"%4", "", {"Invalid input for url decode: `%4`"}},
      {"%zz", "", {"Invalid character detected: z", "Invalid input for url decode: `%zz`"}},
      {"%41%42", "AB", {}},
      {"x%00y", std::string("x\0y", 3), {}},
      {"p%40ss", "p@ss", {}},
      {"", "", {}},
  };
  LoggerCapture log;
  for (const auto& c : cases) {
    log.Clear();
    EXPECT_EQ(urlDecode(c.input), c.expected) << c.input;
    EXPECT_EQ(log.Messages(), c.lines) << c.input;
    std::string quiet;
    // Success is judged by the return value here, because an empty output is also the right answer
    // for empty input.
    EXPECT_EQ(urlDecodeQuiet(c.input, quiet), c.lines.empty()) << c.input;
    EXPECT_EQ(quiet, c.expected) << c.input;
  }
  // The quiet form writes nothing, whatever the input.
  log.Clear();
  std::string out;
  // The logging form writes two lines for an escape like this one, so silence here is the quiet
  // form's own doing.
  EXPECT_FALSE(urlDecodeQuiet("s3cr%zzet", out));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(CryptoTest, HmacMatchesPublishedVectorsOverSplitRanges) {
  struct Case {
    uint32_t kind;
    std::string key;
    std::string data;
    std::string digest;
  };
  // Goes with the 80 and 131 byte keys below. Both exceed the 64-byte block of SHA-1 and SHA-256,
  // so HMAC hashes the key before using it.
  const std::string longKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::vector<Case> cases = {
      // RFC 2202
      {kHmacSha1, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {kHmacSha1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {kHmacSha1, std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {kHmacSha1, std::string(80, '\xaa'), longKeyText, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // RFC 4231
      {kHmacSha256, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {kHmacSha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {kHmacSha256, std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {kHmacSha256, std::string(131, '\xaa'), longKeyText,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    // SHA-1 fills 20 bytes and SHA-256 fills 32. The buffers fit the larger one, and only the
    // bytes of the digest in use are compared.
    const size_t size = c.kind == kHmacSha1 ? 20 : 32;
    uint8_t out[32] = {};
    const byte_range_t whole{c.data.data(), c.data.size()};
    ASSERT_TRUE(HMACSHA(c.kind, c.key.data(), c.key.size(), out, &whole, 1));
    EXPECT_EQ(bytesToHex(out, static_cast<uint32_t>(size)), c.digest);
    // Three ranges, one of them empty, give the same HMAC.
    const size_t cut = c.data.size() / 3;
    // For the 8 bytes of "Hi There" the cut is 2, so the ranges hold 2, 0 and 6 bytes. The middle
    // one shows that an empty range neither ends the input nor changes the result.
    const byte_range_t pieces[] = {
        {c.data.data(), cut}, {c.data.data() + cut, 0}, {c.data.data() + cut, c.data.size() - cut}};
    uint8_t split[32] = {};
    ASSERT_TRUE(HMACSHA(c.kind, c.key.data(), c.key.size(), split, pieces, 3));
    EXPECT_EQ(bytesToHex(split, static_cast<uint32_t>(size)), c.digest);
  }
  LoggerCapture log;
  uint8_t out[32];
  const byte_range_t range{"x", 1};
  // 512 is not one of the supported kinds, so the call fails with a log line and computes nothing.
  EXPECT_FALSE(HMACSHA(512, "k", 1, out, &range, 1));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"EVP_MAC Unknown DIGEST Type"});
}

TEST(CryptoTest, Sha256StreamInPiecesEqualsOneShot) {
  const std::string abc = "abc";
  const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  DigestSHA256Stream stream;
  uint8_t out[32] = {};
  // A new stream takes data at once; Reset is needed only after Final.
  ASSERT_TRUE(stream.Update(abc.data(), abc.size()));
  ASSERT_TRUE(stream.Final(out));
  EXPECT_EQ(bytesToHex(out, 32), abcDigest);
  // Final closes the stream: further data and a second Final are refused until Reset.
  EXPECT_FALSE(stream.Update(abc.data(), abc.size()));
  EXPECT_FALSE(stream.Final(out));

  // FIPS 180 two-block message, fed byte by byte and in uneven pieces.
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string messageDigest = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  // The message has 56 bytes. SHA-256 padding needs at least 9 more, which no longer fit into the
  // first 64-byte block, so a second block is processed.
  ASSERT_TRUE(stream.Reset());
  for (char c : message) ASSERT_TRUE(stream.Update(&c, 1));
  ASSERT_TRUE(stream.Final(out));
  EXPECT_EQ(bytesToHex(out, 32), messageDigest);
  ASSERT_TRUE(stream.Reset());
  // An empty update may pass a null pointer and must leave the digest unchanged.
  EXPECT_TRUE(stream.Update(nullptr, 0));
  ASSERT_TRUE(stream.Update(message.data(), 5));
  ASSERT_TRUE(stream.Update(message.data() + 5, message.size() - 5));
  ASSERT_TRUE(stream.Final(out));
  EXPECT_EQ(bytesToHex(out, 32), messageDigest);
}

// The second argument selects the form of the result: true gives 32 hex digits, false the 16 raw
// bytes. Converting the raw form to hex must give the same text.
TEST(CryptoTest, Md5RawAndHex) {
  // RFC 1321 test suite.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(md5Digest(input, true), digest) << input;
    const std::string raw = md5Digest(input, false);
    EXPECT_EQ(raw.size(), 16u);
    EXPECT_EQ(Hex(raw), digest);
  }
}

TEST(CryptoTest, Base64RoundTripsOnOneLine) {
  // RFC 4648 vectors.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    // The inputs cover each remainder of a division by three: one byte left over ends in two
    // padding signs, two bytes in one, none in no padding.
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain);
  }
  EXPECT_EQ(base64Encode(std::string()), "");
  EXPECT_EQ(base64Decode(""), "");

  // Long enough that a block encoder would wrap it many times.
  std::string binary;
  // 37 is odd, so the low byte runs through all 256 values before it repeats; zero bytes and bytes
  // above 0x7F are included.
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 37 + 11) & 0xFF);
  const std::string encoded = base64Encode(binary);
  // 3000 bytes are 1000 groups of three, each encoded as four characters without padding. Line
  // breaks would make the text longer.
  EXPECT_EQ(encoded.size(), 4000u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(base64Decode(encoded), binary);
}

TEST(CryptoTest, BytesToBitsMostSignificantFirst) {
  const uint8_t bytes[] = {0x80, 0x05, 0xFF};
  // Each byte gives eight digits with its leading zeros kept: 0x05 becomes 00000101.
  EXPECT_EQ(bytesToBits(bytes, 3), "100000000000010111111111");
  EXPECT_EQ(bytesToBits(bytes, 0), "");
}

TEST(CryptoTest, Rc4KeyStreamsContinueAcrossCalls) {
  // RFC 6229: key stream bytes at offsets 0, 16 and 4096.
  struct Case {
    std::string key;
    std::string at0;
    std::string at16;
    std::string at4096;
  };
  const std::vector<Case> cases = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a8", "6982944f18fc82d589c403a47a0d0919",
       "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97", "5248c4959014126a6e8a84f11d1a9e1c",
       "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const auto& c : cases) {
    const std::string key = Bytes(c.key);
    rc4_state_t state;
    rc4Init(state, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // RC4 combines its key stream with the data by XOR, so processing zeros in place leaves the
    // bare key stream. 4112 bytes reach just past the 16 checked at offset 4096.
    std::vector<uint8_t> stream(4112, 0);
    // Uneven pieces: the indices must carry over between calls.
    rc4Process(state, stream.data(), 7);
    rc4Process(state, stream.data() + 7, 25);
    rc4Process(state, stream.data() + 32, stream.size() - 32);
    EXPECT_EQ(bytesToHex(stream.data(), 16), c.at0);
    EXPECT_EQ(bytesToHex(stream.data() + 16, 16), c.at16);
    EXPECT_EQ(bytesToHex(stream.data() + 4096, 16), c.at4096);
  }
}

TEST(CryptoTest, Rc4KeysFromSecretsUseHmacPrefix) {
  std::vector<uint8_t> key(128), in1(128), in2(128);
  // Three different patterns, so that a swap of the key with an input, or of the two inputs, would
  // change the result.
  for (int i = 0; i < 128; ++i) {
    key[i] = static_cast<uint8_t>(i);
    in1[i] = static_cast<uint8_t>(255 - i);
    in2[i] = static_cast<uint8_t>(i * 3);
  }
  rc4_state_t s1, s2;
  ASSERT_TRUE(rc4KeysFromSecrets(key.data(), in1.data(), in2.data(), s1, s2));
  // Rebuilds each state by hand: HMAC-SHA256 of the input under the shared key, with the digest
  // cut to 16 bytes as the RC4 key. The first input belongs to the first state, the second to the
  // second.
  for (const auto* input : {&in1, &in2}) {
    uint8_t digest[32];
    const byte_range_t range{input->data(), 128};
    ASSERT_TRUE(HMACSHA(kHmacSha256, key.data(), 128, digest, &range, 1));
    rc4_state_t expected;
    rc4Init(expected, digest, 16);
    uint8_t a[32] = {}, b[32] = {};
    // The states are compared by the key stream they produce from zeros. They must also arrive
    // unused: a state that had already skipped bytes would differ from the freshly initialized
    // one.
    rc4Process(input == &in1 ? s1 : s2, a, sizeof(a));
    rc4Process(expected, b, sizeof(b));
    EXPECT_EQ(bytesToHex(a, 32), bytesToHex(b, 32));
  }
}

// RFC 3526, 2048-bit MODP group (generator 2).
const char kModp2048[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

TEST(CryptoTest, DiffieHellmanSidesDeriveOneKey) {
  const std::string prime = Bytes(kModp2048);
  const std::string generator("\x02", 1);
  DHWrapper alice(0, prime, generator);
  DHWrapper bob(256, prime, generator);
  LoggerCapture log;
  uint8_t shared[256];
  // The object has no key pair before Initialize, so a derivation is refused whatever the peer key
  // holds.
  EXPECT_FALSE(alice.CreateSharedKey(shared, 256));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"DHWrapper not initialized"});
  log.Clear();

  ASSERT_TRUE(alice.Initialize());
  ASSERT_TRUE(bob.Initialize());
  ASSERT_EQ(alice.GetPublicKeyLength(), 256);
  ASSERT_EQ(bob.GetPublicKeyLength(), 256);
  std::vector<uint8_t> alicePublic(256), bobPublic(256);
  ASSERT_TRUE(alice.CopyPublicKey(alicePublic.data(), 256));
  ASSERT_TRUE(bob.CopyPublicKey(bobPublic.data(), 256));
  EXPECT_NE(alicePublic, bobPublic);

  // Each side combines its own private key with the other's public key, and both must reach the
  // same value.
  ASSERT_TRUE(alice.CreateSharedKey(bobPublic.data(), 256));
  ASSERT_TRUE(bob.CreateSharedKey(alicePublic.data(), 256));
  ASSERT_EQ(alice.GetSharedKeyLength(), 256);
  ASSERT_EQ(bob.GetSharedKeyLength(), 256);
  std::vector<uint8_t> a(256), b(256);
  ASSERT_TRUE(alice.CopySharedKey(a.data(), 256));
  ASSERT_TRUE(bob.CopySharedKey(b.data(), 256));
  EXPECT_EQ(a, b);
  // The log was cleared before Initialize, so this covers the whole exchange on both sides.
  EXPECT_TRUE(log.Lines().empty());

  // An object derives one shared key only; even the same peer key is refused the second time.
  EXPECT_FALSE(alice.CreateSharedKey(bobPublic.data(), 256));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Shared key already computed"});
  log.Clear();
  uint8_t small[16];
  // A destination shorter than the 256-byte key is refused rather than given a truncated key.
  EXPECT_FALSE(alice.CopySharedKey(small, sizeof(small)));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Destination is not big enough"});
}

TEST(CryptoTest, DiffieHellmanRefusesBadPeerKey) {
  const std::string prime = Bytes(kModp2048);
  DHWrapper side(0, prime, std::string("\x02", 1));
  ASSERT_TRUE(side.Initialize());
  LoggerCapture log;
  // 1 is no valid public key of the group; the derivation must refuse it.
  uint8_t one[256] = {};
  // The key is a big-endian number, so setting the last byte makes the value 1. Any power of 1 is
  // 1, so the shared key would not depend on the private key at all.
  one[255] = 1;
  EXPECT_FALSE(side.CreateSharedKey(one, sizeof(one)));
  EXPECT_FALSE(log.Lines().empty());
  // The refusal must leave no shared key behind.
  EXPECT_EQ(side.GetSharedKeyLength(), 0);
}

}  // namespace
