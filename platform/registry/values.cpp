// The value functions of the registry: read, write, delete, enumerate, and the typed read.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/base/textconv.h"
#include "platform/registry/keyhandle.h"
#include "platform/registry/regtext.h"

// Being weak, the symbol is null when the program links no definition of it, so its address must
// be tested before a call, as Expand does.
extern "C" DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) __attribute__((weak));
extern char** environ;

using plat::reg::KeyRef;
using plat::reg::ValueData;

namespace {

// Value names are limited as on the system.
constexpr size_t kMaxValueNameChars = 16383;

// Tells Accept and Present which text encoding the caller uses. It matters for string types alone,
// as other data passes through unchanged.
enum class Form { Wide, Narrow };

// A null name becomes the empty name, which stands for the key's default value. The two overloads
// let the W and A functions share everything below.
std::wstring Arg(LPCWSTR text) { return text ? std::wstring(text) : std::wstring(); }
std::wstring Arg(LPCSTR text) { return text ? plat::Utf8ToWideLossy(text) : std::wstring(); }

// The bytes a program passed, as the store keeps them.
std::string Accept(DWORD type, const BYTE* data, DWORD bytes, Form form) {
  // Returning here keeps data from being touched, since Set lets a null pointer through when the
  // length is zero.
  if (bytes == 0) return std::string();
  if (!plat::reg::IsStringType(type)) return std::string(reinterpret_cast<const char*>(data), bytes);
  if (form == Form::Narrow)
    return plat::reg::NarrowToUnits(std::string_view(reinterpret_cast<const char*>(data), bytes));
  std::wstring wide(bytes / sizeof(WCHAR), L'\0');  // copied: the caller's buffer need not be aligned
  std::memcpy(wide.data(), data, wide.size() * sizeof(WCHAR));
  return plat::reg::WideToUnits(wide.data(), wide.size());
}

// The bytes of a stored value as a program receives them.
std::string Present(const ValueData& value, Form form) {
  if (!plat::reg::IsStringType(value.type)) return value.bytes;
  if (form == Form::Narrow) return plat::reg::UnitsToNarrow(value.bytes);
  // The size a caller sees is that of the converted text and not of the stored bytes, so lengths
  // must be taken after this step.
  return plat::reg::WideBytes(plat::reg::UnitsToWide(value.bytes));
}

// The system's buffer protocol: no buffer asks for the size, a short one gets ERROR_MORE_DATA
// with the size needed and is left alone.
LSTATUS CopyOut(const std::string& bytes, void* data, LPDWORD dataBytes) {
  // With neither buffer nor size the call is a plain test that the value exists. A buffer without
  // a size gives no limit to copy by.
  if (dataBytes == nullptr) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  // Must be read before the next line overwrites it with the size needed, or the comparison below
  // would never find the buffer too short.
  const DWORD room = *dataBytes;
  *dataBytes = static_cast<DWORD>(bytes.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (bytes.size() > room) return ERROR_MORE_DATA;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LSTATUS ReadValue(HKEY key, const std::wstring& name, ValueData& value) {
  KeyRef ref;
  LSTATUS err = plat::reg::Resolve(key, KEY_QUERY_VALUE, ref);
  if (err != ERROR_SUCCESS) return err;
  return ref.store->GetValue(ref.id, plat::reg::MakeName(name), value);
}

LSTATUS Query(HKEY key, const std::wstring& name, LPDWORD type, LPBYTE data, LPDWORD dataBytes, Form form) {
  // Checked before the lookup, so a bad call gets this error whether or not the value exists.
  if (data && !dataBytes) return ERROR_INVALID_PARAMETER;
  ValueData value;
  LSTATUS err = ReadValue(key, name, value);
  if (err != ERROR_SUCCESS) return err;
  // Set ahead of CopyOut, so the caller learns the type even when it only asks for the size or its
  // buffer is too short.
  if (type) *type = value.type;
  return CopyOut(Present(value, form), data, dataBytes);
}

LSTATUS Set(HKEY key, const std::wstring& name, DWORD type, const BYTE* data, DWORD bytes, Form form) {
  if (data == nullptr && bytes != 0) return ERROR_NOACCESS;
  // Counted in wide characters after conversion, so both forms have the same limit whatever the
  // UTF-8 length of the name.
  if (name.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LSTATUS err = plat::reg::Resolve(key, KEY_SET_VALUE, ref);
  if (err != ERROR_SUCCESS) return err;
  return ref.store->SetValue(ref.id, plat::reg::MakeName(name), type, Accept(type, data, bytes, form));
}

// Deleting asks for the same KEY_SET_VALUE right as writing, so a handle opened only for queries
// is not enough.
LSTATUS Delete(HKEY key, const std::wstring& name) {
  KeyRef ref;
  LSTATUS err = plat::reg::Resolve(key, KEY_SET_VALUE, ref);
  if (err != ERROR_SUCCESS) return err;
  return ref.store->DeleteValue(ref.id, plat::reg::MakeName(name));
}

// A variable of the process environment, its name compared without case as the system does.
const char* FindVariable(const std::wstring& name) {
  const std::string narrow = plat::WideToUtf8Lossy(name);
  // An exact match wins, because the environment may hold several names that differ only in case.
  // Otherwise the first match in environment order is used. The result points into the environment
  // itself, so callers should convert it before anything changes a variable.
  if (const char* exact = std::getenv(narrow.c_str())) return exact;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq &&
        plat::EqualsNoCase(plat::Utf8ToWideLossy(std::string_view(*entry, static_cast<size_t>(eq - *entry))), name)) {
      return eq + 1;
    }
  }
  return nullptr;
}

// %NAME% references replaced by the environment's values; unknown names stay as written.
std::wstring Expand(const std::wstring& text) {
  if (ExpandEnvironmentStringsW) {
    // The first call returns the room needed including the terminator, the second fills it. A
    // result of zero or one larger than the room falls through to the expansion below, and the
    // resize drops the terminator from the count.
    const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed > 0) {
      std::wstring out(needed, L'\0');
      const DWORD got = ExpandEnvironmentStringsW(text.c_str(), out.data(), needed);
      if (got > 0 && got <= needed) {
        out.resize(got - 1);
        return out;
      }
    }
  }
  std::wstring out;
  size_t pos = 0;
  // Each round handles one pair of percent signs and moves pos forward. In "50% of %TEMP%" the
  // first pair encloses " of ", which is no variable, so that text is copied and the second % is
  // tried again as an opening one, which finds TEMP.
  while (pos < text.size()) {
    const size_t open = text.find(L'%', pos);
    const size_t close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
    // A % without a partner ends the search, and the append after the loop copies it with the rest
    // of the text.
    if (close == std::wstring::npos) break;
    out.append(text, pos, open - pos);
    const std::wstring name = text.substr(open + 1, close - open - 1);
    // An empty name counts as unknown, so "%%" comes out as "%%".
    const char* value = name.empty() ? nullptr : FindVariable(name);
    if (value) {
      // The inserted value is not scanned again, so percent signs inside it stay as they are.
      out += plat::Utf8ToWideLossy(value);
      pos = close + 1;
    } else {
      out += L'%';  // the closing % may open the next reference
      out += name;
      pos = close;
    }
  }
  out.append(text, std::min(pos, text.size()), std::wstring::npos);
  return out;
}

DWORD TypeBit(DWORD type) {
  switch (type) {
    case REG_NONE:
      return RRF_RT_REG_NONE;
    case REG_SZ:
      return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
      return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
      return RRF_RT_REG_BINARY;
    case REG_DWORD:
      return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
      return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
      return RRF_RT_REG_QWORD;
    default:
      // A type without a bit of its own passes TypedRead only when the caller allows RRF_RT_ANY.
      return 0;
  }
}

// The typed read: checks the type against the restriction, expands REG_EXPAND_SZ unless told not
// to, and hands strings out terminated even when they were stored without a terminator.
LSTATUS TypedRead(const ValueData& value, DWORD flags, DWORD& type, std::string& bytes) {
  const DWORD allowed = flags & RRF_RT_ANY;
  type = value.type;
  std::wstring text;
  if (plat::reg::IsStringType(type)) text = plat::reg::UnitsToWide(value.bytes);
  if (type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
    // Going through c_str cuts the text at its first null, so the terminator takes no part in the
    // expansion. It is put back further down.
    text = Expand(std::wstring(text.c_str()));
    type = REG_SZ;
  }
  // Taken after the expansion, so a stored REG_EXPAND_SZ satisfies a caller who allows REG_SZ, but
  // with RRF_NOEXPAND it does not.
  const DWORD bit = TypeBit(type);
  if (allowed != RRF_RT_ANY && (bit & allowed) == 0) return ERROR_UNSUPPORTED_TYPE;
  // The number types must have their exact size even under RRF_RT_ANY, so a two-byte REG_DWORD is
  // refused.
  if (type == REG_DWORD && value.bytes.size() != 4) return ERROR_DATATYPE_MISMATCH;
  if (type == REG_QWORD && value.bytes.size() != 8) return ERROR_DATATYPE_MISMATCH;
  // REG_BINARY read through RRF_RT_DWORD or RRF_RT_QWORD alone must have the number's size.
  if (type == REG_BINARY && allowed == RRF_RT_DWORD && value.bytes.size() != 4) return ERROR_DATATYPE_MISMATCH;
  if (type == REG_BINARY && allowed == RRF_RT_QWORD && value.bytes.size() != 8) return ERROR_DATATYPE_MISMATCH;
  if (!plat::reg::IsStringType(type)) {
    bytes = value.bytes;
    return ERROR_SUCCESS;
  }
  if (text.empty() || text.back() != L'\0') text.push_back(L'\0');
  // A list ends in two nulls. The characters a, null, b gain one null from the line above and a
  // second here, making 5. An empty list becomes two nulls.
  if (type == REG_MULTI_SZ && (text.size() < 2 || text[text.size() - 2] != L'\0')) text.push_back(L'\0');
  bytes = plat::reg::WideBytes(text);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

// The unnamed third parameter is ignored. The four query and set functions differ only in the Form
// they pass and in which Arg overload converts the name.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  return Query(key, Arg(valueName), type, data, dataBytes, Form::Wide);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
  return Query(key, Arg(valueName), type, data, dataBytes, Form::Narrow);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
  return Set(key, Arg(valueName), type, data, dataBytes, Form::Wide);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
  return Set(key, Arg(valueName), type, data, dataBytes, Form::Narrow);
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) { return Delete(key, Arg(valueName)); }

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) { return Delete(key, Arg(valueName)); }

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, LPVOID data,
                     LPDWORD dataBytes) {
  if ((data && !dataBytes) || (flags & RRF_RT_ANY) == 0) return ERROR_INVALID_PARAMETER;
  // Expanding would change the type, so asking for REG_EXPAND_SZ only makes sense without it.
  if ((flags & RRF_RT_ANY) == RRF_RT_REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) return ERROR_INVALID_PARAMETER;
  // CopyOut replaces *dataBytes with the size needed, which for a short buffer is larger than the
  // buffer. Clearing must use the size the caller gave, so it is saved here.
  const DWORD room = dataBytes ? *dataBytes : 0;
  auto fail = [&](LSTATUS err) {
    if ((flags & RRF_ZEROONFAILURE) && data && room) std::memset(data, 0, room);
    return err;
  };

  // Only a key opened here may be closed here. The caller's own handle stays open, which is why
  // the two are kept apart.
  HKEY target = key;
  HKEY opened = nullptr;
  if (subKey && *subKey) {
    REGSAM view = 0;
    if (flags & RRF_SUBKEY_WOW6464KEY) view |= KEY_WOW64_64KEY;
    if (flags & RRF_SUBKEY_WOW6432KEY) view |= KEY_WOW64_32KEY;
    LSTATUS err = RegOpenKeyExW(key, subKey, 0, KEY_QUERY_VALUE | view, &opened);
    if (err != ERROR_SUCCESS) return fail(err);
    target = opened;
  }
  ValueData value;
  LSTATUS err = ReadValue(target, Arg(valueName), value);
  // Closed before the error is looked at, so that no return below leaks the handle.
  if (opened) RegCloseKey(opened);
  if (err != ERROR_SUCCESS) return fail(err);

  DWORD shownType = REG_NONE;
  std::string bytes;
  if ((err = TypedRead(value, flags, shownType, bytes)) != ERROR_SUCCESS) return fail(err);
  // Reached only when the type was accepted, so a refused read leaves the caller's type as it was.
  // A short buffer still gets the type along with the size.
  if (type) *type = shownType;
  err = CopyOut(bytes, data, dataBytes);
  return err == ERROR_SUCCESS ? err : fail(err);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameChars, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD dataBytes) {
  if (valueName == nullptr || valueNameChars == nullptr || (data && !dataBytes)) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LSTATUS err = plat::reg::Resolve(key, KEY_QUERY_VALUE, ref);
  if (err != ERROR_SUCCESS) return err;
  ValueData value;
  if ((err = ref.store->EnumValue(ref.id, index, value)) != ERROR_SUCCESS) return err;
  const std::wstring name = plat::Utf8ToWideLossy(value.name);
  // The room must include the terminator, so a name of 6 characters needs 7. Nothing has been
  // written at this point, so the caller's count, type and size are unchanged.
  if (name.size() + 1 > *valueNameChars) return ERROR_MORE_DATA;
  std::wmemcpy(valueName, name.c_str(), name.size() + 1);
  *valueNameChars = static_cast<DWORD>(name.size());
  if (type) *type = value.type;
  // ERROR_MORE_DATA from here means the data buffer was short, and the name, its length and the
  // type have already been handed out.
  return CopyOut(Present(value, Form::Wide), data, dataBytes);
}

}  // extern "C"
