// Stands in for the programs the pre-install library starts (buildfetch.exe, agentremove.exe): it
// records the arguments it was given in "<program name>.args" at the top of the system root, one a
// line, in a file only its owner may read (the removal request's arguments hold a credential). The
// file is written beside and renamed into place, so a reader never sees half of it.
//
// As buildfetch.exe, while the file "buildfetch.hold" exists at the top of the system root, it holds
// its single-instance event Global\buildfetch_1.0 (and writes "buildfetch.held" once it does).
// As agentremove.exe it checks its last argument as the removal program checks the caller's key and
// writes [UNINST] STATUS 1 (valid) or 114 (invalid) into the INI file its second argument names.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/core/ciphertext.h"
#include "platform/base/module.h"
#include "platform/kernel/sync.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/clientdb/persistinfo.h"

namespace {

bool WriteOwnerOnly(const std::string& path, const std::string& text) {
  const std::string temp = path + "." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// The first value of the key: the product's data text from its information module when the product
// is installed, else the MAC address text.
bool FirstValue(char* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return getMAC(value, 260);
  }
  WCHAR folder[261] = {};
  DWORD bytes = 520;
  const LSTATUS status = RegQueryValueExW(key, L"Path", nullptr, nullptr, reinterpret_cast<BYTE*>(folder), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  folder[259] = L'\0';
  HMODULE module =
      LoadLibraryExW((std::wstring(folder) + L"prodquery.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return false;
  using Gsv = BOOL (*)(char*, void*);
  auto gsv = reinterpret_cast<Gsv>(GetProcAddress(module, "GSV"));
  char detail[272] = {};
  const bool ok = gsv != nullptr && gsv(value, detail);
  FreeLibrary(module);
  return ok;
}

bool ValidKey(const char* credential) {
  if (credential == nullptr || *credential == '\0') return false;
  char guid[100] = {};
  GetClientGUID(guid, sizeof(guid));
  char value[260] = {};
  if (!FirstValue(value)) return false;
  BYTE key[260] = {};
  DWORD keyBytes = sizeof(key);
  if (!DeriveMasterKey(value, guid, key, &keyBytes)) return false;
  const std::string expected = std::string("{\"pgval\":\"") + value + "\", \"cgval\":\"" + guid + "\"}";
  std::string plain;
  return DecipherText(std::string_view(reinterpret_cast<char*>(key), keyBytes), credential, plain) ==
             CipherTextStatus::kOk &&
         plain == expected;
}

void HoldBusyEvent(const std::string& root) {
  const std::string hold = root + "/buildfetch.hold";
  if (!std::filesystem::exists(hold)) return;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\buildfetch_1.0");
  if (event == nullptr) return;
  WriteOwnerOnly(root + "/buildfetch.held", "held\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists(hold) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CloseHandle(event);
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("AGENT_SYSROOT");
  if (root == nullptr || argc < 1) return 2;
  std::string name = argv[0];
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
  if (name == "agentremove.exe" && argc >= 3) {
    const char* status = ValidKey(argv[argc - 1]) ? "1" : "114";
    WritePrivateProfileStringA("UNINST", "STATUS", status, argv[2]);
  }
  if (!WriteOwnerOnly(std::string(root) + "/" + name + ".args", text)) return 4;
  if (name == "buildfetch.exe") HoldBusyEvent(root);
  return 0;
}
