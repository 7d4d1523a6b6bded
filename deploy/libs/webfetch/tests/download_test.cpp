// Whole-file downloads from nginx: plain and secure, the answers that fail, a body without length,
// local files, and a download cut by the server and resumed from where it stopped.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "deploy/libs/webfetch/tests/webfetch_fixture.h"
#include "platform/base/files.h"
#include "platform/base/hostfs.h"

namespace webfetchtest {
namespace {

namespace fs = std::filesystem;

class DownloadTest : public ServerTest {};

TEST_F(DownloadTest, AWholeFileEqualsCurlsCopy) {
  const std::string body = Pattern(3 * 1024 * 1024 + 17);
  nginx_.PutFile("files/build.bin", body);
  struct Case {
    std::string url;
  };
  for (const Case& c : std::vector<Case>{{nginx_.HttpUrl("/files/build.bin")}, {nginx_.HttpsUrl("/files/build.bin")}}) {
    SCOPED_TRACE(c.url);
    ASSERT_EQ(Download(c.url, "build.bin"), VZ_DOWNLOAD_OK);
    TempFolder work;
    const std::string copy = work.path() + "/curl.bin";
    const std::string command = "curl -s --fail --cacert '" + nginx_.caFile() + "' -o '" + copy + "' '" + c.url + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(ReadFileBytes(LocalHost("build.bin")) == ReadFileBytes(copy));
    EXPECT_TRUE(ReadFileBytes(LocalHost("build.bin")) == body);
  }
  // The completed download leaves its record and temporary file behind, as the resume file says.
  BYTE record[VZ_RESUME_RECORD_BYTES];
  ASSERT_TRUE(VZGetResumeInformation(L"build.bin", record));
  const auto r = webfetch::DecodeRecord(record);
  EXPECT_EQ(r.contentLength, body.size());
  EXPECT_TRUE(fs::exists(DownloadHost(Narrow(r.tempName))));
}

TEST_F(DownloadTest, FailedAnswersGiveZeroWithTheStatusAsLastError) {
  nginx_.PutFile("auth/secret.bin", "secret");
  struct Case {
    std::string path;
    const wchar_t* user;
    const wchar_t* password;
    DWORD lastError;
    size_t sends;
  };
  const std::vector<Case> cases = {
      {"/files/missing.bin", nullptr, nullptr, 404, 1},
      {"/auth/secret.bin", nullptr, nullptr, 401, 2},
      // The connection's pair answers the first challenge within the exchange, the loop the second.
      {"/auth/secret.bin", L"webuser", L"wrong", 401, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    nginx_.ClearLog();
    EXPECT_EQ(VZDownloadFileEx(Wide(nginx_.HttpUrl(c.path)).c_str(), LocalFile("out.bin").c_str(), 0, nullptr, 0,
                               c.user, c.password),
              0u);
    EXPECT_EQ(VZInetGetLastError(), c.lastError);
    EXPECT_EQ(LogOf(c.path).size(), c.sends);
    EXPECT_FALSE(fs::exists(LocalHost("out.bin")));
  }
  // The right pair answers the one 401.
  nginx_.ClearLog();
  EXPECT_EQ(VZDownloadFileEx(Wide(nginx_.HttpUrl("/auth/secret.bin")).c_str(), LocalFile("out.bin").c_str(), 0, nullptr,
                             0, L"webuser", L"webpass"),
            VZ_DOWNLOAD_OK);
  EXPECT_EQ(ReadFileBytes(LocalHost("out.bin")), "secret");
  const auto log = LogOf("/auth/secret.bin");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("auth=[-]"), std::string::npos);
  EXPECT_NE(log[1].find("auth=[Basic "), std::string::npos);
}

TEST_F(DownloadTest, ABodyWithoutLengthEndsWithTheServerAndIsNotResumable) {
  const std::string body = Pattern(200000, 7);
  nginx_.PutFile("nolength/data.bin", body);
  ASSERT_EQ(Download(nginx_.HttpUrl("/nolength/data.bin"), "data.bin"), VZ_DOWNLOAD_OK);
  EXPECT_TRUE(ReadFileBytes(LocalHost("data.bin")) == body);
  BYTE record[VZ_RESUME_RECORD_BYTES];
  ASSERT_TRUE(VZGetResumeInformation(L"data.bin", record));
  const auto r = webfetch::DecodeRecord(record);
  EXPECT_EQ(r.contentLength, body.size());  // the final length, once the body ended
  EXPECT_EQ(r.state, 1u);
  // Again: no length, so nothing is resumed and the body comes whole, without ranges.
  nginx_.ClearLog();
  ASSERT_EQ(Download(nginx_.HttpUrl("/nolength/data.bin"), "data.bin"), VZ_DOWNLOAD_OK);
  EXPECT_TRUE(ReadFileBytes(LocalHost("data.bin")) == body);
  for (const auto& line : nginx_.Log()) EXPECT_NE(line.find("range=[-]"), std::string::npos) << line;
}

TEST_F(DownloadTest, AnUntrustedCertificateFails) {
  nginx_.PutFile("files/a.bin", "abc");
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx_.strangerPort()) + "/files/a.bin";
  EXPECT_EQ(Download(url, "a.bin"), 0u);
  EXPECT_EQ(VZInetGetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_CA));
  EXPECT_FALSE(fs::exists(LocalHost("a.bin")));
}

