// A module's application object: one per module, made when the module is loaded (a global object
// of the module), started and ended with it. The base's start and end do nothing of their own.
#pragma once

#include "platform/wintypes.h"

class ModuleApp {
 public:
  // `name` may be null: the module's application then has no name of its own.
  explicit ModuleApp(LPCWSTR name = nullptr);
  virtual ~ModuleApp();
  ModuleApp(const ModuleApp&) = delete;
  ModuleApp& operator=(const ModuleApp&) = delete;

  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance() { return 0; }
  LPCWSTR Name() const { return name_; }

 private:
  LPCWSTR name_;
};
