// Handles of the hardware collectors that close themselves on every way out: opened devices and
// volumes, and SetupAPI device lists.
#pragma once

#include <memory>
#include <string>

#include "platform/base/files.h"
#include "platform/devices/setupapi.h"

namespace inventory {

struct HandleCloser {
  void operator()(void* h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using ScopedHandle = std::unique_ptr<void, HandleCloser>;

struct DeviceListCloser {
  void operator()(void* h) const { SetupDiDestroyDeviceInfoList(h); }
};
using ScopedDeviceList = std::unique_ptr<void, DeviceListCloser>;

// A device or volume opened for queries only (no read or write access), shared with every other user.
inline HANDLE OpenDevicePath(const std::wstring& path) {
  return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace inventory