TEST_F(DownloadTest, FileUrlsAreCopiedWithoutTheNetwork) {
  nginx_.Kill();  // nothing listens
  plat::testing::WriteHostFile(HostOf(L"C:\\src\\my file.bin"), "local bytes");
  struct Case {
    const wchar_t* url;
    DWORD result;
  };
  const std::vector<Case> cases = {
      {L"file:///C:/src/my%20file.bin", VZ_DOWNLOAD_OK},
      {L"C:\\src\\my file.bin", VZ_DOWNLOAD_OK},
      {L"file:///C:/src/none.bin", VZ_DOWNLOAD_WRITE_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.url));
    fs::remove(LocalHost("copy.bin"));
    EXPECT_EQ(VZDownloadFileEx(c.url, LocalFile("copy.bin").c_str(), 0, nullptr, 0, nullptr, nullptr), c.result);
    EXPECT_EQ(fs::exists(LocalHost("copy.bin")), c.result == VZ_DOWNLOAD_OK);
  }
  EXPECT_EQ(ReadFileBytes(HostOf(L"C:\\src\\my file.bin")), "local bytes");
}

// A download from /slow/ that nginx is killed under once part of the body has come.
class CutDownloadTest : public ServerTest {
 protected:
  static constexpr size_t kLength = 2 * 1024 * 1024 + 333;

  void SetUp() override {
    ServerTest::SetUp();
    body_ = Pattern(kLength, 3);
    nginx_.PutFile("slow/big.bin", body_);
    url_ = nginx_.HttpUrl("/slow/big.bin");
    fastUrl_ = nginx_.HttpUrl("/fast/big.bin");
  }

