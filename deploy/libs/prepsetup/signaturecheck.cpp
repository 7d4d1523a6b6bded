// The signature check of the removal request's caller.
#include "deploy/libs/prepsetup/signaturecheck.h"

#include <cstring>
#include <string>

#include "agent/core/textconv.h"
#include "deploy/buildfetch/signer.h"
#include "deploy/libs/prepsetup/prepsetup_internal.h"
#include "platform/base/module.h"

namespace prepsetup {
namespace {

// Decides whether a file is accepted by who signed it. GetFileSigner widens the path, asks
// signercheck for the verified signer and narrows the subject to UTF-8. CheckFileSignature
// compares that subject with the maker's names first and then with the subject of this library's
// own file, read through the same GetFileSigner. The outcome stays in status_ and message_, while
// IsSignedByMakerOrUs passes on only the verdict.
constexpr DWORD kSubjectChars = MAX_PATH;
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
  // Its address lies inside this library, so the lookup by address finds this module and not the
  // program that loaded it. The reference count is left unchanged, so nothing has to be freed.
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

}  // namespace

bool IsMakerSubject(const char* subject) {
  WCHAR wide[kSubjectChars] = {};
  return subject != nullptr && ConvertUTF8ToWideChar(subject, wide, kSubjectChars) &&
         signercheck::IsMakerSubjectW(wide);
}

LONG CSignatureCheck::GetFileSigner(const char* path, char* subject, DWORD* chars) {
  if (path == nullptr || subject == nullptr || chars == nullptr || *chars == 0) return ERROR_INVALID_PARAMETER;
  std::wstring wide;
  if (!WidePath(path, &wide)) return ERROR_INVALID_PARAMETER;
  WCHAR text[kSubjectChars] = {};
  DWORD textChars = kSubjectChars;
  LONG result = signercheck::GetVerifiedSigner(wide.c_str(), text, &textChars);
  std::string narrow;
  if (result == 0) {
    // The terminator needs room too: a subject of 10 bytes needs *chars to be at least 11. On
    // failure neither subject nor *chars is changed.
    if (!ConvertWideCharToUTF8(text, narrow) || narrow.size() + 1 > *chars) {
      result = ERROR_INVALID_DATA;
    } else {
      std::memcpy(subject, narrow.c_str(), narrow.size() + 1);
      *chars = static_cast<DWORD>(narrow.size() + 1);
    }
  }
  return result;
}

BOOL CSignatureCheck::CheckFileSignature(const char* path) {
  if (path == nullptr) return FALSE;
  char subject[kSubjectChars] = {};
  DWORD chars = kSubjectChars;
  status_ = GetFileSigner(path, subject, &chars);
  message_ = L"Generic distrust";
  if (status_ != 0) {
    message_ = signercheck::TrustMessage(status_);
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
  // An empty subject never counts as a match, even when both are empty.
  if (ownSubject[0] != '\0' && std::strcmp(ownSubject, subject) == 0) {
    message_ = L"Success";
    return TRUE;
  }
  // Both reads left 0 behind, so the refusal needs a nonzero status of its own.
  status_ = 1;
  message_ = L"File is not signed by Kestrix";
  return FALSE;
}

bool IsSignedByMakerOrUs(const char* path) {
  CSignatureCheck check;
  return check.CheckFileSignature(path) == TRUE;
}

}  // namespace prepsetup
