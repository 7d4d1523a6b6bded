// Downloads in parts: one request per part, each part checked against its MD5 before it is appended
// to the archive, and the archive unpacked into the target once every part has come.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/core/textconv.h"
#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/commutil.h"
#include "comm/serverlink/csclient.h"
#include "comm/serverlink/payloadkey.h"
#include "comm/serverlink/piecedigest.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/tempname.h"
#include "comm/serverlink/transfercipher.h"
#include "comm/serverlink/vzinet.h"
#include "platform/base/files.h"

namespace {

constexpr size_t kCopyPiece = 16384;
constexpr size_t kErrorAnswerBytes = 128;  // a server's error answer fits in this
// A download's steps log under the download's name.
constexpr const char* kDownloader = "CCSClient::DownloadData";

class Stream {
 public:
  explicit Stream(FILE* f = nullptr) : f_(f) {}
  ~Stream() { Close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  FILE* get() const { return f_; }
  void Reset(FILE* f) {
    Close();
    f_ = f;
  }
  bool Close() {
    const bool ok = f_ == nullptr || std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  FILE* f_;
};

bool SameDigestText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Appends the whole part to the archive.
bool AppendPart(const std::wstring& partPath, FILE* archive) {
  Stream part(_wfopen(partPath.c_str(), L"rb"));
  if (part.get() == nullptr) {
    SL_LOG_AS(kDownloader, serverlink::kLogError, "Error opening file part");
    return false;
  }
  std::vector<char> buffer(kCopyPiece);
  for (;;) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), part.get());
    if (got < buffer.size() && std::ferror(part.get())) {
      SL_LOG_AS(kDownloader, serverlink::kLogError, "Error in file part reading.");
      return false;
    }
    if (got > 0 && std::fwrite(buffer.data(), 1, got, archive) != got) return false;
    if (got < buffer.size()) return true;
  }
}

}  // namespace

// What a download makes on its way: the archive the parts are joined into and the folder the parts
// come into. Both are removed again before the download returns.
struct CCSClient::DownloadWork {
  std::wstring archive;
  std::wstring partsFolder;
  Stream out;  // the archive, open for writing

  // The archive, open for writing, and the empty parts folder beside it.
  bool Make() {
    const std::wstring folder = serverlink::TransferWorkFolder() + L"\\";
    if (!serverlink::MakeTempFile(folder, L"RPD", archive)) archive.clear();
    if (!archive.empty()) out.Reset(_wfopen(archive.c_str(), L"wb+"));
    if (out.get() == nullptr) {
      SL_LOG_AS(kDownloader, serverlink::kLogError, "Error opening out file.");
      return false;
    }
    if (!serverlink::MakeTempFile(folder, L"RPD", partsFolder) || !DeleteFileW(partsFolder.c_str()) ||
        !CreateDirectoryW(partsFolder.c_str(), nullptr)) {
      SL_LOG_AS(kDownloader, serverlink::kLogError, "Error creating temp directory. %lu", GetLastError());
      partsFolder.clear();
      return false;
    }
    return true;
  }

  std::wstring PartPath(size_t index) const {
    wchar_t number[16];
    std::swprintf(number, 16, L"%03u", static_cast<unsigned>(index));
    return partsFolder + L"\\dataFilePart." + number;
  }

  // Unpacks the joined archive into the target once it is complete on disk.
  bool Unpack(CCSClient& client, const wchar_t* target) {
    if (!out.Close()) return false;
    if (client.DeCompressFile(archive.c_str(), target)) return true;
    SL_LOG_AS(kDownloader, serverlink::kLogError, "DeCompressFile failed");
    return false;
  }

  void Remove() {
    out.Close();
    if (!partsFolder.empty() && !DeleteTempFiles(partsFolder.c_str())) {
      SL_LOG_AS(kDownloader, serverlink::kLogError, "Failed to delete temp files.");
    }
    if (!archive.empty() && !DeleteFileW(archive.c_str())) {
      SL_LOG_AS(kDownloader, serverlink::kLogError, "Failed to delete compressed file. Error code:(%lu).",
                GetLastError());
    }
  }
};

namespace {

// At most the first kErrorAnswerBytes of a part file, as text.
std::string PartHead(const std::wstring& partPath) {
  char head[kErrorAnswerBytes + 1] = {};
  size_t got = 0;
  Stream part(_wfopen(partPath.c_str(), L"rb"));
  if (part.get() == nullptr) {
    SL_LOG_AS(kDownloader, serverlink::kLogError, "Error opening file part");
  } else {
    got = std::fread(head, 1, kErrorAnswerBytes, part.get());
    if (std::ferror(part.get())) SL_LOG_AS(kDownloader, serverlink::kLogError, "File reading error.");
  }
  return std::string(head, strnlen(head, got));
}

}  // namespace

