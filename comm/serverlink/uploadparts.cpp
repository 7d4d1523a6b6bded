// Uploads in parts: the file is packed into a zip archive, cut into parts above the client's part
// limit, and each part is posted as a multipart form with its enciphered request and its MD5.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "agent/core/md5.h"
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
#include "platform/base/textconv.h"

namespace {

constexpr size_t kProxyTextChars = 260;
// The enciphering steps are the upload's own: their failures are logged under its name.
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
  plat::WideToUtf8(wide, out);
  return out;
}

}  // namespace

std::string TransferFileMd5Hex(const std::string& path) {
  CMd5 md5;
  unsigned char digest[16];
  if (!md5.GetFileMd5(path.c_str(), digest)) return "";
  return Md5Hex(digest);
}

namespace {

void CopyText(char* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

bool CCSClient::CompressFile(const wchar_t* source, std::wstring& archive) {
  SL_INFO("Entry.");
  bool ok = serverlink::MakeTempFile(serverlink::TransferWorkFolder(), L"CMP", archive) &&
            VzZlibCompressSingleFileW(source, archive.c_str());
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
    if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) SL_ERROR("Failed to set file attribute.");
    if (!DeleteFileW(path.c_str())) SL_ERROR("Failed to delete file. Error code:(%lu).", GetLastError());
  } while (FindNextFileW(search, &found));
  FindClose(search);
  if (!RemoveDirectoryW(base.c_str())) {
    SL_ERROR("Failed to delete temp directory.");
    return false;
  }
  return true;
}

int CCSClient::MultipartRequestCommunication(const std::wstring& path, const std::vector<FORM_FIELD>& fields,
                                             char** answer) {
  SL_INFO("Entry.");
  if (path.empty() || fields.empty() || answer == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return SL_ERROR_INVALID_INPUT;
  }
  try {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::string host, narrowPath;
    plat::WideToUtf8(host_, host);
    plat::WideToUtf8(path, narrowPath);
    const std::string url = "https://" + host + ":" + std::to_string(port_) + narrowPath;
    // A cut URL would post to another place than the one meant: refuse it instead.
    if (host.empty() || url.size() > 259) {
      SL_ERROR("Invalid input parameters.");
      return SL_ERROR_INVALID_INPUT;
    }
    CVZInet inet;
    char* buffer = nullptr;
    size_t size = 0;
    if (!inet.InitVZInet(url.c_str(), nullptr, 0, nullptr, nullptr, VZINET_POST)) {
      SL_ERROR("%s failed.", "InitVZInet");
      return SL_ERROR_EXCHANGE_FAILED;
    }
    bool sent = inet.SendMultipartRequestAndGetResponse(fields, &buffer, &size);
    if (!sent) {
      SL_INFO("Reattempting sending using additional proxy settings.");
      inet.CloseAll();
      if (m_pfn_GetRPAlternateProxy != nullptr) {
        ALTERNATE_PROXY_SETTINGS alternate{};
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
        std::free(buffer);
        SL_ERROR("%s failed.", "SendMultipartRequestAndGetResponse");
        return SL_ERROR_EXCHANGE_FAILED;
      }
    }
    inet.CloseAll();
    *answer = buffer;
    SL_INFO("Exit.");
    return 0;
  } catch (...) {
    SL_ERROR("Unknown error.");
    return SL_ERROR_EXCHANGE_FAILED;
  }
}

