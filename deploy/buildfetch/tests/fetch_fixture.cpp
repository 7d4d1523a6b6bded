/*
 * Builds the machine the download tests run on and reads back what the code under test left there.
 * SetUp installs an agent, trusts both test signers, registers the agent folder and turns the log
 * on; the flag and proxy helpers then go through the agentutil.dll it loaded, so they work only
 * between SetUp and TearDown. MakeBuild and BuildList belong together: the list text takes its
 * length and checksum from the finished bytes. FetchServer adds nginx, which has to run before the
 * base set-up asks for its certificate file.
 */
#include "deploy/buildfetch/tests/fetch_fixture.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "agent/core/textconv.h"
#include "deploy/buildfetch/bflog.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "support/agentutil/agentutil.h"

namespace buildfetch::testing {

std::wstring Wide(const std::string& text) { return plat::Utf8ToWideLossy(text); }

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string text;
  char pair[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The header counts towards the size, so an unsigned build is exactly `size` bytes long unless the
// header alone is longer. Signing works on a file, so the bytes go through a scratch folder and
// are read back longer than they were padded.
std::string MakeBuild(size_t size, const testpki::CodeSigner* signer, uint32_t seed) {
  std::string bytes =
      "\x7f"
      "ELF\x02\x01\x01 setup program of the product build ";
  // The comparison keeps the unsigned subtraction from wrapping to a huge count when size is
  // smaller than the header.
  bytes += webfetchtest::Pattern(size > bytes.size() ? size - bytes.size() : 0, seed);
  if (signer == nullptr) return bytes;
  webfetchtest::TempFolder scratch;
  const std::string path = scratch.path() + "/build.exe";
  plat::testing::WriteHostFile(path, bytes);
  if (!testpki::SignFile(path, *signer)) throw std::runtime_error("cannot sign the build");
  return plat::testing::ReadHostFile(path);
}

// For a signed build, pass the bytes MakeBuild returned, since the length and MD5 must cover the
// signature. The extra text follows the last line break directly and needs its own line ends.
std::string BuildList(const std::string& section, const std::string& name, const std::string& bytes,
                      const std::string& extra) {
  return "[" + section + "]\r\nfilename=" + name + "\r\nfilelength=" + std::to_string(bytes.size()) +
         "\r\nchecksum=" + Md5Hex(bytes) + "\r\n" + extra;
}

void FetchMachine::SetUp() {
  agentkit::AgentInstall install{
      .modules = {"webfetch.dll", "agentutil.dll", "editioninfo.dll", "tracelog.dll", "registry.dll", "agentres.dll"}};
  // This and the two calls below are virtual, which is why they run in SetUp: in the constructor a
  // derived class's overrides would not be reached yet.
  install.advancedSettings = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\n" + AdvancedLines();
  install.folder = AgentFolder();
  install.version = AgentVersion();
  // Drops the trailing backslash, so "C:\Agent\" becomes "C:\Agent"; an override of AgentFolder
  // must therefore keep that backslash.
  install.appPath = install.folder.substr(0, install.folder.size() - 1);
  agent_ = agentkit::InstallAgent(install);
  // The signers are made by member initializers, which cannot assert, so they are checked here
  // before their roots are used.
  ASSERT_TRUE(maker_.cert && stranger_.cert);
  ASSERT_TRUE(testpki::AddToStore(L"ROOT", maker_.root.get()));
  // The stranger's root is trusted too, so the two signers differ in who they are and not in
  // whether their chain is trusted.
  ASSERT_TRUE(testpki::AddToStore(L"ROOT", stranger_.root.get()));
  // The App Paths entry buildfetch reads the agent folder from (INSTSTS.JSON goes there).
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\AGENTSVC.EXE", 0,
                      nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(agent_.folder.c_str()),
                 static_cast<DWORD>((agent_.folder.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  agentutil_ = LoadLibraryW((agent_.folder + L"agentutil.dll").c_str());
  ASSERT_NE(agentutil_, nullptr);
  std::filesystem::create_directories(Host("EventLog"));
  InitLog(agent_.folder.c_str());
  SetLogLevel(kLogError | kLogInfo | kLogWarn | kLogDebug, 0x7FFFFFFF);
}

// Runs even when SetUp stopped at a failed assertion, so the library handle may still be null.
void FetchMachine::TearDown() {
  SetLogLevel(0, 0);
  if (agentutil_ != nullptr) FreeLibrary(agentutil_);
}

BYTE FetchMachine::DownloadedFlag() const {
  const auto get = reinterpret_cast<bool (*)(BYTE*)>(GetProcAddress(agentutil_, "GetIsAVBuildDownloaded"));
  BYTE flag = 0;
  // A flag never set (or cleared) reads as failure, as 0.
  return get != nullptr && get(&flag) ? flag : 0;
}

void FetchMachine::SetDownloadedFlag(BYTE flag) const {
  const auto set = reinterpret_cast<bool (*)(BYTE)>(GetProcAddress(agentutil_, "SetIsAVBuildDownloaded"));
  ASSERT_TRUE(set != nullptr && set(flag));
}

// The log holds two bytes per character, low byte first: E4 00 becomes 0x00E4. A missing file
// gives an empty list, an odd last byte is ignored and an empty part matches every line.
std::vector<std::string> FetchMachine::LogLines(const std::string& part) const {
  const std::string path = Host("EventLog/buildfetch.log");
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path)) return lines;
  const std::string bytes = plat::testing::ReadHostFile(path);
  std::wstring text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Without the unsigned casts a byte such as 0xE4 could be sign-extended and set all the higher
    // bits of the character.
    text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  std::istringstream in(plat::WideToUtf8Lossy(text));
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

void FetchMachine::ClearLog() const {
  std::error_code ec;
  // The error code is ignored on purpose: a log that does not exist counts as cleared.
  std::filesystem::remove(Host("EventLog/buildfetch.log"), ec);
}

void FetchMachine::SetProxy(bool inUse, const std::wstring& server, int port, const std::wstring& user,
                            const std::wstring& password) const {
  // Zeroed first because wcsncpy writes no ending zero when the text fills its whole count.
  CLIENT_PROXY_SETTINGS record = {};
  record.bProxyInUse = inUse ? 1 : 0;
  wcsncpy(record.szProxyServer, server.c_str(), 259);
  record.nProxyPort = port;
  wcsncpy(record.szProxyUser, user.c_str(), 255);
  wcsncpy(record.szProxyPassword, password.c_str(), 255);
  const auto write =
      reinterpret_cast<bool (*)(const CLIENT_PROXY_SETTINGS*)>(GetProcAddress(agentutil_, "WriteProxySettings"));
  ASSERT_TRUE(write != nullptr && write(&record));
}

void FetchServer::SetUp() {
  std::string error;
  // Must come before the base set-up, which calls AdvancedLines and so needs the certificate
  // file's path.
  ASSERT_TRUE(nginx_.Start(&error)) << error;
  FetchMachine::SetUp();
}

std::string FetchServer::AdvancedLines() {
  return "servercafile=" + plat::WideToUtf8Lossy(plat::HostToWindowsPath(nginx_.caFile())) + "\r\n";
}

std::vector<std::string> FetchServer::Requests(const std::string& uri) const {
  std::vector<std::string> lines;
  for (const auto& line : nginx_.Log()) {
    // The spaces on both sides make it a whole match: "/a" finds neither "/a.bin" nor "/a?x=1".
    if (line.find(" " + uri + " ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

}  // namespace buildfetch::testing
