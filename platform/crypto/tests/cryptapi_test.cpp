/*
 * Tests the CryptoAPI hashing calls through a provider handle that the fixture acquires before
 * each test and releases after it. One test feeds MD5 in pieces, then reads its size and value
 * through the same parameter call and checks what a finished hash still allows. The other goes
 * through the refusals and compares two of their error codes.
 */
#include "platform/crypto/cryptapi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const BYTE* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

class CryptApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  }
  void TearDown() override { EXPECT_TRUE(CryptReleaseContext(prov, 0)); }
  HCRYPTPROV prov = 0;
};

TEST_F(CryptApi, Md5InPiecesAndItsParameters) {
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_MD5, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("a"), 1, 0));
  // An empty piece with a null pointer is accepted and leaves the digest alone: the value below is
  // still that of "abc".
  ASSERT_TRUE(CryptHashData(hash, nullptr, 0, 0));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("bc"), 2, 0));
  DWORD size = 0, length = sizeof(size);
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0));
  EXPECT_EQ(size, 16u);
  BYTE value[16];
  // One byte too few: the call must fail yet write the needed 16 into length, which the next call
  // then passes as its buffer size.
  length = 15;
  EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(length, 16u);
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
  EXPECT_EQ(Hex(value, 16), "900150983cd24fb0d6963f7d28e17f72");
  // Once read, the value stays and the hash takes no more data.
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
  EXPECT_EQ(Hex(value, 16), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(CryptHashData(hash, reinterpret_cast<const BYTE*>("d"), 1, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE));
  EXPECT_TRUE(CryptDestroyHash(hash));
  EXPECT_FALSE(CryptDestroyHash(hash));
}

TEST_F(CryptApi, RefusesWhatItDoesNotOffer) {
  HCRYPTHASH hash = 0;
  HCRYPTPROV other = 0;
  struct Case {
    const char* what;
    BOOL result;
  };
  // The calls run while the array is built, so a later GetLastError could tell only of a recent
  // one; the two codes of interest are checked by repeating their calls below.
  const Case cases[] = {
      {"another algorithm", CryptCreateHash(prov, 0x8004, 0, 0, &hash)},
      {"unknown provider", CryptCreateHash(12345, CALG_MD5, 0, 0, &hash)},
      {"a key container", CryptAcquireContextA(&other, "container", nullptr, PROV_RSA_FULL, 0)},
      {"another provider type", CryptAcquireContextW(&other, nullptr, nullptr, 3, CRYPT_VERIFYCONTEXT)},
      {"data into no hash", CryptHashData(0, reinterpret_cast<const BYTE*>("a"), 1, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.result) << c.what;
  SetLastError(0);
  EXPECT_FALSE(CryptCreateHash(prov, 0x8004, 0, 0, &hash));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
  EXPECT_FALSE(CryptAcquireContextA(&other, "container", nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
}

}  // namespace
