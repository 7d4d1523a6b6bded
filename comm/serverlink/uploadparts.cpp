// Uploads in parts: the file is packed into a zip archive, cut into parts above the client's part
// limit, and each part is posted as a multipart form with its enciphered request and its MD5.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "agent/core/md5.h"
#include "agent/core/textconv.h"
#include "comm/messages/include/jsontext.h"
#include "comm/serverlink/csclient.h"
#include "comm/serverlink/payloadkey.h"
#include "comm/serverlink/piecedigest.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/splitfile.h"
#include "comm/serverlink/tempname.h"
#include "comm/serverlink/transfercipher.h"
#include "comm/serverlink/vzinet.h"
#include "comm/serverlink/zipwrap.h"
#include "platform/base/files.h"

namespace {

// Counts the terminator, so callers pass one less to Narrow and get at most 259 characters.
constexpr size_t kProxyTextChars = 260;
// An upload's steps, its enciphering among them, log under the upload's name.
constexpr const char* kUploader = "CCSClient::UploadData";

// At most `limit` characters of a text. The alternate-proxy record is packed, so its texts may sit
// at any address: they are read byte by byte, never through a misaligned wide pointer, and a text
// that fills its whole array without a terminator ends at the limit.
std::string Narrow(const wchar_t* text, size_t limit) {
  std::string out;
  if (text == nullptr) return out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::wstring wide;
  for (size_t i = 0; i < limit; ++i) {
    wchar_t c;
    std::memcpy(&c, bytes + i * sizeof c, sizeof c);
    if (c == L'\0') break;
    wide.push_back(c);
  }
  ConvertWideToUTF8Exact(wide, out);
  return out;
}

}  // namespace

// The empty text is the failure signal that UploadPart tests for; a real digest is never empty.
std::string TransferFileMd5Hex(const std::string& path) {
  CMd5 md5;
  unsigned char digest[16];
  if (!md5.GetFileMd5(path.c_str(), digest)) return "";
  return Md5Hex(digest);
}

namespace {

// Zeroes the whole array first and copies at most size - 1 characters, so the result is terminated
// and carries no leftover bytes. With size 33, a text of 40 characters keeps its first 32. The
// size must be at least 1.
void CopyText(char* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

// Part size 0 selects the plain pack in the overload below, so the writer stays empty and is
// dropped here.
bool CCSClient::CompressFile(const wchar_t* source, std::wstring& archive) {
  std::optional<PartWriter> whole;
  return CompressFile(source, archive, 0, whole);
}

// Creates the temporary file first and then packs into it, through a PartWriter when partSize is
// positive. On failure the file is deleted but `archive` still holds its name, so a caller that
// cleans up by name has to clear it.
bool CCSClient::CompressFile(const wchar_t* source, std::wstring& archive, int64_t partSize,
                             std::optional<PartWriter>& parts) {
  SL_INFO("Entry.");
  bool ok = serverlink::MakeTempFile(serverlink::TransferWorkFolder(), L"CMP", archive);
  if (ok && partSize > 0) {
    // The writer lives in the caller's optional because it is needed after the pack: PackForUpload
    // asks it for holdsParts and then calls Finish.
    parts.emplace(archive, partSize);
    ok = VzZlibCompressSingleFileInPartsW(source, archive.c_str(), *parts);
  } else if (ok) {
    ok = VzZlibCompressSingleFileW(source, archive.c_str());
  }
  if (!ok && !archive.empty()) DeleteFileW(archive.c_str());
  SL_INFO("Exit.");
  return ok;
}

bool CCSClient::DeCompressFile(const wchar_t* archive, const wchar_t* target) {
  SL_INFO("Entry.");
  const bool ok = VzZlibUncompressFirstFileW(archive, target);
  SL_INFO("Exit.");
  return ok;
}

// Empties one folder level and then removes the folder. Failures on single files are only logged;
// the result rests on RemoveDirectoryW, which fails while anything is left, such as a subfolder
// that DeleteFileW cannot delete.
bool CCSClient::DeleteTempFiles(const wchar_t* folder) {
  if (folder == nullptr) return false;
  const std::wstring base(folder);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    SL_ERROR("error opening temp directory.");
    return false;
  }
  do {
    const std::wstring name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    const std::wstring path = base + L"\\" + name;
    // DeleteFileW refuses read-only files, so the attributes are reset first. The delete is still
    // tried when the reset fails.
    if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) SL_ERROR("Failed to set file attribute.");
    if (!DeleteFileW(path.c_str())) SL_ERROR("Failed to delete file. Error code:(%lu).", GetLastError());
  } while (FindNextFileW(search, &found));
  // An open search handle keeps the folder in use, so it has to be closed before RemoveDirectoryW.
  FindClose(search);
  if (!RemoveDirectoryW(base.c_str())) {
    SL_ERROR("Failed to delete temp directory.");
    return false;
  }
  return true;
}

