/*
 * Shows the proxy settings dialog and moves its values between the controls and "inet.cfg". On
 * opening, the file is decoded into record_, which then fills the controls; while the dialog is
 * open the controls hold the current values and record_ is not updated. Ticking the proxy box or
 * choosing another type only changes which fields are enabled and what they contain. OK rebuilds
 * record_ from the controls, saves it to path_ and closes the dialog, while rejected input leaves
 * it open.
 */
#include "deploy/libs/webconnect/dlgsettings.h"

#include <cstdio>
#include <cwchar>
#include <vector>

#include "deploy/libs/webconnect/webconnect_internal.h"
#include "platform/base/module.h"
#include "platform/base/resources.h"

namespace webconnect {

namespace {

constexpr int kTextChars = 260;  // what a field gives: at most 259 characters
constexpr size_t kMaxConfigPathChars = 2047;
constexpr const wchar_t* kCaption = L"Internet Settings";
// A label's position is the type number kept in the record, so a new order would change the
// meaning of saved files.
constexpr const wchar_t* kTypes[] = {L"HTTP Proxy", L"SOCKS V 4", L"SOCKS V 5"};

// "inet.cfg" in the folder of the running program (not of this library).
std::string ConfigPath() {
  std::vector<WCHAR> module(kMaxConfigPathChars + 1);
  const DWORD n = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
  // GetModuleFileNameW returns the full buffer size when it had to cut the path, so that counts as
  // a failure too.
  if (n == 0 || n >= module.size()) return {};
  std::wstring path(module.data(), n);
  // Keeps the folder with its backslash: "C:\App\run.exe" becomes "C:\App\".
  path.erase(path.find_last_of(L'\\') + 1);
  path += L"inet.cfg";
  if (path.size() > kMaxConfigPathChars) return {};
  // Leaves room for four bytes per character and the terminator: 2047 * 4 + 1 = 8189.
  std::vector<char> ansi(kMaxConfigPathChars * 4 + 1);
  if (WideToAnsiString(path.c_str(), ansi.data(), static_cast<int>(ansi.size())) == 0) return {};
  return ansi.data();
}

const wchar_t* PortText(int type) { return type == 0 ? L"80" : L"1080"; }

}  // namespace

// Built once on the first call; the static keeps the returned reference valid for later dialogs.
const DlgTemplate& SettingsTemplate() {
  using K = DlgItemKind;
  static const DlgTemplate t{
      kDialogTemplate,
      kCaption,
      231,
      157,
      L"MS Sans Serif",
      8,
      {
          {IDC_STATIC, K::kStatic,
           L"Change these settings only when this computer reaches the Internet through a SOCKS5 proxy or a "
           L"firewall, or when downloads from the download site fail.",
           7, 8, 214, 25},
          {IDC_STATIC, K::kGroupBox, L"Proxy settings", 7, 38, 217, 92},
          {kIdUseProxy, K::kCheckBox, L"&Use proxy ", 15, 52, 46, 10},
          {IDC_STATIC, K::kStatic, L"Type:", 24, 69, 19, 8},
          {kIdType, K::kComboList, L"", 47, 69, 74, 52},
          {IDC_STATIC, K::kStatic, L"Server:", 21, 87, 22, 10},
          {kIdServer, K::kEdit, L"", 47, 87, 74, 14},
          {IDC_STATIC, K::kStatic, L"Port:", 143, 87, 15, 8},
          {kIdPort, K::kEdit, L"", 163, 87, 52, 14},
          {IDC_STATIC, K::kStatic, L"UserID:", 18, 107, 25, 8},
          {kIdUser, K::kEdit, L"", 47, 107, 74, 14},
          {IDC_STATIC, K::kStatic, L"Password:", 126, 107, 32, 8},
          {kIdPassword, K::kPasswordEdit, L"", 163, 107, 52, 14},
          {IDOK, K::kDefaultButton, L"OK", 115, 136, 50, 14},
          {IDCANCEL, K::kButton, L"Cancel", 174, 136, 50, 14},
      }};
  return t;
}

std::wstring LoadMessage(UINT id) {
  WCHAR text[512] = {};
  // The module is found by its file name, so a library loaded under another name ends in the
  // message box below.
  HMODULE self = GetModuleHandleW(L"WEBCONNECT.DLL");
  if (self != nullptr && LoadStringW(self, id, text, 512) > 0) return text;
  wchar_t box[256];
  std::swprintf(box, 256,
                L"Corrupt or incompatible language specific Live Update.\nPlease contact the vendor and report this "
                L"problem. MsgID (%d)",
                static_cast<int>(id));
  MessageBoxW(nullptr, box, L"Live Update", MB_OK | MB_ICONERROR);
  return {};
}

DlgSettings::DlgSettings() : DialogBase(SettingsTemplate()) {}

BOOL DlgSettings::OnInitDialog() {
  DialogBase::OnInitDialog();
  path_ = ConfigPath();
  // Without a readable file the dialog starts from a cleared record instead of failing to open.
  if (path_.empty() || !LoadConfigFile(path_, record_)) record_.Clear();
  for (const wchar_t* type : kTypes) AddComboString(kIdType, type);
  // The labels must be in the list before FillControls, which selects the saved type by index.
  SetComboSel(kIdType, 0);
  FillControls();
  return TRUE;
}

void DlgSettings::FillControls() {
  if (record_.useProxy == 1) {
    CheckDlgButton(kIdUseProxy, BST_CHECKED);
    EnableDlgItem(kIdServer, TRUE);
    EnableDlgItem(kIdPort, TRUE);
    SetDlgItemTextW(kIdServer, record_.server.c_str());
    SetDlgItemTextW(kIdPort, std::to_wstring(record_.port).c_str());
    SetComboSel(kIdType, record_.type);
  } else {
    EnableProxyFields(false);
  }
  // User name and password are filled in only for a proxy in use whose type is not kTypeSocks5.
  if (record_.type == kTypeSocks5 || record_.useProxy != 1) {
    EnableDlgItem(kIdUser, FALSE);
    EnableDlgItem(kIdPassword, FALSE);
  } else {
    EnableDlgItem(kIdUser, TRUE);
    EnableDlgItem(kIdPassword, TRUE);
    SetDlgItemTextW(kIdUser, record_.user.c_str());
    SetDlgItemTextW(kIdPassword, record_.password.c_str());
  }
}

// Switches all five fields together. Enabling after a tick goes field by field in OnUseProxy,
// because the credentials depend on the type.
void DlgSettings::EnableProxyFields(bool enable) {
  for (int id : {kIdServer, kIdPort, kIdType, kIdUser, kIdPassword}) EnableDlgItem(id, enable ? TRUE : FALSE);
}

void DlgSettings::OnCommand(int id, int notification) {
  if (id == kIdUseProxy && notification == BN_CLICKED) OnUseProxy();
  if (id == kIdType && notification == CBN_SELCHANGE) OnTypeChanged();
}

void DlgSettings::OnUseProxy() {
  if (IsDlgButtonChecked(kIdUseProxy) != BST_CHECKED) {
    // The texts stay in the disabled fields; Validate ignores them while the box is not ticked.
    EnableProxyFields(false);
    return;
  }
  const int type = GetComboSel(kIdType);
  EnableDlgItem(kIdServer, TRUE);
  EnableDlgItem(kIdPort, TRUE);
  EnableDlgItem(kIdType, TRUE);
  // Ticking the box replaces the port by the type's default: 8080 loaded for an HTTP proxy becomes
  // 80 after unticking and ticking again.
  SetDlgItemTextW(kIdPort, PortText(type));
  // For kTypeSocks5 both fields stay disabled, as they were while the box was not ticked.
  if (type != kTypeSocks5) {
    EnableDlgItem(kIdUser, TRUE);
    EnableDlgItem(kIdPassword, TRUE);
  }
}

void DlgSettings::OnTypeChanged() {
  const int type = GetComboSel(kIdType);
  // Credentials entered for one type are not carried over to another.
  SetDlgItemTextW(kIdUser, L"");
  SetDlgItemTextW(kIdPassword, L"");
  EnableDlgItem(kIdUser, type != kTypeSocks5 ? TRUE : FALSE);
  EnableDlgItem(kIdPassword, type != kTypeSocks5 ? TRUE : FALSE);
  SetDlgItemTextW(kIdPort, PortText(type));
}

std::wstring DlgSettings::Text(int id) const {
  WCHAR text[kTextChars] = {};
  GetDlgItemTextW(id, text, kTextChars);
  std::wstring result = text;
  std::fill(std::begin(text), std::end(text), L'\0');
  return result;
}

bool DlgSettings::Validate() {
  // Starting from a cleared record means that OK with the box unticked also removes the saved
  // server and credentials from the file.
  record_.Clear();
  if (IsDlgButtonChecked(kIdUseProxy) != BST_CHECKED) return true;
  const std::wstring server = Text(kIdServer);
  const std::wstring port = Text(kIdPort);
  // wcstol stops at the first character that is not a digit: "80x" gives 80, while "abc" gives 0
  // and is rejected.
  const long value = std::wcstol(port.c_str(), nullptr, 10);
  if (server.empty() || port.empty() || value == 0) {
    const std::wstring message = LoadMessage(kTextBadProxy);
    MessageBoxW(nullptr, message.c_str(), kCaption, MB_OK | MB_ICONERROR);
    return false;
  }
  record_.useProxy = 1;
  record_.server = server;
  record_.port = static_cast<WORD>(value & 0xFFFF);
  const int type = GetComboSel(kIdType);
  // A negative index, with nothing selected, counts as type 0.
  record_.type = static_cast<BYTE>(type < 0 ? 0 : type);
  // No type asks for a user name: a proxy may take none.
  if (record_.type == kTypeSocks5) return true;
  record_.user = Text(kIdUser);
  record_.password = Text(kIdPassword);
  return true;
}

void DlgSettings::OnOK() {
  // Returning without EndDialog keeps the dialog open, so the entries can be corrected.
  if (!Validate()) return;
  // A failed save is not reported: the dialog closes with OK all the same.
  if (!path_.empty()) SaveConfigFile(path_, record_);
  record_.Clear();
  EndDialog(IDOK);
}

}  // namespace webconnect
