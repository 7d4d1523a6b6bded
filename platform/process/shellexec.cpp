/*
 * Starts a program from a shell-style request. The wide function does the work: it strips quotes
 * around the file name, accepts nothing but the open verb on an .exe name, builds a command line
 * and hands it to CreateProcessW. The narrow function converts its texts, calls the wide one and
 * copies the two result fields back. Once the wide function has accepted the structure, a failure
 * is told twice, as a shell code in hInstApp and as the last error.
 */
#include "platform/process/shellexec.h"

#include <cwctype>
#include <string>

#include "platform/base/textconv.h"
#include "platform/process/process.h"

namespace {

// The shell takes a file name in quotes as the name within them.
std::wstring Unquoted(const std::wstring& file) {
  // The length test keeps a lone quote from counting as both the opening and the closing one,
  // which would make size() - 2 wrap around.
  if (file.size() >= 2 && file.front() == L'"' && file.back() == L'"') return file.substr(1, file.size() - 2);
  return file;
}

bool EndsWithExe(const std::wstring& file) {
  if (file.size() < 4) return false;
  std::wstring tail = file.substr(file.size() - 4);
  for (wchar_t& c : tail) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return tail == L".exe";
}

bool VerbIsOpen(const WCHAR* verb) {
  if (verb == nullptr || *verb == L'\0') return true;
  std::wstring v(verb);
  for (wchar_t& c : v) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return v == L"open";
}

// The shell codes are coarser than the system errors: one without a match here, such as
// ERROR_BAD_EXE_FORMAT, becomes SE_ERR_OOM, while the last error set by Fail keeps the exact
// cause.
HINSTANCE ShellCode(LONG error) {
  int code = SE_ERR_OOM;
  if (error == ERROR_FILE_NOT_FOUND) code = SE_ERR_FNF;
  if (error == ERROR_PATH_NOT_FOUND) code = SE_ERR_PNF;
  if (error == ERROR_ACCESS_DENIED) code = SE_ERR_ACCESSDENIED;
  if (error == ERROR_NO_ASSOCIATION) code = SE_ERR_NOASSOC;
  return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code));
}

BOOL Fail(SHELLEXECUTEINFOW* info, LONG error) {
  info->hInstApp = ShellCode(error);
  SetLastError(static_cast<DWORD>(error));
  return FALSE;
}

}  // namespace

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW) || info->lpFile == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->hProcess = nullptr;
  const std::wstring file = Unquoted(info->lpFile);
  if (!VerbIsOpen(info->lpVerb) || !EndsWithExe(file)) return Fail(info, ERROR_NO_ASSOCIATION);

  // The quotes keep a path with spaces together as the first argument: C:\My App\a.exe with /s
  // gives "C:\My App\a.exe" /s.
  std::wstring commandLine = L"\"" + file + L"\"";
  if (info->lpParameters != nullptr && *info->lpParameters != L'\0')
    commandLine += L" " + std::wstring(info->lpParameters);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(info->nShow);
  PROCESS_INFORMATION process = {};
  const WCHAR* directory = info->lpDirectory != nullptr && *info->lpDirectory != L'\0' ? info->lpDirectory : nullptr;
  if (!CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, directory, &startup,
                      &process)) {
    return Fail(info, static_cast<LONG>(GetLastError()));
  }
  // Closing a handle does not end the program. The structure has no field for the thread, so its
  // handle is closed in either case; the process handle passes to the caller if the mask asks for
  // it.
  CloseHandle(process.hThread);
  if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0) {
    info->hProcess = process.hProcess;
  } else {
    CloseHandle(process.hProcess);
  }
  // Success is a value above 32; this is no real module handle.
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
  return TRUE;
}

BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info) {
  if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOA) || info->lpFile == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Each text converted whole; one that is not valid text is refused rather than guessed at.
  std::wstring verb, file, parameters, directory;
  auto convert = [](const char* in, std::wstring* out) { return in == nullptr || plat::Utf8ToWide(in, *out); };
  if (!convert(info->lpVerb, &verb) || !convert(info->lpFile, &file) || !convert(info->lpParameters, &parameters) ||
      !convert(info->lpDirectory, &directory)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return FALSE;
  }
  SHELLEXECUTEINFOW wide = {};
  wide.cbSize = sizeof(wide);
  wide.fMask = info->fMask;
  wide.hwnd = info->hwnd;
  // A null text stays null in the wide request; the other pointers refer to the local strings,
  // which outlive the call.
  wide.lpVerb = info->lpVerb != nullptr ? verb.c_str() : nullptr;
  wide.lpFile = file.c_str();
  wide.lpParameters = info->lpParameters != nullptr ? parameters.c_str() : nullptr;
  wide.lpDirectory = info->lpDirectory != nullptr ? directory.c_str() : nullptr;
  wide.nShow = info->nShow;
  const BOOL started = ShellExecuteExW(&wide);
  info->hInstApp = wide.hInstApp;
  info->hProcess = wide.hProcess;
  return started;
}
