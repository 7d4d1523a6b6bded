/*
 * Supplies the installer's texts and the folder it runs from. A text comes from the message module
 * if it has one, else from the built-in table, and InstallerText then puts the brand, looked up
 * the same way, into it.
 */
#include "setup/installer/settexts.h"

#include <cwchar>

#include "platform/base/module.h"
#include "platform/base/resources.h"

namespace setup {
namespace {

struct BuiltIn {
  UINT id;
  const wchar_t* text;
};

constexpr BuiltIn kBuiltIn[] = {
    {kTextBrand, L"Kestrix"},
    {kTextProductFolder, L"Kestrix"},
    {kTextDefaultProductPath, L"%programfiles%\\Kestrix\\Kestrix"},
    {kTextNotAdministrator,
     L"Logged in user does not have administrative rights for installing this\r\nsoftware.Installation cannot "
     L"proceed further.Aborting installation.\r\nPlease login with administrative rights and try again."},
    {kTextAlreadyInstalled, L"%s Vuzori Dirad already installed"},
    {kTextInstalled, L"%s Vuzori Dirad successfully installed"},
    {kTextInstallFailed, L"%s Vuzori Dirad installation failed"},
    {kTextPackagerCaption, L"%s Vuzori Dirad Installer"},
    {kTextNoDiskSpace, L"There is not enough disk space to install client agent"},
    {kTextUnsupportedSystem, L"%s Vuzori Dirad is not supported for this Operating System."},
    {kTextUninstallName, L"Kestrix Endpoint Security Client"},
    {kTextPublisher, L"Norvale Technologies Ltd."},
};

std::wstring RawText(HMODULE messages, UINT id) {
  if (messages != nullptr) {
    WCHAR buffer[kTextChars] = {};
    // LoadStringW gives 0 for a missing text, which leads to the built-in one; a longer text is
    // cut at 259 characters.
    if (LoadStringW(messages, id, buffer, kTextChars) > 0) return buffer;
  }
  const wchar_t* builtIn = BuiltInText(id);
  return builtIn != nullptr ? builtIn : L"";
}

}  // namespace

const wchar_t* BuiltInText(UINT id) {
  for (const BuiltIn& b : kBuiltIn) {
    if (b.id == id) return b.text;
  }
  return nullptr;
}

std::wstring InstallerText(HMODULE messages, UINT id) {
  std::wstring text = RawText(messages, id);
  const size_t slot = text.find(L"%s");
  // Replaced once and not searched again, so a "%s" inside the brand would stay: "%s Vuzori Dirad
  // successfully installed" becomes "Kestrix Vuzori Dirad successfully installed" with the
  // built-in brand.
  if (slot != std::wstring::npos) text.replace(slot, 2, RawText(messages, kTextBrand));
  return text;
}

bool GetProgramFolder(WCHAR* buffer, DWORD chars) {
  if (buffer == nullptr || chars == 0) return false;
  const DWORD n = GetModuleFileNameW(nullptr, buffer, chars);
  // A path that does not fit is cut and reported as the full buffer size, so n >= chars is a
  // failure.
  if (n == 0 || n >= chars) return false;
  WCHAR* slash = std::wcsrchr(buffer, L'\\');
  if (slash == nullptr) return false;
  slash[1] = L'\0';
  return true;
}

}  // namespace setup
