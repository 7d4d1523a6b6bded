/*
 * Answers each exported query from the module's settings file and keeps no state between calls. An
 * entry does its work inside NoThrow, fetches text through Setting, then narrows or parses it for
 * the caller.
 */
#include "standins/prodquery/prodquery.h"

#include <cstring>
#include <string>

#include "standins/common/module_file.h"

namespace {

// Its own address lies inside this module, which lets the file be sought beside the library, not
// the host program.
bool Setting(const wchar_t* key, std::wstring& value) {
  std::wstring ini;
  return standins::FileBesideModule(reinterpret_cast<const void*>(&Setting), prodquery::kSettingsFile, ini) &&
         standins::ReadModuleSetting(ini, prodquery::kSection, key, value);
}

// `out` must hold kTextBytes; null is refused before any lookup.
bool TextSetting(const wchar_t* key, char* out) {
  std::wstring value;
  return out != nullptr && Setting(key, value) && standins::CopyNarrow(value, out, prodquery::kTextBytes);
}

}  // namespace

PRODQUERY_API BOOL GSV(char* text, void* /*detail*/) {
  return standins::NoThrow([&] { return TextSetting(L"Version", text); });
}

PRODQUERY_API BOOL RPI(char* company, char* product) {
  return standins::NoThrow([&] {
    std::wstring c;
    std::wstring p;
    char companyText[prodquery::kTextBytes];
    char productText[prodquery::kTextBytes];
    // Both names or neither: the caller's buffers change only when both are there and fit.
    if (company == nullptr || product == nullptr || !Setting(L"Company", c) || !Setting(L"Product", p) ||
        !standins::CopyNarrow(c, companyText, sizeof(companyText)) ||
        !standins::CopyNarrow(p, productText, sizeof(productText))) {
      return false;
    }
    std::memcpy(company, companyText, sizeof(companyText));
    std::memcpy(product, productText, sizeof(productText));
    return true;
  });
}

PRODQUERY_API BOOL GCT(BYTE* copyType) {
  return standins::NoThrow([&] {
    std::wstring value;
    if (copyType == nullptr || !Setting(L"CopyType", value)) return false;
    size_t used = 0;
    const unsigned long n = std::stoul(value, &used);
    // "2x" stops with `used` 1 of 2 characters and is refused; "256" is refused because the cast
    // to BYTE would turn it into 0.
    if (used != value.size() || n > 255) return false;
    *copyType = static_cast<BYTE>(n);
    return true;
  });
}

PRODQUERY_API int GAInfo(void* info) {
  return standins::NoThrow([&] {
    std::wstring value;
    char text[prodquery::kAgentInfoBytes] = {};
    if (info == nullptr || !Setting(L"AgentInfo", value) || !standins::CopyNarrow(value, text, sizeof(text))) {
      return false;
    }
    // Overwrites all 224 bytes of the record, not just the text.
    std::memcpy(info, text, sizeof(text));
    return true;
  });
}
