/*
 * Builds the Windows-like machine the download tests run on, and plants the leftovers of an
 * interrupted download for them. ServerTest starts nginx before it runs the base set-up, because
 * that set-up calls the virtual AdvancedLines, whose answer there names nginx's CA file. For a cut
 * download the kept bytes are written first; the resume file and the record's checks follow, since
 * the checks are taken from those bytes. The download folder and the URL-match flag are state of
 * the whole process, so TearDown puts them back for the next test.
 */
#include "deploy/libs/webfetch/tests/webfetch_fixture.h"

#include <filesystem>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "standins/testing/install.h"

namespace webfetchtest {
namespace fs = std::filesystem;

std::wstring Wide(const std::string& text) { return plat::Utf8ToWideLossy(text); }
std::string Narrow(const std::wstring& text) { return plat::WideToUtf8Lossy(text); }

std::string HostOf(const std::wstring& winPath) {
  std::string host;
  // Throws because the function returns a value, and googletest's ASSERT macros work only in
  // functions returning void.
  if (!plat::MapPath(winPath, host)) throw std::runtime_error("no host path for " + Narrow(winPath));
  return host;
}

namespace {

// A failed ASSERT returns from this function alone: the test counts as failed, but SetDword,
// SetText and their callers carry on.
void WriteValue(const wchar_t* key, const wchar_t* name, DWORD type, const BYTE* data, DWORD bytes) {
  RegKey k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            k.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k.get(), name, 0, type, data, bytes), ERROR_SUCCESS);
}

}  // namespace

void SetDword(const wchar_t* key, const wchar_t* name, DWORD value) {
  WriteValue(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void SetText(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  // The wide functions count the bytes of the in-memory text, terminator included.
  WriteValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void MachineTest::SetUp() {
  agentkit::AgentInstall install{
      .modules = {"webfetch.dll", "agentutil.dll", "editioninfo.dll", "tracelog.dll", "registry.dll", "agentres.dll"}};
  install.advancedSettings = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\n" + AdvancedLines();
  agent_ = agentkit::InstallAgent(install);
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Program Files\\Norvale", nullptr));
  ASSERT_TRUE(CreateDirectoryW(kProductFolder, nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\dl", nullptr));
  // The result is not checked, so a temp folder that already exists does not stop the set-up.
  CreateDirectoryW((agent_.folder + L"temp").c_str(), nullptr);
  SetText(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe", L"Path", kProductFolder);
  const std::string product = HostOf(kProductFolder);
  standins::testing::InstallModule(product, "prodquery.dll");
  standins::testing::InstallModule(product, "scanconf.dll");
  plat::testing::WriteHostFile(product + "/prodquery.ini", "[ProductQuery]\r\nCompany=Norvale\r\nProduct=Shield\r\n");
  // agentutil names the agent's settings folder to the helpers that read the advanced settings.
  agentutil_ = LoadLibraryW((agent_.folder + L"agentutil.dll").c_str());
  ASSERT_NE(agentutil_, nullptr);
  Setupdatepath(kDownloadFolder);
}

void MachineTest::TearDown() {
  // googletest runs TearDown even after a failed ASSERT in SetUp, so the library may not have been
  // loaded.
  if (agentutil_ != nullptr) FreeLibrary(agentutil_);
  Setupdatepath(L"");
  webfetch::State().urlMatch = false;
}

std::vector<std::string> MachineTest::DownloadFiles() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception. Directory
  // order is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(HostOf(kDownloadFolder), ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void ServerTest::SetUp() {
  std::string error;
  ASSERT_TRUE(nginx_.Start(&error)) << error;
  MachineTest::SetUp();
}

std::string ServerTest::AdvancedLines() {
  return "servercafile=" + Narrow(plat::HostToWindowsPath(nginx_.caFile())) + "\r\n";
}

std::vector<std::string> ServerTest::LogOf(const std::string& uri) const {
  std::vector<std::string> lines;
  for (const auto& line : nginx_.Log()) {
    // The spaces on both sides make the match exact: "/files/a" does not find a line for
    // "/files/a.bin".
    if (line.find(" " + uri + " ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

::testing::AssertionResult KeepResumeRecord(webfetch::ResumeRecord& r) {
  // The file is rewritten with r alone, which makes index 0 its place in the update below.
  if (!webfetch::RewriteResumeFile({r})) return ::testing::AssertionFailure() << "resume file not written";
  HANDLE temp = CreateFileW((std::wstring(kDownloadFolder) + r.tempName).c_str(), FILE_GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  const bool updated = webfetch::UpdateRecordInPlace(temp, r, 0);
  if (temp != INVALID_HANDLE_VALUE) CloseHandle(temp);
  return updated ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "record not written in place";
}

::testing::AssertionResult MachineTest::KeepCutDownload(const std::string& url, const std::string& fileName,
                                                        const std::string& tempName, const std::string& body,
                                                        uint32_t kept) {
  plat::testing::WriteHostFile(DownloadHost(tempName), body.substr(0, kept));
  webfetch::ResumeRecord r;
  r.fileName = Wide(fileName);
  r.urlFolder = Wide(url.substr(0, url.rfind('/') + 1));
  r.tempName = Wide(tempName);
  r.downloaded = kept;
  r.contentLength = static_cast<uint32_t>(body.size());
  // For a body of 100 bytes, 100 kept gives state 1 and 40 kept gives state 2.
  r.state = kept == body.size() ? 1 : 2;
  return KeepResumeRecord(r);
}

}  // namespace webfetchtest
