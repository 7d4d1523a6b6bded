// The Windows product key, decoded from DigitalProductId. The key is a secret: no log line carries it.
#define INV_SOURCE "sysinfo.cpp"

#include <cstring>

#include "inventory/collectors.h"
#include "inventory/database.h"
#include "inventory/invlog.h"
#include "inventory/regkey.h"

namespace inventory {
namespace {

// Reads DigitalProductId from the 64-bit registry view and converts 15 of its bytes into a
// 25-character key in five dashed groups. GetWindowsKey fetches the value and DecodeProductKey
// does the arithmetic on a copy. The output key is assigned only on success.
constexpr size_t kValueBytes = 164;
constexpr size_t kFirst = 52;
constexpr size_t kLast = 66;
constexpr const wchar_t* kDigits = L"BCDFGHJKMPQRTVWXY2346789";

}  // namespace

std::wstring DecodeProductKey(const uint8_t* digitalProductId, bool newRule) {
  uint8_t number[kLast - kFirst + 1];
  std::memcpy(number, digitalProductId + kFirst, sizeof(number));
  if (newRule) number[sizeof(number) - 1] &= static_cast<uint8_t>(~0x08u);
  std::wstring key;
  unsigned last = 0;
  for (int iteration = 0; iteration < 25; ++iteration) {
    unsigned carry = 0;
    // Long division by 24, from the highest byte down. The carry stays below 24, so the largest
    // intermediate is 23 * 256 + 255 = 6143, whose quotient 255 still fits a byte.
    for (size_t i = sizeof(number); i-- > 0;) {
      carry = carry * 256 + number[i];
      number[i] = static_cast<uint8_t>(carry / 24);
      carry %= 24;
    }
    // Remainders arrive lowest digit first, hence the insertion at the front.
    key.insert(key.begin(), kDigits[carry]);
    last = carry;
  }
  if (newRule) {
    // The first character gives a position here: if last is 3, it is dropped and N goes in after
    // the next three characters, keeping the length at 25.
    key.erase(0, 1);
    key.insert(last, L"N");
  }
  // Each position counts the dashes already inserted.
  for (size_t at : {5u, 11u, 17u, 23u}) key.insert(at, L"-");
  return key;
}

bool GetWindowsKey(bool newRule, std::wstring& key, uint32_t* error) {
  constexpr const char* kFn = "GetWindowsKey()";
  if (error == nullptr) return false;
  *error = 0;
  RegKey version;
  if (version.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion",
                   KEY_READ | KEY_WOW64_64KEY) != ERROR_SUCCESS) {
    *error = kErrGeneral;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegOpenKeyEx failed.");
    return false;
  }
  uint8_t value[kValueBytes] = {};
  DWORD bytes = sizeof(value);
  DWORD type = 0;
  if (RegQueryValueExW(version.get(), L"DigitalProductId", nullptr, &type, value, &bytes) != ERROR_SUCCESS) {
    *error = kErrGeneral;
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"RegQueryValueExW failed for DigitalProductId.");
    return false;
  }
  key = DecodeProductKey(value, newRule);
  return true;
}

}  // namespace inventory
