// The resume file and the download folder: the bytes against a reference written from the layout
// alone, the reader's answers to damaged files and the clean-up they lead to, the head and tail
// checks, removal of one record, and the names that must never steer the library out of its folder.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "deploy/libs/webfetch/tests/webfetch_fixture.h"
#include "platform/base/files.h"

namespace webfetchtest {
namespace {

namespace fs = std::filesystem;
using webfetch::RecordList;
using webfetch::ResumeRecord;

// Computed with zlib directly, so the checksums in the file are compared with a second
// implementation and not with the library's own.
uint32_t ZlibCrc(const std::string& bytes) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// The seed goes into the numeric fields, so records that are swapped or mixed up differ in more
// than their names.
ResumeRecord MakeRecord(const std::wstring& fileName, const std::wstring& folder, const std::wstring& temp,
                        uint32_t seed) {
  ResumeRecord r;
  r.fileName = fileName;
  r.urlFolder = folder;
  r.tempName = temp;
  // In SYSTEMTIME's order: year, month, weekday 5 (Friday), day 18, then the time down to 9
  // seconds and 0 milliseconds.
  r.lastModified = SYSTEMTIME{2026, 12, 5, 18, 2, 43, 9, 0};
  r.downloaded = 1000 * seed;
  r.contentLength = 0xFFFFFFF0u - seed;  // past 2 GiB: unsigned throughout
  r.headCrc = 0xDEADBEEFu ^ seed;
  r.tailCrc = 0x01020304u + seed;
  r.headLength = 100;
  r.tailLength = 100;
  // Seeds 1, 2, 3 and 4 give the states 1, 2, 0 and 1.
  r.state = seed % 3;
  return r;
}

// Escapes quotes and backslashes only. JSON does not allow raw control characters in a string, so
// a test text containing one would need more than this.
std::string JsonText(const std::wstring& text) {
  std::string out = "\"";
  for (char c : Narrow(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The "time" array follows the member order of SYSTEMTIME, with the weekday before the day.
// dropMark is cast to int because a character type would be streamed as a character, not as a
// number.
std::string Json(const RecordList& list) {
  std::ostringstream j;
  j << "[";
  bool first = true;
  for (const auto& r : list) {
    const SYSTEMTIME& t = r.lastModified;
    j << (first ? "" : ",") << "{\"fileName\":" << JsonText(r.fileName) << ",\"urlFolder\":" << JsonText(r.urlFolder)
      << ",\"tempName\":" << JsonText(r.tempName) << ",\"time\":[" << t.wYear << "," << t.wMonth << "," << t.wDayOfWeek
      << "," << t.wDay << "," << t.wHour << "," << t.wMinute << "," << t.wSecond << "," << t.wMilliseconds
      << "],\"downloaded\":" << r.downloaded << ",\"contentLength\":" << r.contentLength << ",\"headCrc\":" << r.headCrc
      << ",\"tailCrc\":" << r.tailCrc << ",\"headLength\":" << r.headLength << ",\"tailLength\":" << r.tailLength
      << ",\"state\":" << r.state << ",\"dropMark\":" << int(r.dropMark) << "}";
    first = false;
  }
  j << "]";
  return j.str();
}

// The file the reference script writes for the list.
std::string Reference(const RecordList& list) {
  // The folder goes away with this object at the end of the function, so the output is read into
  // the returned string before that.
  TempFolder work;
  plat::testing::WriteHostFile(work.path() + "/in.json", Json(list));
  const std::string command =
      "python3 '" VZMDATA_REFERENCE "' < '" + work.path() + "/in.json' > '" + work.path() + "/out.dat'";
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used here. After a
  // failure the comparison in the caller works with whatever bytes were written.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadFileBytes(work.path() + "/out.dat");
}

class ResumeFileTest : public MachineTest {
 protected:
  std::string ResumeBytes() const { return ReadFileBytes(DownloadHost("vzmdata.dat")); }
  void PutTemp(const std::string& name, const std::string& bytes) const {
    plat::testing::WriteHostFile(DownloadHost(name), bytes);
  }
};

TEST_F(ResumeFileTest, WritesTheLayoutByteForByte) {
  RecordList list;
  list.push_back(MakeRecord(L"build.exe", L"https://updates.example/builds/", L"dntmp01020304.dat", 1));
  // Accented letters, and U+1D11E, which does not fit into one UTF-16 unit, check the text
  // encoding as well as the layout.
  list.push_back(MakeRecord(L"r\u00e9sum\u00e9 \U0001D11E.bin", L"http://h/\u00fc/", L"dntmp11111111.dat", 2));
  list.push_back(MakeRecord(L"dropped.bin", L"http://h/", L"dntmp22222222.dat", 3));
  // A marked record stays in the list in memory but is not written: four records go in and three
  // come out.
  list.back().dropMark = 1;
  // Both texts are longer than their fields. They come back as 259 and 2047 characters.
  list.push_back(MakeRecord(std::wstring(300, L'n'), std::wstring(3000, L'f'), L"dntmp33333333.dat", 4));
  ASSERT_TRUE(webfetch::RewriteResumeFile(list));
  const std::string written = ResumeBytes();
  // 63 bytes of header, 4 of count and 5197 for each of the three records written: 15658 in all.
  EXPECT_EQ(written.size(), 63u + 4 + 3 * 5197);
  EXPECT_EQ(written, Reference(list));

  // And back: the reader gives the records that were written, the dropped one left out and the
  // over-long texts cut to their fields.
  RecordList read;
  int error = -1;
  ASSERT_TRUE(webfetch::ReadRecordList(read, &error));
  ASSERT_EQ(read.size(), 3u);
  auto it = read.begin();
  EXPECT_EQ(it->fileName, L"build.exe");
  EXPECT_EQ(it->contentLength, 0xFFFFFFF0u - 1);
  // The iterator is advanced inside the expectations, so their order matters: this is the second
  // record, the next line moves to the third, and the line after that stays on it.
  EXPECT_EQ((++it)->fileName, L"r\u00e9sum\u00e9 \U0001D11E.bin");
  EXPECT_EQ((++it)->fileName.size(), 259u);
  EXPECT_EQ(it->urlFolder.size(), 2047u);
}

// LookupRecord does the clean-up itself when the resume file cannot be used: the caller gets a
// negative result and an emptied folder, and has nothing left to resume from.
TEST_F(ResumeFileTest, DamagedFilesAreNeverUsedAndTheirTemporaryFilesGo) {
  RecordList one;
  one.push_back(MakeRecord(L"a.bin", L"http://h/", L"dntmp00000001.dat", 2));
  const std::string good = webfetch::EncodeResumeFile(one);
  std::string badCrc = good;
  // Byte 200 lies in the body, past the 63-byte header, so the checksum kept in the header no
  // longer matches.
  badCrc[200] ^= 1;
  std::string shortCount = good.substr(0, 63 + 4 + 100);  // claims a record it does not hold
  // The checksum covers everything after the header and sits in the header's last four bytes, 59
  // to 62. Recomputing it leaves the count as the only thing wrong, so the reader must check the
  // count against the body's length as well. It reports both cases as kBadCrc.
  const uint32_t crc = ZlibCrc(shortCount.substr(63));
  std::memcpy(shortCount.data() + 59, &crc, 4);
  struct Case {
    const char* name;
    std::string bytes;
    bool present;
    int error;
  };
  // The lengths step through the reader's checks: 40 bytes are less than a header, "ABCD" replaces
  // the first four bytes, and 63 bytes are a header with nothing behind it.
  const std::vector<Case> cases = {
      {"missing", "", false, webfetch::kNoResumeFile},
      {"short", good.substr(0, 40), true, webfetch::kShortFile},
      {"foreign", "ABCD" + good.substr(4), true, webfetch::kBadMagic},
      {"empty body", good.substr(0, 63), true, webfetch::kEmptyBody},
      {"bad CRC", badCrc, true, webfetch::kBadCrc},
      {"count past the body", shortCount, true, webfetch::kBadCrc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.present) plat::testing::WriteHostFile(DownloadHost("vzmdata.dat"), c.bytes);
    PutTemp("dntmp00000001.dat", "kept bytes");
    // Upper case, and named by no record: the clean-up goes by the "dntmp" prefix without regard
    // to case, not by the list.
    PutTemp("DNTMP99.DAT", "another");
    PutTemp("mine.txt", "not the library's");
    RecordList list;
    int error = -1;
    EXPECT_LT(webfetch::LookupRecord(L"http://h/", L"a.bin", list, &error), 0);
    EXPECT_EQ(error, c.error);
    // Every "dntmp" file and the resume file are gone; other files stay.
    EXPECT_EQ(DownloadFiles(), std::vector<std::string>{"mine.txt"});
    fs::remove(DownloadHost("mine.txt"));
  }
  // A body holding only a count of 0 is a readable, empty file.
  plat::testing::WriteHostFile(DownloadHost("vzmdata.dat"), webfetch::EncodeResumeFile({}));
  BYTE record[VZ_RESUME_RECORD_BYTES];
  // The lookup finds nothing, but because the file is valid this is a plain miss and not damage.
  EXPECT_FALSE(VZGetResumeInformation(L"a.bin", record));
}

TEST_F(ResumeFileTest, HeadAndTailChecksCoverWholeSmallFilesAndHundredBytesOfLargeOnes) {
  struct Case {
    size_t length;
    uint32_t checkLength;
  };
  // 200 and 201 are the two sides of the limit. Up to 200 bytes both checks cover the whole file;
  // from 201 on, each covers 100 bytes at its own end.
  for (const Case c : std::vector<Case>{{0, 0}, {150, 150}, {200, 200}, {201, 100}, {5000, 100}}) {
    SCOPED_TRACE(c.length);
    const std::string body = Pattern(c.length, static_cast<uint32_t>(c.length));
    RecordList list;
    list.push_back(MakeRecord(L"x.bin", L"http://h/", L"dntmp1.dat", 1));
    // The record under test is the second one, so an update written to the wrong place would
    // damage x.bin's record or miss this one.
    list.push_back(MakeRecord(L"y.bin", L"http://h/", L"dntmp2.dat", 2));
    ASSERT_TRUE(webfetch::RewriteResumeFile(list));
    PutTemp("dntmp2.dat", body);
    // A share mode of 0 asks for the file exclusively, so it is opened only after PutTemp has
    // written it, and closed before the next pass writes it again.
    HANDLE file = CreateFileW((std::wstring(kDownloadFolder) + L"dntmp2.dat").c_str(), FILE_GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ResumeRecord r = list.back();
    EXPECT_TRUE(webfetch::UpdateRecordInPlace(file, r, 1));
    CloseHandle(file);
    const std::string head = body.substr(0, c.checkLength);
    // For a length of 150 this starts at 0 and the tail equals the head. For 5000 it starts at
    // 4900.
    const std::string tail = body.substr(body.size() - c.checkLength);
    RecordList read;
    ASSERT_TRUE(webfetch::ReadRecordList(read, nullptr));
    const ResumeRecord& stored = read.back();
    EXPECT_EQ(stored.headLength, c.checkLength);
    EXPECT_EQ(stored.tailLength, c.checkLength);
    EXPECT_EQ(stored.headCrc, ZlibCrc(head));
    EXPECT_EQ(stored.tailCrc, ZlibCrc(tail));
    // With 201 bytes the head is bytes 0 to 99 and the tail 101 to 200, so equal checksums would
    // mean that one range was read twice.
    if (c.length == 201) {
      EXPECT_NE(stored.headCrc, stored.tailCrc);
    }
    EXPECT_EQ(read.front().fileName, L"x.bin");  // the other record is untouched
  }
}

TEST_F(ResumeFileTest, DeletingTheMiddleOfThreeKeepsTheOthersInOrder) {
  RecordList list;
  list.push_back(MakeRecord(L"one.bin", L"http://h/a/", L"dntmp1.dat", 1));
  list.push_back(MakeRecord(L"two.bin", L"http://h/b/", L"dntmp2.dat", 2));
  list.push_back(MakeRecord(L"three.bin", L"http://h/c/", L"dntmp3.dat", 3));
  ASSERT_TRUE(webfetch::RewriteResumeFile(list));
  for (const char* name : {"dntmp1.dat", "dntmp2.dat", "dntmp3.dat"}) PutTemp(name, name);
  // The name is stored as "two.bin", so this also checks that names match without regard to case.
  // The record and its temporary file both have to go.
  DeleteSpecficFileFromDowntemp(L"http://h/b/", L"TWO.BIN");
  // The same removal is made in the list, so the reference shows what the file must look like with
  // the first and third records in their old order.
  list.erase(std::next(list.begin()));
  EXPECT_EQ(ResumeBytes(), Reference(list));
  EXPECT_EQ(DownloadFiles(), (std::vector<std::string>{"dntmp1.dat", "dntmp3.dat", "vzmdata.dat"}));

  // Appending goes after them; into a folder without a resume file it makes none.
  BYTE record[VZ_RESUME_RECORD_BYTES];
  webfetch::EncodeRecord(MakeRecord(L"four.bin", L"http://h/d/", L"dntmp4.dat", 4), record);
  ASSERT_TRUE(VZAddResumeInformation(record));
  // Decoded from the very bytes that were added, so the expected list holds what the library was
  // given.
  list.push_back(webfetch::DecodeRecord(record));
  EXPECT_EQ(ResumeBytes(), Reference(list));
  // This lookup takes the name alone, without the URL's folder, and overwrites the buffer with the
  // record it finds.
  ASSERT_TRUE(VZGetResumeInformation(L"Four.Bin", record));
  EXPECT_EQ(webfetch::DecodeRecord(record).tempName, L"dntmp4.dat");

  CleanDownTemp();
  EXPECT_TRUE(DownloadFiles().empty());
  // The buffer still holds a valid record; the call fails because CleanDownTemp has removed the
  // resume file that it would append to.
  EXPECT_FALSE(VZAddResumeInformation(record));
  EXPECT_TRUE(DownloadFiles().empty());
}

TEST_F(ResumeFileTest, ATemporaryNameThatIsNoBareNameIsNeverUsed) {
  const std::string victim = HostOf(L"C:\\victim.txt");
  // Climbing paths with either kind of slash, an absolute path, a path relative to a drive's
  // current folder, and the bare parent folder. Joined to the download folder or used as they
  // stand, they could lead outside it.
  const std::vector<std::wstring> names = {L"..\\..\\..\\..\\victim.txt", L"C:\\victim.txt", L"../../victim.txt",
                                           L"C:victim.txt", L".."};
  for (const auto& name : names) {
    SCOPED_TRACE(Narrow(name));
    // Written anew for each name, so damage done by one name cannot carry over into the next case.
    plat::testing::WriteHostFile(victim, "precious");
    RecordList list;
    list.push_back(MakeRecord(L"planted.bin", L"http://h/", name, 2));
    // The writer stores the name as it is given; the refusal has to come from the reading side,
    // which is what the checks below exercise.
    ASSERT_TRUE(webfetch::RewriteResumeFile(list));
    BYTE record[VZ_RESUME_RECORD_BYTES];
    EXPECT_FALSE(VZGetResumeInformation(L"planted.bin", record));
    RecordList found;
    int error = 0;
    EXPECT_LT(webfetch::LookupRecord(L"http://h/", L"planted.bin", found, &error), 0);
    // A record with such a name is treated as not there, while the file as a whole still counts as
    // readable.
    EXPECT_EQ(error, webfetch::kNoMatch);
    // Deleting and cleaning up are tried as well, since both remove files and could act on the
    // stored name.
    DeleteSpecficFileFromDowntemp(L"http://h/", L"planted.bin");
    CleanDownTemp();
    EXPECT_EQ(ReadFileBytes(victim), "precious");
  }
}

TEST_F(ResumeFileTest, AFolderTooLongIsRefusedNeverCut) {
  WCHAR folder[MAX_PATH] = {};
  ASSERT_TRUE(VZGetRepositoryPath(folder, MAX_PATH));
  EXPECT_STREQ(folder, kDownloadFolder);
  // Cut to 259 characters this would name C:\dl\aaa...\, a folder of someone else's.
  const std::wstring other = L"C:\\dl\\" + std::wstring(252, L'a');
  fs::create_directories(HostOf(other));
  const std::wstring longer = other + L"\\mine\\download";
  Setupdatepath(longer.c_str());
  EXPECT_FALSE(VZGetRepositoryPath(folder, MAX_PATH));
  // The name carries the clean-up's own prefix, so it would be deleted if the folder were cut to
  // this one.
  plat::testing::WriteHostFile(HostOf(other) + "/dntmp12345678.dat", "theirs");
  CleanDownTemp();
  EXPECT_EQ(ReadFileBytes(HostOf(other) + "/dntmp12345678.dat"), "theirs");
  // An empty setting goes back to the product folder's "downtemp".
  Setupdatepath(L"");
  // The path comes back with a closing backslash, so a file name can be appended directly.
  ASSERT_TRUE(VZGetRepositoryPath(folder, MAX_PATH));
  EXPECT_EQ(std::wstring(folder), std::wstring(kProductFolder) + L"\\downtemp\\");
  EXPECT_TRUE(fs::is_directory(HostOf(folder)));
}

}  // namespace
}  // namespace webfetchtest
