// Opening a URL in the browser named by its App Paths entry.
#include <cstdio>
#include <string>
#include <vector>

#include "deploy/libs/webconnect/webconnect_internal.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace {

constexpr const wchar_t* kBrowserAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";

// A text that can stand as one quoted argument: no quote, no control character.
bool Quotable(const std::wstring& text) {
  for (wchar_t c : text) {
    if (c == L'"' || c < L' ' || c == 0x7F) return false;
  }
  return true;
}

bool BrowserPath(std::wstring& path) {
  WCHAR value[131] = {};
  DWORD bytes = 260;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kBrowserAppPaths, nullptr, RRF_RT_REG_SZ, nullptr, value, &bytes) !=
      ERROR_SUCCESS) {
    return false;
  }
  path = value;
  return !path.empty();
}

}  // namespace

WEBCONNECT_API BOOL VisitURL(LPCWSTR url) {
  std::wstring browser;
  if (url == nullptr || !BrowserPath(browser)) return FALSE;
  // The browser's path and the URL each go as one quoted argument: a URL never adds arguments.
  const std::wstring link = url;
  if (!Quotable(browser) || !Quotable(link)) return FALSE;
  // The limit counts the line as it was before the quotes.
  if (browser.size() + 1 + link.size() > webconnect::kMaxBrowserCommandChars) return FALSE;
  std::wstring line = L"\"" + browser + L"\" \"" + link + L"\"";
  std::vector<WCHAR> commandLine(line.begin(), line.end());
  commandLine.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr,
                      &startup, &process)) {
    const DWORD error = GetLastError();
    wchar_t text[64];
    std::swprintf(text, 64, L"CreateProces Failed, ErrorCode(%lu)", static_cast<unsigned long>(error));
    webconnect::AppendLog(text);
    SetLastError(error);
    return FALSE;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return TRUE;
}
