// The trust check of one signed file and the test of its signer's name, shared by buildfetch's
// signature check and prepsetup's: the file must be trusted by the machine, and its signer's common
// name must open with one of the maker's signing names.
#pragma once

#include "platform/wintypes.h"

namespace signercheck {

// The trusted file's signer subject as X.500 text into `subject` of *chars characters; *chars
// becomes the characters written with the terminator. 0 on success; ERROR_INVALID_PARAMETER for a
// missing argument, ERROR_INVALID_DATA when the file is trusted but its subject cannot be read, else
// the trust error.
LONG GetVerifiedSigner(const WCHAR* path, WCHAR* subject, DWORD* chars);

// Whether an X.500 subject names the maker: a common name whose value opens with "Norvale
// Technologies" or "Oskaline". The name inside another part ("OU=CN=Oskaline") does not count.
bool IsMakerSubjectW(const WCHAR* subject);

// The message of a trust error.
const WCHAR* TrustMessage(LONG error);

}  // namespace signercheck
