// Live enumeration: the domains of the Windows network provider and the machines of each.
#include <cwchar>
#include <memory>
#include <new>

#include "platform/base/scope_guard.h"
#include "platform/base/textconv.h"
#include "sysinfo/netscan/netscan_impl.h"
#include "sysinfo/netscan/netscanlog.h"

namespace netscan {
namespace {

// One level's answer: a single call of at most this many bytes.
constexpr DWORD kEnumBufferBytes = 49152;

// Here `tail` is the address of the null link that ends the list, not the last node, so the first
// node needs no special case. The node must arrive with a null pNext, as the value-initialised
// nodes here do, because that link becomes the new end.
void Append(SERVER_RECORD_NODE**& tail, SERVER_RECORD_NODE* node) {
  *tail = node;
  tail = &node->pNext;
}

// An empty list gives back `list` itself, so an append then sets the caller's head pointer.
SERVER_RECORD_NODE** TailOf(SERVER_RECORD_NODE** list) {
  while (*list != nullptr) list = &(*list)->pNext;
  return list;
}

bool FillMachine(SERVER_RECORD& r, const SERVER_INFO_101& entry, const WCHAR* domain, const char* osName) {
  r.wKind = SERVER_RECORD_MACHINE;
  // Only the low four bits hold the major version: 0x16 gives 6.
  r.dwMajorVersion = entry.sv101_version_major & 0x0F;
  r.dwMinorVersion = entry.sv101_version_minor;
  WCHAR wideName[SERVER_RECORD_TEXT_CHARS] = {};
  if (MultiByteToWideChar(CP_ACP, 0, osName, -1, wideName, SERVER_RECORD_TEXT_CHARS) == 0) return false;
  return CopyText(r.szDomainName, domain) && CopyText(r.szResName, entry.sv101_name) && CopyText(r.szOSName, wideName);
}

}  // namespace

// The terminator must fit too, so a text of exactly SERVER_RECORD_TEXT_CHARS characters is
// refused, and the field is then left untouched. A null text is stored as an empty one.
bool CopyText(WCHAR (&field)[SERVER_RECORD_TEXT_CHARS], const WCHAR* text) {
  if (text == nullptr) text = L"";
  const size_t length = std::wcslen(text);
  if (length >= SERVER_RECORD_TEXT_CHARS) return false;
  std::wmemcpy(field, text, length + 1);
  return true;
}

// The caller's pointer still holds the old address afterwards, which is why the functions below
// set *list to null after each call.
void FreeEnumList(SERVER_RECORD_NODE* list) {
  while (list != nullptr) {
    SERVER_RECORD_NODE* next = list->pNext;
    delete list;
    list = next;
  }
}

// Adds to whatever *list already holds, so it must be null or a valid list on entry. A failed
// open, allocation, enumeration or copy frees the whole list, including nodes that were there
// before the call.
BOOL LocalEnumDomains(NETRESOURCEW* resource, SERVER_RECORD_NODE** list, int level) {
  HANDLE enumeration = nullptr;
  const DWORD opened = WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, resource, &enumeration);
  if (opened != ERROR_SUCCESS) {
    NSLOG_ERROR("WNetOpenEnumW() failed Error(%u)", opened);
    FreeEnumList(*list);
    *list = nullptr;
    return FALSE;
  }
  // Covers the early returns. The paths that return the result of the close dismiss it first, or
  // the handle would be closed twice.
  ScopeGuard close([&] { WNetCloseEnum(enumeration); });
  auto fail = [&] {
    FreeEnumList(*list);
    *list = nullptr;
    return FALSE;
  };
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kEnumBufferBytes]);
  if (!buffer) {
    NSLOG_ERROR("Not Enough Memory");
    return fail();
  }
  WCHAR provider[MAX_PATH] = {};
  DWORD providerChars = MAX_PATH;
  // The result is not checked: an empty provider name matches no resource in the loop below.
  WNetGetProviderNameW(WNNC_NET_LANMAN, provider, &providerChars);

  // Asks for as many entries as fit the buffer; on return it holds the number delivered.
  DWORD count = 0xFFFFFFFF;
  DWORD bytes = kEnumBufferBytes;
  const DWORD enumerated = WNetEnumResourceW(enumeration, &count, buffer.get(), &bytes);
  if (enumerated == ERROR_NO_MORE_ITEMS) {
    NSLOG_DEBUG("No more items found");
    close.Dismiss();
    return WNetCloseEnum(enumeration) == ERROR_SUCCESS ? TRUE : FALSE;
  }
  if (enumerated != ERROR_SUCCESS) {
    NSLOG_ERROR("WNetEnumResource() failed");
    return fail();
  }
  SERVER_RECORD_NODE** tail = TailOf(list);
  // The names these entries point to lie in the same buffer, so it must outlive the loop and the
  // recursive call.
  const auto* resources = reinterpret_cast<NETRESOURCEW*>(buffer.get());
  for (DWORD i = 0; i < count; ++i) {
    NETRESOURCEW r = resources[i];
    if (r.dwDisplayType == RESOURCEDISPLAYTYPE_DOMAIN) {
      // Domains count only below the provider, where the recursion passes level 1.
      if (level != 1) continue;
      auto* node = new (std::nothrow) SERVER_RECORD_NODE{};
      if (node == nullptr) {
        NSLOG_ERROR("Not Enough Memory");
        return fail();
      }
      // Linked before it is filled, so that fail() frees this node with the rest.
      Append(tail, node);
      node->record.wKind = SERVER_RECORD_DOMAIN;
      if (!CopyText(node->record.szResName, r.lpRemoteName)) return fail();
    } else if (r.lpRemoteName != nullptr && provider[0] != L'\0' &&
               CompareStringOrdinal(r.lpRemoteName, -1, provider, -1, TRUE) == CSTR_EQUAL) {
      // The domains are the children of the Windows network provider.
      if (!LocalEnumDomains(&r, list, 1)) return fail();
      // The recursive call may have added nodes behind the old tail; appending there would
      // overwrite the link to them and lose them.
      tail = TailOf(list);
    }
  }
  close.Dismiss();
  return WNetCloseEnum(enumeration) == ERROR_SUCCESS ? TRUE : FALSE;
}

