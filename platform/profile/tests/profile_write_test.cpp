/*
 * Writes keys and sections to an ini file in a temporary sysroot and compares the whole file, byte
 * for byte, with what is expected, so that damage outside the edited line shows up too. Tests that
 * edit start from a file stored with WriteHostFile; tests of a new file create just its folder,
 * because a write does not create folders. The rest check what must outlast a rewrite, such as
 * encoding, mode and creation time, and that refused or killed writes leave the old content.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/file_info.h"
#include "platform/base/files.h"
#include "platform/base/tests/writer_processes.h"
#include "platform/profile/profile.h"
#include "platform/profile/tests/profile_test_util.h"
#include "platform/testing/testkit.h"

namespace {

using plat::profile::testing::Encode;
using plat::profile::testing::Encoding;
using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

constexpr const wchar_t* kPath = L"C:\\Agent\\config\\ovraadv.ini";

// Comments, a blank line, odd spacing and a section with LF line ends: everything a write does not
// touch must come back byte for byte.
const std::string kFixture =
    "; head comment\r\n"
    "[A]\r\n"
    "one = 1\r\n"
    "; about two\r\n"
    "two=2\r\n"
    "\r\n"
    "; lead-in for B\r\n"
    "[B]\n"
    "x=y\n";

class ProfileWrite : public ::testing::Test {
 protected:
  std::string HostPath() const { return root_.Host("c/Agent/config/ovraadv.ini"); }
  // A leftover temporary file would show up here as an extra name. The iterator gives no fixed
  // order, so compare the result directly only when one name is expected. It throws if the folder
  // does not exist.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_.Host("c/Agent/config"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  plat::testing::TempSysroot root_;
};

TEST_F(ProfileWrite, EditsKeepTheRestOfTheFile) {
  struct Case {
    const char* what;
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
    std::string expected;
  };
  // A changed line is written anew as key=value: "one = 1" becomes "one=10", with the key spelled
  // as in the file, whereas setting the same value leaves the line's blanks alone. A new key goes
  // behind the section's last entry, ahead of the blank line and comment that lead in to [B].
  // Deleting [A] takes the comment between its entries but leaves that lead-in. New lines end in
  // CR LF, even in a section that uses LF. Deleting something absent succeeds and changes nothing.
  const std::vector<Case> cases = {
      {"change", L"A", L"two", L"22",
       "; head comment\r\n[A]\r\none = 1\r\n; about two\r\ntwo=22\r\n\r\n; lead-in for B\r\n[B]\nx=y\n"},
      {"change keeps the file's spelling", L"a", L"ONE", L"10",
       "; head comment\r\n[A]\r\none=10\r\n; about two\r\ntwo=2\r\n\r\n; lead-in for B\r\n[B]\nx=y\n"},
      {"same value", L"A", L"one", L"1", kFixture},
      {"add after the last entry", L"A", L"three", L"3",
       "; head comment\r\n[A]\r\none = 1\r\n; about two\r\ntwo=2\r\nthree=3\r\n\r\n; lead-in for B\r\n[B]\nx=y\n"},
      {"add at the end", L"B", L"z", L"w", kFixture + "z=w\r\n"},
      {"add a section", L"C", L"k", L"", kFixture + "[C]\r\nk=\r\n"},
      {"delete a key", L"A", L"one", nullptr,
       "; head comment\r\n[A]\r\n; about two\r\ntwo=2\r\n\r\n; lead-in for B\r\n[B]\nx=y\n"},
      {"delete a section", L"a", nullptr, nullptr, "; head comment\r\n\r\n; lead-in for B\r\n[B]\nx=y\n"},
      {"delete the last section", L"B", nullptr, nullptr,
       "; head comment\r\n[A]\r\none = 1\r\n; about two\r\ntwo=2\r\n\r\n; lead-in for B\r\n"},
      {"delete a missing key", L"A", L"nine", nullptr, kFixture},
      {"delete a missing section", L"Q", nullptr, nullptr, kFixture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteHostFile(HostPath(), kFixture);
    // Starting from an error proves that the write itself sets ERROR_SUCCESS.
    SetLastError(ERROR_GEN_FAILURE);
    EXPECT_TRUE(WritePrivateProfileStringW(c.section, c.key, c.value, kPath));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ReadHostFile(HostPath()), c.expected);
  }
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"ovraadv.ini"});  // no temporary file left behind
}

TEST_F(ProfileWrite, ReplacesASection) {
  WriteHostFile(HostPath(), kFixture);
  // The literal's own closing zero serves as the second zero that ends the list. Lines are stored
  // as given, so "q = 2" keeps its blanks, although a single-key write would drop them.
  ASSERT_TRUE(WritePrivateProfileSectionW(L"A", L"p=1\0q = 2\0", kPath));
  EXPECT_EQ(ReadHostFile(HostPath()), "; head comment\r\n[A]\r\np=1\r\nq = 2\r\n\r\n; lead-in for B\r\n[B]\nx=y\n");
  ASSERT_TRUE(WritePrivateProfileSectionW(L"New", L"k=7\0", kPath));
  EXPECT_EQ(GetPrivateProfileIntW(L"A", L"q", 0, kPath), 2u);
  EXPECT_EQ(GetPrivateProfileIntW(L"new", L"K", 0, kPath), 7u);
  // A null list removes the section with its header, which brings the file back to the bytes it
  // had before [New] was added.
  ASSERT_TRUE(WritePrivateProfileSectionW(L"New", nullptr, kPath));
  EXPECT_EQ(ReadHostFile(HostPath()), "; head comment\r\n[A]\r\np=1\r\nq = 2\r\n\r\n; lead-in for B\r\n[B]\nx=y\n");
  // An item that would read back as a section header makes the call fail, even with a good item
  // ahead of it.
  EXPECT_FALSE(WritePrivateProfileSectionW(L"A", L"ok=1\0[Evil]\0", kPath));
}

TEST_F(ProfileWrite, NewFileIsAnsiWithCrLf) {
  std::filesystem::create_directories(root_.Host("c/Agent/config"));
  ASSERT_TRUE(WritePrivateProfileStringW(L"S", L"k", L"v\u00e9", kPath));
  // The second write has to recognise the file the first one made and add to it, still without a
  // byte order mark and with the accented letter as two UTF-8 bytes.
  ASSERT_TRUE(WritePrivateProfileStringW(L"S", L"k2", L"v2", kPath));
  EXPECT_EQ(ReadHostFile(HostPath()), "[S]\r\nk=v\xC3\xA9\r\nk2=v2\r\n");
}

TEST_F(ProfileWrite, RewritesKeepTheFileEncoding) {
  const std::wstring before = L"[S]\r\nold=\u00e9t\u00e9\r\n; note\r\nkeep = \u2713\r\n";
  const std::wstring after = L"[S]\r\nold=\u00e9t\u00e9\r\n; note\r\nkeep = \u2713\r\nnew=\u00fc\r\n";
  for (Encoding e : plat::profile::testing::kAllEncodings) {
    SCOPED_TRACE(plat::profile::testing::Name(e));
    WriteHostFile(HostPath(), Encode(before, e));
    // The new value is not ASCII, so bytes added in the wrong encoding would differ from the
    // expected file.
    ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"new", L"\u00fc", kPath));
    EXPECT_EQ(ReadHostFile(HostPath()), Encode(after, e));
    // A null value deletes the key. The result must equal the starting file, including its byte
    // order mark if it had one.
    ASSERT_TRUE(WritePrivateProfileStringA("s", "new", nullptr, "C:\\Agent\\config\\ovraadv.ini"));
    EXPECT_EQ(ReadHostFile(HostPath()), Encode(before, e));
  }
}

TEST_F(ProfileWrite, BytesThatAreNotUtf8SurviveARewrite) {
  // E9 followed by a carriage return is not valid UTF-8. Decoding the whole file and encoding it
  // again would put a replacement character there, so lines that are not edited must keep their
  // raw bytes.
  const std::string odd = "[s]\r\nlegacy=caf\xE9\r\nk=1\r\n";
  WriteHostFile(HostPath(), odd);
  ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"k", L"2", kPath));
  EXPECT_EQ(ReadHostFile(HostPath()), "[s]\r\nlegacy=caf\xE9\r\nk=2\r\n");
}

// A UTF-16 file whose last code unit was cut in half (or that has a stray byte appended): the
// half unit is dropped, so what is read and written stays aligned on whole units.
TEST_F(ProfileWrite, Utf16FileWithAnOddByteCountIsNeitherMisreadNorCorrupted) {
  struct Case {
    const char* name;
    std::wstring text;   // the file's text; one byte is added behind it
    std::wstring after;  // after setting t.more=2, s.added=1 and s.k=new
  } cases[] = {
      {"after a line end", L"[s]\r\nk=old\r\nkeep=1\r\n", L"[s]\r\nk=new\r\nkeep=1\r\nadded=1\r\n[t]\r\nmore=2\r\n"},
      {"after the last value", L"[s]\r\nkeep=1\r\nk=old", L"[s]\r\nkeep=1\r\nk=new\r\nadded=1\r\n[t]\r\nmore=2\r\n"},
  };
  for (const auto& c : cases) {
    // What the stray byte holds must make no difference: it could be taken for half of a line
    // feed, for a zero or for text.
    for (const char stray : {'\n', '\x00', 'X'}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(stray));
      WriteHostFile(HostPath(), Encode(c.text, Encoding::kUtf16le) + stray);
      WCHAR value[16];
      GetPrivateProfileStringW(L"s", L"k", L"", value, 16, kPath);
      EXPECT_STREQ(value, L"old");
      EXPECT_EQ(GetPrivateProfileIntW(L"s", L"keep", 0, kPath), 1u);
      // The new section is added at the end, just where the stray byte was. Had that byte been
      // kept, the units behind it would be shifted by one byte; the reads that follow would then
      // miss t.more.
      ASSERT_TRUE(WritePrivateProfileStringW(L"t", L"more", L"2", kPath));
      GetPrivateProfileStringW(L"s", L"k", L"", value, 16, kPath);
      EXPECT_STREQ(value, L"old");
      EXPECT_EQ(GetPrivateProfileIntW(L"t", L"more", 0, kPath), 2u);
      ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"added", L"1", kPath));
      // In the second case k was the last line and had no line end. It got one when [t] was added,
      // so this edit finds a complete line.
      ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"k", L"new", kPath));
      EXPECT_EQ(ReadHostFile(HostPath()), Encode(c.after, Encoding::kUtf16le));
    }
  }
}

TEST_F(ProfileWrite, AFileWithoutFinalLineEndGetsOneBeforeNewLines) {
  WriteHostFile(HostPath(), "[s]\r\na=1");
  // Without the added line end the new key would run into the old value, as "a=1b=2".
  ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"b", L"2", kPath));
  EXPECT_EQ(ReadHostFile(HostPath()), "[s]\r\na=1\r\nb=2\r\n");
}

TEST_F(ProfileWrite, WhatTheValueLooksLikeWhenReadBack) {
  std::filesystem::create_directories(root_.Host("c/Agent/config"));
  struct Case {
    const wchar_t* written;
    const wchar_t* read;
  } cases[] = {{L"", L""}, {L"  padded  ", L"padded"}, {L"\"  quoted  \"", L"  quoted  "}, {L"a=b;c", L"a=b;c"}};
  // Outer blanks are lost on reading unless the value is written in quotes, which are then removed
  // themselves. An '=' or ';' inside a value is plain text. The default "missing" tells an empty
  // stored value from an absent key.
  for (const auto& c : cases) {
    ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"k", c.written, kPath));
    WCHAR buf[64];
    GetPrivateProfileStringW(L"s", L"k", L"missing", buf, 64, kPath);
    EXPECT_EQ(std::wstring(buf), c.read);
  }
}

TEST_F(ProfileWrite, FailuresLeaveTheFileAlone) {
  // A folder that does not exist is not created.
  EXPECT_FALSE(WritePrivateProfileStringW(L"s", L"k", L"v", kPath));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Checks the parent as well: no part of the path may have been created.
  EXPECT_FALSE(std::filesystem::exists(root_.Host("c/Agent")));

  WriteHostFile(HostPath(), kFixture);
  // Such names and values could not be read back as written. The key "k=x" with value "v" would
  // become the line "k=x=v", which reads as key "k" with value "x=v".
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
  } refused[] = {
      {L"A", L"k", L"v\r\n[B]\r\nx=evil"},  // a line break would plant keys
      {L"A", L"k=x", L"v"},
      {L"A", L"[B]", L"v"},
      {L"A", L";k", L"v"},
      {L"A", L"  ", L"v"},
      {L"A]x", L"k", L"v"},
      {nullptr, L"k", L"v"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(WritePrivateProfileStringW(c.section, c.key, c.value, kPath));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(ReadHostFile(HostPath()), kFixture);

  // A read-only file stays as it is.
  ASSERT_EQ(chmod(HostPath().c_str(), 0444), 0);
  // Replacing a file by rename needs write permission on the folder, not on the file, so the
  // refusal has to come from a look at the file itself.
  EXPECT_FALSE(WritePrivateProfileStringW(L"A", L"one", L"2", kPath));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadHostFile(HostPath()), kFixture);
}

// The rewrite is a new host file, but to the system it is the same file changed in place.
TEST_F(ProfileWrite, KeepsTheFileModeAttributesAndCreationTime) {
  WriteHostFile(HostPath(), kFixture);
  ASSERT_EQ(chmod(HostPath().c_str(), 0640), 0);
  ASSERT_TRUE(SetFileAttributesW(kPath, FILE_ATTRIBUTE_HIDDEN));
  struct stat st;
  // Taken after the mode and attributes are set, so that st describes the file as it stands when
  // the creation time is stored.
  ASSERT_EQ(stat(HostPath().c_str(), &st), 0);
  // Far from the time of the test run, so a creation time reset by the rewrite cannot match by
  // chance.
  const int64_t created = 132000000000000000;  // a day in 2019
  ASSERT_TRUE(plat::files::StoreCreationTime(HostPath(), st, created));

  ASSERT_TRUE(WritePrivateProfileStringW(L"A", L"one", L"2", kPath));
  // The name now leads to a new host file, so st has to be read again; the old one describes the
  // file that was replaced.
  ASSERT_EQ(stat(HostPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(GetFileAttributesW(kPath) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(plat::files::CreationTimeOf(HostPath(), st), created);
}

// Settings files hold credentials: one the functions create is readable by its owner only, from
// its first byte on; a rewrite keeps the mode the file has.
TEST_F(ProfileWrite, NewFilesAreTheOwnersOnly) {
  std::filesystem::create_directories(root_.Host("c/Agent/config"));
  // With the mask cleared, the 0600 below must come from the mode the writer asks for. The mask
  // belongs to the whole process, hence the restore right after the write.
  const mode_t umaskWas = umask(0);
  ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"password", L"secret", kPath));
  umask(umaskWas);
  struct stat st;
  ASSERT_EQ(stat(HostPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Differs from the mode of a new file, so a rewrite that applied 0600 again would be caught.
  ASSERT_EQ(chmod(HostPath().c_str(), 0644), 0);
  ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"other", L"1", kPath));
  ASSERT_EQ(stat(HostPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A writer killed before its rename leaves its temporary file; the next write removes it.
TEST_F(ProfileWrite, TemporaryFileOfAKilledWriterIsRemovedByTheNextWrite) {
  WriteHostFile(HostPath(), kFixture);
  ASSERT_TRUE(plat::testing::WriterKilledHalfWay([] { WritePrivateProfileStringW(L"A", L"one", L"9", kPath); }));
  // Without this check the test could pass with no temporary file ever left to remove.
  EXPECT_EQ(plat::testing::TempFilesIn(root_.Host("c/Agent/config")).size(), 1u);
  EXPECT_EQ(ReadHostFile(HostPath()), kFixture);
  // This write does two jobs: it stores its own value and clears away the file the killed writer
  // left, so the ini file is alone in the folder again.
  ASSERT_TRUE(WritePrivateProfileStringW(L"A", L"one", L"2", kPath));
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"ovraadv.ini"});
}

TEST_F(ProfileWrite, BareNameGoesToTheWindowsFolder) {
  // The folder must exist first, since the write would fail with ERROR_PATH_NOT_FOUND otherwise.
  std::filesystem::create_directories(root_.Host("c/Windows"));
  ASSERT_TRUE(WritePrivateProfileStringW(L"UNINST", L"STATUS", L"0", L"UninstUI"));
  // The name is used as it is given, with no extension added.
  EXPECT_EQ(ReadHostFile(root_.Host("c/Windows/UninstUI")), "[UNINST]\r\nSTATUS=0\r\n");
}

}  // namespace
