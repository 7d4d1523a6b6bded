// The system's trust check for signed files and the certificate calls that read its result, over
// OpenSSL. A signed file carries its signature at its end, as a signed program does: the signed
// bytes, then a DER CMS SignedData over them (detached content, SHA-256, the signer's certificate
// with code-signing usage and its intermediates), then a 12-byte trailer: the block's length as a
// 32-bit little-endian number and the 8-byte magic kSignatureMagic. Trusted roots are the machine's
// "ROOT" store, distrusted certificates its "Disallowed" store, both in the registry under
// HKLM\SOFTWARE\Microsoft\SystemCertificates\<store>\Certificates\<SHA-1 thumbprint> (value "Blob": the
// DER certificate). Any doubt fails closed.
#pragma once

#include "platform/com/guid.h"
#include "platform/wintypes.h"

// The trailer's magic: the last eight bytes of a signed file.
inline constexpr char kSignatureMagic[8] = {'A', 'G', 'S', 'I', 'G', 'N', '0', '1'};

#define TRUST_E_NOSIGNATURE static_cast<LONG>(0x800B0100u)
#define TRUST_E_SUBJECT_NOT_TRUSTED static_cast<LONG>(0x800B0004u)
#define TRUST_E_BAD_DIGEST static_cast<LONG>(0x80096010u)
#define TRUST_E_EXPLICIT_DISTRUST static_cast<LONG>(0x800B0111u)
#define TRUST_E_PROVIDER_UNKNOWN static_cast<LONG>(0x800B0001u)
#define TRUST_E_ACTION_UNKNOWN static_cast<LONG>(0x800B0002u)
#define CERT_E_EXPIRED static_cast<LONG>(0x800B0101u)
#define CERT_E_UNTRUSTEDROOT static_cast<LONG>(0x800B0109u)
#define CERT_E_CHAINING static_cast<LONG>(0x800B010Au)
#define CERT_E_WRONG_USAGE static_cast<LONG>(0x800B0110u)
#define CRYPT_E_SECURITY_SETTINGS static_cast<LONG>(0x80092026u)
#define CRYPT_E_FILE_ERROR static_cast<LONG>(0x80092003u)

#define WTD_UI_NONE 2u
#define WTD_REVOKE_NONE 0u
#define WTD_CHOICE_FILE 1u
#define WTD_STATEACTION_IGNORE 0u
#define WTD_STATEACTION_VERIFY 1u
#define WTD_STATEACTION_CLOSE 2u
#define WTD_REVOCATION_CHECK_NONE 0x10u
#define WTD_SAFER_FLAG 0x100u

#define X509_ASN_ENCODING 1u
#define PKCS_7_ASN_ENCODING 0x10000u
#define CERT_X500_NAME_STR 3u

struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  const WCHAR* pcwszFilePath;
  HANDLE hFile;  // not read: the file is opened by its path
  GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
  DWORD cbStruct;
  void* pPolicyCallbackData;
  void* pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  WINTRUST_FILE_INFO* pFile;
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
};

struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
typedef CRYPT_DATA_BLOB CERT_NAME_BLOB;

// What the callers read of a certificate: its encoded form and its names.
struct CERT_INFO {
  CERT_NAME_BLOB Issuer;
  CERT_NAME_BLOB Subject;
};

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HANDLE hCertStore;
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

struct CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;
};

struct CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  DWORD csCertChain;  // the signer's certificate first, then its issuers up to the root
  CRYPT_PROVIDER_CERT* pasCertChain;
};

struct CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  DWORD csSigners;
  CRYPT_PROVIDER_SGNR* pasSigners;
};

extern "C" {

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}: the only action this check knows.
extern const GUID WINTRUST_ACTION_GENERIC_VERIFY_V2;

// Checks the signature carried by data->pFile's file (dwUnionChoice WTD_CHOICE_FILE). 0 when it is
// trusted; else TRUST_E_NOSIGNATURE (no signature block), TRUST_E_BAD_DIGEST (a block that does not
// verify over the file's bytes, or not SHA-256), TRUST_E_EXPLICIT_DISTRUST (a certificate of the
// chain in Disallowed), CERT_E_UNTRUSTEDROOT (no chain to a ROOT certificate), CERT_E_EXPIRED,
// CERT_E_WRONG_USAGE (no code-signing usage), CERT_E_CHAINING, CRYPT_E_FILE_ERROR (unreadable file),
// TRUST_E_ACTION_UNKNOWN / TRUST_E_PROVIDER_UNKNOWN (another action or choice). With
// WTD_STATEACTION_VERIFY the signer's chain is kept in data->hWVTStateData (also on failure, then
// without signers) until a call with WTD_STATEACTION_CLOSE releases it.
LONG WinVerifyTrust(HWND window, GUID* action, void* data);

// The chain kept by a verifying call; null for none.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state);
// Signer `signerIndex` (counter-signers: none); null when there is no such signer.
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signerIndex, BOOL counterSigner,
                                                    DWORD counterSignerIndex);
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex);

// A name as X.500 text ("CN=Norvale Technologies, O=Norvale, C=DE": most specific first, ", "
// between parts, a value holding , + = " < > # ; or a line break or blank at either end in double
// quotes with inner quotes doubled). Returns the characters needed or written with the
// terminator; 1 (an empty text) for a name that cannot be read. A short buffer gets as much as
// fits with a terminator.
DWORD CertNameToStrW(DWORD encoding, CERT_NAME_BLOB* name, DWORD strType, WCHAR* text, DWORD textChars);

// Adds a DER certificate to a machine store ("ROOT" or "Disallowed"); an existing one is kept.
// FALSE with the last error for a certificate that cannot be read (CRYPT_E_ASN1_BADTAG) or a store
// that cannot be written.
BOOL CertAddEncodedCertificateToSystemStoreW(const WCHAR* storeName, const BYTE* encoded, DWORD encodedBytes);

}  // extern "C"
