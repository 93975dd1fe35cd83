/*
 * Checks that Decrypt opens bytes laid out as nonce, then AES-256-GCM ciphertext, then tag, with
 * the key taken from CreateHash of the pass phrase. It also checks that Decrypt refuses the bytes
 * when the phrase or any part of them changes. Seal builds that layout with OpenSSL's EVP calls,
 * without using the code under test.
 */
#include "Velkorn/Util/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "Velkorn/Util/hash.h"

namespace korvald::util {
namespace {

using Bytes = std::vector<uint8_t>;

// Seals as the legacy account file was sealed: nonce, ciphertext, tag; key = MD5 hex of the
// pass phrase.
Bytes Seal(const std::string& plain, const std::string& pass, const Bytes& nonce) {
  // The hex text is passed as raw key bytes, so it must be at least the 32 bytes AES-256 reads.
  const std::string key = CreateHash(pass);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(nonce);
  // GCM adds no padding, so the ciphertext is as long as the plain text. For the 19-byte plain
  // text below and a 12-byte nonce, the buffer is 31 bytes plus kGcmTagSize.
  out.resize(nonce.size() + plain.size() + kGcmTagSize);
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The IV length has to be set before the key and nonce are given in the second init call.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     nonce.data());
  EVP_EncryptUpdate(ctx, out.data() + nonce.size(), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // Final must run before the tag can be read. It writes no bytes for GCM, so tail stays 0.
  EVP_EncryptFinal_ex(ctx, out.data() + nonce.size() + len, &tail);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                      out.data() + nonce.size() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(CipherTest, OpensSealedDataAndRefusesTampering) {
  const Bytes nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::string plain = "[{\"login\":\"admin\"}]";
  const Bytes sealed = Seal(plain, "phrase", nonce);

  auto opened = Decrypt(sealed, "phrase");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

  auto empty = Decrypt(Seal("", "phrase", nonce), "phrase");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_FALSE(Decrypt(sealed, "other phrase"));
  // One flipped bit in the nonce's first byte, the first ciphertext byte or the tag's last byte
  // must each fail authentication.
  for (size_t at : {size_t{0}, kGcmNonceSize, sealed.size() - 1}) {  // nonce, body, tag
    Bytes bad = sealed;
    bad[at] ^= 0x01;
    EXPECT_FALSE(Decrypt(bad, "phrase")) << at;
  }
  // Input one byte shorter than a nonce plus a tag cannot hold both, and it is refused.
  EXPECT_FALSE(Decrypt(Bytes(kGcmNonceSize + kGcmTagSize - 1, 0), "phrase"));
}

}  // namespace
}  // namespace korvald::util
