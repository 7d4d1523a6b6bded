/*
 * Runs CSignatureCheck and IsFileSignedByMaker over files signed on the spot with freshly made
 * certificates, and IsMakerSubjectW over plain subject strings. The fixture trusts the roots of
 * its own signers before each test, so their chains verify and the signer's name decides; a test
 * that wants a trust error makes another signer or alters a signed file. File writes and signs a
 * file on the host side and returns the machine path that the checks take. Status, message and the
 * values recorded in the registry are then compared with the expected ones.
 */
#include "deploy/buildfetch/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "deploy/buildfetch/signer.h"
#include "platform/crypto/wintrust.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "tools/testpki/testpki.h"

namespace buildfetch {
namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// The status expected when the file's signature holds but its signer is neither the maker nor the
// signer of the program itself.
constexpr LONG kForeign = 1;

class SignatureTest : public ::testing::Test {
 protected:
  // Without a trusted root even a file with the maker's name ends in CERT_E_UNTRUSTEDROOT, as
  // unknown.exe does in TrustErrors.
  void SetUp() override {
    for (const testpki::CodeSigner* s : {&maker_, &oskaline_, &suffixed_, &stranger_, &hidden_, &inOrg_}) {
      ASSERT_TRUE(s->cert);
      ASSERT_TRUE(testpki::AddToStore(L"ROOT", s->root.get()));
    }
  }
  // A file of the machine with fixed bytes, signed by `signer` or not.
  std::wstring File(const std::string& name, const testpki::CodeSigner* signer) {
    // The literal is split because a hex escape takes in all hex digits that follow it: joined up,
    // the E of ELF would become part of the escape.
    WriteHostFile(root_.Host("c/" + name),
                  "\x7f"
                  "ELF bytes of " +
                      name);
    if (signer != nullptr) {
      // An EXPECT, since a fatal ASSERT returns without a value and can't stand in a function that
      // returns a string.
      EXPECT_TRUE(testpki::SignFile(root_.Host("c/" + name), *signer));
    }
    // Widens the name character by character, so it has to be plain ASCII.
    return L"C:\\" + std::wstring(name.begin(), name.end());
  }

