/*
 * Tests the steps that decide whether a build can be used: reading its entry from a list, checking
 * the file against that entry, recognising a build the installer left behind, and working out the
 * disk space a download needs. The fixture writes lists and signed files to the test machine, and
 * the calls under test then get Windows-style paths to them. Two wrappers around the host file
 * system, one that fails reads and one that invents a volume size, replace the process-wide file
 * system while they live. They bring about conditions that ordinary files cannot.
 */
#include "deploy/buildfetch/buildinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deploy/buildfetch/tests/fetch_fixture.h"
#include "platform/base/diskspace.h"
#include "platform/base/hostfs.h"

namespace buildfetch {
namespace {

using plat::testing::WriteHostFile;
using testing::BuildList;
using testing::Crc32;
using testing::MakeBuild;
using testing::Md5Hex;

class BuildInfoTest : public testing::FetchMachine {
 protected:
  // Writes the file through its host path and returns the same file's Windows path. The two are
  // built separately: folder() has to end in a separator, and the slashes of relative become
  // backslashes.
  std::wstring Put(const std::string& relative, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(Host(relative)).parent_path());
    WriteHostFile(Host(relative), bytes);
    std::wstring path = folder() + testing::Wide(relative);
    for (auto& c : path) {
      if (c == L'/') c = L'\\';
    }
    return path;
  }
};

TEST_F(BuildInfoTest, ReadsTheEntryOfThisPlatform) {
  const std::string digest = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    const char* name;
    int kind;
    std::string list;
    bool ok;
    const wchar_t* file;
    DWORD length;
    const char* checksum;
  };
  // Kind 0 reads the section VZAV64 and kind 1 reads CLAGNT64. The first length, 4294967295, is
  // the largest a DWORD holds, so a signed 32-bit parse would not get it right. The file name has
  // to be a plain name: separators, a drive prefix, ".." and control characters make the whole
  // entry fail.
  const std::vector<Case> cases = {
      {"product", 0, "[VZAV64]\nfilename=setup.exe\nfilelength=4294967295\nchecksum=" + digest + "\n", true,
       L"setup.exe", 4294967295u, digest.c_str()},
      {"agent package", 1, "[CLAGNT64]\nfilename=agent.exe\nfilelength=12\nchecksum=" + digest + "\n", true,
       L"agent.exe", 12, digest.c_str()},
      {"33 characters keep 32", 0, "[VZAV64]\nfilename=a.exe\nfilelength=1\nchecksum=" + digest + "9\n", true, L"a.exe",
       1, digest.c_str()},
      {"only the 32-bit section", 0, "[VZAV32]\nfilename=a.exe\nfilelength=1\nchecksum=" + digest + "\n", false,
       nullptr, 0, nullptr},
      {"empty checksum", 0, "[VZAV64]\nfilename=a.exe\nfilelength=1\nchecksum=\n", false, nullptr, 0, nullptr},
      {"no length", 0, "[VZAV64]\nfilename=a.exe\nchecksum=" + digest + "\n", false, nullptr, 0, nullptr},
      {"parent folder", 0, "[VZAV64]\nfilename=..\\..\\agentsvc.exe\nfilelength=1\nchecksum=" + digest + "\n", false,
       nullptr, 0, nullptr},
      {"slash", 0, "[VZAV64]\nfilename=sub/a.exe\nfilelength=1\nchecksum=" + digest + "\n", false, nullptr, 0, nullptr},
      {"drive", 0, "[VZAV64]\nfilename=C:a.exe\nfilelength=1\nchecksum=" + digest + "\n", false, nullptr, 0, nullptr},
      {"dot dot", 0, "[VZAV64]\nfilename=..\nfilelength=1\nchecksum=" + digest + "\n", false, nullptr, 0, nullptr},
      {"control", 0, "[VZAV64]\nfilename=a\tb.exe\nfilelength=1\nchecksum=" + digest + "\n", false, nullptr, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring list = Put("build/ovradef.ini", c.list);
    BUILD_INFO info;
    ASSERT_EQ(GetBuildInfo(c.kind, list.c_str(), &info), c.ok);
    // A refused entry has no expected values, and info was never initialised, so its fields are
    // not looked at.
    if (!c.ok) continue;
    EXPECT_STREQ(info.szFileName, c.file);
    EXPECT_EQ(info.dwFileLength, c.length);
    EXPECT_STREQ(info.szChecksum, c.checksum);
  }
  BUILD_INFO info;
  EXPECT_FALSE(GetBuildInfo(0, nullptr, &info));
}

// Fails every read of files whose name ends in `suffix`: a digest of such a file cannot be made.
class UnreadableFiles : public plat::HostFsWrapper {
 public:
  // Installs itself as the process's file system on construction and takes itself out on
  // destruction, so its scope marks exactly where reads fail.
  explicit UnreadableFiles(std::string suffix) : HostFsWrapper(plat::DefaultHostFs()), suffix_(std::move(suffix)) {
    plat::SetHostFs(this);
  }
  ~UnreadableFiles() override { plat::SetHostFs(nullptr); }
  int Open(const std::string& p, int f, mode_t m) override {
    // Opening still succeeds and only the descriptor is remembered, so the code under test gets
    // past its open step and fails at the read.
    const int fd = target_.Open(p, f, m);
    // The length test comes first because a shorter path would make the subtraction wrap and
    // compare throw.
    if (fd >= 0 && p.size() >= suffix_.size() && p.compare(p.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
      broken_.insert(fd);
    }
    return fd;
  }
  int Close(int fd) override {
    // The number is forgotten before the real close, since the system may give it to the next file
    // opened, which has to be readable.
    broken_.erase(fd);
    return target_.Close(fd);
  }
  ssize_t Read(int fd, void* b, size_t n) override {
    if (broken_.count(fd) != 0) {
      errno = EIO;
      return -1;
    }
    return target_.Read(fd, b, n);
  }

 private:
  std::string suffix_;
  std::set<int> broken_;
};

TEST_F(BuildInfoTest, VerifiesLengthDigestAndSigner) {
  // The wanted digest and length are taken from the bytes of each case unless they are what the
  // case is about. The changed and the foreign builds therefore pass the first two checks and fail
  // at the signature.
  const std::string build = MakeBuild(64 * 1024, &maker_);
  std::string broken = build;
  broken[100] ^= 1;  // signed bytes changed after signing
  const std::string foreign = MakeBuild(64 * 1024, &stranger_);
  const std::string unsigned_ = MakeBuild(64 * 1024, nullptr);
  std::string upper = Md5Hex(build);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* name;
    std::string bytes;
    DWORD length;
    std::string digest;
    FileCheck check;
  };
  const std::vector<Case> cases = {
      {"the maker's build", build, static_cast<DWORD>(build.size()), Md5Hex(build), FileCheck::kOk},
      {"upper-case digest", build, static_cast<DWORD>(build.size()), upper, FileCheck::kOk},
      {"a byte too long", build + "x", static_cast<DWORD>(build.size()), Md5Hex(build + "x"), FileCheck::kLength},
      {"a byte short", build.substr(1), static_cast<DWORD>(build.size()), Md5Hex(build), FileCheck::kLength},
      {"other digest", build, static_cast<DWORD>(build.size()), Md5Hex(unsigned_), FileCheck::kDigest},
      {"31 characters", build, static_cast<DWORD>(build.size()), Md5Hex(build).substr(0, 31), FileCheck::kDigest},
      {"a stranger's signature", foreign, static_cast<DWORD>(foreign.size()), Md5Hex(foreign), FileCheck::kSignature},
      {"no signature", unsigned_, static_cast<DWORD>(unsigned_.size()), Md5Hex(unsigned_), FileCheck::kSignature},
      {"a broken signature", broken, static_cast<DWORD>(broken.size()), Md5Hex(broken), FileCheck::kSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = Put("build/setup.exe", c.bytes);
    BUILD_INFO info = {};
    info.dwFileLength = c.length;
    snprintf(info.szChecksum, sizeof info.szChecksum, "%s", c.digest.c_str());
    // The exact reason is checked first, then that VerifyBuildConsistency is true for kOk and for
    // no other reason.
    EXPECT_EQ(CheckBuildFile(path.c_str(), &info), c.check);
    EXPECT_EQ(VerifyBuildConsistency(path.c_str(), &info), c.check == FileCheck::kOk);
  }
  BUILD_INFO info = {};
  EXPECT_EQ(CheckBuildFile((folder() + L"build\\missing.exe").c_str(), &info), FileCheck::kOpen);
  EXPECT_FALSE(VerifyBuildConsistency(nullptr, &info));
}

TEST_F(BuildInfoTest, LengthIsRefusedBeforeAnyDigest) {
  const std::string build = MakeBuild(4096, &maker_);
  const std::wstring path = Put("build/setup.exe", build);
  BUILD_INFO info = {};
  snprintf(info.szChecksum, sizeof info.szChecksum, "%s", Md5Hex(build).c_str());
  UnreadableFiles unreadable("/setup.exe");
  info.dwFileLength = static_cast<DWORD>(build.size());
  // This first check proves that the wrapper works: with the right length the file is read and the
  // digest fails. The second check differs only in the length, so kLength shows that the file was
  // refused without being read.
  EXPECT_EQ(CheckBuildFile(path.c_str(), &info), FileCheck::kDigestFailed);  // the digest would read it
  info.dwFileLength = static_cast<DWORD>(build.size() - 1);
  EXPECT_EQ(CheckBuildFile(path.c_str(), &info), FileCheck::kLength);
}

// A build whose CRC-32 has its top bit set, as a table of them would hold.
std::string HighCrcBuild(const testpki::CodeSigner& signer, uint32_t seed) {
  // About half of all CRC values have the top bit set, so a few seeds are normally enough. Callers
  // start from distant seeds to get different files.
  for (;; ++seed) {
    std::string bytes = MakeBuild(8192, &signer, seed);
    if (Crc32(bytes) > 0x7FFFFFFFu) return bytes;
  }
}

TEST_F(BuildInfoTest, BuildLeftByTheInstaller) {
  const std::string build = HighCrcBuild(maker_, 1);
  const std::string clean = HighCrcBuild(maker_, 100);
  const std::string foreignClean = MakeBuild(8192, &stranger_, 7);
  const std::string list = BuildList("VZAV64", "setup.exe", build);
  // CRCs are written as unsigned decimals. With the top bit set they are 2147483648 or more, which
  // a signed 32-bit parse cannot hold.
  const auto info = [](uint32_t buildCrc, uint32_t cleanCrc, const char* download = "0") {
    return std::string("[buildfetch_info]\r\ndownload=") + download + "\r\nbuild.exe=" + std::to_string(buildCrc) +
           "\r\nclean.exe=" + std::to_string(cleanCrc) + "\r\n";
  };
  struct Case {
    const char* name;
    std::optional<std::string> buildinf;
    bool withClean;
    std::string cleanBytes;
    int result;
  };
  // The result is 0 when there is nothing to consider (no buildinf.ini, or download is 1), 1 when
  // build and clean.exe both hold up, and -1 when a left build fails a check. In the last case the
  // CRC matches the stranger's file, so its signer is what refuses it.
  const std::vector<Case> cases = {
      {"nothing left", std::nullopt, true, clean, 0},
      {"download 1", info(Crc32(build), Crc32(clean), "1"), true, clean, 0},
      {"intact, CRCs above 2^31", info(Crc32(build), Crc32(clean)), true, clean, 1},
      {"no clean.exe", info(Crc32(build), Crc32(clean)), false, clean, -1},
      {"build CRC differs", info(Crc32(build) ^ 1, Crc32(clean)), true, clean, -1},
      {"clean CRC differs", info(Crc32(build), Crc32(clean) ^ 1), true, clean, -1},
      {"clean.exe of a stranger", info(Crc32(build), Crc32(foreignClean)), true, foreignClean, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What an earlier case wrote is removed first; otherwise "no clean.exe" would find the file of
    // the case before it.
    std::filesystem::remove_all(Host("build"));
    std::filesystem::remove(Host("clean.exe"));
    std::filesystem::remove(Host("config/buildinf.ini"));
    if (c.buildinf) Put("config/buildinf.ini", *c.buildinf);
    Put("build/ovradef.ini", list);
    Put("build/setup.exe", build);
    Put("clagnt.ini", "[setup]\r\n");
    if (c.withClean) Put("clean.exe", c.cleanBytes);
    WCHAR name[MAX_PATH] = {};
    EXPECT_EQ(IsBuildAvailableIn(folder().c_str(), name), c.result);
    if (c.result == 1) {
      EXPECT_STREQ(name, L"setup.exe");
    }
  }
  // The files of the last case are still there and gave -1, so 0 here shows that a missing
  // argument is answered before they are judged.
  EXPECT_EQ(IsBuildAvailableIn(folder().c_str(), nullptr), 0);
  WCHAR name[MAX_PATH] = {};
  EXPECT_EQ(IsBuildAvailableIn(nullptr, name), 0);
}

TEST_F(BuildInfoTest, ConfigFolder) {
  WCHAR text[MAX_PATH] = {};
  ASSERT_TRUE(GetConfigFolderPathIn(L"C:\\Agent", text, MAX_PATH));
  EXPECT_STREQ(text, L"C:\\Agent\\config\\");
  // The full result takes 17 characters with its terminator. Ten would hold just the folder
  // itself, and the call has to fail rather than cut the text.
  EXPECT_FALSE(GetConfigFolderPathIn(L"C:\\Agent\\", text, 10));
  EXPECT_FALSE(GetConfigFolderPathIn(nullptr, text, MAX_PATH));
}

TEST(FreeSpace, TwiceWhatIsMissingInSixtyFourBits) {
  struct Case {
    uint64_t length, present, required;
  };
  // With 400 of 1000 bytes present, 600 are missing and 1200 are required. For 0xC0000000 the
  // doubled value is 0x180000000, which 32 bits would cut to 0x80000000.
  const Case cases[] = {
      {1000, 0, 2000},
      {1000, 400, 1200},
      {1000, 1000, 0},
      {1000, 5000, 0},  // a longer file needs nothing, never a wrapped difference
      {0xC0000000u, 0, 0x180000000ull},
      {0xFFFFFFFFu, 1, 0x1FFFFFFFCull},
  };
  for (const Case& c : cases) EXPECT_EQ(RequiredFreeSpace(c.length, c.present), c.required) << c.length;
}

// A volume of the given free bytes in 4 KiB blocks.
class FakeVolume : public plat::HostFsWrapper {
 public:
  // Like UnreadableFiles, it replaces the process's file system for as long as it lives, so two of
  // them must not overlap.
  explicit FakeVolume(uint64_t freeBytes) : HostFsWrapper(plat::DefaultHostFs()), free_(freeBytes) {
    plat::SetHostFs(this);
  }
  ~FakeVolume() override { plat::SetHostFs(nullptr); }
  int StatVfs(const std::string&, struct statvfs* st) override {
    *st = {};
    st->f_bsize = st->f_frsize = 4096;
    // The total is the free space plus 1 TiB, so a caller that mixes up total and free gets a
    // visibly different number. Free sizes should be multiples of 4096, or the division drops the
    // rest.
    st->f_blocks = (free_ + (1ull << 40)) / 4096;
    st->f_bfree = st->f_bavail = free_ / 4096;
    return 0;
  }

 private:
  uint64_t free_;
};

TEST_F(BuildInfoTest, FreeSpaceOfTheVolume) {
  struct Case {
    uint64_t free, required;
    bool enough;
  };
  // Exactly enough counts as enough, and one byte more does not. The last two cases go wrong if
  // either number is cut to 32 bits: 5 GiB would become 1 GiB, and 4.5 GiB would become 0.5 GiB.
  const Case cases[] = {
      {0, 1, false},
      {0, 0, true},
      {4096, 4096, true},
      {4096, 4097, false},
      {5ull << 30, 9ull << 29, true},  // 5 GiB free, 4.5 GiB needed
      {4ull << 30, 9ull << 29, false},
  };
  for (const Case& c : cases) {
    FakeVolume volume(c.free);
    EXPECT_EQ(IsDiskFreeSpaceAvailable("C:\\", c.required), c.enough) << c.free << " " << c.required;
  }
  // Zero bytes are available even on a full volume, as the second case shows, so this refusal
  // comes from the null path.
  EXPECT_FALSE(IsDiskFreeSpaceAvailable(nullptr, 0));
}

TEST_F(BuildInfoTest, DiskFreeSpaceCalls) {
  {
    // The block ends the fake volume's life before the checks below, which need the real file
    // system.
    FakeVolume volume(20ull << 30);
    ULARGE_INTEGER available = {}, total = {}, totalFree = {};
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &available, &total, &totalFree));
    EXPECT_EQ(available.QuadPart, 20ull << 30);
    EXPECT_EQ(totalFree.QuadPart, 20ull << 30);
    EXPECT_EQ(total.QuadPart, (20ull << 30) + (1ull << 40));
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\Program Files", nullptr, nullptr, &totalFree));
    DWORD sectors = 0, bytes = 0, freeClusters = 0, totalClusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &sectors, &bytes, &freeClusters, &totalClusters));
    // The cast widens the first factor, so the whole product is computed in 64 bits.
    EXPECT_EQ(static_cast<uint64_t>(freeClusters) * sectors * bytes, 20ull << 30);  // above 4 GiB
  }
  ULARGE_INTEGER free = {};
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"C:\\no such folder\\", nullptr, nullptr, &free));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Put("file.txt", "x");
  // An existing file is told apart from a missing folder by its error code: ERROR_DIRECTORY here,
  // ERROR_FILE_NOT_FOUND above.
  EXPECT_FALSE(GetDiskFreeSpaceExW((folder() + L"file.txt").c_str(), nullptr, nullptr, &free));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  // The host's own volume answers too.
  EXPECT_TRUE(GetDiskFreeSpaceExW(L"C:\\", nullptr, nullptr, &free));
}

}  // namespace
}  // namespace buildfetch
