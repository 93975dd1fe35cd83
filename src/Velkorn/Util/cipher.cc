/*
 * Opens AES-256-GCM sealed data with OpenSSL. It checks the length, derives the key from the pass
 * phrase, and splits the input into nonce, ciphertext and trailing tag. It then decrypts and lets
 * the final step check the tag before any plaintext is returned.
 */
#include "Velkorn/Util/cipher.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Velkorn/Util/hash.h"

namespace korvald::util {

using cust_error::Error;
using cust_error::Fail;

cust_error::Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> data,
                                                 std::string_view pass_phrase) {
  if (data.size() < kGcmNonceSize + kGcmTagSize) {
    return Fail(Error::Corruption("ciphertext too short"));
  }
  // OpenSSL takes lengths as int, so the whole body has to fit one.
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    return Fail(Error::InvalidArgument("sealed data too long"));
  }
  const std::string key = CreateHash(pass_phrase);
  // AES-256 takes exactly 32 key bytes.
  if (key.size() != 32) return Fail(Error::Plain("cipher key unavailable"));

  const uint8_t* nonce = data.data();
  const uint8_t* body = data.data() + kGcmNonceSize;
  // Example: 44 bytes of data give a 16-byte body between the 12-byte nonce and the 16-byte tag.
  const size_t body_len = data.size() - kGcmNonceSize - kGcmTagSize;
  const uint8_t* tag = body + body_len;

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(Error::Plain("cipher unavailable"));
  std::vector<uint8_t> plain(body_len);
  int len = 0;
  // The IV length is set after the cipher is chosen and before the nonce is given. The expected
  // tag is set before the final step, which compares against it.
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          const_cast<uint8_t*>(tag)) == 1;
  if (!ok) return Fail(Error::Plain("cipher failure"));
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
    return Fail(Error::Corruption("message authentication failed"));
  }
  // GCM writes as many bytes as it reads, so len plus tail is body_len.
  plain.resize(static_cast<size_t>(len + tail));
  return plain;
}

}  // namespace korvald::util