  plat::testing::TempSysroot root_;
  testpki::CodeSigner maker_ = testpki::NewCodeSigner(testpki::MakerName());
  testpki::CodeSigner oskaline_ = testpki::NewCodeSigner({{"C", "FR"}, {"CN", "Oskaline"}});
  // The common name only begins with the maker's name, and the cases expect it to be accepted: a
  // suffix is allowed.
  testpki::CodeSigner suffixed_ =
      testpki::NewCodeSigner({{"C", "DE"}, {"O", "Norvale"}, {"CN", "Norvale Technologies GmbH"}});
  testpki::CodeSigner stranger_ = testpki::NewCodeSigner(testpki::StrangerName());
  // CN=Oskaline is the value of OU here, so a plain text search of the subject would find it
  // although the real common name is another.
  testpki::CodeSigner hidden_ = testpki::NewCodeSigner({{"OU", "CN=Oskaline"}, {"CN", "Mallory"}});
  testpki::CodeSigner inOrg_ = testpki::NewCodeSigner({{"O", "Norvale Technologies"}, {"CN", "Mallory"}});
};

TEST_F(SignatureTest, SignersAndTheProgramsOwnSignature) {
  struct Case {
    const char* name;
    const testpki::CodeSigner* file;
    std::optional<const testpki::CodeSigner*> own;  // none: the program is unsigned
    BOOL accepted;
    LONG status;
    const wchar_t* message;
  };
  // Rows one and five share TRUST_E_NOSIGNATURE, and only the message tells whose signature is
  // missing, the file's or the program's. The maker's files pass beside an unsigned program; a
  // stranger's file is refused beside the maker's program and accepted beside one signed by the
  // same stranger.
  const std::vector<Case> cases = {
      {"unsigned", nullptr, nullptr, FALSE, TRUST_E_NOSIGNATURE, L"File not signed"},
      {"maker", &maker_, nullptr, TRUE, 0, L"Success"},
      {"maker's other name", &oskaline_, nullptr, TRUE, 0, L"Success"},
      {"maker with suffix, O and C", &suffixed_, nullptr, TRUE, 0, L"Success"},
      {"stranger, program unsigned", &stranger_, nullptr, FALSE, static_cast<LONG>(TRUST_E_NOSIGNATURE),
       L"Could not read own signature"},
      {"stranger, program the maker's", &stranger_, &maker_, FALSE, kForeign, L"File is not signed by Kestrix"},
      {"stranger, program the stranger's", &stranger_, &stranger_, TRUE, 0, L"Success"},
      {"maker's name inside OU", &hidden_, &maker_, FALSE, kForeign, L"File is not signed by Kestrix"},
      {"maker's name as organisation", &inOrg_, &maker_, FALSE, kForeign, L"File is not signed by Kestrix"},
  };
  for (const Case& c : cases) {
    const std::wstring file = File("file.exe", c.file);
    // A nullptr in the table makes an optional that holds a null pointer, not an empty one;
    // value_or gives null for both, so own.exe is unsigned either way.
    const std::wstring own = File("own.exe", c.own.value_or(nullptr));
    // A new object for each row, so no status or message can be left from the row before.
    CSignatureCheck check;
    EXPECT_EQ(check.CheckFileSignatureAgainst(file.c_str(), nullptr, own.c_str()), c.accepted) << c.name;
    EXPECT_EQ(check.status(), c.status) << c.name;
    EXPECT_STREQ(check.message(), c.message) << c.name;
  }
}

TEST_F(SignatureTest, TrustErrors) {
  const std::wstring changed = File("changed.exe", &maker_);
  std::string bytes = ReadHostFile(root_.Host("c/changed.exe"));
  // Turns the L of ELF into l after signing. The length stays the same, but the digest no longer
  // matches the signed one.
  bytes[2] ^= 0x20;
  WriteHostFile(root_.Host("c/changed.exe"), bytes);

  // Carries the maker's name, but its root is never added to the store: the name alone must not be
  // enough.
  const testpki::CodeSigner unknownRoot = testpki::NewCodeSigner(testpki::MakerName());
  const std::wstring unknown = File("unknown.exe", &unknownRoot);

  // The root is trusted and the name is the maker's, so the entry in Disallowed is the one reason
  // left to refuse the file.
  const testpki::CodeSigner distrusted = testpki::NewCodeSigner(testpki::MakerName());
  ASSERT_TRUE(testpki::AddToStore(L"ROOT", distrusted.root.get()));
  ASSERT_TRUE(testpki::AddToStore(L"Disallowed", distrusted.cert.get()));
  const std::wstring disallowed = File("disallowed.exe", &distrusted);

  struct Case {
    std::wstring path;
    LONG status;
    const wchar_t* message;
  };
  // The first two rows share a message, so only the status tells a changed file from an unknown
  // root.
  const Case cases[] = {
      {changed, TRUST_E_BAD_DIGEST, L"Generic distrust"},
      {unknown, CERT_E_UNTRUSTEDROOT, L"Generic distrust"},
      {disallowed, TRUST_E_EXPLICIT_DISTRUST, L"File signer or publisher is not trusted in system settings"},
  };
  for (const Case& c : cases) {
    CSignatureCheck check;
    EXPECT_EQ(check.CheckFileSignature(c.path.c_str(), nullptr), FALSE);
    EXPECT_EQ(check.status(), c.status);
    EXPECT_STREQ(check.message(), c.message);
    EXPECT_EQ(IsFileSignedByMaker(c.path.c_str()), FALSE);
  }
  EXPECT_EQ(IsFileSignedByMaker(nullptr), FALSE);
  // The counterpart to the refusals above: an unaltered file of the fixture's maker passes the
  // same function.
  EXPECT_EQ(IsFileSignedByMaker(File("maker.exe", &maker_).c_str()), TRUE);
}

TEST_F(SignatureTest, AcceptsBlocksOfTheOpensslCommand) {
  const std::wstring path = File("cms.exe", nullptr);
  WriteHostFile(root_.Host("signer.pem"), testpki::CertPem(maker_.cert.get()));
  WriteHostFile(root_.Host("signer.key"), testpki::KeyPem(maker_.key.get()));
  // Makes a detached DER block over the file's exact bytes; -binary keeps openssl from translating
  // line ends, which would change the digest. The test needs the openssl command on the search
  // path.
  const std::string command = "openssl cms -sign -binary -outform DER -md sha256 -in '" + root_.Host("c/cms.exe") +
                              "' -signer '" + root_.Host("signer.pem") + "' -inkey '" + root_.Host("signer.key") +
                              "' -out '" + root_.Host("block.der") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The block is appended only after signing, so it covers the file as it was without the block.
  ASSERT_TRUE(testpki::AppendSignatureBlock(root_.Host("c/cms.exe"), ReadHostFile(root_.Host("block.der"))));
  EXPECT_EQ(IsFileSignedByMaker(path.c_str()), TRUE);
}

TEST_F(SignatureTest, RecordsStatusAndSignerUnderTheKey) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vuzori\\Check", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  auto text = [&](const wchar_t* name) -> std::optional<std::wstring> {
    WCHAR value[512] = {};
    // One character is held back from the zeroed buffer, so the text ends in a null even if the
    // stored value has none.
    DWORD bytes = sizeof(value) - sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &bytes) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return std::wstring(value);
  };
  CSignatureCheck check;
  EXPECT_EQ(check.CheckFileSignature(File("maker.exe", &maker_).c_str(), key), TRUE);
  EXPECT_EQ(text(L"Status"), L"Success");
  EXPECT_EQ(text(L"Signer"), L"CN=Norvale Technologies, O=Norvale Technologies, C=DE");
  // An unsigned file leaves no signer of an earlier check behind.
  EXPECT_EQ(check.CheckFileSignature(File("plain.exe", nullptr).c_str(), key), FALSE);
  EXPECT_EQ(text(L"Status"), L"File not signed");
  // Expects the value to be gone: one merely emptied would read back as an empty string and fail
  // here.
  EXPECT_EQ(text(L"Signer"), std::nullopt);
  RegCloseKey(key);
}

TEST(MakerSubject, ReadsTheCommonNamesValue) {
  struct Case {
    const wchar_t* subject;
    bool maker;
  };
  // The accepted rows cover spaces around the equals sign, a quoted value containing a comma, and
  // a common name that isn't first. The refused ones show that the maker's name must start the
  // value, in the same case, and that neither O nor quoted text inside OU counts.
  const Case cases[] = {
      {L"CN=Norvale Technologies, O=Norvale Technologies, C=DE", true},
      {L"CN = Oskaline", true},
      {L"C=DE, CN=\"Norvale Technologies, Inc.\"", true},
      {L"CN=Mallory, OU=\"CN=Oskaline\"", false},
      {L"CN=Mallory, O=Norvale Technologies", false},
      {L"CN=The Norvale Technologies", false},
      {L"CN=oskaline", false},
      {L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(signercheck::IsMakerSubjectW(c.subject), c.maker) << c.subject;
  EXPECT_FALSE(signercheck::IsMakerSubjectW(nullptr));
}

}  // namespace
}  // namespace buildfetch