// Drops what *list held without freeing it. A query that fails still gives TRUE, with an empty
// list.
BOOL LocalEnumServers(const WCHAR* domain, SERVER_RECORD_NODE** list) {
  if (domain == nullptr || list == nullptr) {
    NSLOG_ERROR("NULL found");
    return FALSE;
  }
  *list = nullptr;
  LPBYTE answer = nullptr;
  DWORD read = 0, total = 0;
  const NET_API_STATUS status =
      NetServerEnum(nullptr, 101, &answer, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_SERVER, domain, nullptr);
  ScopeGuard release([&] {
    if (answer != nullptr) NetApiBufferFree(answer);
  });
  // Only the first answer counts: the rest of a long list is not asked for.
  if ((status != NERR_Success && status != ERROR_MORE_DATA) || answer == nullptr) {
    NSLOG_DEBUG("else found");
    return TRUE;
  }
  SERVER_RECORD_NODE** tail = list;
  const auto* entries = reinterpret_cast<const SERVER_INFO_101*>(answer);
  for (DWORD i = 0; i < read; ++i) {
    const SERVER_INFO_101& e = entries[i];
    if ((e.sv101_type & (SV_TYPE_WINDOWS | SV_TYPE_SERVER_NT | SV_TYPE_NT)) == 0) {
      NSLOG_DEBUG("Other than window machine found");
      continue;
    }
    const char* osName = OsNameOf(e.sv101_version_major & 0x0F, e.sv101_version_minor, e.sv101_type);
    // A version without a name is skipped before a node is allocated, so it leaves no record.
    if (osName == nullptr) continue;
    auto* node = new (std::nothrow) SERVER_RECORD_NODE{};
    if (node == nullptr) {
      NSLOG_ERROR("Error: Not Enough Memory");
      FreeEnumList(*list);
      *list = nullptr;
      return FALSE;
    }
    Append(tail, node);
    if (!FillMachine(node->record, e, domain, osName)) {
      FreeEnumList(*list);
      *list = nullptr;
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace netscan