bool CCSClient::DownloadData(const FILE_PART_LIST* parts, const wchar_t* target, int errors[5]) {
  SL_INFO("Entry.");
  if (parts == nullptr || target == nullptr || target[0] == L'\0' || errors == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  std::fill(errors, errors + 5, 0);
  DownloadWork work;
  bool ok = false;
  try {
    const std::string key = PayloadCipherKey(payloadKey_);
    ok = work.Make() && DownloadParts(*parts, key, work, errors) && work.Unpack(*this, target);
  } catch (const std::exception& e) {
    SL_ERROR("%s", e.what());
  } catch (...) {
    SL_ERROR("Unknown error.");
  }
  SL_INFO("Deleting file parts.");
  work.Remove();
  SL_INFO("Exit.");
  return ok;
}

bool CCSClient::DownloadParts(const FILE_PART_LIST& parts, const std::string& key, DownloadWork& work, int errors[5]) {
  SL_LOG_AS(kDownloader, serverlink::kLogInfo, "File part count: %d", static_cast<int>(parts.size()));
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!DownloadPart(parts[i], i, key, work, errors)) return false;
  }
  return true;
}

bool CCSClient::DownloadPart(const FILE_PART_DETAILS& record, size_t index, const std::string& key, DownloadWork& work,
                             int errors[5]) {
  const std::string guid(record.dataGuid, strnlen(record.dataGuid, sizeof record.dataGuid));
  SL_LOG_AS(kDownloader, serverlink::kLogInfo, "Data guid: %s", guid.c_str());
  const std::wstring partPath = work.PartPath(index);
  std::string narrowPart;
  ConvertWideToUTF8Exact(partPath, narrowPart);
  std::string digest;
  const int rc = FetchPart(guid, narrowPart, digest);
  if (rc != 0) {
    errors[4] = rc;
    return false;
  }
  const std::string expected(record.md5, strnlen(record.md5, sizeof record.md5));
  // Hexadecimal digits in either case name the same digest.
  if (!SameDigestText(digest, expected)) {
    ReadErrorAnswer(partPath, key, errors);
    return false;
  }
  SL_LOG_AS(kDownloader, serverlink::kLogInfo, "MD5 Hash matched.");
  SL_LOG_AS(kDownloader, serverlink::kLogInfo, "Appending file part to destination file.");
  if (!AppendPart(partPath, work.out.get())) return false;
  SL_LOG_AS(kDownloader, serverlink::kLogInfo, "File part appended.");
  return true;
}

int CCSClient::FetchPart(const std::string& guid, const std::string& partPath, std::string& digestHex) {
  Json::Value request = OlderEnvelope("downloadDataClient");
  request["dataGUID"] = guid;
  LogRequest(kDownloader, request);
  SL_LOG_AS(kDownloader, serverlink::kLogInfo, "Calling communication function.");
  const std::string requestText = StyledJsonText(request);
  // The part's digest is taken from its bytes as they are written to the part file.
  PieceDigest digest;
  const int rc = Communicate(transferPath_, requestText.c_str(), nullptr, VZINET_GET, true, partPath.c_str(),
                             [&digest](const char* bytes, size_t size) { digest.Add(bytes, size); });
  if (rc == 0) digestHex = digest.FinishHex();
  return rc;
}

void CCSClient::ReadErrorAnswer(const std::wstring& partPath, const std::string& key, int errors[5]) {
  // Neither an error answer nor damaged bytes are ever appended to the archive.
  SL_LOG_AS(kDownloader, serverlink::kLogInfo, "MD5 Hash mismatched. Processing response.");
  const std::string head = PartHead(partPath);
  std::string text;
  if (!head.empty() && DecipherFromBase64(kDownloader, key, head.data(), head.size(), text)) {
    ProcessResponse("downloadDataClient", text.c_str(), errors, 0, nullptr);
  }
  if (std::all_of(errors, errors + 5, [](int e) { return e == 0; })) {
    SL_LOG_AS(kDownloader, serverlink::kLogError, "File part does not match its MD5.");
    errors[4] = SL_ERROR_MALFORMED_ANSWER;
  }
}
