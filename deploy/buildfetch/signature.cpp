/*
 * Decides whether a file's signature is acceptable and wraps the security record for shared
 * objects. A file passes when its signature is trusted and its signer is the maker or the signer
 * of a reference file, normally the running program. The status and message of the last check stay
 * in the object and, if a key is given, go to the registry.
 */
#include "deploy/buildfetch/signature.h"

#include <cwchar>

#include "deploy/buildfetch/signer.h"
#include "platform/base/module.h"

namespace buildfetch {
namespace {

constexpr DWORD kSubjectChars = MAX_PATH;

// Does nothing without a key, so callers needn't test for one. The size counts the terminator, as
// REG_SZ data should.
void WriteText(HKEY key, const WCHAR* name, const WCHAR* text) {
  if (key == nullptr) return;
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                 static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(WCHAR)));
}

}  // namespace

LONG CSignatureCheck::GetFileSigner(const WCHAR* path, WCHAR* subject, DWORD* chars) {
  return signercheck::GetVerifiedSigner(path, subject, chars);
}

BOOL CSignatureCheck::CheckFileSignature(const WCHAR* path, HKEY key) {
  WCHAR own[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
  // A path that fills the buffer may be cut, so it is replaced by null; then only the maker's
  // signature can pass.
  return CheckFileSignatureAgainst(path, key, n == 0 || n >= MAX_PATH ? nullptr : own);
}

BOOL CSignatureCheck::CheckFileSignatureAgainst(const WCHAR* path, HKEY key, const WCHAR* ownFile) {
  if (path == nullptr) return FALSE;
  if (key != nullptr) {
    // Old values go first: a failed check writes no "Signer", and an earlier one would otherwise
    // remain beside the new status.
    RegDeleteValueW(key, L"Status");
    RegDeleteValueW(key, L"Signer");
  }
  WCHAR subject[kSubjectChars] = {};
  DWORD chars = kSubjectChars;
  status_ = GetFileSigner(path, subject, &chars);
  message_ = L"Generic distrust";
  if (status_ != 0) {
    message_ = signercheck::TrustMessage(status_);
    WriteText(key, L"Status", message_);
    return FALSE;
  }
  WriteText(key, L"Signer", subject);
  BOOL accepted = FALSE;
  if (signercheck::IsMakerSubjectW(subject)) {
    message_ = L"Success";
    accepted = TRUE;
  } else {
    WCHAR ownSubject[kSubjectChars] = {};
    DWORD ownChars = kSubjectChars;
    const LONG ownStatus =
        ownFile == nullptr ? static_cast<LONG>(ERROR_INVALID_DATA) : GetFileSigner(ownFile, ownSubject, &ownChars);
    if (ownStatus != 0) {
      status_ = ownStatus;
      message_ = L"Could not read own signature";
    } else if (ownSubject[0] != L'\0' && std::wcscmp(ownSubject, subject) == 0) {
      message_ = L"Success";
      accepted = TRUE;
    } else {
      // The signature was trusted, so the status is still 0 here; 1 marks the foreign signer.
      status_ = 1;
      message_ = L"File is not signed by Kestrix";
    }
  }
  WriteText(key, L"Status", message_);
  return accepted;
}

BOOL IsFileSignedByMaker(const WCHAR* path) {
  if (path == nullptr) return FALSE;
  CSignatureCheck check;
  return check.CheckFileSignature(path, nullptr);
}

BOOL CreateSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* attributes, PSID* sid, PACL* acl,
                                        PSECURITY_DESCRIPTOR* descriptor, DWORD accessMask) {
  if (attributes == nullptr || sid == nullptr || acl == nullptr || descriptor == nullptr) return FALSE;
  *attributes = {};
  EVERYONE_SECURITY holder = {};
  // The leading :: selects the global function, which this namespace's function of the same name
  // would hide.
  if (!::CreateSecurityAttributeForEveryone(&holder, attributes, accessMask) || holder.descriptor == nullptr) {
    ReleaseSecurityAttributeForEveryone(&holder);
    *attributes = {};
    return FALSE;
  }
  *sid = holder.everyoneSid;
  *acl = holder.acl;
  *descriptor = holder.descriptor;
  // The caller now owns the three parts and must keep them for as long as the attributes are in
  // use.
  return TRUE;
}

BOOL FreeSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* attributes, PSID sid, PACL acl,
                                      PSECURITY_DESCRIPTOR descriptor) {
  if (attributes == nullptr) return FALSE;
  // Rebuilds the record from the caller's parts so that one function does the releasing in both
  // places.
  EVERYONE_SECURITY holder = {};
  holder.everyoneSid = sid;
  holder.acl = acl;
  holder.descriptor = descriptor;
  ReleaseSecurityAttributeForEveryone(&holder);
  *attributes = {};
  return TRUE;
}

}  // namespace buildfetch
