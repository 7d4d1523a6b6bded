#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

// A BSTR's block: its length in bytes (a DWORD), the characters, a terminator. The pointer handed
// out names the first character.
namespace {

constexpr size_t kPrefix = sizeof(DWORD) > alignof(OLECHAR) ? sizeof(DWORD) : alignof(OLECHAR);
// The byte length must fit its DWORD, terminator and prefix included.
constexpr size_t kMaxLength = (0xFFFFFFFFu - kPrefix) / sizeof(OLECHAR) - 1;

unsigned char* Block(BSTR text) { return reinterpret_cast<unsigned char*>(text) - kPrefix; }

}  // namespace

extern "C" BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > kMaxLength) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const DWORD bytes = static_cast<DWORD>(length * sizeof(OLECHAR));
  std::memcpy(block + kPrefix - sizeof(DWORD), &bytes, sizeof(bytes));
  auto* chars = reinterpret_cast<OLECHAR*>(block + kPrefix);
  if (text != nullptr) {
    std::memcpy(chars, text, length * sizeof(OLECHAR));
  } else {
    std::memset(chars, 0, length * sizeof(OLECHAR));
  }
  chars[length] = L'\0';
  return chars;
}

extern "C" BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::wcslen(text);
  if (length > kMaxLength) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(length));
}

extern "C" INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (bstr == nullptr) return FALSE;
  // The copy comes first: `text` may point into the string it replaces.
  const BSTR copy = text != nullptr ? SysAllocString(text) : SysAllocStringLen(nullptr, 0);
  if (copy == nullptr) return FALSE;
  SysFreeString(*bstr);
  *bstr = copy;
  return TRUE;
}

extern "C" void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(Block(text));
}

extern "C" UINT SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  DWORD bytes = 0;
  std::memcpy(&bytes, Block(text) + kPrefix - sizeof(DWORD), sizeof(bytes));
  return bytes / sizeof(OLECHAR);
}