bool CCSClient::UploadData(const wchar_t* path, const FILE_PART_LIST* existing, FILE_PART_LIST** out,
                           int errors[5]) {
  SL_INFO("Entry.");
  if (path == nullptr || path[0] == L'\0' || out == nullptr || errors == nullptr) {
    SL_ERROR("Invalid input parameters.");
    return false;
  }
  std::fill(errors, errors + 5, 0);
  std::unique_ptr<FILE_PART_LIST> parts(new (std::nothrow) FILE_PART_LIST());
  if (!parts) {
    SL_ERROR("File data details object creation failed.");
    return false;
  }
  bool ok = false;
  std::wstring archive;
  wchar_t partsFolder[MAX_PATH] = {};
  uint32_t partCount = 0;
  try {
    ok = [&]() -> bool {
      const std::string key = PayloadCipherKey(payloadKey_);
      if (!CompressFile(path, archive)) {
        SL_ERROR("CompressFile failed.");
        archive.clear();
        return false;
      }
      const HANDLE file = CreateFileW(archive.c_str(), FILE_GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        SL_ERROR("CreateFile failed.");
        return false;
      }
      LARGE_INTEGER size{};
      const bool sized = GetFileSizeEx(file, &size);
      CloseHandle(file);
      if (!sized) {
        SL_ERROR("CreateFile failed.");
        return false;
      }
      // Parts are named after the archive without its extension.
      const size_t slash = archive.rfind(L'\\');
      std::wstring stem = archive.substr(slash + 1);
      stem.erase(stem.rfind(L'.'));
      // The split digests each part while it writes it; a single part is digested from its file.
      std::vector<std::array<unsigned char, 16>> partDigests;
      if (static_cast<uint64_t>(size.QuadPart) > filePartLimit_) {
        if (!SplitFile(archive.c_str(), filePartLimit_, partsFolder, MAX_PATH, &partCount, &partDigests)) {
          SL_ERROR("File split failed.");
          return false;
        }
      } else {
        SL_INFO("File size within limit. File not splitted.");
        partCount = 1;
      }
      SL_INFO("No of file parts: %d", static_cast<int>(partCount));

      bool loopOk = true;
      for (uint32_t i = 0; i < partCount && loopOk; ++i) {
        std::wstring partPath = archive;
        if (partCount > 1 || partsFolder[0] != L'\0') {
          wchar_t number[16];
          std::swprintf(number, 16, L"%03u", i);
          partPath = std::wstring(partsFolder) + L"\\" + stem + L"." + number;
        }
        std::string narrowPart;
        plat::WideToUtf8(partPath, narrowPart);
        const std::string md5 = i < partDigests.size() ? Md5Hex(partDigests[i].data()) : TransferFileMd5Hex(narrowPart);
        if (md5.empty()) {
          SL_ERROR("Unable to calculate MD5 class object.");
          loopOk = false;
          break;
        }
        std::string guid;
        if (existing != nullptr && i < existing->size()) {
          SL_INFO("Copying existing guid.");
          guid.assign((*existing)[i].dataGuid, strnlen((*existing)[i].dataGuid, sizeof(*existing)[i].dataGuid));
        } else {
          SL_INFO("Generating new guid");
          guid = serverlink::NewGuidText();
        }
        Json::Value request = OlderEnvelope("uploadDataClient");
        request["dataGUID"] = guid;
        request["md5Hash"] = md5;
        LogRequest("CCSClient::UploadData", request);
        std::string encoded;
        if (!EncipherToBase64(kUploader, key, FastJsonText(request), encoded)) {
          loopOk = false;
          break;
        }
        const std::vector<FORM_FIELD> fields = {{FORM_FIELD_TEXT, "requestData", encoded},
                                                {FORM_FIELD_FILE, guid, narrowPart}};
        char* answer = nullptr;
        const int rc = MultipartRequestCommunication(transferPath_, fields, &answer);
        if (rc != 0) {
          SL_ERROR("Error in multipart send receive.");
          errors[4] = rc;
          loopOk = false;
          break;
        }
        SL_INFO("MultipartRequestCommunication() success.");
        std::vector<unsigned char> bytes;
        const bool decoded = answer != nullptr && DecodeBase64(answer, std::strlen(answer), bytes);
        std::free(answer);
        if (!decoded) {
          SL_ERROR("Dencoding failed.");
          loopOk = false;
          break;
        }
        std::string text;
        if (!DecipherBytes(kUploader, key, bytes, text)) {
          loopOk = false;
          break;
        }
        const bool accepted = ProcessResponse("uploadDataServer", text.c_str(), errors, 0, nullptr);
        if (std::any_of(errors, errors + 5, [](int e) { return e != 0; })) {
          loopOk = false;
          break;
        }
        if (!accepted) {
          SL_ERROR("Failed to upload file part.");
          loopOk = false;
          break;
        }
        SL_INFO("File part uploaded.");
        FILE_PART_DETAILS record{};
        CopyText(record.dataGuid, sizeof record.dataGuid, guid);
        CopyText(record.md5, sizeof record.md5, md5);
        parts->push_back(record);
        SL_INFO("After adding record to output vector.");
      }
      SL_INFO("After loop.");
      return loopOk;
    }();
  } catch (const std::exception& e) {
    SL_ERROR("%s", e.what());
    ok = false;
  } catch (...) {
    SL_ERROR("Unknown error.");
    ok = false;
  }
  SL_INFO("Cleaning up.");
  if (!archive.empty()) {
    SL_INFO("Deleting compressed file.");
    if (!DeleteFileW(archive.c_str())) {
      std::string narrow;
      plat::WideToUtf8(archive, narrow);
      SL_ERROR("Failed to delete file:(%s). Error code:(%lu).", narrow.c_str(), GetLastError());
    }
  }
  if (ok) {
    *out = parts.release();
  } else {
    if (existing == nullptr && !parts->empty()) {
      // Parts the server keeps for no upload: remove them. The caller's error block keeps the
      // codes of the failure itself.
      SL_INFO("Deleting uploaded file parts.");
      for (const FILE_PART_DETAILS& part : *parts) {
        int ignored[5] = {};
        DeleteClientData(part.dataGuid, ignored);
      }
    } else {
      SL_INFO("No parts were uploaded.");
    }
    SL_INFO("Deleting file part details.");
  }
  if (partsFolder[0] != L'\0' && !DeleteTempFiles(partsFolder)) SL_ERROR("Failed to delete temp files.");
  SL_INFO("Exit.");
  return ok;
}

void CCSClient::FreeUploadResponse(FILE_PART_LIST* parts) { delete parts; }
