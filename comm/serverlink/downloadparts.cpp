// Downloads in parts: one request per part, each part checked against its MD5 before it is appended
// to the archive, and the archive unpacked into the target once every part has come.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
#include "platform/base/textconv.h"

namespace {

constexpr size_t kCopyPiece = 16384;
constexpr size_t kErrorAnswerBytes = 128;  // a server's error answer fits in this
// The steps of a download are its own: their failures are logged under its name.
constexpr const char* kDownloader = "CCSClient::DownloadData";

class Stream {
 public:
  explicit Stream(FILE* f = nullptr) : f_(f) {}
  ~Stream() { Close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  FILE* get() const { return f_; }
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

bool CCSClient::DownloadData(const FILE_PART_LIST* parts, const wchar_t* target, int errors[5]) {
  SL_INFO("Entry.");
  if (parts == nullptr || target == nullptr || target[0] == L'\0' || errors == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  std::fill(errors, errors + 5, 0);
  bool ok = false;
  std::wstring archive;
  std::wstring partsFolder;
  try {
    ok = [&]() -> bool {
      const std::string key = PayloadCipherKey(payloadKey_);
      const std::wstring work = serverlink::TransferWorkFolder() + L"\\";
      if (!serverlink::MakeTempFile(work, L"RPD", archive)) archive.clear();
      Stream out(archive.empty() ? nullptr : _wfopen(archive.c_str(), L"wb+"));
      if (out.get() == nullptr) {
        SL_ERROR("Error opening out file.");
        return false;
      }
      if (!serverlink::MakeTempFile(work, L"RPD", partsFolder) || !DeleteFileW(partsFolder.c_str()) ||
          !CreateDirectoryW(partsFolder.c_str(), nullptr)) {
        SL_ERROR("Error creating temp directory. %lu", GetLastError());
        partsFolder.clear();
        return false;
      }
      SL_INFO("File part count: %d", static_cast<int>(parts->size()));
      bool loopOk = true;
      for (size_t i = 0; i < parts->size() && loopOk; ++i) {
        const FILE_PART_DETAILS& record = (*parts)[i];
        const std::string guid(record.dataGuid, strnlen(record.dataGuid, sizeof record.dataGuid));
        SL_INFO("Data guid: %s", guid.c_str());
        wchar_t number[16];
        std::swprintf(number, 16, L"%03u", static_cast<unsigned>(i));
        const std::wstring partPath = partsFolder + L"\\dataFilePart." + number;
        std::string narrowPart;
        plat::WideToUtf8(partPath, narrowPart);

        Json::Value request = OlderEnvelope("downloadDataClient");
        request["dataGUID"] = guid;
        LogRequest("CCSClient::DownloadData", request);
        SL_INFO("Calling communication function.");
        const std::string requestText = StyledJsonText(request);
        // The part's digest is taken from its bytes as they are written to the part file.
        PieceDigest digest;
        const int rc = CClientCommUtil::DoCloudCommunication(
            transferPath_, &connection_, requestText.c_str(), nullptr, VZINET_GET, true, narrowPart.c_str(),
            [&digest](const char* bytes, size_t size) { digest.Add(bytes, size); });
        if (rc != 0) {
          errors[4] = rc;
          loopOk = false;
          break;
        }
        const std::string expected(record.md5, strnlen(record.md5, sizeof record.md5));
        // Hexadecimal digits in either case name the same digest.
        if (SameDigestText(digest.FinishHex(), expected)) {
          SL_INFO("MD5 Hash matched.");
        } else {
          // What came is not the part: either the server's error answer, or damaged bytes. Neither is
          // ever appended to the archive.
          SL_INFO("MD5 Hash mismatched. Processing response.");
          char head[kErrorAnswerBytes + 1] = {};
          size_t got = 0;
          {
            Stream part(_wfopen(partPath.c_str(), L"rb"));
            if (part.get() == nullptr) {
              SL_ERROR("Error opening file part");
            } else {
              got = std::fread(head, 1, kErrorAnswerBytes, part.get());
              if (std::ferror(part.get())) SL_ERROR("File reading error.");
            }
          }
          std::string text;
          if (got > 0 && DecipherFromBase64(kDownloader, key, head, strnlen(head, got), text)) {
            ProcessResponse("downloadDataClient", text.c_str(), errors, 0, nullptr);
          }
          if (std::all_of(errors, errors + 5, [](int e) { return e == 0; })) {
            SL_ERROR("File part does not match its MD5.");
            errors[4] = SL_ERROR_MALFORMED_ANSWER;
          }
          loopOk = false;
          break;
        }
        SL_INFO("Appending file part to destination file.");
        if (!AppendPart(partPath, out.get())) {
          loopOk = false;
          break;
        }
        SL_INFO("File part appended.");
      }
      const bool closed = out.Close();
      if (!loopOk || !closed) return false;
      if (DeCompressFile(archive.c_str(), target)) return true;
      SL_ERROR("DeCompressFile failed");
      return false;
    }();
  } catch (const std::exception& e) {
    SL_ERROR("%s", e.what());
    ok = false;
  } catch (...) {
    SL_ERROR("Unknown error.");
    ok = false;
  }
  SL_INFO("Deleting file parts.");
  if (!partsFolder.empty() && !DeleteTempFiles(partsFolder.c_str())) SL_ERROR("Failed to delete temp files.");
  if (!archive.empty() && !DeleteFileW(archive.c_str())) {
    SL_ERROR("Failed to delete compressed file. Error code:(%lu).", GetLastError());
  }
  SL_INFO("Exit.");
  return ok;
}
