/*
 * Seals and opens bytes with AES-GCM through OpenSSL's EVP interface: CipherFor picks the AES
 * variant from the key length, and each direction builds a context, sets a 12-byte IV, then runs
 * update and final. EncryptAES lays nonce, ciphertext and tag out in one buffer; DecryptAES splits
 * that layout again and lets the final step check the tag.
 */
#include "Plenvar/zelt/crypt/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace korvald::zelt::crypt {
namespace {

using ::korvald::cust_error::Error;
using ::korvald::cust_error::Fail;
using ::korvald::cust_error::Result;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Only the key length is read here, so the error text carries the size and never the key.
Result<const EVP_CIPHER*> CipherFor(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Fail(
          Error::InvalidArgument("crypto/aes: invalid key size " + std::to_string(key_size)));
  }
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> EncryptAES(std::string_view key, std::string_view plaintext) {
  auto cipher = CipherFor(key.size());
  if (!cipher) return Fail(cipher.error());
  // Sized once for nonce, ciphertext and tag, since GCM ciphertext is as long as the plaintext: a
  // 5-byte plaintext gives 33 bytes.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, static_cast<int>(kNonceSize)) != 1) {
    return Fail(Error::Io("crypto/rand: the random source failed"));
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is chosen before the IV length is set, and key and nonce are given only after that;
  // the ciphertext follows the nonce, and the tag goes right after the ciphertext. The context is
  // freed on every return.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &len, U(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          o + kNonceSize + plaintext.size()) != 1) {
    return Fail(Error::Plain("cipher: sealing failed"));
  }
  return out;
}

Result<std::string> DecryptAES(std::string_view key, std::string_view enc) {
  auto cipher = CipherFor(key.size());
  if (!cipher) return Fail(cipher.error());
  // Checked before subtracting, because n is unsigned: 27 bytes fail here, while 28 bytes give an
  // empty plaintext.
  if (enc.size() < kNonceSize + kTagSize) {
    return Fail(Error::Corruption("cipher: sealed data too short"));
  }
  const size_t n = enc.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(enc.substr(kNonceSize + n));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag is set before the final step, which compares it; a wrong key and damaged bytes both
  // fail there with the same error.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(enc)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, U(enc) + kNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    return Fail(Error::Corruption("cipher: message authentication failed"));
  }
  return out;
}

}  // namespace korvald::zelt::crypt
