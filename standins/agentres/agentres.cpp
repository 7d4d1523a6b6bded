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

constexpr Text kBuiltInTexts[] = {
    {agentres::kLanguageId, L"1033"},
    {agentres::kBrandName, L"Kestrix"},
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
