// Key handles of the registry functions: the predefined keys, opened keys, and the walk from a
// handle to a key of the store with the registry view applied.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/store.h"

namespace plat::reg {

// A key as an operation sees it: its store, its row, its path from the hive root (for the view
// rules) and the access granted to the handle it came from.
struct KeyRef {
  std::shared_ptr<Store> store;
  int64_t id = 0;
  std::vector<Name> path;
  REGSAM access = 0;
};

// The key behind a handle (predefined or opened), checking that it grants `needed` access.
LSTATUS Resolve(HKEY key, REGSAM needed, KeyRef& out);
// Opens (or with `create` creates) `subKey` below `key` in the view that `desired` names.
LSTATUS OpenSubKey(HKEY key, std::wstring_view subKey, REGSAM desired, bool create, KeyRef& out, bool* created);
// Hands a key out as a new handle; CloseKeyHandle releases it (predefined keys need no closing).
HKEY NewHandle(KeyRef ref);
LSTATUS CloseKeyHandle(HKEY key);
// The access rights a request stands for (generic rights mapped, view flags removed).
REGSAM MapAccess(REGSAM desired);

}  // namespace plat::reg
