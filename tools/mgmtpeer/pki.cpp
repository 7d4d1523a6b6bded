/*
 * Makes two CAs and one server certificate, then hands the result over as PEM text. The
 * certificate starts out as a good one, and the switch bends one side of it: its names, its signer
 * or its validity. A failure ends the call with a reason in `error`; `identity` is written only
 * once every certificate exists.
 */
#include "tools/mgmtpeer/pki.h"

#include "tools/testpki/testpki.h"

namespace mgmtpeer {

using testpki::Cert;
using testpki::CertSpec;
using testpki::Key;
using testpki::MakeCert;
using testpki::NewKey;

bool MakeIdentity(CertKind kind, const std::string& address, Identity& identity, std::string& error) {
  constexpr long kDay = 24 * 3600;
  Key caKey = NewKey();
  Key otherCaKey = NewKey();
  Key serverKey = NewKey();
  if (!caKey || !otherCaKey || !serverKey) {
    error = "key generation failed";
    return false;
  }
  Cert ca = MakeCert(caKey.get(), {"Loopback peer test CA", nullptr, 1, -kDay, 30 * kDay}, nullptr, nullptr);
  Cert otherCa = MakeCert(otherCaKey.get(), {"Unpublished CA", nullptr, 2, -kDay, 30 * kDay}, nullptr, nullptr);
  if (!ca || !otherCa) {
    error = "CA certificate failed";
    return false;
  }
  const std::string names =
      "DNS:localhost,IP:127.0.0.1" + (address.empty() || address == "127.0.0.1" ? std::string() : ",IP:" + address);
  CertSpec spec{"localhost", names.c_str(), 3, -kDay, 30 * kDay};
  X509* issuer = ca.get();
  EVP_PKEY* issuerKey = caKey.get();
  switch (kind) {
    case CertKind::kGood:
      break;
    case CertKind::kWrongHost:
      spec = {"wrong.invalid", "DNS:wrong.invalid", 4, -kDay, 30 * kDay};
      break;
    case CertKind::kUnknownCa:
      issuer = otherCa.get();
      issuerKey = otherCaKey.get();
      break;
    case CertKind::kExpired:
      // The window runs from 30 days ago to one day ago, while the signing CA itself is still
      // valid.
      spec.notBeforeSeconds = -30 * kDay;
      spec.notAfterSeconds = -kDay;
      break;
  }
  Cert server = MakeCert(serverKey.get(), spec, issuer, issuerKey);
  if (!server) {
    error = "server certificate failed";
    return false;
  }
  // The first CA goes out even for kUnknownCa, so a client that trusts it cannot find the server
  // certificate's signer.
  identity.caPem = testpki::CertPem(ca.get());
  identity.certPem = testpki::CertPem(server.get());
  identity.keyPem = testpki::KeyPem(serverKey.get());
  if (identity.caPem.empty() || identity.certPem.empty() || identity.keyPem.empty()) {
    error = "PEM writing failed";
    return false;
  }
  return true;
}

}  // namespace mgmtpeer
