/*
 * Supplies the rows of Win32_QuickFixEngineering from the hotfix list in the registry. HotfixRows
 * opens the list, walks its subkeys by index and turns each into a Row, while TextOf reads the
 * optional texts and Key closes the handles on every way out. The static ScopedProvider at the end
 * names HotfixRows as the source for that class.
 */
#include "platform/com/hotfixes.h"

#include <string>
#include <vector>

#include "platform/com/wmiprovider.h"
#include "platform/registry/registry.h"

namespace plat::wmi {
namespace {

constexpr DWORD kNameChars = 256;
constexpr DWORD kTextBytes = 1024;

class Key {
 public:
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // Does not close a handle already held, so a Key is filled once.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A text value of the update's key, null when it is missing or no text.
Value TextOf(HKEY key, const wchar_t* name) {
  // One zeroed element more than the query may fill, so the text is terminated even when the
  // stored value is not.
  std::vector<wchar_t> text(kTextBytes / sizeof(wchar_t) + 1, L'\0');
  DWORD bytes = kTextBytes;
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return Value::Null(CIM_STRING);
  }
  return Value::Text(text.data());
}

HRESULT HotfixRows(std::vector<Row>& rows) {
  Key list;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHotfixKey, 0, KEY_READ, list.out());
  // A missing list means no updates, not an error.
  if (opened == ERROR_FILE_NOT_FOUND) return WBEM_S_NO_ERROR;
  if (opened != ERROR_SUCCESS) return WBEM_E_FAILED;
  for (DWORD index = 0;; ++index) {
    wchar_t id[kNameChars] = {};
    // In and out: the call replaces it with the name's length, so it is reset for every subkey.
    DWORD chars = kNameChars;
    const LSTATUS rc = RegEnumKeyExW(list.get(), index, id, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return WBEM_E_FAILED;
    Key update;
    if (RegOpenKeyExW(list.get(), id, 0, KEY_READ, update.out()) != ERROR_SUCCESS) return WBEM_E_FAILED;
    Row row;
    row.className = L"Win32_QuickFixEngineering";
    row.properties = {
        {L"Caption", Value::Null(CIM_STRING)},
        {L"Description", TextOf(update.get(), L"Description")},
        {L"HotFixID", Value::Text(id)},
        {L"InstalledBy", TextOf(update.get(), L"InstalledBy")},
        {L"InstalledOn", TextOf(update.get(), L"InstalledOn")},
        {L"Status", Value::Null(CIM_STRING)},
    };
    rows.push_back(std::move(row));
  }
  return WBEM_S_NO_ERROR;
}

// The registry store answers at once.
const ScopedProvider quickFixEngineering(L"ROOT\\CIMV2", L"Win32_QuickFixEngineering", HotfixRows, Answers::kAtOnce);

}  // namespace
}  // namespace plat::wmi
