/*
 * Plays the part of Windows start-up for a simulated machine: it works through the pending file
 * operations in the registry, then clears them and the restart request. PendingTexts reads the
 * stored list as flat texts, which RestartMachine takes two at a time as source and target, in
 * stored order. A failed operation becomes a line of the report and does not stop the ones after
 * it.
 */
#include "tools/sysroot/restart.h"

#include <string>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"

namespace sysroot {
namespace {

constexpr const wchar_t* kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* kPendingValue = L"PendingFileRenameOperations";
constexpr const wchar_t* kShutdownKey = L"SYSTEM\\SimulatedMachine\\Shutdown";

// The texts of a REG_MULTI_SZ value, in order (empty texts kept: they mark deletions).
std::vector<std::wstring> PendingTexts() {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPendingValue, RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  // The first call only asked for the size. The two extra zeros keep the scan below inside the
  // buffer even if the stored data lacks its terminators.
  std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 2, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPendingValue, RRF_RT_REG_MULTI_SZ, nullptr, data.data(),
                   &bytes) != ERROR_SUCCESS) {
    return {};
  }
  const size_t units = bytes / sizeof(wchar_t);
  std::vector<std::wstring> texts;
  // Pairs of texts: a deletion's empty target must not end the list early.
  for (size_t at = 0; at < units;) {
    std::wstring text(data.data() + at);
    at += text.size() + 1;
    texts.push_back(text);
  }
  // Deleting C:\a is stored as the path, an empty target and the list's closing zero, which the
  // loop reads as three texts. An odd count ending in an empty text shows that the last one is the
  // terminator; without this the pairs would still line up, but a stray text would remain.
  if (texts.size() % 2 == 1 && texts.back().empty()) texts.pop_back();  // the list's own terminator
  return texts;
}

std::wstring WithoutPrefix(std::wstring path) {
  if (!path.empty() && path[0] == L'!') path.erase(0, 1);
  if (path.rfind(L"\\??\\", 0) == 0) path.erase(0, 4);
  return path;
}

}  // namespace

bool RestartMachine(std::string* report, std::string* error) {
  std::string lines;
  const std::vector<std::wstring> texts = PendingTexts();
  // Stops before a last source that has no partner.
  for (size_t i = 0; i + 1 < texts.size(); i += 2) {
    const std::wstring source = WithoutPrefix(texts[i]);
    const std::wstring& target = texts[i + 1];
    bool done = false;
    if (target.empty()) {
      // INVALID_FILE_ATTRIBUTES has all bits set and would pass for a directory, so it is ruled
      // out before the directory bit is tested.
      const DWORD attributes = GetFileAttributesW(source.c_str());
      done = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                 ? RemoveDirectoryW(source.c_str()) != FALSE
                 : DeleteFileW(source.c_str()) != FALSE;
      lines += (done ? "deleted " : "could not delete ") + plat::WideToUtf8Lossy(source) + "\n";
    } else {
      // The mark is read from the raw target, because WithoutPrefix removes it. Without the mark
      // an existing target makes the move fail.
      const DWORD flags = MOVEFILE_COPY_ALLOWED | (target[0] == L'!' ? MOVEFILE_REPLACE_EXISTING : 0);
      done = MoveFileExW(source.c_str(), WithoutPrefix(target).c_str(), flags) != FALSE;
      lines += (done ? "moved " : "could not move ") + plat::WideToUtf8Lossy(source) + " to " +
               plat::WideToUtf8Lossy(WithoutPrefix(target)) + "\n";
    }
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, kPendingValue);
    RegCloseKey(key);
  }
  const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kShutdownKey);
  // A missing key is fine: no restart request had been recorded.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    if (error != nullptr) *error = "cannot clear the restart request (" + std::to_string(status) + ")";
    return false;
  }
  if (report != nullptr) *report = lines;
  return true;
}

}  // namespace sysroot
