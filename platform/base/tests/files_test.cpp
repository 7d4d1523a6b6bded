// Opening files and the calls on a file handle.
#include "platform/base/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/base/tests/fault_fs.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// Files are opened through drive C and checked through the host path below the temporary root, so
// both views of the same file are compared.
class FilesTest : public ::testing::Test {
 protected:
  std::string Host(const std::string& rel) const { return root_.Host("c/" + rel); }
  // Shares reading and writing, so that a test varies only the access, the disposition and the
  // flags.
  static HANDLE Open(const wchar_t* path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags, nullptr);
  }
  // Makes a single read of up to 64 bytes, enough for the short contents used here. If the read
  // fails, the test is marked as failed and the result is empty.
  static std::string ReadAll(HANDLE h) {
    std::string out(64, '\0');
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr));
    out.resize(n);
    return out;
  }

  plat::testing::TempSysroot root_;
};

// Success and last error are checked apart, because CREATE_ALWAYS and OPEN_ALWAYS open an existing
// file and still report ERROR_ALREADY_EXISTS.
TEST_F(FilesTest, DispositionsFollowTheSystem) {
  struct Case {
    DWORD disposition;
    DWORD access;
    bool exists;
    bool opens;
    DWORD error;          // last error after the call
    const char* content;  // file content afterwards (null: no file)
  } cases[] = {
      {CREATE_NEW, GENERIC_WRITE, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_NEW, GENERIC_WRITE, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, GENERIC_WRITE, true, true, ERROR_ALREADY_EXISTS, ""},
      {CREATE_ALWAYS, GENERIC_WRITE, false, true, ERROR_SUCCESS, ""},
      {OPEN_EXISTING, GENERIC_READ, true, true, ERROR_SUCCESS, "old"},
      {OPEN_EXISTING, GENERIC_READ, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_ALWAYS, GENERIC_READ | GENERIC_WRITE, true, true, ERROR_ALREADY_EXISTS, "old"},
      {OPEN_ALWAYS, GENERIC_READ | GENERIC_WRITE, false, true, ERROR_SUCCESS, ""},
      {TRUNCATE_EXISTING, GENERIC_WRITE, true, true, ERROR_SUCCESS, ""},
      {TRUNCATE_EXISTING, GENERIC_WRITE, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, GENERIC_READ, true, false, ERROR_INVALID_PARAMETER, "old"},
      {0, GENERIC_READ, true, false, ERROR_INVALID_PARAMETER, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    std::filesystem::remove(Host("Data.bin"));
    if (c.exists) WriteHostFile(Host("Data.bin"), "old");
    // A value no case expects, so the rows with ERROR_SUCCESS prove that a successful open resets
    // the last error.
    SetLastError(12345);
    HANDLE h = Open(L"C:\\Data.bin", c.access, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    // Read right after the open, before CloseHandle or another call can change it.
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(std::filesystem::exists(Host("Data.bin")), c.content != nullptr);
    if (c.content != nullptr) {
      EXPECT_EQ(ReadHostFile(Host("Data.bin")), c.content);
    }
  }
}

TEST_F(FilesTest, RefusalsGiveTheSystemsErrors) {
  WriteHostFile(Host("ro.txt"), "x");
  // No write permission is left for anyone, which is what makes the file read-only to the calls
  // below.
  std::filesystem::permissions(Host("ro.txt"), std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  std::filesystem::create_directories(Host("Folder"));
  // With the drive this is 303 characters, above the usual limit of 260.
  const std::wstring longName = L"C:\\" + std::wstring(300, L'a');
  // Some paths differ in case from the names created above, such as RO.txt for ro.txt. They must
  // still find the file, or the error would be a missing file and not a refusal.
  struct Case {
    std::wstring path;
    DWORD access;
    DWORD disposition;
    DWORD error;
  } cases[] = {
      {L"C:\\missing\\x.txt", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {L"C:\\missing\\x.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {L"C:\\folder", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},  // no backup semantics
      {L"C:\\RO.txt", GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {L"C:\\RO.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {longName, GENERIC_WRITE, CREATE_ALWAYS, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::WideToUtf8Lossy(c.path));
    EXPECT_EQ(Open(c.path.c_str(), c.access, c.disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A read-only file still opens for reading, and a folder with backup semantics (for its times).
  HANDLE h = Open(L"c:\\ro.TXT", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadAll(h), "x");
  CloseHandle(h);
  // A folder can be opened only with this flag; the same open without it is refused in the table
  // above.
  h = Open(L"C:\\FOLDER", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// The folder's path has 3 + 150 = 153 characters and the file's 153 + 1 + 150 = 304, so only the
// file goes past 260. Each single name stays within the host's 255.
TEST_F(FilesTest, LongPathsNeedTheExtendedPrefix) {
  const std::wstring folder = L"C:\\" + std::wstring(150, L'd');
  const std::wstring file = folder + L"\\" + std::wstring(150, L'f');
  EXPECT_TRUE(CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr));
  // The folder exists by now, so this refusal comes from the length alone; the same path with the
  // prefix opens below.
  EXPECT_EQ(Open(file.c_str(), GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  HANDLE h = Open((L"\\\\?\\" + file).c_str(), GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(std::filesystem::exists(Host(std::string(150, 'd') + "/" + std::string(150, 'f'))));
}

TEST_F(FilesTest, ReadWriteSeekAndSize) {
  HANDLE h = Open(L"C:\\Rw.bin", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  // Reading 3 bytes from position 2 gives "234" and leaves the position at 5. One step back is
  // then 4, and 20 back from there would be -16, which is refused.
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
  char buf[4] = {};
  ASSERT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "234");
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_CURRENT), 4u);
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

  // Past 4 GiB the high part carries the rest; the size does not change by moving.
  LONG high = 1;
  // High part 1 and low part 16 make position 4294967296 + 16. The call returns the low part and
  // hands the high part back through the pointer.
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  // The refused seek above had left ERROR_NEGATIVE_SEEK, so a successful seek must clear it.
  // Callers need that, because a valid low part can equal INVALID_SET_FILE_POINTER.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  DWORD sizeHigh = 7;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 10u);
  EXPECT_EQ(sizeHigh, 0u);

  LARGE_INTEGER move, pos;
  // Counted from the end: 10 - 4 = 6.
  move.QuadPart = -4;
  ASSERT_TRUE(SetFilePointerEx(h, move, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 6);
  // Cuts the file at the current position, so the size drops from 10 to 6 and "012345" remains.
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(GetFileSizeEx(h, &pos));
  EXPECT_EQ(pos.QuadPart, 6);
  ASSERT_TRUE(ReadFile(h, buf, 3, &n, nullptr));  // at the end: success with nothing
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(ReadHostFile(Host("Rw.bin")), "012345");

  // A closed handle is gone; access rights are checked.
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  h = Open(L"C:\\rw.bin", GENERIC_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Changing the size needs write access just as writing does.
  EXPECT_FALSE(SetEndOfFile(h));
  CloseHandle(h);
  h = Open(L"C:\\rw.bin", GENERIC_WRITE, OPEN_EXISTING);
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
}

// The file is opened before the fault begins, so that only the write meets the full disk.
TEST_F(FilesTest, FullDiskReportsWhatWasWritten) {
  HANDLE h = Open(L"C:\\full.bin", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A start value that differs from the expected 4, to show that the count is set even though the
  // call fails.
  DWORD n = 99;
  {
    // Room for 4 of the 8 bytes: the first half is stored and the call still fails.
    plat::testing::FullDisk disk(4);
    plat::testing::ScopedHostFs faulty(disk);
    EXPECT_FALSE(WriteFile(h, "abcdefgh", 8, &n, nullptr));
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(n, 4u);
  CloseHandle(h);
  EXPECT_EQ(ReadHostFile(Host("full.bin")), "abcd");
}

TEST_F(FilesTest, FileTimesRoundTrip) {
  HANDLE h = Open(L"C:\\t.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME created = plat::IntToFileTime(132000000000000000LL);  // 2019
  const FILETIME written = plat::IntToFileTime(133000000000000000LL);  // 2022
  const FILETIME zero{0, 0};
  // A null pointer leaves that time out of the change, here the last access.
  ASSERT_TRUE(SetFileTime(h, &created, nullptr, &written));
  ASSERT_TRUE(SetFileTime(h, &zero, nullptr, &zero));  // zero leaves them as they are
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(plat::FileTimeToInt(c), plat::FileTimeToInt(created));
  EXPECT_EQ(plat::FileTimeToInt(w), plat::FileTimeToInt(written));
  CloseHandle(h);
  // The creation time follows the file through a rename.
  ASSERT_TRUE(MoveFileW(L"C:\\t.bin", L"C:\\u.bin"));
  // Opened anew under the new name, so the time must come from what was stored with the file and
  // not from the earlier handle.
  h = Open(L"C:\\u.bin", GENERIC_READ, OPEN_EXISTING);
  ASSERT_TRUE(GetFileTime(h, &c, nullptr, nullptr));
  EXPECT_EQ(plat::FileTimeToInt(c), plat::FileTimeToInt(created));
  EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &written));  // needs write access
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
}

TEST_F(FilesTest, AttributesAreKeptAndEnforced) {
  WriteHostFile(Host("a.txt"), "x");
  std::filesystem::create_directories(Host("dir"));
  EXPECT_EQ(GetFileAttributesW(L"C:\\A.TXT"), FILE_ATTRIBUTE_ARCHIVE);  // as a new file reports
  EXPECT_EQ(GetFileAttributesW(L"C:\\DIR"), FILE_ATTRIBUTE_DIRECTORY);
  // What is set and what is read back can differ: the temporary attribute is dropped, as the last
  // row shows.
  struct Case {
    DWORD set;
    DWORD get;
  } cases[] = {
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY, FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const auto& c : cases) {
    // One file goes through all rows, so each call must replace the earlier attributes and not add
    // to them. The last row also shows that a read-only file can have its attributes changed.
    ASSERT_TRUE(SetFileAttributesW(L"c:\\a.txt", c.set));
    EXPECT_EQ(GetFileAttributesA("C:\\a.TXT"), c.get) << c.set;
  }
  // Read-only is the host's write permission, and the system's refusals follow from it.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\a.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(std::filesystem::status(Host("a.txt")).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  // The host itself would allow this, since removing a name there depends on the folder's
  // permissions. The refusal has to come from the read-only attribute.
  EXPECT_FALSE(DeleteFileW(L"C:\\a.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Also clears read-only, as the whole set is replaced. The refusal that follows is therefore due
  // to the hidden attribute alone.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\a.txt", FILE_ATTRIBUTE_HIDDEN));
  // Replacing a hidden file must ask for a hidden file.
  EXPECT_EQ(Open(L"C:\\a.txt", GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE h = Open(L"C:\\a.txt", GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Creating the file again adds the archive attribute to the hidden one that was asked for.
  EXPECT_EQ(GetFileAttributesW(L"C:\\a.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  // A new file takes the attributes it is created with.
  h = Open(L"C:\\new.txt", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "ok", 2, &n, nullptr));  // the creating handle may still write
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(L"C:\\new.txt"),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);

  EXPECT_EQ(GetFileAttributesW(L"C:\\nothing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Here the folder is missing too, which gives another error than a missing file in a folder that
  // exists.
  EXPECT_EQ(GetFileAttributesW(L"C:\\no\\thing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// The handle stays with the file it opened while the names change around it. The link count then
// tells whether that file can still be reached by a name.
TEST_F(FilesTest, StandardInfoTellsWhetherTheOpenFileStillHasAName) {
  struct Case {
    const char* name;
    // Acts on the host between the open and the query. The lambdas in the table capture nothing,
    // so they convert to this plain function pointer.
    void (*between)(const std::string& file, const std::string& spare);
    DWORD links;
  };
  const std::vector<Case> cases = {
      {"as opened", [](const std::string&, const std::string&) {}, 1},
      {"deleted", [](const std::string& f, const std::string&) { std::filesystem::remove(f); }, 0},
      {"replaced", [](const std::string& f, const std::string& s) { std::filesystem::rename(s, f); }, 0},
      {"second name", [](const std::string& f, const std::string& s) { std::filesystem::create_hard_link(f, s); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case may have left under this name before both files are written
    // again.
    std::filesystem::remove(Host("spare.txt"));
    WriteHostFile(Host("info.txt"), "12345");
    WriteHostFile(Host("spare.txt"), "other");
    // A hard link cannot be created over an existing name, so this case needs the spare name free.
    if (std::string(c.name) == "second name") std::filesystem::remove(Host("spare.txt"));
    // Opened before the names change. Append access alone is enough for the query below.
    HANDLE h = Open(L"C:\\info.txt", FILE_APPEND_DATA, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    c.between(Host("info.txt"), Host("spare.txt"));
    FILE_STANDARD_INFO info{};
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info));
    EXPECT_EQ(info.EndOfFile.QuadPart, 5);
    EXPECT_EQ(info.NumberOfLinks, c.links);
    // A file without a name is reported as waiting for deletion: link count 0 goes with the flag
    // set, 1 or 2 with it clear.
    EXPECT_EQ(info.DeletePending != 0, c.links == 0);
    EXPECT_FALSE(info.Directory);
    EXPECT_FALSE(GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A buffer one byte too small is refused and not filled in part.
    EXPECT_FALSE(GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info - 1));
    CloseHandle(h);
  }
}

}  // namespace
