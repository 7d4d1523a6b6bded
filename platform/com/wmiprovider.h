// The WMI stand-in's class providers: each class of a namespace is answered by one provider that
// lists all its instances as rows of typed properties; the query layer (wmi.cpp) filters and
// projects them. A namespace exists while it has a class. Providers are registered per namespace
// and class, for the layer's own classes and by tests in place of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/wbemcli.h"

namespace plat::wmi {

struct Row;

// A property's value: its CIM type and what the type keeps.
struct Value {
  CIMTYPE type = CIM_STRING;
  bool null = true;
  std::wstring text;                  // CIM_STRING, CIM_DATETIME, CIM_SINT64, CIM_UINT64
  int64_t number = 0;                 // the other numbers, CIM_BOOLEAN (0 or 1)
  std::vector<std::wstring> texts;    // CIM_STRING | CIM_FLAG_ARRAY
  std::vector<uint8_t> bytes;         // CIM_UINT8 | CIM_FLAG_ARRAY
  std::shared_ptr<const Row> object;  // CIM_OBJECT

  static Value Null(CIMTYPE type);
  static Value Text(std::wstring text);
  static Value Int32(int32_t number);
  static Value UInt32(uint32_t number);
  static Value Bool(bool value);
  static Value UInt64(uint64_t number);
  static Value SInt64(int64_t number);
  static Value DateTime(std::wstring text);
  static Value Texts(std::vector<std::wstring> texts);
  static Value Bytes(std::vector<uint8_t> bytes);
  static Value Object(std::shared_ptr<const Row> row);
};

struct Property {
  std::wstring name;
  Value value;
};

// An instance: its class and its properties in the class's order.
struct Row {
  std::wstring className;
  std::vector<Property> properties;
  // The property of that name (case ignored), or null.
  const Property* Find(std::wstring_view name) const;
};

// Lists every instance of its class; a failure (a WBEM_E_* result) reaches the query's caller.
using Provider = std::function<HRESULT(std::vector<Row>& rows)>;

// How a provider answers: at once from memory, files or the host's kernel (gathered on the
// caller's thread), or after a wait on something outside that may not answer in time (gathered
// by the process's query thread, so that the caller's wait for the rows is bounded by its time-out).
enum class Answers { kAtOnce, kAfterAWait };

struct ClassProvider {
  Provider provider;
  Answers answers = Answers::kAfterAWait;
};

// Puts `provider` in place for the class (an empty one withdraws it) and gives back the one it
// replaces. Thread-safe; a query already under way keeps the provider it started with.
ClassProvider SetProvider(std::wstring_view nameSpace, std::wstring_view className, ClassProvider provider);

// A provider in place for the lifetime of the object, the previous one back afterwards.
class ScopedProvider {
 public:
  ScopedProvider(std::wstring nameSpace, std::wstring className, Provider provider,
                 Answers answers = Answers::kAfterAWait);
  ~ScopedProvider();
  ScopedProvider(const ScopedProvider&) = delete;
  ScopedProvider& operator=(const ScopedProvider&) = delete;

 private:
  std::wstring nameSpace_;
  std::wstring className_;
  ClassProvider previous_;
};

// One "<property> = <literal>" of a WHERE clause.
struct Condition {
  std::wstring property;
  Value value;  // CIM_STRING, CIM_SINT64 (a number) or CIM_BOOLEAN
};

// The parts of a WQL query (see wbemcli.h).
struct Query {
  std::wstring className;
  std::vector<std::wstring> selected;  // empty: all properties
  std::vector<Condition> where;        // a row matching any of them is kept; empty: every row
};
// WBEM_E_INVALID_QUERY for anything outside the subset.
HRESULT ParseQuery(std::wstring_view text, Query& query);

}  // namespace plat::wmi
