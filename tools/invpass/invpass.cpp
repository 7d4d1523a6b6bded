// invpass: one inventory pass in the simulated machine named by AGENT_SYSROOT, in the protection
// product's place.
//
//   invpass [--flags N] [--add-program NAME] [--agent-folder DIR]
//
// Lays the product folder out when it is missing (Scanner.exe's App Paths entry, REPORT\, the report
// module stand-in), adds an Uninstall entry when asked, loads hwinventory.dll, calls
// InitAssetEnumeration(N) and prints its result and the report lines the pass added.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe";
constexpr const wchar_t* kProductFolder = L"C:\\Program Files\\Norvale\\Scanner\\";
// The same folder as kProductFolder, but relative to the machine's root on this host, with drive
// C: as the directory "c". The two must change together, or the registry would name a folder other
// than the one laid out here.
constexpr const char* kProductHost = "c/Program Files/Norvale/Scanner";
constexpr const wchar_t* kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Creates the key under HKEY_LOCAL_MACHINE or opens the one there, so a repeated run just
// overwrites the value. The handle is closed whether or not the value could be set.
bool SetText(const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  // The size is in bytes and takes in the terminating null, as REG_SZ data should: a text of 4
  // characters is stored as 5 units.
  const LSTATUS rc = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                    static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(handle);
  return rc == ERROR_SUCCESS;
}

// A file that does not exist yields no lines, so the count before a first pass is 0.
std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Usage() {
  std::fprintf(stderr, "usage: invpass [--flags N] [--add-program NAME] [--agent-folder DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned flags = 0;
  std::string program;
  fs::path agent = AGENT_BIN_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a last argument standing alone is an error whatever its name.
    if (i + 1 >= argc) return Usage();
    if (arg == "--flags") {
      // Base 0 takes decimal, 0x hex and leading-zero octal. The mask keeps what fits the BYTE
      // parameter: 0x1FF becomes 0xFF.
      flags = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0)) & 0xFF;
    } else if (arg == "--add-program") {
      program = argv[++i];
    } else if (arg == "--agent-folder") {
      agent = argv[++i];
    } else {
      return Usage();
    }
  }
  const auto root = plat::SysrootDir();
  if (!root) {
    std::fprintf(stderr, "invpass: AGENT_SYSROOT names no simulated machine\n");
    return 1;
  }
  const fs::path product = fs::path(*root) / kProductHost;
  std::error_code ec;
  fs::create_directories(product / "REPORT", ec);
  // A module already in place is kept, so a newer one in the agent folder does not replace it.
  if (!fs::exists(product / "reportsink.dll")) fs::copy_file(agent / "reportsink.dll", product / "reportsink.dll", ec);
  if (ec || !SetText(kAppPaths, L"Path", kProductFolder)) {
    std::fprintf(stderr, "invpass: cannot lay the product folder out: %s\n", ec.message().c_str());
    return 1;
  }
  if (!program.empty()) {
    const std::wstring name(program.begin(), program.end());
    if (!SetText(kUninstall + name, L"DisplayName", name) ||
        !SetText(kUninstall + name, L"UninstallString", L"C:\\uninstall.exe")) {
      std::fprintf(stderr, "invpass: cannot add the Uninstall entry\n");
      return 1;
    }
    std::printf("added Uninstall entry \"%s\"\n", program.c_str());
  }
  void* module = dlopen((agent / "hwinventory.dll").c_str(), RTLD_NOW);
  // A library that did not load and a missing export both end as a null pointer, handled by one
  // branch.
  auto pass = module == nullptr ? nullptr : reinterpret_cast<BYTE (*)(BYTE)>(dlsym(module, "InitAssetEnumeration"));
  if (pass == nullptr) {
    std::fprintf(stderr, "invpass: cannot load hwinventory.dll: %s\n", dlerror());
    return 1;
  }
  // Counted before the call, as the file may hold lines from earlier passes: with 3 before and 5
  // after, 2 were added and indexes 3 and 4 are printed.
  const size_t before = Lines(product / "reportsink.jsonl").size();
  const BYTE ok = pass(static_cast<BYTE>(flags));
  const auto lines = Lines(product / "reportsink.jsonl");
  std::printf("InitAssetEnumeration(0x%X) = %s; reportsink lines added: %zu\n", flags, ok ? "true" : "false",
              lines.size() - before);
  for (size_t i = before; i < lines.size(); ++i) std::printf("%s\n", lines[i].c_str());
  dlclose(module);
  return ok ? 0 : 1;
}
