/*
 * Checks how the description of a downloadable package is read from an INI file and how a
 * downloaded file is then held against it. The parsing tests write a small INI file and compare
 * the resulting entry: name, length, checksum and digest. The consistency test fills such an entry
 * by hand and runs two checks over the same file, a full one and one that does not compare the
 * CRC-32. Failures are told by a false return plus a result code, while the code is left alone on
 * success, which the tests show by presetting it to 77.
 */
#include "deploy/buildfetch/package.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "deploy/buildfetch/tests/fetch_fixture.h"

namespace buildfetch {
namespace {

using plat::testing::WriteHostFile;
using testing::Crc32;
using testing::MakeBuild;
using testing::Md5Hex;

class PackageTest : public testing::FetchMachine {
 protected:
  // Writes through the host's path but returns the path under `folder()`, the form the functions
  // under test take.
  std::wstring Put(const std::string& name, const std::string& bytes) {
    WriteHostFile(Host(name), bytes);
    return folder() + testing::Wide(name);
  }
  // An empty argument leaves out its whole section, which is how the table makes a description
  // with exactly one field missing.
  static std::string Description(const std::string& name, const std::string& length, const std::string& crc,
                                 const std::string& digest) {
    std::string text;
    if (!name.empty()) text += "[download_64]\nsvpack=" + name + "\n";
    if (!length.empty()) text += "[filelength_64]\nsvpack=" + length + "\n";
    if (!crc.empty()) text += "[checksum1_64]\nsvpack=" + crc + "\n";
    if (!digest.empty()) text += "[checksum2_64]\nsvpack=" + digest + "\n";
    return text;
  }
};

// Length and CRC are hexadecimal: 1A2B is 4096 + 2560 + 32 + 11 = 6699. All four fields are
// required, and a name holding a path is refused with the same code as a missing one, so a
// description cannot direct the file to another folder.
TEST_F(PackageTest, ServicePackDescription) {
  const std::string digest = "00112233445566778899AABBCCDDEEFF";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const wchar_t* file;
    DWORD length;
    DWORD crc;
  };
  const std::vector<Case> cases = {
      {"hexadecimal fields", Description("sp1.exe", "1A2B", "DEADBEEF", digest), true, L"sp1.exe", 6699, 0xDEADBEEF},
      {"lower case", Description("sp1.exe", "ffffffff", "80000001", digest), true, L"sp1.exe", 0xFFFFFFFF, 0x80000001},
      {"no name", Description("", "1A2B", "1", digest), false, nullptr, 0, 0},
      {"no length", Description("sp1.exe", "", "1", digest), false, nullptr, 0, 0},
      {"no CRC", Description("sp1.exe", "1A2B", "", digest), false, nullptr, 0, 0},
      {"no digest", Description("sp1.exe", "1A2B", "1", ""), false, nullptr, 0, 0},
      {"a path as name", Description("..\\agentsvc.exe", "1", "1", digest), false, nullptr, 0, 0},
      {"a host path as name", Description("/etc/passwd", "1", "1", digest), false, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring file = Put("capatch.ini", c.text);
    PackageEntry entry;
    DWORD result = 77;
    ASSERT_EQ(GetServicePackName(file.c_str(), L"svpack", &entry, &result), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result, kPackageNoEntry);
      continue;
    }
    EXPECT_EQ(result, 77u);
    EXPECT_STREQ(entry.name, c.file);
    EXPECT_EQ(entry.length, c.length);
    EXPECT_EQ(entry.checksum, c.crc);
    // The digest is handed on as written, without a change of case.
    EXPECT_STREQ(entry.digest, digest.c_str());
  }
  PackageEntry entry;
  DWORD result = 0;
  // A missing section name has its own code, apart from "no entry". With no place for the code,
  // the call just returns false.
  EXPECT_FALSE(GetServicePackName(L"C:\\x.ini", nullptr, &entry, &result));
  EXPECT_EQ(result, kPackageInvalid);
  EXPECT_FALSE(GetServicePackName(L"C:\\x.ini", L"svpack", &entry, nullptr));
}

// Here the length is decimal, unlike in the service pack description: "6699" gives 6699. CONFIG
// and CaInstIni yield fixed names with length 0 even when the list file does not exist; other
// sections need their fields in the file.
TEST_F(PackageTest, BuildListSections) {
  const std::wstring missing = folder() + L"missing.ini";
  struct Case {
    const char* name;
    const wchar_t* section;
    std::string text;
    bool ok;
    const wchar_t* file;
    DWORD length;
  };
  const std::string digest = "00112233445566778899aabbccddeeff";
  const std::vector<Case> cases = {
      {"CONFIG without the file", L"CONFIG", "", true, L"clagnt.dat", 0},
      {"cainstini", L"CaInstIni", "", true, L"clagnt.ini", 0},
      {"agent package", L"CLAGNT64", "[CLAGNT64]\nfilename=agent.exe\nfilelength=6699\nchecksum=" + digest + "\n", true,
       L"agent.exe", 6699},
      {"no checksum", L"CLAGNT64", "[CLAGNT64]\nfilename=agent.exe\nfilelength=6699\n", false, nullptr, 0},
      {"a path as name", L"CLAGNT64", "[CLAGNT64]\nfilename=a\\b.exe\nfilelength=1\nchecksum=" + digest + "\n", false,
       nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text stands for a list file that is not there, not for an empty one.
    const std::wstring file = c.text.empty() ? missing : Put("ovradef.ini", c.text);
    PackageEntry entry;
    DWORD result = 77;
    ASSERT_EQ(GetServicePackInfoEx(file.c_str(), c.section, &entry, &result), c.ok);
    EXPECT_EQ(result, c.ok ? 77u : kPackageNoEntry);
    if (!c.ok) continue;
    EXPECT_STREQ(entry.name, c.file);
    EXPECT_EQ(entry.length, c.length);
    // The list's "checksum" key holds 32 hexadecimal digits, not a CRC-32, so the numeric checksum
    // stays 0.
    EXPECT_EQ(entry.checksum, 0u);
  }
}

TEST_F(PackageTest, ConsistencyChecks) {
  const std::string package = MakeBuild(16 * 1024, &maker_);
  // Made the same way but with the other maker, so that it can match its own entry in length, CRC
  // and digest and still be refused.
  const std::string foreign = MakeBuild(16 * 1024, &stranger_);
  std::string upper = Md5Hex(package);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t crc;
    std::string digest;
    DWORD full;    // CheckFileConsistency's result (0: accepted)
    DWORD verify;  // VerifyCheckFileConsistency's
  };
  // Each failing row breaks one property and keeps the others matching, so its code names a single
  // check: 603 length, 605 CRC-32, 607 digest, 608 maker. Flipping the CRC's top bit fails the
  // full check only; the other check accepts that file.
  const std::vector<Case> cases = {
      {"intact", package, Crc32(package), Md5Hex(package), 0, 0},
      {"upper-case digest", package, Crc32(package), upper, 0, 0},
      {"CRC-32 only differs", package, Crc32(package) ^ 0x80000000u, Md5Hex(package), 605, 0},
      {"digest differs", package, Crc32(package), Md5Hex(foreign), 607, 607},
      {"a byte too long", package + "x", Crc32(package + "x"), Md5Hex(package + "x"), 603, 603},
      {"a stranger's package", foreign, Crc32(foreign), Md5Hex(foreign), 608, 608},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring file = Put("sp1.exe", c.bytes);
    PackageEntry entry = {};
    // The listed length is the file's, but for the case that adds a byte.
    entry.length = static_cast<DWORD>(c.full == 603 ? package.size() : c.bytes.size());
    entry.checksum = c.crc;
    snprintf(entry.digest, sizeof entry.digest, "%s", c.digest.c_str());
    DWORD result = 77;
    EXPECT_EQ(CheckFileConsistency(file.c_str(), &entry, &result), c.full == 0);
    EXPECT_EQ(result, c.full == 0 ? 77u : c.full);
    // Set back to 77 because the first check may have written its own code.
    result = 77;
    EXPECT_EQ(VerifyCheckFileConsistency(file.c_str(), &entry, &result), c.verify == 0);
    EXPECT_EQ(result, c.verify == 0 ? 77u : c.verify);
  }
  PackageEntry entry = {};
  DWORD result = 0;
  EXPECT_FALSE(CheckFileConsistency((folder() + L"none.exe").c_str(), &entry, &result));
  EXPECT_EQ(result, 602u);
  // A null path gives 601, a path without a file 602.
  EXPECT_FALSE(CheckFileConsistency(nullptr, &entry, &result));
  EXPECT_EQ(result, 601u);
  EXPECT_FALSE(VerifyCheckFileConsistency(nullptr, &entry, nullptr));
}

// The second and fourth arguments are both required. The address given third in the first call
// does not make up for the missing second one.
TEST_F(PackageTest, DownloadFileArguments) {
  DWORD result = 0;
  EXPECT_FALSE(DownloadFileIn(folder().c_str(), nullptr, L"https://a/", L"C:\\x", &result));
  EXPECT_EQ(result, kPackageNoArguments);
  EXPECT_FALSE(DownloadFileIn(folder().c_str(), L"https://a/", nullptr, nullptr, &result));
  EXPECT_EQ(result, kPackageNoArguments);
  EXPECT_FALSE(DownloadFileIn(folder().c_str(), L"https://a/", nullptr, L"C:\\x", nullptr));
}

}  // namespace
}  // namespace buildfetch
