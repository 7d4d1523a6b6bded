/*
 * Checks MD5 over files, reached by wide path, narrow path, open handle and long path. A test
 * writes a file through its host path and digests it through its Windows path, then compares the
 * result with OpenSSL, the md5sum program or a known vector. The fixture keeps a temporary sysroot
 * for the test, and ExpectAllForms sends one file through the different entry points, which must
 * agree. The remaining tests cover the handle's position, paths beyond MAX_PATH and failures.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/core/md5.h"
#include "failing_reads.h"
#include "openssl_reference.h"
#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "platform/base/hostfs.h"
#include "platform/testing/testkit.h"

namespace {

std::string Hex(const unsigned char* digest) { return ToHex(std::string(reinterpret_cast<const char*>(digest), 16)); }

std::string Md5Sum(const std::string& hostPath) {
  FILE* p = popen(("md5sum '" + hostPath + "'").c_str(), "r");
  // A line of md5sum starts with 32 hex digits, and those are what is returned; a longer path is
  // simply cut off by the buffer. If nothing was read, the result is 32 null characters, which
  // equals no hex digest, so the caller's comparison fails as well.
  char line[64] = {};
  if (p == nullptr || std::fgets(line, sizeof(line), p) == nullptr) ADD_FAILURE() << "md5sum did not run";
  if (p != nullptr) pclose(p);
  return std::string(line, 32);
}

class Md5File : public ::testing::Test {
 protected:
  plat::testing::TempSysroot root;

  // Every way of digesting one file gives the same value.
  void ExpectAllForms(const std::wstring& path, const std::string& expected) {
    CMd5 md5;
    unsigned char digest[16];
    ASSERT_TRUE(ComputeFileMd5W(path.c_str(), digest));
    EXPECT_EQ(Hex(digest), expected) << "service";
    ASSERT_TRUE(md5.GetFileMd5W(path.c_str(), digest));
    EXPECT_EQ(Hex(digest), expected) << "own code";
    // Copies character by character, which is right for ASCII paths such as the ones the tests
    // use.
    const std::string narrow(path.begin(), path.end());
    ASSERT_TRUE(md5.GetFileMd5(narrow.c_str(), digest));
    EXPECT_EQ(Hex(digest), expected) << "narrow path";
    ASSERT_TRUE(ComputeFileMd5(narrow.c_str(), digest));
    EXPECT_EQ(Hex(digest), expected) << "narrow service";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The handle has just been opened and stands at offset 0, so this covers the whole file.
    ASSERT_TRUE(md5.GetFileHandleMd5(file, digest));
    EXPECT_EQ(Hex(digest), expected) << "handle";
    CloseHandle(file);
    int equal = -1;
    ASSERT_TRUE(
        md5.CompareFileMd5(narrow.c_str(), reinterpret_cast<const unsigned char*>(FromHex(expected).data()), &equal));
    EXPECT_EQ(equal, 1);
  }
};

TEST_F(Md5File, SmallFilesAtTheBlockBoundaries) {
  const std::string data = reference::RandomBytes(200);
  for (size_t size : {0, 1, 55, 56, 63, 64, 65, 128, 200}) {
    // The host file is in lower case and the Windows path in mixed case, so the lookup has to
    // ignore case and map drive C to the folder c.
    plat::testing::WriteHostFile(root.Host("c/data/file.bin"), data.substr(0, size));
    ExpectAllForms(L"C:\\Data\\FILE.bin", ToHex(reference::Md5(data.substr(0, size))));
  }
  // The empty file's digest is the empty message's.
  plat::testing::WriteHostFile(root.Host("c/data/file.bin"), "");
  unsigned char digest[16];
  ASSERT_TRUE(ComputeFileMd5W(L"C:\\Data\\file.bin", digest));
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Md5File, LargeFileEqualsMd5sum) {
  // 320 MiB from a 1 MiB random block and a running counter, so no two blocks are alike.
  const std::string host = root.Host("c/big.bin");
  const std::string block = reference::RandomBytes(1 << 20);
  {
    std::ofstream out(host, std::ios::binary);
    std::string piece = block;
    for (uint32_t i = 0; i < 320; ++i) {
      // Overwrites the first four bytes of the 1 MiB piece with the counter; the rest is the same
      // each time.
      std::memcpy(piece.data(), &i, sizeof(i));
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    // Four extra bytes keep the length from being a multiple of 64, so the last MD5 block is a
    // partial one. The stream closes at the end of this scope, which flushes the file before
    // md5sum reads it.
    out.write("tail", 4);
  }
  const std::string expected = Md5Sum(host);
  unsigned char digest[16];
  ASSERT_TRUE(ComputeFileMd5W(L"C:\\big.bin", digest));
  EXPECT_EQ(Hex(digest), expected);
}

TEST_F(Md5File, HandleDigestStartsAtTheCurrentPosition) {
  plat::testing::WriteHostFile(root.Host("c/f.txt"), "xxabc");
  HANDLE file = CreateFileW(L"C:\\f.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Skips "xx", so the expected digest is that of "abc" alone.
  ASSERT_EQ(SetFilePointer(file, 2, nullptr, FILE_BEGIN), 2u);
  CMd5 md5;
  unsigned char digest[16];
  ASSERT_TRUE(md5.GetFileHandleMd5(file, digest));
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  // Starts at 1 so that the later 0 must come from ReadFile: at the end of a file it succeeds and
  // reports zero bytes.
  DWORD n = 1;
  char c;
  EXPECT_TRUE(ReadFile(file, &c, 1, &n, nullptr)) << "the handle stays open";
  EXPECT_EQ(n, 0u);
  CloseHandle(file);
  EXPECT_FALSE(md5.GetFileHandleMd5(INVALID_HANDLE_VALUE, digest));
  EXPECT_FALSE(md5.GetFileHandleMd5(file, digest)) << "a closed handle";
}

TEST_F(Md5File, LongPathsNeedTheLongForm) {
  const std::string a(100, 'a'), b(100, 'b');
  // The Windows path is 3 + 100 + 1 + 100 + 1 + 70 + 4 = 279 characters, over the limit of 260,
  // although no single component is unusually long.
  plat::testing::WriteHostFile(root.Host("c/" + a + "/" + b + "/" + std::string(70, 'c') + ".txt"), "abc");
  const std::wstring path = L"C:\\" + std::wstring(a.begin(), a.end()) + L"\\" + std::wstring(b.begin(), b.end()) +
                            L"\\" + std::wstring(70, L'c') + L".txt";
  ASSERT_GT(path.size(), 260u);
  unsigned char digest[16];
  ASSERT_TRUE(ComputeLongPathFileMd5W(path.c_str(), digest));
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  // A path that already has the prefix must not get a second one.
  ASSERT_TRUE(ComputeLongPathFileMd5W((L"\\\\?\\" + path).c_str(), digest)) << "already in the long form";
  EXPECT_FALSE(ComputeFileMd5W(path.c_str(), digest)) << "the plain form stops at MAX_PATH";
}

TEST_F(Md5File, FailuresLeaveTheDigestUnwritten) {
  plat::testing::WriteHostFile(root.Host("c/f.bin"), std::string(300000, 'x'));
  unsigned char digest[16] = {};
  CMd5 md5;
  int equal = -1;
  {
    // The file has 300000 bytes, so the failure comes after part of it has been read, when an
    // unfinished digest already exists.
    FailingReads fs(100000);
    plat::SetHostFs(&fs);
    EXPECT_FALSE(ComputeFileMd5W(L"C:\\f.bin", digest)) << "a read error part way";
    // The file system object was installed by address, so it is taken out before fs goes out of
    // scope.
    plat::SetHostFs(nullptr);
  }
  struct Case {
    const char* what;
    BOOL result;
  } cases[] = {
      {"missing file", ComputeFileMd5W(L"C:\\none.bin", digest)},
      {"missing narrow", ComputeFileMd5("C:\\none.bin", digest)},
      {"own code, missing", md5.GetFileMd5W(L"C:\\none.bin", digest)},
      {"null path", md5.GetFileMd5(nullptr, digest)},
      {"null digest", md5.GetFileMd5W(L"C:\\f.bin", nullptr)},
      {"service null path", md5.GetFileMd5CryptoApiW(nullptr, digest)},
      {"compare missing", md5.CompareFileMd5("C:\\none.bin", digest, &equal)},
      {"long path null", ComputeLongPathFileMd5W(nullptr, digest)},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.result) << c.what;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), std::string(16, '\0'));
  // A comparison that cannot read its file leaves the answer untouched, so callers have to check
  // the return value first.
  EXPECT_EQ(equal, -1);
}

}  // namespace