// Tries the exchange up to three times: directly, through the alternate proxy the callback
// supplies, and through the configured proxy settings. It returns 0 on success, and the caller
// then owns *answer and releases it with free. On any other result *answer is not written.
int CCSClient::MultipartRequestCommunication(const std::wstring& path, const std::vector<FORM_FIELD>& fields,
                                             char** answer) {
  SL_INFO("Entry.");
  if (path.empty() || fields.empty() || answer == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return SL_ERROR_INVALID_INPUT;
  }
  try {
    // Held across all the attempts, so exchanges of other threads through this method wait their
    // turn. Being recursive, it does not block a thread that already holds it.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::string host, narrowPath;
    ConvertWideToUTF8Exact(host_, host);
    ConvertWideToUTF8Exact(path, narrowPath);
    const std::string url = "https://" + host + ":" + std::to_string(port_) + narrowPath;
    // A cut URL would post to another place than the one meant: refuse it instead.
    if (host.empty() || url.size() > 259) {
      SL_ERROR("Invalid input parameters.");
      return SL_ERROR_INVALID_INPUT;
    }
    CVZInet inet;
    char* buffer = nullptr;
    size_t size = 0;
    // A null proxy means a direct connection. A failure to set up this first attempt ends the
    // call; the proxies are tried only after a failed send.
    if (!inet.InitVZInet(url.c_str(), nullptr, 0, nullptr, nullptr, VZINET_POST)) {
      SL_ERROR("%s failed.", "InitVZInet");
      return SL_ERROR_EXCHANGE_FAILED;
    }
    bool sent = inet.SendMultipartRequestAndGetResponse(fields, &buffer, &size);
    if (!sent) {
      SL_INFO("Reattempting sending using additional proxy settings.");
      // InitVZInet overwrites the handles without closing them, so the failed attempt's handles
      // must go first.
      inet.CloseAll();
      if (m_pfn_GetRPAlternateProxy != nullptr) {
        ALTERNATE_PROXY_SETTINGS alternate{};
        // Only a return of 1 means that settings were supplied. Otherwise `sent` stays false and
        // the configured proxy is tried next.
        if (m_pfn_GetRPAlternateProxy(&alternate) == 1) {
          const std::string server = Narrow(alternate.server, kProxyTextChars - 1);
          const std::string user = Narrow(alternate.user, kProxyTextChars - 1);
          const std::string password = Narrow(alternate.password, kProxyTextChars - 1);
          sent = inet.InitVZInet(url.c_str(), server.c_str(), alternate.port, user.c_str(), password.c_str(),
                                 VZINET_POST) &&
                 inet.SendMultipartRequestAndGetResponse(fields, &buffer, &size);
        }
      } else {
        SL_INFO("m_pfn_GetRPAlternateProxy is NULL");
      }
    }
    if (!sent) {
      SL_INFO(
          "Reattempting sending using proxy settings provided through SetConfigParam() i.e. using policy internet "
          "settings.");
      inet.CloseAll();
      // An empty proxy server means a direct connection.
      const std::string server = Narrow(proxyServer_.c_str(), kProxyTextChars - 1);
      const std::string user = Narrow(proxyUser_.c_str(), kProxyTextChars - 1);
      const std::string password = Narrow(proxyPassword_.c_str(), kProxyTextChars - 1);
      sent = inet.InitVZInet(url.c_str(), server.c_str(), proxyPort_, user.c_str(), password.c_str(), VZINET_POST) &&
             inet.SendMultipartRequestAndGetResponse(fields, &buffer, &size);
      if (!sent) {
        inet.CloseAll();
        // The buffer may still be null here, which free accepts.
        std::free(buffer);
        SL_ERROR("%s failed.", "SendMultipartRequestAndGetResponse");
        return SL_ERROR_EXCHANGE_FAILED;
      }
    }
    // The answer is separate malloc'd memory, so it outlives the handles closed here.
    inet.CloseAll();
    *answer = buffer;
    SL_INFO("Exit.");
    return 0;
  } catch (...) {
    SL_ERROR("Unknown error.");
    return SL_ERROR_EXCHANGE_FAILED;
  }
}

