// The device installer's device lists (SetupAPI) and the configuration manager's device tree over
// the machine's devices (devtree.h): classes, instance ids, registry properties, the disk interface,
// parents and children.
#pragma once

#include "platform/com/guid.h"
#include "platform/wintypes.h"

typedef void* HDEVINFO;
typedef DWORD DEVINST;
typedef DWORD CONFIGRET;

#define DIGCF_PRESENT 0x2u
#define DIGCF_ALLCLASSES 0x4u
#define DIGCF_DEVICEINTERFACE 0x10u

#define SPDRP_DEVICEDESC 0x0u
#define SPDRP_HARDWAREID 0x1u
#define SPDRP_SERVICE 0x4u
#define SPDRP_CLASS 0x7u
#define SPDRP_FRIENDLYNAME 0xCu
#define SPDRP_LOCATION_INFORMATION 0xDu
#define SPDRP_ENUMERATOR_NAME 0x16u

#define CR_SUCCESS 0x0u
#define CR_INVALID_POINTER 0x3u
#define CR_INVALID_DEVNODE 0x5u
#define CR_NO_SUCH_DEVNODE 0xDu
#define CR_BUFFER_SMALL 0x1Au

#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif
#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13L
#endif

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;  // the size of the fixed part: sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)
  WCHAR DevicePath[1];
};

extern "C" {

// The present devices of a setup class, or with DIGCF_DEVICEINTERFACE those that expose an interface
// of that class. INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for a null class without
// DIGCF_ALLCLASSES. The list is a snapshot: it does not change while held.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* enumerator, void* window, DWORD flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// FALSE with ERROR_NO_MORE_ITEMS past the last device; ERROR_INVALID_USER_BUFFER for a wrong cbSize.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
// REG_SZ, or REG_MULTI_SZ for the hardware ids. ERROR_INVALID_DATA for a property the device does
// not have; ERROR_INSUFFICIENT_BUFFER with *required set when the buffer is short.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* type, BYTE* buffer,
                                       DWORD bufferBytes, DWORD* requiredBytes);
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* device, WCHAR* id, DWORD idChars, DWORD* requiredChars);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interfaceClass, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data);
// The interface's device path (a path CreateFileW opens) and, when asked, its device.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailBytes,
                                      DWORD* requiredBytes, SP_DEVINFO_DATA* device);

// The tree as the last device list saw it.
CONFIGRET CM_Get_Child(DEVINST* child, DEVINST device, ULONG flags);
CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST device, ULONG flags);
// The id's length without its terminator.
CONFIGRET CM_Get_Device_ID_Size(ULONG* length, DEVINST device, ULONG flags);
CONFIGRET CM_Get_Device_IDW(DEVINST device, WCHAR* buffer, ULONG bufferChars, ULONG flags);

}  // extern "C"

// The classes and interfaces the system's code names.
extern "C" const GUID GUID_DEVCLASS_DISPLAY;
extern "C" const GUID GUID_DEVCLASS_MEDIA;
extern "C" const GUID GUID_DEVCLASS_MONITOR;
extern "C" const GUID GUID_DEVCLASS_CDROM;
extern "C" const GUID GUID_DEVCLASS_USB;
extern "C" const GUID GUID_DEVCLASS_DISKDRIVE;
extern "C" const GUID GUID_DEVINTERFACE_DISK;
