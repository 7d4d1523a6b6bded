/*
 * Flips the current user's EnableAutodial value between 0 and 1, keeping no state of its own: the
 * result of the off call is the only record that there is something to switch back.
 */
#include "agent/core/dialup.h"

#include "platform/registry/registry.h"

namespace {
constexpr const char* kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}  // namespace

int DialUpMessageOFF() {
  RegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.out()) !=
      ERROR_SUCCESS) {
    return 0;
  }
  DWORD value = 0, type = 0, size = sizeof value;
  int switched = 0;
  // A missing value, another type, data over four bytes or 0 all end here with nothing written.
  if (RegQueryValueExA(key.get(), "EnableAutodial", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && value != 0) {
    const DWORD off = 0;
    if (RegSetValueExA(key.get(), "EnableAutodial", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off) ==
        ERROR_SUCCESS) {
      // Set only once the write succeeded, so a failed one calls for no restore.
      switched = 1;
    }
  }
  return switched;
}

// Writes 1 without reading first, so an unpaired call would enable dialling the user had off.
void DialUpMessageON() {
  RegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_SET_VALUE, key.out()) != ERROR_SUCCESS) return;
  const DWORD on = 1;
  RegSetValueExA(key.get(), "EnableAutodial", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
}
