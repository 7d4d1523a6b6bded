/*
 * Seals and opens blobs through the public calls, each test in a temporary system root of its own,
 * so keys are made afresh and one test's key does not reach another. The fixture's Protect and
 * Unprotect turn strings into DATA_BLOBs, and Blob frees what the calls allocate. The tests cover
 * round trips in both scopes, altered blobs, the state of the key file, a concurrent first use and
 * bad arguments.
 */
#include "platform/crypto/dataprotect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::TempSysroot;

// A protected or opened blob, released with LocalFree.
struct Blob {
  DATA_BLOB b{0, nullptr};
  ~Blob() { LocalFree(b.pbData); }
  std::string bytes() const { return std::string(reinterpret_cast<char*>(b.pbData), b.cbData); }
};

// Borrows the string's bytes without copying, so the string must outlive the DATA_BLOB and must
// not be resized while it is in use.
DATA_BLOB In(std::string& s) { return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(s.data())}; }

class DataProtection : public ::testing::Test {
 protected:
  // `plain` is taken by value because In needs a mutable string; the copy lives until the call has
  // returned.
  bool Protect(std::string plain, Blob& out, DWORD flags = CRYPTPROTECT_LOCAL_MACHINE,
               const wchar_t* description = nullptr, std::string* entropy = nullptr) {
    DATA_BLOB in = In(plain);
    DATA_BLOB e = entropy ? In(*entropy) : DATA_BLOB{};
    return CryptProtectData(&in, description, entropy ? &e : nullptr, nullptr, nullptr, flags, &out.b);
  }
  bool Unprotect(std::string sealed, Blob& out, std::string* entropy = nullptr, std::wstring* description = nullptr) {
    DATA_BLOB in = In(sealed);
    DATA_BLOB e = entropy ? In(*entropy) : DATA_BLOB{};
    LPWSTR text = nullptr;
    const BOOL ok =
        CryptUnprotectData(&in, description ? &text : nullptr, entropy ? &e : nullptr, nullptr, nullptr, 0, &out.b);
    // The text is read only after success; it is the call's own local memory, so it is copied and
    // then freed here.
    if (ok && description != nullptr) {
      description->assign(text);
      LocalFree(text);
    }
    return ok;
  }
  std::string KeyPath(const std::string& name) { return root_.Host("protect/" + name); }

  TempSysroot root_;
};

// The first plain text holds a zero byte, kept by the explicit length 15 (6 + 1 + 8). The third
// case has a description with a character beyond U+FFFF, and the last seals nothing at all.
TEST_F(DataProtection, RoundTripsInBothScopes) {
  std::string entropy = "extra";
  struct Case {
    DWORD flags;
    std::string plain;
    const wchar_t* description;
    std::string* entropy;
  } cases[] = {
      {CRYPTPROTECT_LOCAL_MACHINE, std::string("proxy \0password", 15), L"proxy record", nullptr},
      {CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, std::string(1551, '\x5A'), nullptr, &entropy},
      {0, "user secret", L"B\u00FCro \U0001F600", nullptr},
      {CRYPTPROTECT_LOCAL_MACHINE, "", nullptr, nullptr},
  };
  for (auto& c : cases) {
    Blob sealed;
    ASSERT_TRUE(Protect(c.plain, sealed, c.flags, c.description, c.entropy)) << c.plain;
    // Searching for an empty string finds it at position 0, so this check would fail for the empty
    // plain text.
    if (!c.plain.empty()) {
      EXPECT_EQ(sealed.bytes().find(c.plain), std::string::npos) << "no plain text in the blob";
    }
    Blob opened;
    std::wstring description;
    ASSERT_TRUE(Unprotect(sealed.bytes(), opened, c.entropy, &description)) << c.plain;
    EXPECT_EQ(opened.bytes(), c.plain);
    EXPECT_EQ(description, c.description ? c.description : L"");
  }
  // One key file per scope, readable by its owner only, in a folder only the owner may enter.
  struct stat st;
  ASSERT_EQ(stat(KeyPath("machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(root_.Host("protect").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(plat::testing::ReadHostFile(KeyPath("machine.key")), "");
}

TEST_F(DataProtection, AnyChangeIsRefused) {
  std::string entropy = "extra";
  Blob sealed;
  ASSERT_TRUE(Protect("the proxy password", sealed, CRYPTPROTECT_LOCAL_MACHINE, L"d", &entropy));
  const std::string good = sealed.bytes();
  // Every byte of the blob counts: the header, the description, the cipher text and the tag.
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    // Byte 4 is the scope: the flip turns 1 (machine) into 0 (user), whose key was never made in
    // this root. The error code can therefore differ from byte to byte, and the loop asks only for
    // a refusal.
    bad[at] ^= 0x01;
    Blob opened;
    EXPECT_FALSE(Unprotect(bad, opened, &entropy)) << "byte " << at;
  }
  Blob opened;
  EXPECT_FALSE(Unprotect(good.substr(0, good.size() - 1), opened, &entropy));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_FALSE(Unprotect(good, opened)) << "entropy missing";
  std::string other = "other";
  EXPECT_FALSE(Unprotect(good, opened, &other));
  EXPECT_FALSE(Unprotect(std::string(1000, 'x'), opened));
  EXPECT_FALSE(Unprotect("", opened));
  // The untouched blob still opens, which shows that the refusals above came from the changes.
  EXPECT_TRUE(Unprotect(good, opened, &entropy));
}

TEST_F(DataProtection, KeyBelongsToTheMachine) {
  Blob sealed;
  ASSERT_TRUE(Protect("secret", sealed));
  const std::string blob = sealed.bytes();
  {
    // While this object lives the calls work in its root; after the block the fixture's root is in
    // force again, or the first blob could not open below.
    TempSysroot otherMachine;
    Blob mine;
    // Without a key here, the next call would fail for a missing key (NTE_BAD_KEY_STATE) and not
    // for the wrong one.
    ASSERT_TRUE(Protect("x", mine)) << "the other machine makes its own key";
    Blob opened;
    EXPECT_FALSE(Unprotect(blob, opened));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  }
  // A key that others may read is not used; nor is a missing one re-made for an old blob.
  ASSERT_EQ(chmod(KeyPath("machine.key").c_str(), 0644), 0);
  Blob opened;
  EXPECT_FALSE(Unprotect(blob, opened));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
  ASSERT_EQ(chmod(KeyPath("machine.key").c_str(), 0600), 0);
  EXPECT_TRUE(Unprotect(blob, opened));
  ASSERT_EQ(unlink(KeyPath("machine.key").c_str()), 0);
  Blob again;
  EXPECT_FALSE(Unprotect(blob, again));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
}

TEST_F(DataProtection, FirstUsersAtOnceShareOneKey) {
  // The threads start with no key file, so several may try to create it at once. Each blob opens
  // later only if its thread sealed with the key that stayed in the file.
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Blob b;
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed. A failed Protect leaves the string empty, and Unprotect then refuses it below.
      if (Protect("value " + std::to_string(i), b)) blobs[i] = b.bytes();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    Blob opened;
    ASSERT_TRUE(Unprotect(blobs[i], opened)) << i;
    EXPECT_EQ(opened.bytes(), "value " + std::to_string(i));
  }
}

TEST_F(DataProtection, BadArguments) {
  Blob out;
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out.b));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A length without data: four bytes are promised but the pointer is null.
  DATA_BLOB in{4, nullptr};
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.b));
  std::string s = "abc";
  DATA_BLOB good = In(s);
  EXPECT_FALSE(CryptProtectData(&good, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_FALSE(CryptUnprotectData(&good, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
}

}  // namespace
