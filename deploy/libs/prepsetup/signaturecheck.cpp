// The signature check of the removal request's caller.
#include "deploy/libs/prepsetup/signaturecheck.h"

#include <cstring>
#include <string>
#include <vector>

#include "agent/core/textconv.h"
#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/base/module.h"
#include "platform/crypto/wintrust.h"

namespace prepsetup {
namespace {

constexpr DWORD kSubjectChars = MAX_PATH;
constexpr const char* kMakerNames[] = {"Norvale Technologies", "Oskaline"};

// The parts of an X.500 text: split at ", " outside double quotes.
std::vector<std::string> NameParts(const std::string& text) {
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && c == ',') {
      parts.emplace_back();
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A quoted value without its quotes, inner doubled quotes made single.
std::string Unquote(const std::string& value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    out += value[i];
    if (value[i] == '"' && value[i + 1] == '"') ++i;
  }
  return out;
}

// The file's path as the trust check takes it.
bool WidePath(const char* path, std::wstring* wide) {
  WCHAR buffer[2 * kPathChars] = {};
  if (!ConvertUTF8ToWideChar(path, buffer, 2 * kPathChars)) return false;
  wide->assign(buffer);
  return true;
}

// This library's own file.
bool OwnFile(std::string* path) {
  HMODULE self = nullptr;
  static const char anchor = 0;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<const WCHAR*>(&anchor), &self)) {
    return false;
  }
  char buffer[kPathChars] = {};
  const DWORD n = GetModuleFileNameA(self, buffer, kPathChars);
  if (n == 0 || n >= kPathChars) return false;
  path->assign(buffer, n);
  return true;
}

const WCHAR* TrustMessage(LONG error) {
  switch (error) {
    case TRUST_E_NOSIGNATURE:
      return L"File not signed";
    case TRUST_E_EXPLICIT_DISTRUST:
    case TRUST_E_SUBJECT_NOT_TRUSTED:
      return L"File signer or publisher is not trusted in system settings";
    case CRYPT_E_SECURITY_SETTINGS:
      return L"File signer or publisher is not trusted in user settings";
    default:
      return L"Generic distrust";
  }
}

}  // namespace

bool IsMakerSubject(const char* subject) {
  if (subject == nullptr) return false;
  for (const std::string& part : NameParts(subject)) {
    const size_t equals = part.find('=');
    if (equals == std::string::npos || Trim(part.substr(0, equals)) != "CN") continue;
    const std::string value = Unquote(Trim(part.substr(equals + 1)));
    for (const char* maker : kMakerNames) {
      if (value.compare(0, std::strlen(maker), maker) == 0) return true;
    }
  }
  return false;
}

LONG CSignatureCheck::GetFileSigner(const char* path, char* subject, DWORD* chars) {
  if (path == nullptr || subject == nullptr || chars == nullptr || *chars == 0) return ERROR_INVALID_PARAMETER;
  std::wstring wide;
  if (!WidePath(path, &wide)) return ERROR_INVALID_PARAMETER;
  WINTRUST_FILE_INFO file = {sizeof(WINTRUST_FILE_INFO), wide.c_str(), nullptr, nullptr};
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_SAFER_FLAG;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result = WinVerifyTrust(reinterpret_cast<HWND>(-1), &action, &data);
  if (result == 0) {
    CRYPT_PROVIDER_SGNR* signer =
        WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0);
    CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
    WCHAR text[kSubjectChars] = {};
    std::string narrow;
    if (cert == nullptr ||
        CertNameToStrW(X509_ASN_ENCODING, &cert->pCert->pCertInfo->Subject, CERT_X500_NAME_STR, text, kSubjectChars) <=
            1 ||
        !ConvertWideCharToUTF8(text, narrow) || narrow.size() + 1 > *chars) {
      result = ERROR_INVALID_DATA;
    } else {
      std::memcpy(subject, narrow.c_str(), narrow.size() + 1);
      *chars = static_cast<DWORD>(narrow.size() + 1);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(reinterpret_cast<HWND>(-1), &action, &data);
  return result;
}

BOOL CSignatureCheck::CheckFileSignature(const char* path) {
  if (path == nullptr) return FALSE;
  char subject[kSubjectChars] = {};
  DWORD chars = kSubjectChars;
  status_ = GetFileSigner(path, subject, &chars);
  message_ = L"Generic distrust";
  if (status_ != 0) {
    message_ = TrustMessage(status_);
    return FALSE;
  }
  if (IsMakerSubject(subject)) {
    message_ = L"Success";
    return TRUE;
  }
  // Another signer passes only as the signer of this library: the program that asks is the file
  // checked, so comparing with the process's own program would pass any trusted signer.
  std::string own;
  char ownSubject[kSubjectChars] = {};
  DWORD ownChars = kSubjectChars;
  const LONG ownStatus = OwnFile(&own) ? GetFileSigner(own.c_str(), ownSubject, &ownChars) : ERROR_INVALID_DATA;
  if (ownStatus != 0) {
    status_ = ownStatus;
    message_ = L"Could not read own signature";
    return FALSE;
  }
  if (ownSubject[0] != '\0' && std::strcmp(ownSubject, subject) == 0) {
    message_ = L"Success";
    return TRUE;
  }
  status_ = 1;
  message_ = L"File is not signed by Kestrix";
  return FALSE;
}

bool IsSignedByMakerOrUs(const char* path) {
  CSignatureCheck check;
  return check.CheckFileSignature(path) == TRUE;
}

}  // namespace prepsetup
