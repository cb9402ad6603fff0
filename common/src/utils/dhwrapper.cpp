// Diffie-Hellman over OpenSSL 3's EVP_PKEY interface: the group is built from
// p and g as key parameters, this side's key pair generated from it, and the
// peer's public key imported into the same group for the derivation.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>

#include "common/crypto.h"
#include "common/logger.h"

// __func__ expands where the macro is used, so the log line carries the name of the calling
// method. BuildKey does not use it, because it logs under the name its caller passes in.
#define DH_LOG(...) Logger::Log(1, "", 0, __func__, __VA_ARGS__)

namespace {

// Upper limit in bytes for the derived secret, checked by CreateSharedKey before it allocates;
// 1024 bytes correspond to a prime of 8192 bits.
constexpr int32_t kMaxSharedKeyLength = 1024;

// This deleter and the ones below let every early return in BuildKey release what was built so
// far, without a cleanup path for each failure.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

// Reads the bytes as an unsigned big-endian number that the caller then owns. Empty input is
// refused because BN_bin2bn would turn it into zero, and the upper bound keeps the length within
// an int.
BIGNUM* ToBignum(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return nullptr;
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
}

}  // namespace

DHWrapper::DHWrapper(int32_t privateKeyLength, const std::string& prime, const std::string& generator)
    : privateKeyLength_(privateKeyLength), prime_(prime), generator_(generator) {}

DHWrapper::~DHWrapper() {
  // EVP_PKEY_free accepts null, so an object that was never initialized needs no check here.
  EVP_PKEY_free(key_);
  if (sharedKey_ != nullptr) {
    // Wiped before the release, so that the secret does not linger in freed heap memory.
    OPENSSL_cleanse(sharedKey_, static_cast<size_t>(sharedKeyLength_));
    delete[] sharedKey_;
  }
}

// The group parameters, with the public key when one is given (the peer's).
EVP_PKEY* DHWrapper::BuildKey(const char* function, const uint8_t* publicKey, int32_t publicKeyLength) const {
  // The caller owns the returned key and must free it. Null means that a step failed; the failures
  // are logged here, apart from a public key that cannot be added, which is left to
  // CreateSharedKey to report.
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  if (!context) {
    Logger::Log(1, "", 0, function, "Unable to new Param Ctx for EVP_PKEY");
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the numbers, not copies, so p, g and pub must live until
  // OSSL_PARAM_BLD_to_param has read them. That is why pub is declared outside its if block.
  BnPtr p(ToBignum(prime_));
  BnPtr g(ToBignum(generator_));
  if (!builder || !p || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_P, p.get())) {
    Logger::Log(1, "", 0, function, "Unable to Create P and G Param from EVP_PKEY_CTX");
    return nullptr;
  }
  if (!g || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_G, g.get())) {
    Logger::Log(1, "", 0, function, "Unable to DH Generator from EVP_PKEY_CTX");
    return nullptr;
  }
  // A length of zero or less leaves the parameter out, and OpenSSL then settles the private key
  // length by itself.
  if (privateKeyLength_ > 0 &&
      !OSSL_PARAM_BLD_push_int(builder.get(), OSSL_PKEY_PARAM_DH_PRIV_LEN, privateKeyLength_)) {
    Logger::Log(1, "", 0, function, "Unable to Create P and G Param from EVP_PKEY_CTX");
    return nullptr;
  }
  BnPtr pub;
  if (publicKey != nullptr) {
    pub.reset(BN_bin2bn(publicKey, publicKeyLength, nullptr));
    if (!pub || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.get())) return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
  if (!params) {
    Logger::Log(1, "", 0, function, "Unable to Create P and G Param from EVP_PKEY_CTX");
    return nullptr;
  }
  if (EVP_PKEY_fromdata_init(context.get()) != 1) {
    Logger::Log(1, "", 0, function, "Unable to P and G Param Init from EVP_PKEY_CTX");
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  // The public key selection imports the group parameters together with the key. Without a public
  // key just the group is imported, to serve as the template for key generation.
  const int selection = publicKey != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS;
  if (EVP_PKEY_fromdata(context.get(), &key, selection, params.get()) != 1) {
    Logger::Log(1, "", 0, function, "Unable to P and G Param Set from EVP_PKEY_CTX");
    return nullptr;
  }
  return key;
}

