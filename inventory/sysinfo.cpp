// The system facts the database update needs of its own: the machine's NetBIOS names.
#include "agent/core/textconv.h"
#include "inventory/database.h"
#include "inventory/invlog.h"
#include "platform/netinfo/netbrowse.h"
#include "platform/sysinfo/names.h"

namespace inventory {

// Reads the local machine's computer name and its domain or workgroup name from the workstation
// service and stores them as UTF-8 in the caller's record. When the call fails, *error holds the
// system's own code; when a conversion fails, it holds kErrGeneral. Null arguments return false
// with nothing written.
bool GetSystemNetBiosInfo(SystemRecord* system, uint32_t* error) {
  constexpr const char* kFn = "GetSystemNetBiosInfo()";
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Entry.");
  if (system == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  *error = 0;
  BYTE* buffer = nullptr;
  const DWORD result = NetWkstaGetInfo(nullptr, 102, &buffer);
  if (result != NERR_Success) {
    *error = result;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"NetWkstaGetInfo failed Error : %lu", static_cast<unsigned long>(result));
    return false;
  }
  const auto* info = reinterpret_cast<const WKSTA_INFO_102*>(buffer);
  bool ok = true;
  if (!ConvertWideCharToUTF8(info->wki102_computername, system->strComputerName)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for strComputerName.");
    ok = false;
  } else if (!ConvertWideCharToUTF8(info->wki102_langroup, system->strDomainName)) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for strDomainName.");
    ok = false;
  }
  // Both names point into this buffer, so it is freed only after the conversions, and before the
  // check so that a failed conversion releases it too.
  NetApiBufferFree(buffer);
  if (!ok) {
    *error = kErrGeneral;
    return false;
  }
  INV_LOG(LOG_LEVEL_DEBUG, kFn, L"Exit.");
  return true;
}

}  // namespace inventory
