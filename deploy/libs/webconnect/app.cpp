// The module's application object and its message texts.
#include <cwchar>
#include <type_traits>

#include "deploy/libs/webconnect/dlgsettings.h"
#include "deploy/libs/webconnect/webconnect_internal.h"
#include "platform/base/resources.h"
#include "platform/ui/app.h"

namespace webconnect {

class CWebconnectApp final : public ModuleApp {
 public:
  CWebconnectApp() : ModuleApp(nullptr) {}
};

namespace {

// The one application object of the module, made when the library is loaded.
CWebconnectApp theApp;

// Starts it once made, ends it when the library goes.
struct AppLifetime {
  AppLifetime() { theApp.InitInstance(); }
  ~AppLifetime() { theApp.ExitInstance(); }
} lifetime;

}  // namespace

const ModuleApp& TheApp() { return theApp; }

}  // namespace webconnect

// The string table.
WEBCONNECT_API int PlatStringResourceW(UINT id, WCHAR* buffer, int chars) {
  const wchar_t* text = nullptr;
  switch (id) {
    case webconnect::kTextBadProxy:
      text = L"Please enter valid proxy configuration.";
      break;
    case webconnect::kTextBadUser:
      text = L"Please enter valid user name.";
      break;
    default:
      return -1;
  }
  const int n = static_cast<int>(std::min<size_t>(std::wcslen(text), static_cast<size_t>(chars - 1)));
  std::wmemcpy(buffer, text, static_cast<size_t>(n));
  buffer[n] = L'\0';
  return n;
}
static_assert(std::is_same_v<decltype(&PlatStringResourceW), STRING_RESOURCE_READER>);

WEBCONNECT_API BOOL ShowInetSettingsDlg(InetConfigRecord* record) {
  webconnect::DlgSettings dialog;
  if (dialog.DoModal() != IDOK) return FALSE;
  // The caller gets the console's settings, not the dialog's.
  GetInetConfig(record);
  return TRUE;
}
