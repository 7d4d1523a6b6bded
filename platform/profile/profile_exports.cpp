// The exports of profile.h: wide and ANSI shells over the wide operations of profile_core.h.
#include "platform/profile/profile.h"

#include <string>
#include <utility>

#include "platform/base/textconv.h"
#include "platform/profile/profile_buffer.h"
#include "platform/profile/profile_core.h"

namespace plat::profile {
namespace {

// An argument in wide text; null stays null. ANSI arguments are UTF-8 here.
class WideArg {
 public:
  explicit WideArg(const WCHAR* s) : ptr_(s) {}
  // Converted text is owned here and ptr_ points into it, so what get() returns is good only while
  // this object lives. The callers therefore keep each argument as a named local around the core
  // call. The wide constructor merely borrows the caller's pointer.
  explicit WideArg(const char* s) {
    if (s == nullptr) return;
    text_ = Utf8ToWideLossy(s);
    ptr_ = text_.c_str();
  }
  // A copied ptr_ would still point into the source object's text_ and dangle once that object is
  // gone.
  WideArg(const WideArg&) = delete;
  WideArg& operator=(const WideArg&) = delete;
  const WCHAR* get() const { return ptr_; }

 private:
  std::wstring text_;
  const WCHAR* ptr_ = nullptr;
};

// Wide results are moved through without a copy, while byte results are converted to UTF-8.
template <class Ch>
std::basic_string<Ch> FromWide(std::wstring&& s) {
  if constexpr (sizeof(Ch) == 1) {
    return WideToUtf8Lossy(s);
  } else {
    return std::move(s);
  }
}

// Items are converted before they are measured, because `size` counts units of Ch: "é" takes one
// wide character but two bytes in UTF-8.
template <class Ch>
DWORD CopyList(ProfileList&& list, Ch* buffer, DWORD size) {
  std::vector<std::basic_string<Ch>> items;
  items.reserve(list.items.size());
  for (auto& item : list.items) items.push_back(FromWide<Ch>(std::move(item)));
  return CopyProfileList(items, buffer, size, list.error);
}

// No exception leaves an export: running out of memory is reported as the system reports it.
template <class R, class F>
R Guarded(R onFailure, F&& body) {
  // Argument conversion also allocates, so the shells build their WideArg objects inside `body`,
  // where a throw is still caught.
  try {
    return body();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return onFailure;
  }
}

template <class Ch>
DWORD GetString(const Ch* app, const Ch* key, const Ch* def, Ch* buffer, DWORD size, const Ch* file) {
  // The copy helpers write at least one terminator and compute size - 1, so a null buffer or a
  // zero size has to be turned away before them.
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Guarded<DWORD>(0, [&]() -> DWORD {
    const WideArg f(file);
    const WideArg a(app);
    // The section test comes first: with a null `app` the section names are listed whatever `key`
    // holds. Only when both are given is a single value read.
    if (app == nullptr) return CopyList(ReadSectionNames(f.get()), buffer, size);
    if (key == nullptr) return CopyList(ReadKeyNames(a.get(), f.get()), buffer, size);
    const WideArg k(key);
    const WideArg d(def);
    ProfileText t = ReadProfileString(a.get(), k.get(), d.get(), f.get());
    const std::basic_string<Ch> text = FromWide<Ch>(std::move(t.text));
    // The last error travels as a value in t.error and is set by the copy at the very end, which
    // replaces it with ERROR_MORE_DATA when the text is cut.
    return CopyProfileText(std::basic_string_view<Ch>(text), buffer, size, t.error);
  });
}

template <class Ch>
DWORD GetSection(const Ch* app, Ch* buffer, DWORD size, const Ch* file) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Guarded<DWORD>(0, [&] {
    const WideArg a(app);
    const WideArg f(file);
    return CopyList(ReadSectionLines(a.get(), f.get()), buffer, size);
  });
}

template <class Ch>
DWORD GetSectionNames(Ch* buffer, DWORD size, const Ch* file) {
  // A null section makes GetString list the names, buffer checks included. Ch is spelled out
  // because it cannot be deduced from a nullptr argument.
  return GetString<Ch>(nullptr, nullptr, nullptr, buffer, size, file);
}

template <class Ch>
UINT GetInt(const Ch* app, const Ch* key, INT def, const Ch* file) {
  // Running out of memory yields the caller's default, not 0. The default passes through as
  // unsigned, so -1 comes back as 0xFFFFFFFF.
  return Guarded<UINT>(static_cast<UINT>(def), [&] {
    const WideArg a(app);
    const WideArg k(key);
    const WideArg f(file);
    return ReadProfileInt(a.get(), k.get(), def, f.get());
  });
}

template <class Ch>
BOOL WriteString(const Ch* app, const Ch* key, const Ch* value, const Ch* file) {
  return Guarded<BOOL>(FALSE, [&] {
    const WideArg a(app);
    const WideArg k(key);
    // Null has to stay distinct from empty here: a null value deletes the key, while "" writes
    // "key=" with nothing after it.
    const WideArg v(value);
    const WideArg f(file);
    return WriteProfileString(a.get(), k.get(), v.get(), f.get()) ? TRUE : FALSE;
  });
}

}  // namespace
}  // namespace plat::profile

using namespace plat::profile;

extern "C" {

DWORD GetPrivateProfileStringW(const WCHAR* app, const WCHAR* key, const WCHAR* def, WCHAR* returned, DWORD size,
                               const WCHAR* file) {
  return GetString(app, key, def, returned, size, file);
}
DWORD GetPrivateProfileStringA(const char* app, const char* key, const char* def, char* returned, DWORD size,
                               const char* file) {
  return GetString(app, key, def, returned, size, file);
}

UINT GetPrivateProfileIntW(const WCHAR* app, const WCHAR* key, INT def, const WCHAR* file) {
  return GetInt(app, key, def, file);
}
UINT GetPrivateProfileIntA(const char* app, const char* key, INT def, const char* file) {
  return GetInt(app, key, def, file);
}

DWORD GetPrivateProfileSectionW(const WCHAR* app, WCHAR* returned, DWORD size, const WCHAR* file) {
  return GetSection(app, returned, size, file);
}
DWORD GetPrivateProfileSectionA(const char* app, char* returned, DWORD size, const char* file) {
  return GetSection(app, returned, size, file);
}

DWORD GetPrivateProfileSectionNamesW(WCHAR* returned, DWORD size, const WCHAR* file) {
  return GetSectionNames(returned, size, file);
}
DWORD GetPrivateProfileSectionNamesA(char* returned, DWORD size, const char* file) {
  return GetSectionNames(returned, size, file);
}

BOOL WritePrivateProfileStringW(const WCHAR* app, const WCHAR* key, const WCHAR* value, const WCHAR* file) {
  return WriteString(app, key, value, file);
}
BOOL WritePrivateProfileStringA(const char* app, const char* key, const char* value, const char* file) {
  return WriteString(app, key, value, file);
}

BOOL WritePrivateProfileSectionW(const WCHAR* app, const WCHAR* lines, const WCHAR* file) {
  // The list contains embedded zeros, so it is handed on as a bare pointer. Converting it as one
  // zero-terminated string would lose everything after the first item.
  return Guarded<BOOL>(FALSE, [&] { return WriteProfileSection(app, lines, file) ? TRUE : FALSE; });
}

}  // extern "C"
