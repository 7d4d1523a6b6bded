#include "platform/kernel/sync_object.h"

#include <map>
#include <mutex>

#include "platform/base/textconv.h"

namespace plat::kern {
namespace {

// This process's handle object for each named object it holds, so that opening a name twice adds
// a handle to the same hold instead of a second one.
struct Attached {
  std::weak_ptr<SyncObject> object;
  const SyncObject* raw;
};
std::mutex g_attachMutex;
auto* g_attached = new std::map<std::pair<Table*, uint32_t>, Attached>;  // never destroyed

bool StartsWithNoCase(std::wstring_view s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// The stored form of an object name: the session prefixes name one namespace here (a machine of
// this layer has a single session), the rest is kept as given, case and all. False (last error
// set) for a bad name; `named` false for none.
bool ParseName(const WCHAR* name, std::string& text, bool& named) {
  named = name != nullptr && *name != L'\0';
  if (!named) return true;
  std::wstring_view view(name);
  if (view.size() > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (StartsWithNoCase(view, L"Global\\")) {
    view.remove_prefix(7);
  } else if (StartsWithNoCase(view, L"Local\\")) {
    view.remove_prefix(6);
  }
  if (view.empty() || !WideToUtf8(view, text)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

// Puts a new object into its initial state; false (last error set) when a mutex cannot be owned.
bool InitState(Table& table, uint32_t slot, const ObjectSpec& spec, Wakes& wakes) {
  ObjectSlot& s = table.object(slot);
  switch (spec.kind) {
    case HandleKind::Event:
    case HandleKind::Completion:
      s.manualReset = spec.manualReset || spec.kind == HandleKind::Completion;
      s.count = spec.initial != 0 ? 1 : 0;
      return true;
    case HandleKind::Semaphore:
      s.count = spec.initial;
      s.maximum = spec.maximum;
      return true;
    case HandleKind::Mutex:
      if (spec.initialOwner) {
        const uint32_t self = table.SelfThread(true, &wakes);
        if (self == kNone) {
          SetLastError(ERROR_NOT_ENOUGH_MEMORY);
          return false;
        }
        s.owner = self;
        s.count = 1;
        ++table.thread(self).owned;
      }
      return true;
  }
  return true;
}

HANDLE Publish(const std::shared_ptr<SyncObject>& object, DWORD lastError) {
  HANDLE handle = InsertHandle(object);
  SetLastError(lastError);
  return handle;
}

HANDLE CreateUnnamed(const ObjectSpec& spec) {
  Table& table = Table::Private();
  uint32_t slot;
  uint64_t uid;
  {
    TableGuard guard(&table);
    slot = table.NewObject(SlotKind(spec.kind));
    if (slot == kNone) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    if (!InitState(table, slot, spec, guard.wakes())) {
      table.DeleteObject(slot, guard.wakes());
      return nullptr;
    }
    uid = table.object(slot).uid;
  }
  return Publish(std::make_shared<SyncObject>(&table, slot, uid, spec.kind, false), ERROR_SUCCESS);
}

// Opens the named object, or creates it when `spec` is given.
HANDLE Attach(HandleKind kind, const std::string& name, const ObjectSpec* spec) {
  Table* table = Table::Current();
  if (table == nullptr) return nullptr;
  std::lock_guard<std::mutex> attachLock(g_attachMutex);
  std::shared_ptr<SyncObject> object;
  DWORD result = ERROR_SUCCESS;
  {
    TableGuard guard(table);
    Wakes& wakes = guard.wakes();
    // Registered first: taking over the record of a process that ended may end objects it held.
    if (table->SelfProcess(&wakes) == kNone) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    uint32_t slot = table->FindName(name, wakes);
    if (slot != kNone) {
      if (table->object(slot).kind != static_cast<uint32_t>(SlotKind(kind))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      const uint64_t uid = table->object(slot).uid;
      auto it = g_attached->find({table, slot});
      if (it != g_attached->end()) object = it->second.object.lock();
      // A handle object of an earlier object of that slot holds nothing of this one.
      if (object && object->uid() != uid) object.reset();
      if (!object) {
        if (!table->Hold(slot, wakes)) {
          SetLastError(ERROR_NOT_ENOUGH_MEMORY);
          return nullptr;
        }
        object = std::make_shared<SyncObject>(table, slot, uid, kind, true);
      }
      if (spec != nullptr) result = ERROR_ALREADY_EXISTS;
    } else if (spec == nullptr) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    } else {
      slot = table->NewObject(SlotKind(kind), &wakes);
      if (slot == kNone) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      if (!table->NameObject(slot, name, wakes)) {
        table->DeleteObject(slot, wakes);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      if (!InitState(*table, slot, *spec, wakes)) {
        table->DeleteObject(slot, wakes);
        return nullptr;
      }
      object = std::make_shared<SyncObject>(table, slot, table->object(slot).uid, kind, true);
    }
  }
  (*g_attached)[{table, object->slot()}] = Attached{object, object.get()};
  return Publish(object, result);
}

}  // namespace

Kind SlotKind(HandleKind kind) {
  switch (kind) {
    case HandleKind::Mutex:
      return Kind::Mutex;
    case HandleKind::Semaphore:
      return Kind::Semaphore;
    default:
      return Kind::Event;
  }
}

SyncObject::SyncObject()
    : table_(&Table::Private()), slot_(kNone), uid_(0), kind_(HandleKind::Completion), named_(false) {
  TableGuard guard(table_);
  slot_ = table_->NewObject(Kind::Event);
  if (slot_ == kNone) return;
  table_->object(slot_).manualReset = 1;
  uid_ = table_->object(slot_).uid;
}

SyncObject::~SyncObject() {
  if (slot_ == kNone) return;
  if (!named_) {
    TableGuard guard(table_);
    if (table_->object(slot_).uid == uid_) table_->DeleteObject(slot_, guard.wakes());
    return;
  }
  std::lock_guard<std::mutex> attachLock(g_attachMutex);
  auto it = g_attached->find({table_, slot_});
  // A newer handle object of this process may have taken over the hold while this one died.
  if (it == g_attached->end() || it->second.raw != this) return;
  g_attached->erase(it);
  TableGuard guard(table_);
  if (table_->object(slot_).uid == uid_) table_->Release(slot_, guard.wakes());
}

ObjectSlot* SyncObject::State() {
  if (slot_ == kNone || table_->object(slot_).uid != uid_ ||
      table_->object(slot_).kind == static_cast<uint32_t>(Kind::Free)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &table_->object(slot_);
}

HANDLE CreateObject(const WCHAR* name, const ObjectSpec& spec) {
  std::string text;
  bool named;
  if (!ParseName(name, text, named)) return nullptr;
  return named ? Attach(spec.kind, text, &spec) : CreateUnnamed(spec);
}

HANDLE OpenObject(HandleKind kind, const WCHAR* name) {
  std::string text;
  bool named;
  if (!ParseName(name, text, named)) return nullptr;
  if (!named) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Attach(kind, text, nullptr);
}

bool WidenName(const char* name, std::wstring& wide) {
  wide.clear();
  if (name == nullptr || Utf8ToWide(name, wide)) return true;
  SetLastError(ERROR_INVALID_NAME);
  return false;
}

std::shared_ptr<SyncObject> LookupSync(HANDLE handle) { return LookupHandleAs<SyncObject>(handle); }

std::shared_ptr<SyncObject> LookupSync(HANDLE handle, HandleKind kind) {
  auto object = LookupHandleAs<SyncObject>(handle);
  if (object && object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

}  // namespace plat::kern
