/*
 * Reads texts of agentres.dll and builds the path of clntdata.ini and the client's language id on
 * them. Both callers go through LoadAgentResText, which loads the module, copies one text and
 * unloads it again, and each treats a missing text its own way: the path fails, the language id
 * becomes 1.
 */
#include "support/agentutil/agentres.h"

#include "platform/base/files.h"
#include "platform/base/module.h"
#include "platform/base/resources.h"
#include "platform/base/userenv.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/agentutil_internal.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/settings.h"

namespace agentutil {

ResourceText LoadAgentResText(UINT id, std::wstring& text) {
  wchar_t root[MAX_PATH] = {};
  std::wstring path;
  if (!GetClientAgentRootDir(root, MAX_PATH) || !JoinPath(root, L"agentres.dll", path)) return ResourceText::kNoModule;
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return ResourceText::kNoModule;
  wchar_t buffer[MAX_PATH] = {};
  const int n = LoadStringW(module, id, buffer, MAX_PATH);
  // buffer holds a copy, so the module can go before the result is looked at, and both outcomes
  // release it.
  FreeLibrary(module);
  if (n <= 0) return ResourceText::kNoText;
  text.assign(buffer, static_cast<size_t>(n));
  return ResourceText::kFound;
}

namespace {

// The data folder's name comes from the installation's own module, but it still names one folder
// below the profile and nothing else.
bool IsPlainFolderName(const std::wstring& name) {
  // An empty name does not get here, since LoadAgentResText reports it as kNoText. A name such as
  // "..\x" or "C:x" is refused for its separator or colon.
  return name != L"." && name != L".." && name.find_first_of(L"\\/:") == std::wstring::npos;
}

}  // namespace
}  // namespace agentutil

bool GetClientDataIniPath(wchar_t* buffer, DWORD characters) {
  using namespace agentutil;
  if (buffer == nullptr || characters == 0) return false;
  // Emptied first, so that each later failure leaves an empty text.
  buffer[0] = L'\0';
  wchar_t profile[MAX_PATH] = {};
  DWORD profileChars = MAX_PATH;
  if (!GetAllUsersProfileDirectoryW(profile, &profileChars)) return false;
  std::wstring name;
  if (LoadAgentResText(kDataFolderText, name) != ResourceText::kFound || !IsPlainFolderName(name)) return false;
  std::wstring folder;
  std::wstring path;
  if (!JoinPath(std::wstring(profile) + L"\\", name, folder) || !JoinPath(folder + L"\\", L"clntdata.ini", path)) {
    return false;
  }
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  // The terminator counts too: a path of 259 characters needs 260. The folder exists by now even
  // if this check fails.
  if (path.size() + 1 > characters) return false;
  path.copy(buffer, path.size());
  buffer[path.size()] = L'\0';
  return true;
}

AGENTUTIL_API bool GetClientLanguageId(DWORD* languageId) {
  return agentutil::Guard([&] {
    using namespace agentutil;
    if (languageId == nullptr) return false;
    std::wstring text;
    switch (LoadAgentResText(kLanguageIdText, text)) {
      case ResourceText::kNoModule:
        // The caller's value stays as it was.
        return false;
      case ResourceText::kNoText:
        text = L"1";
        break;
      case ResourceText::kFound:
        break;
    }
    *languageId = static_cast<DWORD>(Number(text));
    return true;
  });
}
