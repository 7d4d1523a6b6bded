/*
 * Finds a free work-file name by letting the file system refuse the taken ones, and builds random
 * GUID text; both draw on RandomBits, which serialises access to one random device. A file made
 * here is left empty and closed, so its name stays taken until the file is deleted. The work
 * folder is worked out from the host program's path on each call unless an override is set, and
 * g_folderLock guards that override.
 */
#include "comm/serverlink/tempname.h"

#include <cstdio>
#include <mutex>
#include <random>

#include "platform/base/files.h"
#include "platform/base/module.h"

namespace serverlink {
namespace {

std::mutex g_folderLock;
std::wstring g_folderOverride;  // guarded by g_folderLock

// Concurrent calls on one std::random_device are not promised to be safe, so each draw holds the
// lock.
unsigned RandomBits() {
  static std::mutex lock;
  static std::random_device device;
  std::lock_guard<std::mutex> guard(lock);
  return device();
}

}  // namespace

bool MakeTempFile(const std::wstring& folder, const wchar_t* prefix, std::wstring& path) {
  std::wstring base = folder;
  if (!base.empty() && base.back() != L'\\') base.push_back(L'\\');
  base.append(std::wstring(prefix != nullptr ? prefix : L"").substr(0, 3));
  // Start at a random number and walk on: a name taken by another call or process is skipped.
  const unsigned start = RandomBits() & 0xFFFFu;
  // The mask wraps the walk: from FFFE it tries FFFE, FFFF, skips 0 and goes on at 0001, so each
  // value from 1 to FFFF is tried at most once.
  for (unsigned i = 0; i < 0x10000u; ++i) {
    const unsigned unique = (start + i) & 0xFFFFu;
    if (unique == 0) continue;
    wchar_t digits[8];
    std::swprintf(digits, 8, L"%04X", unique);
    const std::wstring candidate = base + digits + L".tmp";
    // CREATE_NEW checks and creates in one step, so two callers cannot both get the same name.
    const HANDLE file =
        CreateFileW(candidate.c_str(), FILE_GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      path = candidate;
      return true;
    }
    const DWORD error = GetLastError();
    // Access denied counts as a taken name, as Windows reports it for a folder of that name. Other
    // errors end the walk with the last error intact.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) return false;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return false;
}

std::string NewGuidText() {
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 4) {
    const unsigned bits = RandomBits();
    for (int j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(bits >> (8 * j));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the standard variant
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::wstring TransferWorkFolder() {
  {
    std::lock_guard<std::mutex> guard(g_folderLock);
    if (!g_folderOverride.empty()) return g_folderOverride;
  }
  wchar_t program[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
  // A result of MAX_PATH means the path was cut short, so it is refused like a failure.
  if (n == 0 || n >= MAX_PATH) return L"";
  std::wstring folder(program, n);
  const size_t slash = folder.rfind(L'\\');
  // The backslash is kept: "C:\Agent\host.exe" gives "C:\Agent\temp".
  folder.erase(slash == std::wstring::npos ? 0 : slash + 1);
  return folder + L"temp";
}

void SetTransferWorkFolderForTests(const std::wstring& folder) {
  std::lock_guard<std::mutex> guard(g_folderLock);
  g_folderOverride = folder;
}

}  // namespace serverlink
