// buildfetch's file signature check over the machine's trust check, and the security record that
// lets every account use buildfetch's global events.
#pragma once

#include "agent/core/security.h"
#include "platform/registry/registry.h"
#include "platform/wintypes.h"

namespace buildfetch {

class CSignatureCheck {
 public:
  CSignatureCheck() = default;
  virtual ~CSignatureCheck() = default;

  // 1 when the file's signature is trusted and its signer is the maker or the running program's
  // own signer, else 0. With a key its values "Status" and "Signer" record the outcome.
  BOOL CheckFileSignature(const WCHAR* path, HKEY key);
  // The same, comparing a foreign signer with `ownFile`'s instead of the running program's.
  BOOL CheckFileSignatureAgainst(const WCHAR* path, HKEY key, const WCHAR* ownFile);
  // The signer's subject as X.500 text; *chars in: the buffer's size, out: characters written with
  // the terminator. 0, ERROR_INVALID_PARAMETER, ERROR_INVALID_DATA (trusted, subject unreadable) or
  // the trust error.
  LONG GetFileSigner(const WCHAR* path, WCHAR* subject, DWORD* chars);

  LONG status() const { return status_; }
  const WCHAR* message() const { return message_; }

 private:
  LONG status_ = 0;
  const WCHAR* message_ = nullptr;
};

// 1 when the file is accepted (no registry record), else 0.
BOOL IsFileSignedByMaker(const WCHAR* path);

// Everyone may use what carries these attributes (the layer grants it to the machine's own
// account and administrators). The parts are freed by FreeSecurityAttributeForEveryone.
BOOL CreateSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* attributes, PSID* sid, PACL* acl,
                                        PSECURITY_DESCRIPTOR* descriptor, DWORD accessMask);
BOOL FreeSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* attributes, PSID sid, PACL acl,
                                      PSECURITY_DESCRIPTOR descriptor);

}  // namespace buildfetch