// A repeated call after a success keeps the existing key pair, so a public key already handed to
// the peer stays the matching one.
bool DHWrapper::Initialize() {
  if (key_ != nullptr) return true;
  EVP_PKEY* params = BuildKey(__func__, nullptr, 0);
  if (params == nullptr) {
    DH_LOG("Unable to Param Key NULL from EVP_PKEY_CTX");
    return false;
  }
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
  // The context holds its own reference to the parameter key, so this one can be dropped at once,
  // whether or not the context was created.
  EVP_PKEY_free(params);
  if (!context) {
    DH_LOG("Unable to DH with Param Key from EVP_PKEY_CTX");
    return false;
  }
  if (EVP_PKEY_keygen_init(context.get()) != 1) {
    DH_LOG("Unable to DH keyinit from EVP_PKEY_CTX");
    return false;
  }
  if (EVP_PKEY_generate(context.get(), &key_) != 1) {
    // The other methods take a non-null key_ to mean "initialized", so it has to be null after a
    // failed generation.
    key_ = nullptr;
    DH_LOG("Unable to DH keygen from EVP_PKEY_CTX");
    return false;
  }
  return true;
}

// The size of the prime in bytes, for example 128 for a 1024-bit prime, or 0 before Initialize has
// succeeded.
int32_t DHWrapper::GetPublicKeyLength() const {
  if (key_ == nullptr) return 0;
  const int size = EVP_PKEY_get_size(key_);
  return size > 0 ? size : 0;
}

bool DHWrapper::CopyPublicKey(uint8_t* destination, int32_t destinationLength) const {
  if (key_ == nullptr) {
    DH_LOG("DHWrapper not initialized");
    return false;
  }
  const int32_t size = GetPublicKeyLength();
  if (destination == nullptr || destinationLength < size) {
    DH_LOG("Destination is not big enough");
    return false;
  }
  BIGNUM* pub = nullptr;
  if (EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) {
    DH_LOG("Unable to get the public key");
    return false;
  }
  // Pads with zeros on the left: a public key that needs 127 of 128 bytes gets one leading zero,
  // so a successful copy fills exactly the advertised length.
  const int written = BN_bn2binpad(pub, destination, size);
  BN_free(pub);
  if (written != size) {
    DH_LOG("Unable to get the public key");
    return false;
  }
  return true;
}

// Needs a successful Initialize and yields one secret per object: once a secret exists, a further
// call returns false and leaves it as it was.
bool DHWrapper::CreateSharedKey(const uint8_t* peerPublicKey, int32_t length) {
  if (key_ == nullptr) {
    DH_LOG("DHWrapper not initialized");
    return false;
  }
  if (sharedKey_ != nullptr) {
    DH_LOG("Shared key already computed");
    return false;
  }
  const int size = EVP_PKEY_get_size(key_);
  if (size <= 0 || size > kMaxSharedKeyLength) {
    DH_LOG("Unable to get shared key size in bytes");
    return false;
  }
  // Importing the peer's number with our own p and g puts it in the same group as key_, which the
  // derivation requires. A null pointer or a length of zero or less takes the same exit as a
  // failed import.
  EVP_PKEY* peer = peerPublicKey != nullptr && length > 0 ? BuildKey(__func__, peerPublicKey, length) : nullptr;
  if (peer == nullptr) {
    DH_LOG("Unable to get the peer public key");
    return false;
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> peerGuard(peer, EVP_PKEY_free);
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  // Padding keeps the secret at the size of the prime whatever its leading bytes.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(context.get(), 1) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer) != 1) {
    DH_LOG("Unable to derive set peer public key");
    return false;
  }
  // The buffer stays local until the derivation has succeeded, so after a failure sharedKey_ is
  // still null and the call can be repeated with another peer key.
  auto* secret = new uint8_t[static_cast<size_t>(size)];
  size_t produced = static_cast<size_t>(size);
  if (EVP_PKEY_derive(context.get(), secret, &produced) != 1 || produced == 0 ||
      produced > static_cast<size_t>(size)) {
    // A failed derivation may have left part of a secret in the buffer, so it is wiped before it
    // is freed.
    OPENSSL_cleanse(secret, static_cast<size_t>(size));
    delete[] secret;
    DH_LOG("Unable to compute the shared key");
    return false;
  }
  sharedKey_ = secret;
  sharedKeyLength_ = static_cast<int32_t>(produced);
  return true;
}

bool DHWrapper::CopySharedKey(uint8_t* destination, int32_t destinationLength) const {
  if (sharedKey_ == nullptr) {
    DH_LOG("DHWrapper not initialized");
    return false;
  }
  // A larger destination is accepted; the bytes after the secret are left untouched.
  if (destination == nullptr || destinationLength < sharedKeyLength_) {
    DH_LOG("Destination is not big enough");
    return false;
  }
  std::memcpy(destination, sharedKey_, static_cast<size_t>(sharedKeyLength_));
  return true;
}
