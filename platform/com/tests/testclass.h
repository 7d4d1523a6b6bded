// The class that the registry's test module (platcomtest.dll) registers when it is loaded.
#pragma once

#include "platform/com/unknown.h"

struct ITestCounter : IUnknown {
  // 1, 2, 3, ... for each object.
  virtual LONG Next() = 0;

 protected:
  ~ITestCounter() = default;
};

// Each binary that uses them has them once: the module in its one source file, the test program in
// its registry test.
constexpr IID IID_ITestCounter = {0x6D6F6374, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr CLSID CLSID_TestCounter = {0x6D6F6374, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
