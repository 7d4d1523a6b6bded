#include "platform/registry/keyhandle.h"

#include "platform/base/handles.h"
#include "platform/base/textconv.h"
#include "platform/registry/regtext.h"

namespace plat::reg {

namespace {

// Key and value names longer than this are refused, as the system refuses them.
constexpr size_t kMaxKeyNameChars = 255;

// An opened key, owned by the process's handle table until RegCloseKey.
class KeyObject final : public Object {
 public:
  explicit KeyObject(KeyRef ref) : ref_(std::move(ref)) {}
  const KeyRef& ref() const { return ref_; }

 private:
  KeyRef ref_;
};

std::vector<Name> Names(std::initializer_list<const wchar_t*> parts) {
  std::vector<Name> names;
  for (const wchar_t* p : parts) names.push_back(MakeName(p));
  return names;
}

// The places of the predefined keys below the two stored roots.
LSTATUS ResolvePredefined(HKEY key, KeyRef& out) {
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  std::vector<Name> path;
  switch (value) {
    case 0x80000000u:
      path = Names({L"MACHINE", L"SOFTWARE", L"Classes"});
      break;
    case 0x80000001u:
      path = Names({L"USER", kCurrentUserSid});
      break;
    case 0x80000002u:
      path = Names({L"MACHINE"});
      break;
    case 0x80000003u:
      path = Names({L"USER"});
      break;
    case 0x80000005u:
      path = Names({L"MACHINE", L"SYSTEM", L"CurrentControlSet", L"Hardware Profiles", L"Current"});
      break;
    default:
      return ERROR_INVALID_HANDLE;
  }
  LSTATUS err = ERROR_SUCCESS;
  out.store = Store::Current(err);
  if (!out.store) return err;
  const int64_t root = path[0].match == "MACHINE" ? out.store->machineRoot() : out.store->usersRoot();
  // The keys behind HKCU, HKCR and HKCC always exist on the system; here they appear on first use.
  std::vector<Name> below(path.begin() + 1, path.end());
  err = out.store->Walk(root, below, true, out.id, nullptr);
  if (err != ERROR_SUCCESS) return err;
  out.path = std::move(path);
  out.access = KEY_ALL_ACCESS;
  return ERROR_SUCCESS;
}

bool IsPredefined(HKEY key) {
  const auto value = reinterpret_cast<intptr_t>(key);
  return value >= static_cast<int32_t>(0x80000000u) && value <= static_cast<int32_t>(0x80000060u);
}

LSTATUS SplitPath(std::wstring_view path, std::vector<Name>& names) {
  if (!path.empty() && path.front() == L'\\') return ERROR_BAD_PATHNAME;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring_view::npos) end = path.size();
    std::wstring_view part = path.substr(start, end - start);
    if (part.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
    if (!part.empty()) names.push_back(MakeName(part));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Whether the machine has a 32-bit view at all: every architecture but x86 keeps one.
bool HasWow64View(Store& store) {
  static const std::vector<Name> env =
      Names({L"SYSTEM", L"CurrentControlSet", L"Control", L"Session Manager", L"Environment"});
  int64_t id = 0;
  if (store.Walk(store.machineRoot(), env, false, id, nullptr) != ERROR_SUCCESS) return true;
  ValueData arch;
  if (store.GetValue(id, MakeName(L"PROCESSOR_ARCHITECTURE"), arch) != ERROR_SUCCESS) return true;
  std::wstring text = UnitsToWide(arch.bytes);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return !EqualsNoCase(text, L"x86");
}

}  // namespace

REGSAM MapAccess(REGSAM desired) {
  REGSAM access =
      desired & ~(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & (GENERIC_READ | GENERIC_EXECUTE)) access |= KEY_READ;
  if (desired & GENERIC_WRITE) access |= KEY_WRITE;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
  return access;
}

LSTATUS Resolve(HKEY key, REGSAM needed, KeyRef& out) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (IsPredefined(key)) {
    LSTATUS err = ResolvePredefined(key, out);
    if (err != ERROR_SUCCESS) return err;
  } else {
    const DWORD saved = GetLastError();
    auto object = LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key));
    SetLastError(saved);  // the registry functions report through their result only
    if (!object) return ERROR_INVALID_HANDLE;
    out = object->ref();
  }
  if ((out.access & needed) != needed) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

LSTATUS OpenSubKey(HKEY key, std::wstring_view subKey, REGSAM desired, bool create, KeyRef& out, bool* created) {
  if ((desired & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
  KeyRef base;
  LSTATUS err = Resolve(key, 0, base);
  if (err != ERROR_SUCCESS) return err;
  std::vector<Name> names;
  if ((err = SplitPath(subKey, names)) != ERROR_SUCCESS) return err;
  if (create && !names.empty() && (base.access & KEY_CREATE_SUB_KEY) == 0) {
    // Only a handle with the right to create subkeys may make one; opening an existing one is fine.
    int64_t id = 0;
    err = base.store->Walk(base.id, names, false, id, nullptr);
    if (err == ERROR_FILE_NOT_FOUND) return ERROR_ACCESS_DENIED;
    if (err != ERROR_SUCCESS) return err;
  }

  // HKLM\SOFTWARE of the 32-bit view is HKLM\SOFTWARE\WOW6432Node. A handle already below SOFTWARE
  // has chosen its side, so only walks that reach SOFTWARE from above it, or go down from it, are
  // redirected; Classes and the node itself are the same in both views.
  const size_t depth = base.path.size();
  if ((desired & KEY_WOW64_32KEY) && depth <= 2 && base.path[0].match == "MACHINE" && depth + names.size() >= 2 &&
      !(depth == 2 && names.empty())) {
    const size_t at = 2 - depth;  // index in `names` of the component below SOFTWARE
    const bool software = depth == 2 ? base.path[1].match == "SOFTWARE" : names[0].match == "SOFTWARE";
    const bool shared = at < names.size() && (names[at].match == "WOW6432NODE" || names[at].match == "CLASSES");
    if (software && !shared && HasWow64View(*base.store)) {
      names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), MakeName(L"WOW6432Node"));
    }
  }

  out.store = base.store;
  err = base.store->Walk(base.id, names, create, out.id, created);
  if (err != ERROR_SUCCESS) return err;
  out.path = base.path;
  out.path.insert(out.path.end(), names.begin(), names.end());
  out.access = MapAccess(desired);
  return ERROR_SUCCESS;
}

HKEY NewHandle(KeyRef ref) { return reinterpret_cast<HKEY>(InsertHandle(std::make_shared<KeyObject>(std::move(ref)))); }

LSTATUS CloseKeyHandle(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (IsPredefined(key)) return ERROR_SUCCESS;
  const DWORD saved = GetLastError();
  const bool known = LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key)) != nullptr;
  if (known) RemoveHandle(reinterpret_cast<HANDLE>(key));
  SetLastError(saved);
  return known ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace plat::reg