  // Starts the download, kills nginx once the temporary file holds some bytes, and answers what
  // the download returned.
  DWORD CutDownload() {
    std::atomic<DWORD> result{999};
    std::thread download([&] { result = Download(url_, "big.bin"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && KeptBytes() < 300000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    nginx_.Kill();
    download.join();
    return result;
  }

  uintmax_t KeptBytes() const {
    uintmax_t most = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(HostOf(kDownloadFolder), ec)) {
      if (e.path().filename().string().rfind("dntmp", 0) == 0) most = std::max(most, fs::file_size(e.path(), ec));
    }
    return most;
  }

  webfetch::ResumeRecord Record() {
    BYTE record[VZ_RESUME_RECORD_BYTES] = {};
    EXPECT_TRUE(VZGetResumeInformation(L"big.bin", record));
    return webfetch::DecodeRecord(record);
  }

  std::string body_;
  std::string url_;      // slow enough to be cut
  std::string fastUrl_;  // the same file at full speed, of the same name: it shares the record
};

TEST_F(CutDownloadTest, ACutKeepsWhatCameAndTheNextDownloadFetchesOnlyTheRest) {
  ASSERT_EQ(CutDownload(), VZ_DOWNLOAD_READ_FAILED);
  EXPECT_FALSE(fs::exists(LocalHost("big.bin")));
  const auto cut = Record();
  EXPECT_EQ(cut.state, 2u);
  EXPECT_GT(cut.downloaded, 0u);
  EXPECT_LT(cut.downloaded, kLength);
  EXPECT_EQ(fs::file_size(DownloadHost(Narrow(cut.tempName))), cut.downloaded);
  EXPECT_TRUE(ReadFileBytes(DownloadHost(Narrow(cut.tempName))) == body_.substr(0, cut.downloaded));

  std::string error;
  ASSERT_TRUE(nginx_.Restart(&error)) << error;
  nginx_.ClearLog();
  ASSERT_EQ(Download(fastUrl_, "big.bin"), VZ_DOWNLOAD_OK);
  EXPECT_TRUE(ReadFileBytes(LocalHost("big.bin")) == body_);
  // Beside the first request (closed unread), the two checks of exactly 100 bytes each, then only
  // the rest.
  const uint32_t n = cut.downloaded;
  const std::vector<std::string> ranges = {
      "range=[bytes=0-99] auth=[-] status=206 sent=100",
      "range=[bytes=" + std::to_string(n - 100) + "-" + std::to_string(n - 1) + "] auth=[-] status=206 sent=100",
      "range=[bytes=" + std::to_string(n) + "-" + std::to_string(kLength - 1) +
          "] auth=[-] status=206 sent=" + std::to_string(kLength - n)};
  std::vector<std::string> ranged;
  size_t whole = 0;
  for (const auto& line : LogOf("/fast/big.bin")) {
    if (line.find("range=[-]") != std::string::npos) ++whole;
    if (line.find("range=[bytes=") != std::string::npos) ranged.push_back(line.substr(line.find("range=")));
  }
  EXPECT_EQ(whole, 1u);
  EXPECT_EQ(ranged, ranges);
}

TEST_F(CutDownloadTest, WhatCannotBeTrustedStartsFromByteZero) {
  struct Case {
    const char* name;
    std::function<void(const webfetch::ResumeRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"RESUME is 0", [](const webfetch::ResumeRecord&) { SetDword(kUpdateKey, L"RESUME", 0); }},
      {"new length",
       [this](const webfetch::ResumeRecord&) {
         body_ += "longer";
         nginx_.PutFile("slow/big.bin", body_);
       }},
      {"damaged kept file",
       [this](const webfetch::ResumeRecord& r) {
         const std::string path = DownloadHost(Narrow(r.tempName));
         std::string kept = ReadFileBytes(path);
         kept[kept.size() - 7] ^= 0x5A;
         plat::testing::WriteHostFile(path, kept);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(nginx_.Restart(&error)) << error;
    ASSERT_EQ(CutDownload(), VZ_DOWNLOAD_READ_FAILED);
    const auto cut = Record();
    ASSERT_EQ(cut.state, 2u);
    c.change(cut);
    ASSERT_TRUE(nginx_.Restart(&error)) << error;
    nginx_.ClearLog();
    ASSERT_EQ(Download(fastUrl_, "big.bin"), VZ_DOWNLOAD_OK);
    EXPECT_TRUE(ReadFileBytes(LocalHost("big.bin")) == body_);
    // Whatever was checked, the body came whole from byte 0, never from the kept count.
    const auto log = LogOf("/fast/big.bin");
    size_t whole = 0;
    for (const auto& line : log) {
      whole += line.find("sent=" + std::to_string(body_.size())) != std::string::npos ? 1 : 0;
      EXPECT_EQ(line.find("range=[bytes=" + std::to_string(cut.downloaded) + "-"), std::string::npos) << line;
    }
    EXPECT_GE(whole, 1u);  // the first request, closed unread, may have had the whole body sent too
    SetDword(kUpdateKey, L"RESUME", 1);
    CleanDownTemp();
  }
}

TEST_F(DownloadTest, AServerThatIgnoresTheRemainderRangeFailsTheReadAndTheNextStartsAfresh) {
  // A body whose first 100 bytes come again just before the kept count: the head and tail checks
  // pass even against a server that answers every range with the whole body.
  const std::string p = Pattern(100, 11);
  const std::string body = p + Pattern(1000, 12) + p + Pattern(50000, 13);
  const uint32_t kept = 1200;
  nginx_.PutFile("ignoranges/odd.bin", body);
  const std::string url = nginx_.HttpUrl("/ignoranges/odd.bin");
  // A download of it cut at `kept`, as an earlier run left it.
  ASSERT_TRUE(KeepCutDownload(url, "odd.bin", "dntmp01010101.dat", body, kept));

  // The remainder comes back whole (200): appended at the kept count it would make a wrong file.
  EXPECT_EQ(Download(url, "odd.bin"), VZ_DOWNLOAD_READ_FAILED);
  EXPECT_FALSE(fs::exists(LocalHost("odd.bin")));
  BYTE record[VZ_RESUME_RECORD_BYTES];
  ASSERT_TRUE(VZGetResumeInformation(L"odd.bin", record));
  EXPECT_EQ(webfetch::DecodeRecord(record).state, 0u);
  EXPECT_EQ(webfetch::DecodeRecord(record).downloaded, 0u);
  EXPECT_EQ(VZInetGetLastError(), 200u);

  EXPECT_EQ(Download(url, "odd.bin"), VZ_DOWNLOAD_OK);
  EXPECT_TRUE(ReadFileBytes(LocalHost("odd.bin")) == body);
}

TEST_F(DownloadTest, KeptBytesReachTheLocalFileWholeAndOnlyTheRestComesAgain) {
  // Kept counts about the size of the large reads of the kept file, and a body kept whole.
  const std::string body = Pattern(700000, 21);
  nginx_.PutFile("files/kept.bin", body);
  const std::string url = nginx_.HttpUrl("/files/kept.bin");
  const uint32_t length = static_cast<uint32_t>(body.size());
  for (const uint32_t kept : {1u, 262143u, 262144u, 262145u, 600000u, length}) {
    SCOPED_TRACE(kept);
    CleanDownTemp();
    ASSERT_TRUE(KeepCutDownload(url, "kept.bin", "dntmp02020202.dat", body, kept));
    nginx_.ClearLog();

    ASSERT_EQ(Download(url, "kept.bin"), VZ_DOWNLOAD_OK);
    EXPECT_TRUE(ReadFileBytes(LocalHost("kept.bin")) == body);
    // Beyond the checks, only the bytes after the kept count were asked for.
    uint64_t rest = 0;
    for (const auto& line : LogOf("/files/kept.bin")) {
      if (line.find("range=[bytes=" + std::to_string(kept) + "-") != std::string::npos) {
        rest += std::stoull(line.substr(line.find("sent=") + 5));
      }
    }
    EXPECT_EQ(rest, length - kept);
  }
  CleanDownTemp();
}

// The value of one field of an nginx log line ("conn=" gives the connection's serial number).
std::string FieldOf(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name);
  if (at == std::string::npos) return "?";
  const size_t from = at + 1 + name.size();
  return line.substr(from, line.find(' ', from) - from);
}

TEST_F(DownloadTest, AResumeAsksForTheChecksAndTheRestOnOneConnection) {
  // The first answer (the whole body) is closed unread and its connection with it; the checks of
  // 100 bytes are read to their end, so that they and the rest go on one further connection, which
  // resumes the first one's TLS session. A server that closes every connection still serves them.
  const std::string body = Pattern(3 * 1024 * 1024 + 17, 31);
  nginx_.PutFile("files/kc.bin", body);
  const uint32_t length = static_cast<uint32_t>(body.size());
  const uint32_t kept = length / 2;
  struct Case {
    const char* name;
    std::string uri;
    std::string url;
    bool keptConnection;
    bool secure;
  };
  const std::vector<Case> cases = {
      {"https", "/files/kc.bin", nginx_.HttpsUrl("/files/kc.bin"), true, true},
      {"http", "/files/kc.bin", nginx_.HttpUrl("/files/kc.bin"), true, false},
      {"https, every connection closed", "/closing/kc.bin", nginx_.HttpsUrl("/closing/kc.bin"), false, true},
      {"http, every connection closed", "/closing/kc.bin", nginx_.HttpUrl("/closing/kc.bin"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanDownTemp();
    ASSERT_TRUE(KeepCutDownload(c.url, "kc.bin", "dntmp03030303.dat", body, kept));
    nginx_.ClearLog();

    ASSERT_EQ(Download(c.url, "kc.bin"), VZ_DOWNLOAD_OK);
    EXPECT_TRUE(ReadFileBytes(LocalHost("kc.bin")) == body);
    std::vector<std::string> whole, ranged;
    for (const auto& line : LogOf(c.uri))
      (line.find("range=[-]") != std::string::npos ? whole : ranged).push_back(line);
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_EQ(ranged.size(), 3u);
    const std::vector<std::string> want = {"range=[bytes=0-99] auth=[-] status=206 sent=100",
                                           "range=[bytes=" + std::to_string(kept - 100) + "-" +
                                               std::to_string(kept - 1) + "] auth=[-] status=206 sent=100",
                                           "range=[bytes=" + std::to_string(kept) + "-" + std::to_string(length - 1) +
                                               "] auth=[-] status=206 sent=" + std::to_string(length - kept)};
    std::set<std::string> connections = {FieldOf(whole[0], "conn=")};
    for (size_t i = 0; i < ranged.size(); ++i) {
      EXPECT_EQ(ranged[i].substr(ranged[i].find("range=")), want[i]);
      connections.insert(FieldOf(ranged[i], "conn="));
      // Each later connection resumes a TLS session instead of a full handshake.
      EXPECT_EQ(FieldOf(ranged[i], "tls="), c.secure ? "r" : "-") << ranged[i];
    }
    EXPECT_EQ(connections.size(), c.keptConnection ? 2u : 4u);
  }
  CleanDownTemp();
}

// A disk that fills up for one file: writes to a file whose path ends with `suffix` fail with
// ENOSPC once it holds `limit` bytes.
class FullForOneFile : public plat::HostFsWrapper {
 public:
  FullForOneFile(std::string suffix, size_t limit)
      : HostFsWrapper(plat::DefaultHostFs()), suffix_(std::move(suffix)), limit_(limit) {
    plat::SetHostFs(this);
  }
  ~FullForOneFile() override { plat::SetHostFs(nullptr); }
  int Open(const std::string& p, int f, mode_t m) override {
    const int fd = HostFsWrapper::Open(p, f, m);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd >= 0 && p.size() >= suffix_.size() && p.compare(p.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
      watched_.insert(fd);
    }
    return fd;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watched_.erase(fd);
    }
    return HostFsWrapper::Close(fd);
  }
  ssize_t Write(int fd, const void* b, size_t n) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (watched_.count(fd) != 0) {
        if (written_ + n > limit_) {
          errno = ENOSPC;
          return -1;
        }
        written_ += n;
      }
    }
    return HostFsWrapper::Write(fd, b, n);
  }

 private:
  const std::string suffix_;
  const size_t limit_;
  std::mutex mutex_;
  std::set<int> watched_;
  size_t written_ = 0;
};

TEST_F(DownloadTest, ALocalFileThatCannotBeWrittenFailsTheResumeAndLeavesNoLocalFile) {
  // The local file fills up while the kept bytes are copied into it, or later while the rest comes.
  const std::string body = Pattern(3 * 1024 * 1024 + 5, 41);
  nginx_.PutFile("files/full.bin", body);
  const std::string url = nginx_.HttpsUrl("/files/full.bin");
  const uint32_t length = static_cast<uint32_t>(body.size());
  const uint32_t kept = length / 2;
  for (const size_t limit : {size_t{1000}, size_t{kept} + 100000}) {
    SCOPED_TRACE(limit);
    CleanDownTemp();
    ASSERT_TRUE(KeepCutDownload(url, "full.bin", "dntmp04040404.dat", body, kept));
    {
      FullForOneFile full("/dl/full.bin", limit);
      EXPECT_EQ(Download(url, "full.bin"), VZ_DOWNLOAD_WRITE_FAILED);
    }
    EXPECT_FALSE(fs::exists(LocalHost("full.bin")));
    // What the temporary file kept is still good for the next download.
    ASSERT_EQ(Download(url, "full.bin"), VZ_DOWNLOAD_OK);
    EXPECT_TRUE(ReadFileBytes(LocalHost("full.bin")) == body);
  }
  CleanDownTemp();
}

}  // namespace
}  // namespace webfetchtest
