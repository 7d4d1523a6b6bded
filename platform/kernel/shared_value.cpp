#include "platform/kernel/shared_value.h"

#include "platform/kernel/object_table.h"

namespace plat {

std::atomic<uint32_t>* SharedDword(const char* name, uint32_t initial) {
  using kern::Table;
  const std::string_view key = name != nullptr ? name : "";
  if (Table* table = Table::Current()) {
    kern::TableGuard guard(table);
    if (auto* value = table->Value(key, initial)) return value;
  }
  // A system root whose table cannot be mapped (or is full) must not stop the caller, who reads
  // the value on every call: it gets a value of its own process instead.
  Table& own = Table::Private();
  kern::TableGuard guard(&own);
  if (auto* value = own.Value(key, initial)) return value;
  static std::atomic<uint32_t> fallback;
  fallback.store(initial, std::memory_order_relaxed);
  return &fallback;
}

}  // namespace plat

extern "C" volatile LONG* GetSharedSectionValue(const char* name, LONG initial) {
  // The value is one aligned 32-bit word whichever way it is reached.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(LONG) && alignof(std::atomic<uint32_t>) == alignof(LONG));
  return reinterpret_cast<volatile LONG*>(plat::SharedDword(name, static_cast<uint32_t>(initial)));
}
