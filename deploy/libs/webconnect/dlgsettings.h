// The proxy settings dialog: proxy on or off, its type, server, port, user name and password,
// loaded from "inet.cfg" in the running program's folder and saved there on OK.
#pragma once

#include <string>

#include "deploy/libs/webconnect/inetconfig.h"
#include "platform/ui/dialog.h"

namespace webconnect {

// Template 134's control ids.
inline constexpr int kIdType = 1000;
inline constexpr int kIdUser = 1026;
inline constexpr int kIdPassword = 1027;
inline constexpr int kIdUseProxy = 1036;
inline constexpr int kIdServer = 1037;
inline constexpr int kIdPort = 1039;
inline constexpr int kDialogTemplate = 134;

// The string table.
inline constexpr UINT kTextBadProxy = 1;
inline constexpr UINT kTextBadUser = 2;

const DlgTemplate& SettingsTemplate();

class DlgSettings : public DialogBase {
 public:
  DlgSettings();
  ~DlgSettings() override = default;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCommand(int id, int notification) override;

 private:
  void OnUseProxy();
  void OnTypeChanged();
  bool Validate();
  void FillControls();
  void EnableProxyFields(bool enable);
  std::wstring Text(int id) const;

  std::string path_;  // "inet.cfg" beside the running program, in the ANSI code page
  InetConfig record_;
};

// A message text of this module; a missing one shows the "Live Update" box and gives "".
std::wstring LoadMessage(UINT id);

}  // namespace webconnect
