// Delete, move, copy, folders and the known folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/knownfolders.h"
#include "platform/base/paths.h"
#include "platform/base/tests/fault_fs.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "platform/testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// The tests act through the Windows calls and check the outcome with std::filesystem on the host
// side, so a fault in the path mapping cannot hide itself. The framework builds a new fixture
// object for each test, and with it a new root_.
class FileOpsTest : public ::testing::Test {
 protected:
  // Takes the name in its exact host case: these paths go straight to the host, without the
  // case-insensitive matching that the Windows calls do.
  std::string Host(const std::string& rel) const { return root_.Host("c/" + rel); }
  // Takes away the owner's write bit alone; the tests below expect the layer to report such a file
  // as read-only.
  void MakeReadOnly(const std::string& rel) {
    fs::permissions(Host(rel), fs::perms::owner_write, fs::perm_options::remove);
  }
  // Reads the time through the layer, as a caller would see it. A failed open shows up as a failed
  // GetFileTime expectation. The handle shares nothing, so it is closed before the next call on
  // the same file.
  static int64_t WriteTime(const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME w{};
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &w));
    CloseHandle(h);
    return plat::FileTimeToInt(w);
  }

  plat::testing::TempSysroot root_;
};

TEST_F(FileOpsTest, DeleteFile) {
  WriteHostFile(Host("Gone.txt"), "x");
  WriteHostFile(Host("ro.txt"), "x");
  MakeReadOnly("ro.txt");
  fs::create_directories(Host("dir"));
  EXPECT_TRUE(DeleteFileA("c:\\GONE.TXT"));
  EXPECT_FALSE(fs::exists(Host("Gone.txt")));
  // A missing file and a missing folder on the way to it have different errors. The first row
  // relies on the deletion just above.
  struct Case {
    const wchar_t* path;
    DWORD error;
  } cases[] = {
      {L"C:\\gone.txt", ERROR_FILE_NOT_FOUND},
      {L"C:\\nowhere\\gone.txt", ERROR_PATH_NOT_FOUND},
      {L"C:\\dir", ERROR_ACCESS_DENIED},
      {L"C:\\ro.txt", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DeleteFileW(c.path));
    EXPECT_EQ(GetLastError(), c.error) << c.error;
  }
  EXPECT_TRUE(fs::exists(Host("ro.txt")));
}

