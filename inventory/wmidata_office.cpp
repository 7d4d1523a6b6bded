// The WMI reader's licensing queries: Office's partial keys and licence states, one per version.
#define INV_SOURCE "wmidata.cpp"

#include <cwctype>

#include "agent/core/textconv.h"
#include "inventory/database.h"
#include "inventory/invlog.h"
#include "inventory/wmidata.h"
#include "inventory/wmiget.h"

namespace inventory {
namespace {

// Collects Office licences from two WMI licensing classes and reduces them to the caller's list of
// programs. GetWmiMSPartialKeyInfo runs LicensingQuery once per class; both runs append to one
// list, which GetMSOfficeValidKey then turns into the result. A class that isn't there counts as
// an empty answer, so the outcome must be read from the return value and not from *error.
constexpr HRESULT kProviderLoadFailure = static_cast<HRESULT>(0x80041013L);

// The decimal number that starts at the first digit of the name; 0 without a digit.
int32_t VersionOf(const std::string& name) {
  // Only the first run of digits counts: "Office 16, Office16ProPlus" gives 16.
  const size_t digit = name.find_first_of("0123456789");
  if (digit == std::string::npos) return 0;
  int64_t value = 0;
  // Stops as soon as the value passes INT32_MAX, long before 64 bits could overflow. "99999999999"
  // therefore ends up as 2147483647.
  for (size_t i = digit; i < name.size() && name[i] >= '0' && name[i] <= '9' && value <= INT32_MAX; ++i)
    value = value * 10 + (name[i] - '0');
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

}  // namespace

// Appends to the list and never clears it. The caller must have checked ready_, as Query uses the
// connection unchecked. It may return true with *error set, when the class is missing.
bool CWmiData::LicensingQuery(const wchar_t* text, const char* nameFailure, std::vector<LicensingInfo>& list,
                              uint32_t* error) {
  constexpr const char* kFn = "CWmiData::GetWmiMSPartialKeyInfo";
  IEnumWbemClassObject* enumerator = nullptr;
  // Without the immediate-return flag the call waits for the query, so a missing class shows up in
  // hr here, where it can be told from a real failure.
  const HRESULT hr = Query(text, WBEM_FLAG_FORWARD_ONLY, &enumerator);
  if (FAILED(hr)) {
    *error = static_cast<uint32_t>(hr) & 0xFFFFu;
    // The licensing classes are missing on older systems and without Office: that is no failure.
    if (hr == WBEM_E_NOT_FOUND || hr == WBEM_E_INVALID_CLASS || hr == kProviderLoadFailure) {
      INV_LOG(LOG_LEVEL_ERROR, kFn,
              L"ExecQuery failed Error WBEM_E_NOT_FOUND or WBEM_E_INVALID_CLASS or WBEM_E_PROVIDER_LOAD_FAILURE : %lu "
              L"HRESULT : %lu",
              static_cast<unsigned long>(*error), static_cast<unsigned long>(static_cast<uint32_t>(hr)));
      return true;
    }
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"ExecQuery failed Error : %lu Hresult : %lu", static_cast<unsigned long>(*error),
            static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    return false;
  }
  WmiObjects objects(enumerator);
  while (objects.Next()) {
    IWbemClassObject* object = objects.object;
    WmiValue key;
    WmiValue name;
    // A product with no key installed has a null partial key and is skipped, as is one without a
    // text name.
    if (!key.Read(object, L"PartialProductKey") || !name.Read(object, L"Name") || !name.IsText()) continue;
    // The match is case-sensitive and keeps Windows' own licences, which share the first class,
    // out of the list.
    if (name.Text().find(L"Office") == std::wstring::npos) continue;
    LicensingInfo record;
    std::string converted;
    if (!ConvertWideCharToUTF8(name.Text().c_str(), converted)) {
      INV_LOGA(LOG_LEVEL_ERROR, kFn, "%s", nameFailure);
      *error = kErrGeneral;
      return false;
    }
    if (!ConvertWideCharToUTF8(key.Text().c_str(), record.PartialProductKey)) {
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"ConvertWideCharToUTF8 failed for Caption");
      *error = kErrGeneral;
      return false;
    }
    INV_LOG(LOG_LEVEL_DEBUG, kFn, L"objLicensingInfo Name :%s ", name.Text().c_str());
    record.Version = VersionOf(converted);
    INV_LOG(LOG_LEVEL_DEBUG, kFn, L"objLicensingInfo %lu", static_cast<unsigned long>(record.Version));
    WmiValue status;
    // The entry is added only here, so a product without a numeric licence status is dropped.
    if (status.Read(object, L"LicenseStatus") && (status.v.vt == VT_I4 || status.v.vt == VT_UI4)) {
      record.LicenseStatus = status.v.lVal;
      list.push_back(record);
    }
  }
  return true;
}

bool CWmiData::GetWmiMSPartialKeyInfo(std::vector<OfficeProgram>* office, uint32_t* error) {
  constexpr const char* kFn = "CWmiData::GetWmiMSPartialKeyInfo";
  if (office == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  *error = 0;
  INV_LOG(LOG_LEVEL_INFO, kFn, L"Entry.");
  // Cleared before the connection is checked, so a failed call leaves an empty list rather than
  // old entries.
  office->clear();
  std::vector<LicensingInfo> licensing;
  if (!ready_) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Com object initialization failed");
    *error = kErrGeneral;
    return false;
  }
  INV_LOG(LOG_LEVEL_INFO, kFn, L" Before SoftwareLicensingProduct.");
  if (!LicensingQuery(L"SELECT * FROM SoftwareLicensingProduct", "ConvertWideCharToUTF8 failed for Caption", licensing,
                      error))
    return false;
  INV_LOG(LOG_LEVEL_INFO, kFn, L" Before OfficeSoftwareProtectionProduct.");
  if (!LicensingQuery(L"SELECT * FROM OfficeSoftwareProtectionProduct", "ConvertWideCharToUTF8 failed for office Name",
                      licensing, error))
    return false;
  // With no licences found, the list stays empty and the call succeeds. A failed choice is only
  // logged, and its number is kept apart so that it doesn't replace *error.
  if (!licensing.empty()) {
    uint32_t chooseError = 0;
    if (!GetMSOfficeValidKey(office, licensing, &chooseError))
      INV_LOG(LOG_LEVEL_ERROR, kFn, L"GetMSOfficeValidKey failed.");
  }
  INV_LOG(LOG_LEVEL_INFO, kFn, L"End.");
  return true;
}

}  // namespace inventory