// What an upload makes on its way: the archive and, above the part limit, the parts folder. Both
// are removed again before the upload returns.
struct CCSClient::UploadWork {
  std::wstring archive;
  std::wstring stem;                   // the archive's name without extension: the parts' names
  wchar_t partsFolder[MAX_PATH] = {};  // empty while the archive goes whole
  uint32_t partCount = 0;
  // The split digests each part while it writes it; a single part is digested from its file.
  std::vector<std::array<unsigned char, 16>> partDigests;

  // Gives the file that holds a part, with a zero-based index. A lone part without a parts folder
  // is the archive itself; otherwise stem "CMP12" and index 7 give "CMP12.007" in the parts
  // folder. Three digits are a minimum width, so index 1000 gives "CMP12.1000". The names must
  // match those the split writes.
  std::wstring PartPath(uint32_t index) const {
    if (partCount <= 1 && partsFolder[0] == L'\0') return archive;
    wchar_t number[16];
    std::swprintf(number, 16, L"%03u", index);
    return std::wstring(partsFolder) + L"\\" + stem + L"." + number;
  }
};

namespace {

// The archive's size, through a handle opened as the parts will be read (shared reading).
bool ArchiveSize(const std::wstring& archive, uint64_t& size) {
  const HANDLE file = CreateFileW(archive.c_str(), FILE_GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER value{};
  // The size is asked for only on a valid handle; a failed open and a failed size query both end
  // in the error branch below.
  const bool sized = file != INVALID_HANDLE_VALUE && GetFileSizeEx(file, &value);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!sized) {
    SL_LOG_AS(kUploader, serverlink::kLogError, "CreateFile failed.");
    return false;
  }
  size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

// The part's data GUID: an earlier attempt's for the same part, so that the server's copy is
// replaced, else a new one.
std::string PartGuid(const FILE_PART_LIST* existing, uint32_t index) {
  // Parts are matched by position. With an earlier list of three, indexes 0 to 2 take over their
  // GUIDs and index 3 gets a new one.
  if (existing != nullptr && index < existing->size()) {
    SL_LOG_AS(kUploader, serverlink::kLogInfo, "Copying existing guid.");
    const FILE_PART_DETAILS& earlier = (*existing)[index];
    // strnlen bounds the read to the array, so a GUID that fills it without a terminator is still
    // copied correctly.
    return std::string(earlier.dataGuid, strnlen(earlier.dataGuid, sizeof earlier.dataGuid));
  }
  SL_LOG_AS(kUploader, serverlink::kLogInfo, "Generating new guid");
  return serverlink::NewGuidText();
}

void DeleteArchive(const std::wstring& archive) {
  // An empty name means there is no archive to delete, either because none was made or because
  // CompressFile already removed it.
  if (archive.empty()) return;
  SL_LOG_AS(kUploader, serverlink::kLogInfo, "Deleting compressed file.");
  if (!DeleteFileW(archive.c_str())) {
    std::string narrow;
    ConvertWideToUTF8Exact(archive, narrow);
    SL_LOG_AS(kUploader, serverlink::kLogError, "Failed to delete file:(%s). Error code:(%lu).", narrow.c_str(),
              GetLastError());
  }
}

}  // namespace

// Packs the file, posts its parts and then cleans up in one place for success, failure and
// exception alike. *out is set only on success, and the caller then owns the list and returns it
// through FreeUploadResponse. The error slots are zeroed before any work, because UploadPart
// treats any nonzero slot as a failure.
bool CCSClient::UploadData(const wchar_t* path, const FILE_PART_LIST* existing, FILE_PART_LIST** out, int errors[5]) {
  SL_INFO("Entry.");
  if (path == nullptr || path[0] == L'\0' || out == nullptr || errors == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  std::fill(errors, errors + 5, 0);
  // This allocation lies outside the try block, so the nothrow form turns a shortage of memory
  // into a plain false.
  std::unique_ptr<FILE_PART_LIST> parts(new (std::nothrow) FILE_PART_LIST());
  if (!parts) {
    SL_ERROR("File data details object creation failed.");
    return false;
  }
  // Declared before the try block so that the cleanup still knows the archive and the parts folder
  // after an exception.
  UploadWork work;
  bool ok = false;
  try {
    const std::string key = PayloadCipherKey(payloadKey_);
    ok = PackForUpload(path, work) && UploadParts(work, key, existing, *parts, errors);
  } catch (const std::exception& e) {
    SL_ERROR("%s", e.what());
  } catch (...) {
    SL_ERROR("Unknown error.");
  }
  SL_INFO("Cleaning up.");
  DeleteArchive(work.archive);
  if (ok) {
    *out = parts.release();
  } else {
    DropUploadedParts(existing, *parts);
  }
  // Leftover temporary files are logged but do not change the result of the upload.
  if (work.partsFolder[0] != L'\0' && !DeleteTempFiles(work.partsFolder)) SL_ERROR("Failed to delete temp files.");
  SL_INFO("Exit.");
  return ok;
}

// Fills `work` with the archive, its stem, the part count and, for a split archive, the digests.
// Parts come either from the writer that cut them during the pack or from SplitFile afterwards; an
// archive within the limit stays whole.
bool CCSClient::PackForUpload(const wchar_t* path, UploadWork& work) {
  // Parts beyond the first are cut while the archive is made; whatever is left of them when the
  // pack fails goes with the writer.
  std::optional<PartWriter> early;
  if (!CompressFile(path, work.archive, filePartLimit_, early)) {
    SL_LOG_AS(kUploader, serverlink::kLogError, "CompressFile failed.");
    // CompressFile has already deleted its file; with the name cleared, UploadData does not try to
    // delete it again and log an error.
    work.archive.clear();
    return false;
  }
  // For an archive "C:\Work\CMP12.x" the two steps leave "CMP12". The name needs an extension,
  // since erase throws when no dot is found.
  work.stem = work.archive.substr(work.archive.rfind(L'\\') + 1);
  work.stem.erase(work.stem.rfind(L'.'));
  // An archive that stayed small leaves the writer without parts, and the size check below then
  // decides.
  if (early && early->holdsParts()) {
    // Larger than a part: only the first part is left to copy out of the archive.
    if (!early->Finish(work.partsFolder, &work.partCount, &work.partDigests)) {
      SL_LOG_AS(kUploader, serverlink::kLogError, "File split failed.");
      return false;
    }
    SL_LOG_AS(kUploader, serverlink::kLogInfo, "No of file parts: %d", static_cast<int>(work.partCount));
    return true;
  }
  uint64_t size = 0;
  if (!ArchiveSize(work.archive, size)) return false;
  // An archive of exactly the limit goes whole: with a limit of 1000, 1000 bytes make one part and
  // 1001 bytes are split.
  if (size > filePartLimit_) {
    if (!SplitFile(work.archive.c_str(), filePartLimit_, work.partsFolder, MAX_PATH, &work.partCount,
                   &work.partDigests)) {
      SL_LOG_AS(kUploader, serverlink::kLogError, "File split failed.");
      return false;
    }
  } else {
    SL_LOG_AS(kUploader, serverlink::kLogInfo, "File size within limit. File not splitted.");
    // The folder name and the digests stay empty here, so PartPath returns the archive and
    // UploadPart digests that file itself.
    work.partCount = 1;
  }
  SL_LOG_AS(kUploader, serverlink::kLogInfo, "No of file parts: %d", static_cast<int>(work.partCount));
  return true;
}

// Posts the parts in index order and stops at the first failure. The order matters: a later
// attempt passes this list back as `existing`, and PartGuid looks parts up by position. Parts
// accepted before a failure stay in `parts` for DropUploadedParts.
bool CCSClient::UploadParts(const UploadWork& work, const std::string& key, const FILE_PART_LIST* existing,
                            FILE_PART_LIST& parts, int errors[5]) {
  bool ok = true;
  for (uint32_t i = 0; i < work.partCount && ok; ++i) ok = UploadPart(work, i, key, existing, parts, errors);
  SL_LOG_AS(kUploader, serverlink::kLogInfo, "After loop.");
  return ok;
}

bool CCSClient::UploadPart(const UploadWork& work, uint32_t index, const std::string& key,
                           const FILE_PART_LIST* existing, FILE_PART_LIST& parts, int errors[5]) {
  std::string partPath;
  ConvertWideToUTF8Exact(work.PartPath(index), partPath);
  // A digest computed during the split saves reading the part again; without one the file is read
  // here.
  const std::string md5 =
      index < work.partDigests.size() ? Md5Hex(work.partDigests[index].data()) : TransferFileMd5Hex(partPath);
  if (md5.empty()) {
    SL_LOG_AS(kUploader, serverlink::kLogError, "Unable to calculate MD5 class object.");
    return false;
  }
  const std::string guid = PartGuid(existing, index);
  std::string answer;
  if (!ExchangePart(key, guid, md5, partPath, errors, answer)) return false;
  const bool accepted = ProcessResponse("uploadDataServer", answer.c_str(), errors, 0, nullptr);
  // Error codes outrank the returned result: one nonzero slot fails the part even when `accepted`
  // is true.
  if (std::any_of(errors, errors + 5, [](int e) { return e != 0; })) return false;
  if (!accepted) {
    SL_LOG_AS(kUploader, serverlink::kLogError, "Failed to upload file part.");
    return false;
  }
  SL_LOG_AS(kUploader, serverlink::kLogInfo, "File part uploaded.");
  // Recorded only after the server has accepted the part, so a cleanup asks for the removal of
  // accepted parts alone.
  FILE_PART_DETAILS record{};
  CopyText(record.dataGuid, sizeof record.dataGuid, guid);
  CopyText(record.md5, sizeof record.md5, md5);
  parts.push_back(record);
  SL_LOG_AS(kUploader, serverlink::kLogInfo, "After adding record to output vector.");
  return true;
}

// The request is written as JSON, enciphered and sent as a base64 text field; the part's file
// follows in a field named by the same GUID. The reply takes the reverse way, base64 first and
// then the cipher, and ends as plain text in `answer`.
bool CCSClient::ExchangePart(const std::string& key, const std::string& guid, const std::string& md5,
                             const std::string& partPath, int errors[5], std::string& answer) {
  Json::Value request = OlderEnvelope("uploadDataClient");
  request["dataGUID"] = guid;
  request["md5Hash"] = md5;
  LogRequest(kUploader, request);
  std::string encoded;
  if (!EncipherToBase64(kUploader, key, FastJsonText(request), encoded)) return false;
  const std::vector<FORM_FIELD> fields = {{FORM_FIELD_TEXT, "requestData", encoded}, {FORM_FIELD_FILE, guid, partPath}};
  char* received = nullptr;
  const int rc = MultipartRequestCommunication(transferPath_, fields, &received);
  // Takes ownership at once, so the reply is freed on every return below.
  const std::unique_ptr<char, void (*)(void*)> reply(received, std::free);
  if (rc != 0) {
    SL_LOG_AS(kUploader, serverlink::kLogError, "Error in multipart send receive.");
    // Only a failed exchange sets a code here; enciphering and decoding failures return false with
    // the slots unchanged.
    errors[4] = rc;
    return false;
  }
  SL_LOG_AS(kUploader, serverlink::kLogInfo, "MultipartRequestCommunication() success.");
  std::vector<unsigned char> bytes;
  // An exchange can succeed without any text in the reply; that counts as a failure too.
  if (reply == nullptr || !DecodeBase64(reply.get(), std::strlen(reply.get()), bytes)) {
    SL_LOG_AS(kUploader, serverlink::kLogError, "Dencoding failed.");
    return false;
  }
  return DecipherBytes(kUploader, key, bytes, answer);
}

// Deletes from the server what a failed first upload left there. When `existing` is given, the
// parts stay, since their GUIDs can belong to the earlier attempt.
void CCSClient::DropUploadedParts(const FILE_PART_LIST* existing, const FILE_PART_LIST& parts) {
  if (existing == nullptr && !parts.empty()) {
    // Parts the server keeps for no upload: remove them. The caller's error block keeps the codes
    // of the failure itself.
    SL_LOG_AS(kUploader, serverlink::kLogInfo, "Deleting uploaded file parts.");
    for (const FILE_PART_DETAILS& part : parts) {
      int ignored[5] = {};
      DeleteClientData(part.dataGuid, ignored);
    }
  } else {
    SL_LOG_AS(kUploader, serverlink::kLogInfo, "No parts were uploaded.");
  }
  SL_LOG_AS(kUploader, serverlink::kLogInfo, "Deleting file part details.");
}

// Matches the new in UploadData; a null list is allowed.
void CCSClient::FreeUploadResponse(FILE_PART_LIST* parts) { delete parts; }
