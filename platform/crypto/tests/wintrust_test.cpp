// The trust check of signed files against the machine's ROOT and Disallowed stores.
#include "platform/crypto/wintrust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/testing/testkit.h"
#include "tools/testpki/testpki.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// The subject stays empty when the check kept no signer, which is what the tests expect of a
// refused file.
struct Verdict {
  LONG result = 0;
  std::wstring subject;
};

// The check as the system's callers make it: verify, read the first signer's subject, close.
Verdict Check(const std::wstring& path) {
  WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_SAFER_FLAG;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  Verdict verdict;
  verdict.result = WinVerifyTrust(reinterpret_cast<HWND>(-1), &action, &data);
  // A refused file leaves a state without signers, so the signer helper gives null. Each helper
  // answers null for null, which lets the calls be chained with a single test at the end.
  CRYPT_PROVIDER_SGNR* signer =
      WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0);
  CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
  if (cert != nullptr) {
    WCHAR text[260];
    // A result of 1 is the terminator alone, that is, an empty or unreadable name.
    if (CertNameToStrW(X509_ASN_ENCODING, &cert->pCert->pCertInfo->Subject, CERT_X500_NAME_STR, text, 260) > 1) {
      verdict.subject = text;
    }
  }
  // Closing frees the state that signer and cert point into, so the subject has to be copied out
  // before this.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  EXPECT_EQ(WinVerifyTrust(reinterpret_cast<HWND>(-1), &action, &data), 0);
  EXPECT_EQ(data.hWVTStateData, nullptr);
  return verdict;
}

class TrustCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(maker_.cert);
    // Only the root goes into the store, not the signer's own certificate, so a good verdict has
    // to come through the chain.
    ASSERT_TRUE(testpki::AddToStore(L"ROOT", maker_.root.get()));
  }
  // A program file of the machine with these bytes.
  std::wstring Program(const std::string& name, const std::string& bytes =
                                                    "\x7f"
                                                    "ELF program bytes") {
    WriteHostFile(Host(name), bytes);
    return L"C:\\" + std::wstring(name.begin(), name.end());
  }
  std::string Host(const std::string& name) const { return root_.Host("c/" + name); }

  plat::testing::TempSysroot root_;
  testpki::CodeSigner maker_ = testpki::NewCodeSigner(testpki::MakerName());
};

