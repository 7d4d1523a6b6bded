// Shared by the wrapper's classes only.
#pragma once

#include "support/agentutil/clientdb/cppsqlite3.h"

namespace cppsqlite3_detail {

// The wrapper's own checks fail with CPPSQLITE_ERROR and a fixed text.
inline void Require(bool condition, const char* message) {
  if (!condition) throw CppSQLite3Exception(CPPSQLITE_ERROR, message);
}

// Finishing what an object holds where nothing may be thrown (destructors, assignments).
template <class T>
void FinalizeQuietly(T& object) noexcept {
  try {
    object.Finalize();
  } catch (...) {
  }
}

}  // namespace cppsqlite3_detail
