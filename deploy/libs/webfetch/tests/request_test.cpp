// The request calls one by one, as the product's modules use them: size and time, reads, the copy
// of a finished body, closing with and without keeping progress; lengths past 2 GiB (unsigned
// throughout) and from 4 GiB (refused); the dial-up guard.
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "deploy/libs/webfetch/tests/webfetch_fixture.h"
#include "platform/base/files.h"
#include "platform/registry/registry.h"

namespace webfetchtest {
namespace {

namespace fs = std::filesystem;

// A session, connection and request, closed at the end of the scope.
struct Opened {
  void* session = nullptr;
  void* connection = nullptr;
  void* request = nullptr;
  // Chooses the closing call in the destructor; a test may set it at any time before the scope
  // ends.
  bool closeEx = false;
  // On failure the handles stay null instead of raising a test failure, so each test checks
  // request itself before using it.
  Opened(const std::string& url, int resume = 1) {
    const std::wstring wide = Wide(url);
    connection = VZOpenInetConnection(wide.c_str(), &session, 0, nullptr, 0, nullptr, nullptr);
    if (connection != nullptr) {
      request = VZOpenInetFile2(connection, wide.c_str(), url.rfind("https", 0) == 0, nullptr, nullptr, resume);
    }
  }
  // Closes in the reverse order of opening: the request, then the connection it was made on, then
  // the session. The close calls get the address of the handle.
  ~Opened() {
    if (request != nullptr) closeEx ? VZCloseInetHandleEx(&request) : VZCloseInetHandle(&request);
    VZCloseInetHandle(&connection);
    VZCloseInetHandle(&session);
  }
};

// The record is zeroed first, so when the lookup fails the test is marked as failed and the
// decoding still works on defined bytes.
webfetch::ResumeRecord Stored(const wchar_t* name) {
  BYTE record[VZ_RESUME_RECORD_BYTES] = {};
  EXPECT_TRUE(VZGetResumeInformation(name, record));
  return webfetch::DecodeRecord(record);
}

class RequestTest : public ServerTest {};

TEST_F(RequestTest, SizeTimeReadsAndTheCopy) {
  const std::string body = Pattern(100000, 21);
  nginx_.PutFile("files/r.bin", body);
  // nginx takes Last-Modified from the file's modification time, so setting it here fixes the time
  // the library must report.
  utimbuf times{};
  times.actime = times.modtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  ASSERT_EQ(utime(nginx_.FilePath("files/r.bin").c_str(), &times), 0);
  Opened o(nginx_.HttpUrl("/files/r.bin"));
  ASSERT_NE(o.request, nullptr);
  DWORD size = 0;
  EXPECT_TRUE(VZGetFileSize(o.request, &size));
  EXPECT_EQ(size, body.size());
  SYSTEMTIME t{};
  ASSERT_TRUE(VZGetFileTime(o.request, &t));
  // SYSTEMTIME puts the day of the week before the day of the month: 2 is Tuesday, 14 the date.
  // The last 0 is the milliseconds, which an HTTP date does not carry.
  const SYSTEMTIME want{2023, 11, 2, 14, 22, 13, 20, 0};
  // SYSTEMTIME is eight WORDs without padding, so comparing the bytes compares each field and
  // nothing else.
  EXPECT_EQ(std::memcmp(&t, &want, sizeof t), 0);
  std::string got;
  // 100000 is not a multiple of 7000, so the last read has to return fewer bytes than the buffer
  // holds.
  std::vector<char> buffer(7000);
  for (;;) {
    DWORD available = 0;
    ASSERT_TRUE(VZInetQueryDataAvailable(o.request, &available, 0, 0));
    // Success with 0 bytes available marks the end of the body; a failure would have stopped the
    // test one line earlier.
    if (available == 0) break;
    DWORD n = 0;
    ASSERT_TRUE(VZInetReadFile(o.request, buffer.data(), static_cast<DWORD>(buffer.size()), &n));
    got.append(buffer.data(), n);
  }
  EXPECT_TRUE(got == body);
  // The body has been read to its end by now, and the copy must still hold all of it, not just
  // what follows the read position.
  ASSERT_TRUE(VZInetCopyFile(o.request, LocalFile("copy.bin").c_str()));
  EXPECT_TRUE(ReadFileBytes(LocalHost("copy.bin")) == body);
  // A read into a buffer of length 0 is refused, as is a null request below; neither counts as an
  // end of file.
  EXPECT_FALSE(VZInetReadFile(o.request, buffer.data(), 0, &size));
  EXPECT_FALSE(VZGetFileSize(nullptr, &size));
}

TEST_F(RequestTest, ClosingHalfWayKeepsProgressOnlyWithTheExForm) {
  const std::string body = Pattern(400000, 22);
  nginx_.PutFile("files/half.bin", body);
  for (const bool ex : {false, true}) {
    SCOPED_TRACE(ex);
    // Without this the second pass would find the first pass's record and temporary file, and
    // might resume instead of starting afresh.
    CleanDownTemp();
    {
      Opened o(nginx_.HttpUrl("/files/half.bin"));
      ASSERT_NE(o.request, nullptr);
      // Set after the open, because only the destructor at the end of this block looks at it.
      o.closeEx = ex;
      std::vector<char> buffer(32768);
      DWORD total = 0;
      // Stops at the first read that reaches 200000 of the 400000 bytes, so the request is closed
      // with a good part of the body still to come.
      while (total < body.size() / 2) {
        DWORD n = 0;
        ASSERT_TRUE(VZInetReadFile(o.request, buffer.data(), 32768, &n));
        total += n;
      }
    }
    // Read after the inner block has ended, since closing the request is what writes the progress.
    const auto r = Stored(L"half.bin");
    if (ex) {
      EXPECT_EQ(r.state, 2u);
      EXPECT_GE(r.downloaded, body.size() / 2);
      // More than 200 bytes were kept, so the head check covers the first 100 bytes only.
      EXPECT_EQ(r.headLength, 100u);
    } else {
      // What the open wrote: a new record, nothing kept.
      EXPECT_EQ(r.state, 0u);
      EXPECT_EQ(r.downloaded, 0u);
    }
  }
}

TEST_F(RequestTest, LengthsPast2GiBStayUnsignedAndFrom4GiBAreRefused) {
  // Sparse files: the lengths are real, the disk is not used.
  const uint64_t kept = (2ull << 30) + 4096;  // negative as a signed 32-bit number
  const uint64_t length = kept + 1000;
  nginx_.PutFile("files/huge.bin", "");
  nginx_.PutFile("files/giant.bin", "");
  // Growing an empty file fills it with zeros, and the kept part below is made the same way. Its
  // head and tail therefore agree with the server's, which the resume depends on.
  fs::resize_file(nginx_.FilePath("files/huge.bin"), length);
  fs::resize_file(nginx_.FilePath("files/giant.bin"), 4ull << 30);

  // 4 GiB is 2^32, one more than a DWORD can hold; cut to 32 bits the length would read as 0.
  EXPECT_EQ(Download(nginx_.HttpUrl("/files/giant.bin"), "giant.bin"), 0u);
  EXPECT_EQ(VZInetGetLastError(), static_cast<DWORD>(ERROR_HTTP_INVALID_HEADER));

  // A download of huge.bin cut past 2 GiB.
  plat::testing::WriteHostFile(DownloadHost("dntmp03030303.dat"), "");
  fs::resize_file(DownloadHost("dntmp03030303.dat"), kept);
  webfetch::ResumeRecord r;
  r.fileName = L"huge.bin";
  r.tempName = L"dntmp03030303.dat";
  r.downloaded = static_cast<uint32_t>(kept);
  r.contentLength = static_cast<uint32_t>(length);
  r.state = 2;
  ASSERT_TRUE(KeepResumeRecord(r));

  nginx_.ClearLog();
  Opened o(nginx_.HttpUrl("/files/huge.bin"));
  ASSERT_NE(o.request, nullptr);
  DWORD size = 0;
  EXPECT_TRUE(VZGetFileSize(o.request, &size));
  EXPECT_EQ(size, length);
  // The kept bytes come from the file, then only the last 1000 bytes from the server.
  std::vector<char> buffer(64u << 20);
  // Kept in 64 bits so that a count running past 4 GiB would show up instead of wrapping.
  uint64_t total = 0;
  for (;;) {
    DWORD n = 0;
    ASSERT_TRUE(VZInetReadFile(o.request, buffer.data(), static_cast<DWORD>(buffer.size()), &n));
    if (n == 0) break;
    total += n;
  }
  EXPECT_EQ(total, length);
  std::vector<std::string> ranges;
  // A request without a Range header is logged as "range=[-]" and is left out here; only the
  // partial requests are compared.
  for (const auto& line : LogOf("/files/huge.bin")) {
    if (line.find("range=[bytes=") != std::string::npos) ranges.push_back(line.substr(line.find("range=")));
  }
  // kept is 2147487744. The first two requests fetch 100 bytes each to compare with the kept file:
  // 0-99 and 2147487644-2147487743. The third fetches what is missing, 2147487744-2147488743. An
  // offset treated as signed would come out negative in the last two.
  const std::vector<std::string> want = {
      "range=[bytes=0-99] auth=[-] status=206 sent=100",
      "range=[bytes=" + std::to_string(kept - 100) + "-" + std::to_string(kept - 1) + "] auth=[-] status=206 sent=100",
      "range=[bytes=" + std::to_string(kept) + "-" + std::to_string(length - 1) + "] auth=[-] status=206 sent=1000"};
  EXPECT_EQ(ranges, want);
}

TEST_F(RequestTest, AutomaticDiallingIsSwitchedOffOnlyWhileConnecting) {
  nginx_.PutFile("files/d.bin", "d");
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // Tells an absent value (nullopt) from one that is 0. The type flag makes a value of another
  // type count as absent too.
  auto autodial = [key]() -> std::optional<DWORD> {
    DWORD value = 0, bytes = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key, L"EnableAutodial", RRF_RT_REG_DWORD, nullptr, &value, &bytes) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  };
  EXPECT_EQ(Download(nginx_.HttpUrl("/files/d.bin"), "d.bin"), VZ_DOWNLOAD_OK);
  EXPECT_FALSE(autodial().has_value());  // absent: nothing written
  RegKey k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.out(), nullptr),
            ERROR_SUCCESS);
  const DWORD on = 1;
  ASSERT_EQ(RegSetValueExW(k.get(), L"EnableAutodial", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on),
            ERROR_SUCCESS);
  EXPECT_EQ(Download(nginx_.HttpUrl("/files/d.bin"), "d.bin"), VZ_DOWNLOAD_OK);
  // The value the user had set must be back once the download has returned.
  EXPECT_EQ(autodial(), 1u);
  EXPECT_EQ(Download(nginx_.HttpUrl("/files/none.bin"), "d.bin"), 0u);  // restored after a failure too
  EXPECT_EQ(autodial(), 1u);
}

}  // namespace
}  // namespace webfetchtest