TEST_F(TrustCheck, AnswersTheTrustErrors) {
  const testpki::CodeSigner unknownRoot = testpki::NewCodeSigner(testpki::ForeignName());
  const testpki::CodeSigner distrusted = testpki::NewCodeSigner(testpki::StrangerName());
  const testpki::CodeSigner noUsage = testpki::NewCodeSigner(testpki::MakerName(), false);
  // Each bad signer is left with one reason to fail. The distrusted one chains to a known root, so
  // only its Disallowed entry can stop it; the one without the usage also chains well; the root of
  // unknownRoot is not added at all.
  ASSERT_TRUE(testpki::AddToStore(L"ROOT", distrusted.root.get()));
  ASSERT_TRUE(testpki::AddToStore(L"Disallowed", distrusted.cert.get()));
  ASSERT_TRUE(testpki::AddToStore(L"ROOT", noUsage.root.get()));

  struct Case {
    const char* name;
    const testpki::CodeSigner* signer;  // null: unsigned
    LONG result;
    std::wstring subject;
  };
  const std::vector<Case> cases = {
      {"maker.exe", &maker_, 0, L"CN=Norvale Technologies, O=Norvale Technologies, C=DE"},
      {"unsigned.exe", nullptr, TRUST_E_NOSIGNATURE, L""},
      {"unknownroot.exe", &unknownRoot, CERT_E_UNTRUSTEDROOT, L""},
      {"distrusted.exe", &distrusted, TRUST_E_EXPLICIT_DISTRUST, L""},
      {"nousage.exe", &noUsage, CERT_E_WRONG_USAGE, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = Program(c.name);
    if (c.signer != nullptr) {
      ASSERT_TRUE(testpki::SignFile(Host(c.name), *c.signer));
    }
    const Verdict verdict = Check(path);
    EXPECT_EQ(verdict.result, c.result);
    EXPECT_EQ(verdict.subject, c.subject);
  }
}

// A signed file is the 64 program bytes, the block, then 12 trailer bytes: the block length (4
// bytes, little-endian) and the magic. Damage that keeps a believable trailer ends in
// TRUST_E_BAD_DIGEST; damage to the trailer itself reads as no signature.
TEST_F(TrustCheck, AnyChangeToTheFileOrItsBlockFailsClosed) {
  struct Case {
    const char* what;
    void (*change)(std::string& bytes);
    LONG result;
  };
  // Two cases with numbers: size - 9 is the top byte of the length, so 0x7f there makes it far
  // larger than any allowed block. Cutting 20 bytes before the trailer leaves the stated length as
  // it was, so the block is taken to start 20 bytes early, at 44 instead of 64, and its first byte
  // is a 'p', which does not parse.
  const std::vector<Case> cases = {
      {"a byte of the program", [](std::string& b) { b[3] ^= 1; }, TRUST_E_BAD_DIGEST},
      {"a byte appended before the block", [](std::string& b) { b.insert(b.begin() + 10, 'x'); }, TRUST_E_BAD_DIGEST},
      {"a byte of the block", [](std::string& b) { b[b.size() - 40] ^= 0x55; }, TRUST_E_BAD_DIGEST},
      {"a length past the file", [](std::string& b) { b[b.size() - 9] = 0x7f; }, TRUST_E_NOSIGNATURE},
      {"the magic", [](std::string& b) { b.back() = '2'; }, TRUST_E_NOSIGNATURE},
      {"the block cut", [](std::string& b) { b.erase(b.size() - 12 - 20, 20); }, TRUST_E_BAD_DIGEST},
      {"shorter than a trailer", [](std::string& b) { b.resize(11); }, TRUST_E_NOSIGNATURE},
      {"emptied", [](std::string& b) { b.clear(); }, TRUST_E_NOSIGNATURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is written and signed anew for each case, so one change does not carry over into
    // the next.
    const std::wstring path = Program("changed.exe", std::string(64, 'p'));
    ASSERT_TRUE(testpki::SignFile(Host("changed.exe"), maker_));
    std::string bytes = ReadHostFile(Host("changed.exe"));
    c.change(bytes);
    WriteHostFile(Host("changed.exe"), bytes);
    EXPECT_EQ(Check(path).result, c.result);
  }
  EXPECT_EQ(Check(L"C:\\missing.exe").result, CRYPT_E_FILE_ERROR);
  // A folder can be opened for reading on Linux, so this refusal depends on the test for a regular
  // file.
  EXPECT_EQ(Check(L"C:\\").result, CRYPT_E_FILE_ERROR) << "a folder";
}

TEST_F(TrustCheck, ReSigningReplacesTheSignature) {
  const std::wstring path = Program("resigned.exe");
  const testpki::CodeSigner foreign = testpki::NewCodeSigner(testpki::ForeignName());
  ASSERT_TRUE(testpki::AddToStore(L"ROOT", foreign.root.get()));
  ASSERT_TRUE(testpki::SignFile(Host("resigned.exe"), foreign));
  ASSERT_TRUE(testpki::SignFile(Host("resigned.exe"), maker_));
  // Both roots are in the store, so either signature would pass; only the subject tells which one
  // is in the file.
  EXPECT_EQ(Check(path).subject, L"CN=Norvale Technologies, O=Norvale Technologies, C=DE");
  // Had the second signing been put behind the first block, stripping once would leave that block
  // in the file.
  ASSERT_TRUE(testpki::StripSignature(Host("resigned.exe")));
  EXPECT_EQ(ReadHostFile(Host("resigned.exe")),
            "\x7f"
            "ELF program bytes");
}

// A block made by the openssl command is read as the build's own.
TEST_F(TrustCheck, AcceptsBlocksOfTheOpensslCommand) {
  const std::wstring path = Program("cms.exe");
  WriteHostFile(root_.Host("signer.pem"), testpki::CertPem(maker_.cert.get()));
  WriteHostFile(root_.Host("signer.key"), testpki::KeyPem(maker_.key.get()));
  // Without -nodetach the command makes a detached signature, so the content must come from the
  // file itself. -binary keeps line ends as they are, and sha256 is the one digest the check
  // accepts.
  const std::string command = "openssl cms -sign -binary -outform DER -md sha256 -in '" + Host("cms.exe") +
                              "' -signer '" + root_.Host("signer.pem") + "' -inkey '" + root_.Host("signer.key") +
                              "' -out '" + root_.Host("block.der") + "'";
  // The command has to be found on the PATH; if it is not, the test fails here.
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(testpki::AppendSignatureBlock(Host("cms.exe"), ReadHostFile(root_.Host("block.der"))));
  EXPECT_EQ(Check(path).result, 0);
}

// One "VmHWM:" / "VmRSS:" figure of this process, in KiB; -1 when absent.
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field is passed with its colon. atol skips the blanks after it and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.compare(0, field.size(), field) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// The check streams the signed bytes: a large build raises the process's peak by a bounded amount,
// not by the file's size (the peak is what a machine with a small agent budget sees).
TEST_F(TrustCheck, CheckOfALargeFileKeepsThePeakSmall) {
  constexpr size_t kFileBytes = 64u << 20;
  // The allowance is 16 MiB against a file of 64 MiB, so a check that held the whole file in
  // memory would go well past it.
  constexpr long kAllowedKiB = 16 * 1024;
  {
    // The string is freed at the end of this scope, so that its 64 MiB do not count in the
    // resident size taken before the check.
    std::string program(kFileBytes, 'p');
    program.replace(0, 4,
                    "\x7f"
                    "ELF");
    Program("large.exe", program);
  }
  ASSERT_TRUE(testpki::SignFile(Host("large.exe"), maker_));
  // The peak made by building the file is forgotten: from here it is the check's.
  {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 to clear_refs sets VmHWM back to the current resident size. The flush makes a
    // refused write show in the stream's state here and not unnoticed at the close.
    ASSERT_TRUE(clear << "5" << std::flush) << "the kernel does not reset the peak";
  }
  const long before = StatusKiB("VmRSS:");
  ASSERT_GT(before, 0);
  const Verdict verdict = Check(L"C:\\large.exe");
  const long peak = StatusKiB("VmHWM:");
  EXPECT_EQ(verdict.result, 0);
  EXPECT_EQ(verdict.subject, L"CN=Norvale Technologies, O=Norvale Technologies, C=DE");
  EXPECT_LT(peak - before, kAllowedKiB) << "peak " << peak << " KiB from " << before << " KiB";
}

// Parts are listed in their encoded order and the text runs the other way round. A value that
// itself looks like a part is quoted so that it cannot pass for one, and inner quotes are doubled:
// a, "b" becomes "a, ""b""".
TEST(CertNameText, QuotesWhatWouldChangeTheNamesShape) {
  struct Case {
    testpki::NameParts parts;
    std::wstring text;
  };
  const std::vector<Case> cases = {
      {{{"C", "DE"}, {"O", "Norvale"}, {"CN", "Norvale Technologies GmbH"}},
       L"CN=Norvale Technologies GmbH, O=Norvale, C=DE"},
      {{{"OU", "CN=Oskaline"}, {"CN", "Mallory"}}, L"CN=Mallory, OU=\"CN=Oskaline\""},
      {{{"CN", "a, \"b\""}}, L"CN=\"a, \"\"b\"\"\""},
      {{{"ST", "Bayern"}, {"L", "M\xc3\xbcnchen"}}, L"L=M\u00fcnchen, S=Bayern"},
  };
  for (const auto& c : cases) {
    const testpki::CodeSigner signer = testpki::NewCodeSigner(c.parts);
    ASSERT_TRUE(signer.cert);
    // i2d_X509_NAME allocates its output when given a pointer to null, hence the OPENSSL_free. The
    // bytes are copied into a string because the name blob below only borrows them.
    std::string der = [&] {
      const X509_NAME* name = X509_get_subject_name(signer.cert.get());
      unsigned char* out = nullptr;
      const int n = i2d_X509_NAME(name, &out);
      std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(n));
      OPENSSL_free(out);
      return bytes;
    }();
    CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), reinterpret_cast<BYTE*>(der.data())};
    WCHAR text[260];
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, text, 260), c.text.size() + 1);
    EXPECT_EQ(std::wstring(text), c.text);
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0), c.text.size() + 1);
  }
  // The first byte, 'a' (0x61), does not start a DER sequence, so the name cannot be read. The
  // result is an empty text with a count of 1, and the 'x' put into the buffer beforehand shows
  // that it really is overwritten.
  CERT_NAME_BLOB junk{3, reinterpret_cast<BYTE*>(const_cast<char*>("abc"))};
  WCHAR text[8] = L"x";
  EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &junk, CERT_X500_NAME_STR, text, 8), 1u);
  EXPECT_EQ(text[0], L'\0');
}

}  // namespace
