// The machine of the download, build and package tests: an installed agent with webfetch.dll and
// agentutil.dll in its folder (the module folder of the routines), the maker's test signer trusted
// by the machine, buildfetch's log on at every level, and builds made as the maker ships them: a
// program padded to size and signed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "deploy/libs/webfetch/tests/test_servers.h"
#include "platform/base/module.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"
#include "tools/testpki/testpki.h"

namespace buildfetch::testing {

std::wstring Wide(const std::string& text);
std::string Md5Hex(const std::string& bytes);
uint32_t Crc32(const std::string& bytes);

// A program's bytes padded to `size` before the signature, signed by `signer` (none: unsigned).
// The returned bytes are the file as written (signature included).
std::string MakeBuild(size_t size, const testpki::CodeSigner* signer, uint32_t seed = 1);

// The build list text of one entry in section `section`.
std::string BuildList(const std::string& section, const std::string& name, const std::string& bytes,
                      const std::string& extra = "");

class FetchMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Lines added to the agent's advanced settings.
  virtual std::string AdvancedLines() { return ""; }
  // Where the agent is installed (with its trailing backslash) and its version.
  virtual std::wstring AgentFolder() const { return agentkit::kAgentFolder; }
  virtual agentkit::VerCnfContent AgentVersion() const { return {}; }

  const std::wstring& folder() const { return agent_.folder; }
  std::string Host(const std::string& relative) const { return agent_.Host(relative); }
  // The lines of buildfetch's log that hold `part`, in order, as UTF-8.
  std::vector<std::string> LogLines(const std::string& part) const;
  void ClearLog() const;
  // The agent's build-downloaded flag, through the agent folder's agentutil.dll.
  BYTE DownloadedFlag() const;
  void SetDownloadedFlag(BYTE flag) const;
  // Writes the agent's proxy file through agentutil.
  void SetProxy(bool inUse, const std::wstring& server, int port, const std::wstring& user = L"",
                const std::wstring& password = L"") const;

  plat::testing::TempSysroot root_;
  agentkit::InstalledAgent agent_;
  // The agent folder's agentutil.dll, loaded as the routines load it: their loads share this copy.
  HMODULE agentutil_ = nullptr;
  testpki::CodeSigner maker_ = testpki::NewCodeSigner(testpki::MakerName());
  testpki::CodeSigner stranger_ = testpki::NewCodeSigner(testpki::StrangerName());
};

// The machine with nginx (its CA trusted by the agent's settings).
class FetchServer : public FetchMachine {
 protected:
  void SetUp() override;
  std::string AdvancedLines() override;
  std::wstring Url(const std::string& path) const { return Wide(nginx_.HttpsUrl(path)); }
  // The nginx log lines that asked for `uri`.
  std::vector<std::string> Requests(const std::string& uri) const;

  webfetchtest::Nginx nginx_;
};

}  // namespace buildfetch::testing
