// The narrow-text build of buildfetch's file signature check, as prepsetup carries it: a file is
// accepted when the machine trusts its signature and its signer is the maker, or the signer of this
// library.
#pragma once

#include "platform/wintypes.h"

namespace prepsetup {

class CSignatureCheck {
 public:
  CSignatureCheck() = default;
  virtual ~CSignatureCheck() = default;

  // 1 when the file is accepted, else 0; sets the status and the message. Records nothing: this
  // build has no registry key for its results.
  BOOL CheckFileSignature(const char* path);
  // The signer's subject as X.500 text (UTF-8) into `subject` of `*chars` bytes; *chars becomes the
  // bytes written with the terminator. 0, ERROR_INVALID_PARAMETER, ERROR_INVALID_DATA (trusted but
  // no readable subject) or the trust error.
  LONG GetFileSigner(const char* path, char* subject, DWORD* chars);

  LONG status() const { return status_; }
  const WCHAR* message() const { return message_; }

 private:
  LONG status_ = 0;
  const WCHAR* message_ = nullptr;
};

// Whether an X.500 subject text names the maker: its common name opens with one of the maker's
// signing names. A name inside another part ("OU=CN=Oskaline") does not count.
bool IsMakerSubject(const char* subject);

}  // namespace prepsetup
