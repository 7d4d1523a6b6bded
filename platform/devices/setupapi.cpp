// SetupAPI's device lists and the configuration manager over the device list of devtree.h.
#include "platform/devices/setupapi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/handles.h"
#include "platform/devices/devtree.h"

extern "C" const GUID GUID_DEVCLASS_DISPLAY = {
    0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
extern "C" const GUID GUID_DEVCLASS_MEDIA = {
    0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
extern "C" const GUID GUID_DEVCLASS_MONITOR = {
    0x4d36e96e, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
extern "C" const GUID GUID_DEVCLASS_CDROM = {
    0x4d36e965, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
extern "C" const GUID GUID_DEVCLASS_USB = {
    0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
extern "C" const GUID GUID_DEVCLASS_DISKDRIVE = {
    0x4d36e967, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// An interface class rather than a setup class: it is matched by a device having a disk number,
// not against classGuid.
extern "C" const GUID GUID_DEVINTERFACE_DISK = {
    0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

namespace {

using plat::devices::Device;
using Tree = std::vector<Device>;

constexpr DWORD kInvalidUserBuffer = 1784;  // ERROR_INVALID_USER_BUFFER

// The tree the configuration manager answers from: the one the last device list was made of. A
// device instance is its place in that tree plus one.
std::mutex g_treeLock;
// Null until the first successful SetupDiGetClassDevsW; the CM_ functions then answer
// CR_INVALID_DEVNODE. Replaced as a whole under g_treeLock, while the tree it points to is const
// and stays as it was.
std::shared_ptr<const Tree> g_tree;

// What an HDEVINFO stands for. Each set shares ownership of the tree it was made from, so its
// places stay valid when a later list replaces g_tree. Members are indices into that tree, not
// copies, and keep the tree's order.
class DeviceSet : public plat::Object {
 public:
  DeviceSet(std::shared_ptr<const Tree> tree, std::vector<size_t> members, bool interfaces)
      : tree(std::move(tree)), members(std::move(members)), interfaces(interfaces) {}
  std::shared_ptr<const Tree> tree;
  std::vector<size_t> members;  // places in the tree
  bool interfaces;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The shared pointer keeps the set alive for the rest of the call, even if another thread destroys
// the handle meanwhile.
std::shared_ptr<DeviceSet> SetOf(HDEVINFO set) { return plat::LookupHandleAs<DeviceSet>(set); }

// The device of an SP_DEVINFO_DATA of this set, or null.
const Device* DeviceOf(const DeviceSet& set, const SP_DEVINFO_DATA* data) {
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
  // DevInst 0 wraps round to a huge place here; the next line refuses it before the place is used.
  const size_t place = data->DevInst - 1;
  if (data->DevInst == 0 || place >= set.tree->size()) return nullptr;
  // A number can be valid in the tree and still name a device of another class, which is not in
  // this set.
  if (std::find(set.members.begin(), set.members.end(), place) == set.members.end()) return nullptr;
  return &(*set.tree)[place];
}

// Copies the pointer under the lock, so callers can read their tree without it while another
// thread installs a new one.
std::shared_ptr<const Tree> CurrentTree() {
  std::lock_guard<std::mutex> lock(g_treeLock);
  return g_tree;
}

// Returns the size of the tree when no device has the id. The comparison is exact, including case,
// and the first match wins.
size_t PlaceOf(const Tree& tree, const std::wstring& id) {
  for (size_t i = 0; i < tree.size(); ++i) {
    if (tree[i].id == id) return i;
  }
  return tree.size();
}

std::wstring DiskPath(int disk) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(disk); }

}  // namespace

extern "C" {

// Reads the devices anew, publishes them for the CM_ functions and picks the members of the new
// set. The enumerator, the window and DIGCF_PRESENT have no influence on the result.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR*, void*, DWORD flags) {
  if (classGuid == nullptr && (flags & DIGCF_ALLCLASSES) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto tree = std::make_shared<Tree>();
  // A failed read leaves g_tree alone, so the CM_ functions keep answering from the previous list.
  if (!plat::devices::ListDevices(*tree)) return INVALID_HANDLE_VALUE;
  {
    std::lock_guard<std::mutex> lock(g_treeLock);
    // Publishing the very tree the set holds makes the DevInst values of this set valid for the
    // CM_ functions, until another list is made.
    g_tree = tree;
  }
  const bool interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
  std::vector<size_t> members;
  for (size_t i = 0; i < tree->size(); ++i) {
    const Device& d = (*tree)[i];
    // A null class takes every device, also with DIGCF_DEVICEINTERFACE;
    // SetupDiEnumDeviceInterfaces later passes over those without a disk.
    bool member = classGuid == nullptr;
    if (!member && interfaces) member = *classGuid == GUID_DEVINTERFACE_DISK && d.disk >= 0;
    if (!member && !interfaces) member = d.classGuid == *classGuid;
    if (member) members.push_back(i);
  }
  return plat::InsertHandle(std::make_shared<DeviceSet>(tree, std::move(members), interfaces));
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  // The lookup by type comes first so that a handle of another kind is not removed through this
  // function.
  if (!SetOf(set)) return FALSE;
  plat::RemoveHandle(set);
  return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* device) {
  auto set = SetOf(handle);
  if (!set) return FALSE;
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(kInvalidUserBuffer);
  // Callers count the index up from 0 until this error ends their loop.
  if (index >= set->members.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const size_t place = set->members[index];
  device->ClassGuid = (*set->tree)[place].classGuid;
  // Places count from 0 and instances from 1, so the device at place 0 is instance 1 and 0 can
  // mean none. DeviceOf and the CM_ functions subtract the 1 again.
  device->DevInst = static_cast<DWORD>(place + 1);
  return TRUE;
}

// Builds the value with its terminators first, then reports type and size, and copies last. A
// caller can thus pass a null buffer to learn the size; it gets ERROR_INSUFFICIENT_BUFFER with
// both filled in.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, SP_DEVINFO_DATA* data, DWORD property, DWORD* type,
                                       BYTE* buffer, DWORD bufferBytes, DWORD* requiredBytes) {
  auto set = SetOf(handle);
  if (!set) return FALSE;
  const Device* d = DeviceOf(*set, data);
  if (d == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring value;   // with its terminators
  DWORD valueType = 1;  // REG_SZ
  auto single = [&value](const std::optional<std::wstring>& text) {
    if (!text) return false;
    // The terminator is made part of the string so that the byte count below includes it.
    value = *text + L'\0';
    return true;
  };
  bool present = false;
  switch (property) {
    case SPDRP_DEVICEDESC:
      present = single(d->description);
      break;
    case SPDRP_FRIENDLYNAME:
      present = single(d->friendlyName);
      break;
    case SPDRP_SERVICE:
      present = single(d->service);
      break;
    case SPDRP_CLASS:
      // className is a plain string, so empty stands for absent here, as nullopt does for the
      // others.
      present = single(d->className.empty() ? std::nullopt : std::optional<std::wstring>(d->className));
      break;
    case SPDRP_ENUMERATOR_NAME:
      present = single(d->enumerator);
      break;
    case SPDRP_LOCATION_INFORMATION:
      present = single(d->location);
      break;
    case SPDRP_HARDWAREID:
      present = !d->hardwareIds.empty();
      // Each id ends in a null and one more ends the list: "A" and "BC" give A, 0, B, C, 0, 0,
      // which is 6 characters.
      for (const auto& id : d->hardwareIds) value += id + L'\0';
      value += L'\0';
      valueType = 7;  // REG_MULTI_SZ
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  // Comes before the type and size are written, so both stay untouched for an absent property.
  if (!present) return Fail(ERROR_INVALID_DATA);
  const DWORD bytes = static_cast<DWORD>(value.size() * sizeof(WCHAR));
  if (type != nullptr) *type = valueType;
  if (requiredBytes != nullptr) *requiredBytes = bytes;
  if (buffer == nullptr || bufferBytes < bytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, value.data(), bytes);
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO handle, SP_DEVINFO_DATA* data, WCHAR* id, DWORD idChars,
                                 DWORD* requiredChars) {
  auto set = SetOf(handle);
  if (!set) return FALSE;
  const Device* d = DeviceOf(*set, data);
  if (d == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Counts characters with the terminator, unlike the byte count of the registry properties.
  const DWORD needed = static_cast<DWORD>(d->id.size() + 1);
  if (requiredChars != nullptr) *requiredChars = needed;
  if (id == nullptr || idChars < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(id, d->id.c_str(), needed);
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* device, const GUID* interfaceClass, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data) {
  auto set = SetOf(handle);
  if (!set) return FALSE;
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || interfaceClass == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // The index counts matching devices, not members. If only the third member has a disk, index 0
  // finds it and index 1 ends the enumeration.
  std::vector<size_t> with;
  for (const size_t place : set->members) {
    const Device& d = (*set->tree)[place];
    const bool mine = device == nullptr || device->DevInst == place + 1;
    if (mine && *interfaceClass == GUID_DEVINTERFACE_DISK && d.disk >= 0) with.push_back(place);
  }
  if (index >= with.size()) return Fail(ERROR_NO_MORE_ITEMS);
  data->InterfaceClassGuid = *interfaceClass;
  data->Flags = 1;  // SPINT_ACTIVE
  // Carries the place plus one to SetupDiGetDeviceInterfaceDetailW, which refuses 0. It has
  // meaning just for the set it came from.
  data->Reserved = with[index] + 1;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailBytes,
                                      DWORD* requiredBytes, SP_DEVINFO_DATA* device) {
  auto set = SetOf(handle);
  if (!set) return FALSE;
  if (data == nullptr || data->Reserved == 0 || data->Reserved > set->tree->size()) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const size_t place = data->Reserved - 1;
  const std::wstring path = DiskPath((*set->tree)[place].disk);
  // Measured from the start of DevicePath, not from sizeof, which already holds one character and
  // perhaps padding. The path of drive 0 has 18 characters, so 19 are added to the offset.
  const DWORD needed =
      static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
  // Set before the buffer is looked at, so a first call with a null detail yields the size to
  // allocate.
  if (requiredBytes != nullptr) *requiredBytes = needed;
  if (detail == nullptr) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(kInvalidUserBuffer);
  if (detailBytes < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  if (device != nullptr) {
    if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(kInvalidUserBuffer);
    device->ClassGuid = (*set->tree)[place].classGuid;
    device->DevInst = static_cast<DWORD>(place + 1);
  }
  return TRUE;
}

// Gives the first device in tree order whose parentId is this device's id; further children are
// not reported.
CONFIGRET CM_Get_Child(DEVINST* child, DEVINST device, ULONG) {
  if (child == nullptr) return CR_INVALID_POINTER;
  const auto tree = CurrentTree();
  if (!tree || device == 0 || device > tree->size()) return CR_INVALID_DEVNODE;
  const std::wstring& id = (*tree)[device - 1].id;
  for (size_t i = 0; i < tree->size(); ++i) {
    if ((*tree)[i].parentId == id) {
      *child = static_cast<DEVINST>(i + 1);
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST device, ULONG) {
  if (parent == nullptr) return CR_INVALID_POINTER;
  const auto tree = CurrentTree();
  if (!tree || device == 0 || device > tree->size()) return CR_INVALID_DEVNODE;
  // A root's parentId matches no device, so the search runs to the end and the answer is
  // CR_NO_SUCH_DEVNODE.
  const size_t place = PlaceOf(*tree, (*tree)[device - 1].parentId);
  if (place == tree->size()) return CR_NO_SUCH_DEVNODE;
  *parent = static_cast<DEVINST>(place + 1);
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_ID_Size(ULONG* length, DEVINST device, ULONG) {
  if (length == nullptr) return CR_INVALID_POINTER;
  const auto tree = CurrentTree();
  if (!tree || device == 0 || device > tree->size()) return CR_INVALID_DEVNODE;
  *length = static_cast<ULONG>((*tree)[device - 1].id.size());
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDW(DEVINST device, WCHAR* buffer, ULONG bufferChars, ULONG) {
  if (buffer == nullptr) return CR_INVALID_POINTER;
  const auto tree = CurrentTree();
  if (!tree || device == 0 || device > tree->size()) return CR_INVALID_DEVNODE;
  const std::wstring& id = (*tree)[device - 1].id;
  // A buffer of exactly the id's length, as CM_Get_Device_ID_Size reports it, is accepted but gets
  // no terminator. One character more gets it.
  if (bufferChars < id.size()) return CR_BUFFER_SMALL;
  std::wmemcpy(buffer, id.c_str(), id.size());
  if (bufferChars > id.size()) buffer[id.size()] = L'\0';
  return CR_SUCCESS;
}

}  // extern "C"
