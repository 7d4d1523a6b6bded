/*
 * Runs a file through WinVerifyTrust and, when it passes, hands back its signer's subject as X.500
 * text; a separate test looks in such text for a common name that opens with a maker name.
 * GetVerifiedSigner does not apply the name test itself, so a caller that cares who signed passes
 * the subject on to IsMakerSubjectW after a result of 0. That test splits the text before it trims
 * and unquotes, so a comma inside a quoted value does not end the part.
 */
#include "deploy/buildfetch/signer.h"

#include <cwchar>
#include <string>
#include <vector>

#include "platform/crypto/wintrust.h"

namespace signercheck {
namespace {

constexpr const WCHAR* kMakerNames[] = {L"Norvale Technologies", L"Oskaline"};

// The parts of an X.500 text, split at commas outside double quotes.
std::vector<std::wstring> NameParts(const std::wstring& text) {
  // Starting with one empty part keeps parts.back() valid for the first character.
  std::vector<std::wstring> parts(1);
  bool quoted = false;
  for (WCHAR c : text) {
    if (c == L'"') quoted = !quoted;
    if (!quoted && (c == L',' || c == L';')) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

std::wstring Trim(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L' ');
  if (first == std::wstring::npos) return {};
  return text.substr(first, text.find_last_not_of(L' ') - first + 1);
}

// A quoted value without its quotes, inner doubled quotes made single.
std::wstring Unquote(const std::wstring& value) {
  // A lone quote is both front and back, so the size test keeps it from passing as a quoted pair.
  if (value.size() < 2 || value.front() != L'"' || value.back() != L'"') return value;
  std::wstring out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    out += value[i];
    if (value[i] == L'"' && value[i + 1] == L'"') ++i;
  }
  return out;
}

}  // namespace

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

bool IsMakerSubjectW(const WCHAR* subject) {
  if (subject == nullptr) return false;
  for (const std::wstring& part : NameParts(subject)) {
    // The key ends at the first equals sign, so "OU=CN=Oskaline" has the key OU and is passed
    // over.
    const size_t equals = part.find(L'=');
    if (equals == std::wstring::npos || Trim(part.substr(0, equals)) != L"CN") continue;
    const std::wstring value = Unquote(Trim(part.substr(equals + 1)));
    for (const WCHAR* maker : kMakerNames) {
      // A value shorter than the maker's name compares unequal, and letter case counts: "oskaline"
      // does not match.
      if (value.compare(0, std::wcslen(maker), maker) == 0) return true;
    }
  }
  return false;
}

LONG GetVerifiedSigner(const WCHAR* path, WCHAR* subject, DWORD* chars) {
  if (path == nullptr || subject == nullptr || chars == nullptr || *chars == 0) return ERROR_INVALID_PARAMETER;
  WINTRUST_FILE_INFO file = {sizeof(WINTRUST_FILE_INFO), path, nullptr, nullptr};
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
    // The signer, its certificate and the name belong to the state the verify call left open, so
    // they are read before the close call below.
    CRYPT_PROVIDER_SGNR* signer =
        WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0);
    CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
    CERT_NAME_BLOB* name = cert == nullptr ? nullptr : &cert->pCert->pCertInfo->Subject;
    // A subject that does not fit whole is not read: a cut text could pass the name test.
    const DWORD needed = name == nullptr ? 0 : CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
    const DWORD written = needed == 0 || needed > *chars
                              ? 0
                              : CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, subject, *chars);
    // 1 is an empty text: no subject to compare, so the file cannot be accepted by name.
    if (written <= 1 || written > *chars) {
      result = ERROR_INVALID_DATA;
    } else {
      *chars = written;
    }
  }
  // The state is closed after a failed verification too, and the close call's own return is
  // dropped so that result keeps the verdict.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(reinterpret_cast<HWND>(-1), &action, &data);
  return result;
}

}  // namespace signercheck
