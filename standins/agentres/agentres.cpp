#include "standins/agentres/agentres.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "platform/base/resources.h"
#include "standins/common/module_file.h"

namespace {

struct Text {
  UINT id;
  const wchar_t* text;
};

// The texts of every number the agent, its installer, download, removal and helper programs read,
// with the same wording as their built-in texts (a caller that uses a text as a format gets the same
// arguments' places). The build fetcher's activity texts end a record, so they carry its line end.
constexpr Text kBuiltInTexts[] = {
    {agentres::kLanguageId, L"1033"},
    {agentres::kBrandName, L"Kestrix"},
    // The installer.
    {3000, L"Kestrix Endpoint Security"},
    {3002, L"Kestrix"},
    {3004, L"%programfiles%\\Kestrix\\Kestrix"},
    {3007,
     L"Logged in user does not have administrative rights for installing this\r\nsoftware.Installation cannot "
     L"proceed further.Aborting installation.\r\nPlease login with administrative rights and try again."},
    {3040, L"%s Vuzori Dirad already installed"},
    {3041, L"%s Vuzori Dirad successfully installed"},
    {3042, L"%s Vuzori Dirad installation failed"},
    {3043, L"%s Vuzori Dirad Installer"},
    {3044, L"There is not enough disk space to install client agent"},
    {3045, L"%s Vuzori Dirad is not supported for this Operating System."},
    {144, L"Kestrix Endpoint Security Client"},
    {3137, L"Norvale Technologies Ltd."},
    // The build fetcher's activity records and its date and time pictures.
    {4001, L"Downloading %s Build.\r\n"},
    {4002, L"Downloading %s Build Successful.\r\n"},
    {4003, L"Downloading %s Build failed.\r\n"},
    {4004, L"Installation path not found.\r\n"},
    {4005, L"Calling %s Installation.\r\n"},
    {4006, L"%s Installation Result not found.\r\n"},
    {4007, L"%s Installation Successful.\r\n"},
    {4008, L"%s Installation Failed.\r\n"},
    {4009, L"UnInstalling Previous version.\r\n"},
    {4010, L"UnInstallation call successful.\r\n"},
    {4011, L"UnInstalling Previous version failed.\r\n"},
    {4012, L"Calling VZClean.\r\n"},
    {4013, L"VZClean not found.\r\n"},
    {4014, L"Reboot Required.\r\n"},
    {4015, L"Disk space not avalible.\r\n"},
    {4016, L"Unable to retrieve temp folder path.\r\n"},
    {4017, L"Unable to create temp folder with unique name.\r\n"},
    {4018, L"Unable to extract to temp folder / Insufficient disk space.\r\n"},
    {4019, L"Installation data file is corrupt.\r\n"},
    {4020, L"Reboot required. Self Protection is running.\r\n"},
    {4021, L"Setup file is corrupt.\r\n"},
    {3155, L"Network connectivity error.\r\n"},
    {3156, L"Internal network error.\r\n"},
    {3157, L"Server file not found.\r\n"},
    {3158, L"Server is down.\r\n"},
    {111, L"Restarting automatically.\r\n"},
    {3100, L"1033"},
    {3121, L"1"},
    {3098, L"dd/MM/yyyy"},
    {3099, L"HH:mm:ss"},
    // The uninstaller.
    {140, L"Kestrix Endpoint Security Client Uninstaller"},
    {141, L"Invalid password"},
    {142, L"Kestrix Endpoint Security Client Uninstalled Successfully."},
    {143, L"Build download is in progress. Hence Uninstallation Aborted."},
    {1101, L"Failed - Restricted user"},
    {4158, L"Enter Password"},
    {109, L"O&k"},
    {110, L"&Cancel"},
    // The installer package's custom actions.
    {4122, L"A general failure occurred during compatibility check."},
    {4123, L"%s Vuzori Dirad uninstaller is already running."},
    {4124, L"%s installation is in progress. Please try uninstalling after some time."},
    {4125, L"%s Vuzori Dirad installation verification failed."},
    // The restart prompt and the identity reset tool.
    {113, L"Your computer will restart in "},
    {114, L"minutes."},
    {116,
     L"Your computer needs restart to finish Kestrix Endpoint Security upgrade process.\r\nYour computer will "
     L"automatically restart at the end of the countdown. Meanwhile you can save your work.\r\nIf you have already "
     L"saved everything, you can restart now."},
    {3126,
     L"%s Remote installation is in process. System reboot is needed to continue the installation process.\r\n\r\n"
     L"Please reboot your system to complete the remote installation of %s.\r\n\r\nFor more information, contact "
     L"your System Administrator.\r\n"},
    {3125,
     L"Your System is found to be infected during remote installation of %s.\r\n\r\n%s Boot time scan is scheduled "
     L"to execute and disinfect your system from viruses on next boot.\r\n\r\nPlease reboot the system to disinfect "
     L"now.\r\n\r\nFor more information, contact your System Administrator.\r\n"},
    {3127, L"%s Vuzori Dirad setup is corrupt or inconsistent.\r\nPlease reinstall %s Vuzori Dirad.\r\n"},
    {3169, L"Installation of %s client failed. Restart your computer to complete the installation.\r\n"},
    {117, L"&Restart Now"},
    {3034, L"Cl&ose"},
    {3129, L"Internal Error"},
};

// The text of `id`: from the settings file beside the module when it lists the number, else the
// built-in one. False when the module has no text of that number.
bool Lookup(UINT id, std::wstring& text) {
  std::wstring ini;
  if (standins::FileBesideModule(reinterpret_cast<const void*>(&Lookup), agentres::kSettingsFile, ini) &&
      standins::ReadModuleSetting(ini, agentres::kSection, std::to_wstring(id).c_str(), text)) {
    return true;
  }
  for (const Text& t : kBuiltInTexts) {
    if (t.id == id) {
      text = t.text;
      return true;
    }
  }
  return false;
}

}  // namespace

// The module's string table, as the platform's LoadString reads it.
STANDIN_API int PlatStringResourceW(UINT id, WCHAR* buffer, int chars) {
  try {
    std::wstring text;
    if (buffer == nullptr || chars < 1 || !Lookup(id, text)) return -1;
    const size_t n = std::min(text.size(), static_cast<size_t>(chars - 1));
    text.copy(buffer, n);
    buffer[n] = L'\0';
    return static_cast<int>(n);
  } catch (...) {
    return -1;
  }
}

// Keeps the signature the layer calls through in step with the layer's declaration.
static_assert(std::is_same_v<decltype(&PlatStringResourceW), STRING_RESOURCE_READER>);