TEST_F(FileOpsTest, MoveFileRules) {
  // The error is compared for the rows that do not move; the 0 in the others is a filler.
  struct Case {
    const char* name;
    DWORD flags;
    bool targetExists;
    bool targetReadOnly;
    bool moves;
    DWORD error;
  } cases[] = {
      {"new target", 0, false, false, true, 0},
      {"existing target", 0, true, false, false, ERROR_ALREADY_EXISTS},
      {"replace", MOVEFILE_REPLACE_EXISTING, true, false, true, 0},
      {"replace read-only", MOVEFILE_REPLACE_EXISTING, true, true, false, ERROR_ACCESS_DENIED},
      {"write through", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, true, false, true, 0},
      {"unknown flag", 0x100, false, false, false, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from an empty folder, as the row before may have left a moved file or a
    // read-only target.
    fs::remove_all(Host("m"));
    WriteHostFile(Host("m/src.txt"), "source");
    if (c.targetExists) WriteHostFile(Host("m/dst.txt"), "target");
    if (c.targetReadOnly) MakeReadOnly("m/dst.txt");
    // The source is named in upper case while the disk holds "m/src.txt", so each row also goes
    // through the case-insensitive lookup.
    EXPECT_EQ(MoveFileExW(L"C:\\M\\SRC.TXT", L"C:\\m\\dst.txt", c.flags) != FALSE, c.moves);
    if (!c.moves) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // The source is gone exactly when the move succeeded; a refused move must not lose it.
    EXPECT_EQ(fs::exists(Host("m/src.txt")), !c.moves);
    if (c.moves) {
      EXPECT_EQ(ReadHostFile(Host("m/dst.txt")), "source");
    }
  }
  // From here on the test uses what the last row left: its move was refused, so src.txt is still
  // in the folder and dst.txt is not. A row added at the end has to leave the same state.
  EXPECT_FALSE(MoveFileW(L"C:\\m\\none.txt", L"C:\\m\\x.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A rename that only changes the case of the name is allowed and takes effect.
  ASSERT_TRUE(MoveFileW(L"C:\\m\\src.txt", L"C:\\m\\SRC.txt"));
  EXPECT_TRUE(fs::exists(Host("m/SRC.txt")));
  // Holds on a host file system that tells case apart, where the two spellings are different
  // names.
  EXPECT_FALSE(fs::exists(Host("m/src.txt")));
  // Folders move too.
  ASSERT_TRUE(MoveFileW(L"C:\\m", L"C:\\moved"));
  EXPECT_TRUE(fs::exists(Host("moved/SRC.txt")));
}

TEST_F(FileOpsTest, FailedRenames) {
  WriteHostFile(Host("src.txt"), "payload");
  // A time well in the past, so that a copy stamped with the moment of copying would be noticed at
  // the end of the test.
  const FILETIME old = plat::IntToFileTime(130000000000000000LL);
  HANDLE h = CreateFileW(L"C:\\src.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &old));
  CloseHandle(h);
  {
    // The failing host is declared before the scope that installs it. Destruction runs in reverse,
    // so the default host is back in force before this object goes away.
    plat::testing::FailingRename refused(EACCES);
    plat::testing::ScopedHostFs faulty(refused);
    EXPECT_FALSE(MoveFileW(L"C:\\src.txt", L"C:\\dst.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A refusal is not a reason to fall back to copying: the source stays as it was.
    EXPECT_EQ(ReadHostFile(Host("src.txt")), "payload");
  }
  {
    plat::testing::FailingRename otherDevice(EXDEV);
    plat::testing::ScopedHostFs faulty(otherDevice);
    // Replacing is allowed here but copying is not, so the host's EXDEV comes back to the caller
    // as an error.
    EXPECT_FALSE(MoveFileExW(L"C:\\src.txt", L"C:\\dst.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    EXPECT_TRUE(fs::exists(Host("src.txt")));
    // Across devices a move with copying allowed copies and deletes, keeping the write time.
    EXPECT_TRUE(MoveFileW(L"C:\\src.txt", L"C:\\dst.txt"));
  }
  EXPECT_FALSE(fs::exists(Host("src.txt")));
  EXPECT_EQ(ReadHostFile(Host("dst.txt")), "payload");
  EXPECT_EQ(WriteTime(L"C:\\dst.txt"), plat::FileTimeToInt(old));
}

TEST_F(FileOpsTest, CopyFileRules) {
  WriteHostFile(Host("src.bin"), std::string(200000, 'z'));
  MakeReadOnly("src.bin");
  // Failing on an existing target is asked for, and the copy still succeeds because there is no
  // target yet.
  ASSERT_TRUE(CopyFileW(L"C:\\SRC.bin", L"C:\\copy.bin", TRUE));
  EXPECT_EQ(ReadHostFile(Host("copy.bin")), std::string(200000, 'z'));
  EXPECT_EQ(WriteTime(L"C:\\copy.bin"), WriteTime(L"C:\\src.bin"));
  // The read-only attribute travels with the bytes. The second row below needs this, as it expects
  // the copy to refuse being overwritten.
  EXPECT_EQ(GetFileAttributesW(L"C:\\copy.bin") & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);

  WriteHostFile(Host("other.bin"), "other");
  // The third row names one file in two spellings: source and target are compared by the file they
  // lead to, not by their text.
  struct Case {
    const char* from;
    const char* to;
    BOOL failIfExists;
    DWORD error;
  } cases[] = {
      {"C:\\src.bin", "C:\\other.bin", TRUE, ERROR_FILE_EXISTS},
      {"C:\\src.bin", "C:\\copy.bin", FALSE, ERROR_ACCESS_DENIED},  // the copy is read-only now
      {"C:\\src.bin", "C:\\SRC.BIN", FALSE, ERROR_SHARING_VIOLATION},
      {"C:\\none.bin", "C:\\x.bin", FALSE, ERROR_FILE_NOT_FOUND},
      {"C:\\src.bin", "C:\\no\\x.bin", FALSE, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_FALSE(CopyFileA(c.from, c.to, c.failIfExists));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The refused copy onto this file must not have emptied it first.
  EXPECT_EQ(ReadHostFile(Host("other.bin")), "other");
  // Replaces 5 bytes with 200000, this time with overwriting allowed.
  ASSERT_TRUE(CopyFileA("C:\\src.bin", "C:\\other.bin", FALSE));
  EXPECT_EQ(ReadHostFile(Host("other.bin")).size(), 200000u);

  // A copy the disk cannot hold leaves nothing behind.
  {
    // The default room is 0 bytes, so the first write already fails with ENOSPC.
    plat::testing::FullDisk full;
    plat::testing::ScopedHostFs faulty(full);
    EXPECT_FALSE(CopyFileW(L"C:\\src.bin", L"C:\\full.bin", FALSE));
  }
  // Read after the scope has ended: neither removing the partial target nor putting the default
  // host back may disturb the last error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_FALSE(fs::exists(Host("full.bin")));
}

// The bytes come through whole whichever way they are copied: in the kernel, by reads and writes
// (a wrapped host), from a kernel copy that stops part way, and from a file the kernel sizes as empty.
TEST_F(FileOpsTest, CopiesAreWholeWhicheverWayTheBytesGo) {
  // The kernel's copy takes at most `share` bytes, then the host says it cannot go on.
  class PartKernelCopy : public plat::HostFs {
   public:
    // The share is used up for the life of the object and never refilled, so one object serves one
    // copy.
    explicit PartKernelCopy(size_t share) : share_(share) {}
    ssize_t CopyRange(int in, int out, size_t n) override {
      if (share_ == 0) {
        errno = EXDEV;
        return -1;
      }
      // The host may take less than it is offered. What it reports is passed on as it is, and a
      // positive count alone lowers the share.
      const ssize_t done = plat::DefaultHostFs().CopyRange(in, out, std::min(n, share_));
      if (done > 0) share_ -= static_cast<size_t>(done);
      return done;
    }
// The remaining calls go to the default host unchanged, which leaves CopyRange as the one call
// that behaves differently. The macro holds the return statement, so it makes up the whole body of
// a method.
#define FORWARD(call, ...) return plat::DefaultHostFs().call(__VA_ARGS__)
    int Open(const std::string& p, int f, mode_t m) override { FORWARD(Open, p, f, m); }
    int Close(int fd) override { FORWARD(Close, fd); }
    ssize_t Read(int fd, void* b, size_t n) override { FORWARD(Read, fd, b, n); }
    ssize_t Write(int fd, const void* b, size_t n) override { FORWARD(Write, fd, b, n); }
    ssize_t PRead(int fd, void* b, size_t n, off_t o) override { FORWARD(PRead, fd, b, n, o); }
    off_t Seek(int fd, off_t o, int w) override { FORWARD(Seek, fd, o, w); }
    int Truncate(int fd, off_t l) override { FORWARD(Truncate, fd, l); }
    int Sync(int fd) override { FORWARD(Sync, fd); }
    int Lock(int fd, int op) override { FORWARD(Lock, fd, op); }
    int Stat(const std::string& p, struct stat* st) override { FORWARD(Stat, p, st); }
    int FStat(int fd, struct stat* st) override { FORWARD(FStat, fd, st); }
    int Rename(const std::string& a, const std::string& b) override { FORWARD(Rename, a, b); }
    int Unlink(const std::string& p) override { FORWARD(Unlink, p); }
    int MkDir(const std::string& p, mode_t m) override { FORWARD(MkDir, p, m); }
    int RmDir(const std::string& p) override { FORWARD(RmDir, p); }
    int Chmod(const std::string& p, mode_t m) override { FORWARD(Chmod, p, m); }
    int ReadDir(const std::string& p, std::vector<std::string>& n) override { FORWARD(ReadDir, p, n); }
    int SetTimes(const std::string& p, const struct timespec t[2]) override { FORWARD(SetTimes, p, t); }
    ssize_t GetXattr(const std::string& p, const std::string& n, void* v, size_t s) override {
      FORWARD(GetXattr, p, n, v, s);
    }
    int SetXattr(const std::string& p, const std::string& n, const void* v, size_t s) override {
      FORWARD(SetXattr, p, n, v, s);
    }
#undef FORWARD

   private:
    size_t share_;
  };

  // The 17 extra bytes keep the size, 3145745, off any round block size, so the last piece is a
  // short one.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // Spreads varied values over the file (it begins 0, 187, 119), so that a piece lost, doubled or
  // shifted by a byte changes the comparison. A file of equal bytes would reveal a wrong length
  // but not a wrong order.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteHostFile(Host("big.bin"), bytes);
  struct Case {
    const char* name;
    plat::HostFs* host;  // null: the host's own
  };
  plat::HostFsWrapper wrapped(plat::DefaultHostFs());
  // After 1000001 bytes the kernel's copy gives up in the middle of a block, and the other 2145744
  // must follow from exactly that position.
  PartKernelCopy part(1000001);
  // Refuses from the first call, so the whole file has to come by another way.
  PartKernelCopy none(0);
  const std::vector<Case> cases = {
      {"in the kernel", nullptr}, {"wrapped", &wrapped}, {"kernel part way", &part}, {"kernel refuses", &none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the copy of the row before, whose identical bytes could otherwise pass for this
    // row's result.
    fs::remove(Host("copy.bin"));
    {
      // Held by pointer because the first row installs no host. It still ends with this block, so
      // the result is read back with the default host in force.
      std::unique_ptr<plat::testing::ScopedHostFs> scope;
      if (c.host != nullptr) scope = std::make_unique<plat::testing::ScopedHostFs>(*c.host);
      ASSERT_TRUE(CopyFileW(L"C:\\big.bin", L"C:\\copy.bin", FALSE));
    }
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both texts of 3 MiB on a mismatch.
    EXPECT_TRUE(ReadHostFile(Host("copy.bin")) == bytes);
  }

  // The kernel's own files report no size; their bytes still come.
  const std::string version = ReadHostFile("/proc/version");
  // Without this, an empty read on both sides would count as a match below.
  ASSERT_FALSE(version.empty());
  // The source lies outside the system root, so its Windows path is on drive Z.
  ASSERT_TRUE(CopyFileW(plat::HostToWindowsPath("/proc/version").c_str(), L"C:\\version.txt", FALSE));
  EXPECT_EQ(ReadHostFile(Host("version.txt")), version);
}

// A drive exists while its folder in the system root does; nothing written to a missing drive
// makes it appear, and the root of a drive that exists cannot be created again.
TEST_F(FileOpsTest, DrivesExistWhenTheirFolderDoes) {
  // Adds drive D. Drive Q gets no folder in this test and stands for the missing drive.
  fs::create_directories(root_.Host("d"));
  // The root of an existing drive answers with access denied rather than "already exists", with or
  // without the trailing separator, while a missing drive answers as a path not found.
  struct Case {
    const wchar_t* path;
    DWORD error;  // 0: the folder is made
  } creates[] = {
      {L"C:\\", ERROR_ACCESS_DENIED},     {L"c:", ERROR_ACCESS_DENIED},
      {L"D:\\", ERROR_ACCESS_DENIED},     {L"Z:\\", ERROR_ACCESS_DENIED},
      {L"Q:", ERROR_PATH_NOT_FOUND},      {L"q:\\", ERROR_PATH_NOT_FOUND},
      {L"Q:\\sub", ERROR_PATH_NOT_FOUND}, {L"D:\\sub", 0},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.path));
    // Several rows in a row expect the same error. Clearing it keeps the value of one row from
    // satisfying the next.
    SetLastError(0);
    // Compares a BOOL with a bool, so success has to be exactly TRUE and not just any nonzero
    // value.
    EXPECT_EQ(CreateDirectoryW(c.path, nullptr), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_TRUE(fs::is_directory(root_.Host("d/sub")));

  WriteHostFile(Host("src.txt"), "x");
  // CREATE_ALWAYS would make the file on a drive that exists, so the refusal comes from the drive
  // alone.
  EXPECT_EQ(CreateFileW(L"Q:\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(CopyFileW(L"C:\\src.txt", L"Q:\\", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(MoveFileW(L"C:\\src.txt", L"Q:\\"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(_wfopen(L"Q:\\new.txt", L"wb"), nullptr);
  EXPECT_EQ(GetFileAttributesW(L"Q:\\"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Looks for the lower-case name, which is how drive folders are called on the host.
  EXPECT_FALSE(fs::exists(root_.Host("q")));
  EXPECT_TRUE(fs::exists(Host("src.txt")));
}

TEST_F(FileOpsTest, Folders) {
  EXPECT_TRUE(CreateDirectoryW(L"C:\\Data", nullptr));
  // The parent is found in spite of its different case, while the new folder keeps the case it was
  // given.
  EXPECT_TRUE(CreateDirectoryA("c:\\DATA\\Sub", nullptr));
  EXPECT_TRUE(fs::is_directory(Host("Data/Sub")));
  // A name that differs from an existing folder only in case counts as taken.
  struct Case {
    const wchar_t* path;
    DWORD error;
  } creates[] = {
      {L"C:\\data", ERROR_ALREADY_EXISTS},
      {L"C:\\none\\sub", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : creates) {
    EXPECT_FALSE(CreateDirectoryW(c.path, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A new folder must leave room for a short file name below it.
  const std::wstring tooLong = L"C:\\" + std::wstring(245, L'x');
  // The path has 3 + 245 = 248 characters: MAX_PATH (260) less the 12 of an 8.3 file name.
  EXPECT_FALSE(CreateDirectoryW(tooLong.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  WriteHostFile(Host("Data/file.txt"), "x");
  // The folder still holds Sub and file.txt here. A file given to the folder removal has an error
  // of its own, different from that of a missing name.
  struct Removal {
    const wchar_t* path;
    DWORD error;
  } removals[] = {
      {L"C:\\data", ERROR_DIR_NOT_EMPTY},
      {L"C:\\data\\file.txt", ERROR_DIRECTORY},
      {L"C:\\data\\none", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& r : removals) {
    EXPECT_FALSE(RemoveDirectoryW(r.path));
    EXPECT_EQ(GetLastError(), r.error);
  }
  ASSERT_TRUE(SetFileAttributesW(L"C:\\data\\sub", FILE_ATTRIBUTE_READONLY));
  // Compared whole rather than by single bits, so an unexpected extra attribute fails too.
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\sub"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\data\\sub"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Setting "normal" clears the read-only mark, and the same removal then succeeds.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\data\\sub", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\data\\SUB"));
  EXPECT_FALSE(fs::exists(Host("Data/Sub")));
}

// The narrow form gives the path as given (no short names here), in UTF-8, under the buffer rule:
// the length without terminator when it fits, else the size needed with it.
TEST_F(FileOpsTest, GetLongPathNameANarrowForm) {
  WriteHostFile(Host("Config/\xC3\xA9t\xC3\xA9.ini"), "x");
  const char* path = "C:\\Config\\\xC3\xA9t\xC3\xA9.ini";
  // Counted in bytes: each accented letter takes two, so the path of 17 characters has length 19.
  const DWORD length = static_cast<DWORD>(std::string(path).size());
  char buffer[64] = {};
  EXPECT_EQ(GetLongPathNameA(path, buffer, sizeof(buffer)), length);
  EXPECT_STREQ(buffer, path);
  // A buffer of 19 bytes would hold the text but not its terminator, so the answer is the needed
  // size, 20.
  EXPECT_EQ(GetLongPathNameA(path, buffer, length), length + 1) << "one byte short of the terminator";
  EXPECT_EQ(GetLongPathNameA(path, nullptr, 0), length + 1);
  EXPECT_EQ(GetLongPathNameA("C:\\Config", buffer, sizeof(buffer)), 9u);
  EXPECT_STREQ(buffer, "C:\\Config");
  SetLastError(0);
  EXPECT_EQ(GetLongPathNameA("C:\\Config\\missing.ini", buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetLongPathNameA(nullptr, buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A symbolic link shows as a reparse point (with its target's other attributes), so that a caller
// confined to a folder can refuse links out of it.
TEST_F(FileOpsTest, SymbolicLinksAreReparsePoints) {
  WriteHostFile(Host("target.txt"), "x");
  fs::create_directories(Host("folder"));
  fs::create_symlink(Host("target.txt"), Host("file-link"));
  fs::create_directory_symlink(Host("folder"), Host("folder-link"));
  // The bits expected among the two that are compared, folder and reparse point; the others are
  // masked out below.
  struct Case {
    const wchar_t* path;
    DWORD attributes;
  } cases[] = {
      {L"C:\\target.txt", 0},
      {L"C:\\folder", FILE_ATTRIBUTE_DIRECTORY},
      {L"C:\\file-link", FILE_ATTRIBUTE_REPARSE_POINT},
      {L"C:\\folder-link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
  };
  for (const Case& c : cases) {
    const DWORD attributes = GetFileAttributesW(c.path);
    // Has to come before the masking: INVALID_FILE_ATTRIBUTES has all bits set, so a failed query
    // would look like a link to a folder and pass the last row.
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), c.attributes);
  }
}

TEST(KnownFolders, QueriesFollowTheBufferRule) {
  WCHAR buf[MAX_PATH];
  // A result that fits is counted without its terminator: "C:\Windows" is 10.
  EXPECT_EQ(GetWindowsDirectoryW(buf, MAX_PATH), 10u);
  EXPECT_STREQ(buf, L"C:\\Windows");
  EXPECT_EQ(GetSystemDirectoryW(buf, MAX_PATH), 19u);
  EXPECT_STREQ(buf, L"C:\\Windows\\System32");
  // This call takes the size before the buffer, the reverse of the two above. Its path ends in a
  // separator, which is part of the 16.
  EXPECT_EQ(GetTempPathW(MAX_PATH, buf), 16u);
  EXPECT_STREQ(buf, L"C:\\Windows\\Temp\\");
  // Too small: the size needed, terminator included, and nothing written.
  buf[0] = L'#';
  // Ten places hold the letters but not the terminator, so the answer is 11 instead of 10. A
  // caller tells the two outcomes apart by comparing the result with the size it passed.
  EXPECT_EQ(GetWindowsDirectoryW(buf, 10), 11u);
  EXPECT_EQ(GetTempPathW(0, nullptr), 17u);
  // The marker is still in place, so the query that was too small did not write even a terminator.
  EXPECT_EQ(buf[0], L'#');
}

}  // namespace
