/*
 * Extends the test machine to a full 64-bit system for tests that install and start programs.
 * Tests place programs and text files under the system root, run the code, and then read back its
 * traces: the starts and controls files, the log and the pending renames in the registry. The
 * constructor puts real time back, builds the machine, empties App Paths and only then opens the
 * log. Registry helpers either pick a view by flag or use the process's default one.
 */
#include "deploy/buildfetch/tests/install_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "deploy/buildfetch/bflog.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "tools/sysroot/machine.h"

namespace buildfetch::testing {
namespace {

constexpr const wchar_t* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";

// A file that does not exist reads as empty text, so the readers built on this return nothing
// before anything has been written.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string Narrow(const std::wstring& text) { return plat::WideToUtf8Lossy(text); }

// Problems here are thrown, because fatal gtest assertions cannot be used in a constructor. The
// base constructor has already registered the agent folder, and that entry is cleared again below.
InstallTest::InstallTest() {
  // Services stop and programs run in real time here: the fixed clock would hold every pause.
  plat::SetClock(nullptr);
  // A whole machine (a 64-bit Windows with both registry views), as the programs meet it.
  std::string error;
  if (!sysroot::BuildMachineHere(sysroot::kDefaultProfile, &error)) throw std::runtime_error(error);
  // The machine of these tests has no agent registered unless a test registers one.
  ClearAppPaths();
  std::filesystem::create_directories(root.Host("standins"));
  std::filesystem::create_directories(AgentHost("EventLog"));
  InitLog(agent.c_str());
  SetLogLevel(kLogError | kLogInfo | kLogWarn | kLogDebug, 0);
}

InstallTest::~InstallTest() { SetLogLevel(0, 0); }

// Throws when a path cannot be mapped, so that no caller goes on to work on an empty host path.
std::string InstallTest::HostOf(const std::wstring& path) const {
  std::string host;
  if (!plat::MapPath(path, host)) throw std::runtime_error("cannot map " + Narrow(path));
  return host;
}

void InstallTest::PlaceProgram(const std::wstring& path, const char* program) const {
  const std::string host = HostOf(path);
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  // A copy, never a link: a test that later writes a file of that name must not reach the build's.
  std::filesystem::remove(host);
  // copy_file throws when the target exists, so the removal above is also what lets a test place a
  // program twice at one path.
  std::filesystem::copy_file(program, host);
}

// The ending is added to the full name: "setup.exe" is written to standins/setup.exe.txt.
void InstallTest::Tell(const std::string& fileName, const std::string& lines) const {
  plat::testing::WriteHostFile(root.Host("standins/" + fileName + ".txt"), lines);
}

// One row per line, split at tabs. An empty field in the middle is kept, but one after the last
// tab is lost: "a", tab, tab, "b" gives three fields, while "a", tab gives one.
std::vector<std::vector<std::string>> InstallTest::Starts() const {
  std::vector<std::vector<std::string>> starts;
  std::istringstream in(ReadWhole(root.Host("standins/starts.txt")));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    starts.push_back(fields);
  }
  return starts;
}

std::string InstallTest::Controls() const { return ReadWhole(root.Host("standins/controls.txt")); }

// Joins byte pairs, low byte first, into characters; the casts keep bytes above 0x7F from being
// sign-extended.
std::wstring InstallTest::Log() const {
  const std::string bytes = ReadWhole(AgentHost("EventLog/buildfetch.log"));
  std::wstring text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  return text;
}

// The view flag is explicit because without one the entry would land in the view that matches the
// process's own bitness.
void InstallTest::AddAppPath(bool view32, const std::wstring& name, const std::wstring& path) {
  HKEY key = nullptr;
  const std::wstring subKey = std::wstring(kAppPaths) + L"\\" + name;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, nullptr, 0,
                      KEY_WRITE | (view32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY), nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create an App Paths entry");
  }
  RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void InstallTest::ClearAppPaths() {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPaths, 0, KEY_ALL_ACCESS | view, &key) != ERROR_SUCCESS) continue;
    // Each round asks for index 0 again, since a deletion moves the remaining keys up; a growing
    // index would skip every second one.
    for (;;) {
      WCHAR name[260] = {};
      // Reset in every round because the call replaces it with the length of the name it found.
      DWORD chars = 260;
      if (RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      // Leaving on failure is needed to end the loop: the key would stay at index 0 and be found
      // forever.
      if (RegDeleteKeyW(key, name) != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
  }
}

void InstallTest::SetText(const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  HKEY k = nullptr;
  // A failed assertion leaves only this helper; the test body carries on with the failure
  // recorded.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

void InstallTest::SetDword(const std::wstring& key, const wchar_t* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(k);
}

// Returns the strings in stored order, source and target in turn. A value that is absent, or too
// big for the 4096 characters, gives an empty list.
std::vector<std::wstring> InstallTest::Pending() {
  std::vector<wchar_t> data(4096, L'\0');
  DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                   L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr, data.data(),
                   &bytes) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> texts;
  // Each string ends in a zero and the list in one more. For "a", 0, "b", 0, 0 the length is 5:
  // the loop reads at 0 and 2 and stops at 4. Empty strings in between are kept, since an empty
  // target means a delete and dropping it would shift the pairs.
  for (size_t at = 0; at + 1 < bytes / sizeof(wchar_t);) {
    texts.emplace_back(data.data() + at);
    at += texts.back().size() + 1;
  }
  return texts;
}

}  // namespace buildfetch::testing
