// The protection product's setup as the build fetcher meets it: a small program that the build signs
// as the maker and tests serve as the product build (under the installer's file name, "setup.exe").
// Its last argument is the folder to install into, which the build fetcher hands over with extra
// backslashes (and a quote) at its end; they are dropped.
// Every start is appended to $AGENT_SYSROOT/standins/starts.txt as the other stand-in programs do:
// the file name, "<user>:<elevated>" and each argument, separated by tabs. What it does comes from
// $AGENT_SYSROOT/standins/<file name>.txt, lines "key=value":
//   exit=<n>          its exit code, all 32 bits of it (default 0)
//   sleepms=<n>       how long it runs before it ends (default 0)
//   ecd=<n>           writes INSTSTS.JSON {"ecd":<n>} where the build fetcher reads it: the agent
//                     folder of the AGENTSVC.EXE App Paths entry, else the system drive's root
//   inststs=<text>    writes that text as INSTSTS.JSON instead (a result the setup got wrong)
//   layout=<folder>   lays the product out: copies each file of that Windows folder (scanchk.dat,
//                     MSICONF.DAT, the product's programs) into the install folder
//   appexe=<name>     registers the product's App Paths entry <name> with "Path" the install folder
#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/base/files.h"
#include "platform/base/textconv.h"
#include "platform/base/time.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "standins/programs/standin_common.h"

namespace {

constexpr const wchar_t* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

using standin::told;
using standin::Told;

std::wstring Wide(const std::string& text) {
  WCHAR wide[1024] = {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide, 1024);
  return n > 0 ? std::wstring(wide) : std::wstring();
}

std::wstring WithSlash(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

bool WriteWhole(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

// The agent folder as the build fetcher finds it (either registry view), else "C:\".
std::wstring ResultFolder() {
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kAppPaths) + L"AGENTSVC.EXE";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) continue;
    WCHAR value[MAX_PATH] = {};
    DWORD bytes = sizeof(value) - sizeof(WCHAR);
    DWORD type = 0;
    const LSTATUS read = RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(key);
    if (read == ERROR_SUCCESS && value[0] != L'\0') return WithSlash(value);
  }
  return L"C:\\";
}

// The install folder from the last argument, without the quote the setup's convention leaves.
std::wstring InstallFolder(int argc, char** argv) {
  if (argc < 2) return L"";
  std::wstring folder = Wide(argv[argc - 1]);
  while (!folder.empty() && (folder.back() == L'"' || folder.back() == L' ' || folder.back() == L'\\')) {
    folder.pop_back();
  }
  return WithSlash(folder);
}

bool LayOut(const std::wstring& from, const std::wstring& to) {
  if (to.empty()) return false;
  CreateDirectoryW(to.c_str(), nullptr);
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((WithSlash(from) + L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    ok = CopyFileW((WithSlash(from) + found.cFileName).c_str(), (to + found.cFileName).c_str(), FALSE) && ok;
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return ok;
}

bool RegisterAppPath(const std::wstring& program, const std::wstring& folder) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kAppPaths + program).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LSTATUS set = RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                     static_cast<DWORD>((folder.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return set == ERROR_SUCCESS;
}

// The setup's work; a part that fails ends it with 1603, as a failed installation does.
DWORD Install(int argc, char** argv) {
  const std::wstring target = InstallFolder(argc, argv);
  if (auto layout = told.find("layout"); layout != told.end() && !LayOut(Wide(layout->second), target)) return 1603;
  if (auto app = told.find("appexe"); app != told.end() && !RegisterAppPath(Wide(app->second), target)) return 1603;
  std::string result;
  if (auto text = told.find("inststs"); text != told.end()) {
    result = text->second;
  } else if (auto ecd = told.find("ecd"); ecd != told.end()) {
    result = "{\"ecd\":" + ecd->second + "}";
  }
  if (!result.empty() && !WriteWhole(ResultFolder() + L"INSTSTS.JSON", result)) return 1603;
  return told.count("exit") != 0 ? Told("exit", 0) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Begin(argc, argv);
  standin::RecordStart(argc, argv);
  const DWORD code = Install(argc, argv);
  if (DWORD ms = Told("sleepms", 0)) Sleep(ms);
  // ExitProcess: a code beyond the host's 8 bits still reaches the starter whole.
  ExitProcess(code);
}
