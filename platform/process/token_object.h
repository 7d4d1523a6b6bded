// The object behind a handle from OpenProcessToken: the calling process's own token, with the
// rights it was opened for. Its privileges live in privileges.cpp, its identity in usertoken.cpp.
#pragma once

#include "platform/base/handles.h"
#include "platform/wintypes.h"

namespace plat {

class ProcessToken : public Object {
 public:
  explicit ProcessToken(DWORD access) : access(access) {}
  const DWORD access;
};

}  // namespace plat
