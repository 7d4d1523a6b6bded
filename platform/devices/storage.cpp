// Drives, volumes and memory (storage.h) over the storage of devtree.h.
#include "platform/devices/storage.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>

#include "platform/base/devicepaths.h"
#include "platform/base/handles.h"
#include "platform/devices/devtree.h"

namespace {

using plat::devices::Disk;
using plat::devices::Storage;
using plat::devices::Volume;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// An open drive or volume: what it was when opened.
class StorageObject : public plat::Object {
 public:
  // Tells which of the two members below was filled in; the other keeps its defaults.
  bool isVolume = false;
  Disk disk;
  Volume volume;
};

// "\\.\PhysicalDrive12" -> 12; "\\.\C:" -> 'C'.
bool ParseDrivePath(const std::wstring& path, long& number) {
  const std::wstring prefix = L"\\\\.\\PhysicalDrive";
  // One to three digits are accepted. The prefix has 17 characters, so a path must have 18 to 20,
  // and the number is at most 999.
  if (path.size() <= prefix.size() || path.size() > prefix.size() + 3) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::towlower(path[i]) != std::towlower(prefix[i])) return false;
  }
  const std::wstring digits = path.substr(prefix.size());
  // wcstol would accept a sign or leading blanks, so the digits are checked beforehand.
  if (!std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) return false;
  number = std::wcstol(digits.c_str(), nullptr, 10);
  return true;
}

bool ParseVolumePath(const std::wstring& path, wchar_t& letter) {
  // Exactly six characters: with a backslash after the colon the path names the root folder, not
  // the volume, and is refused.
  if (path.size() != 6 || path.compare(0, 4, L"\\\\.\\") != 0 || path[5] != L':' || !std::iswalpha(path[4])) {
    return false;
  }
  letter = static_cast<wchar_t>(std::towupper(path[4]));
  return true;
}

// The result points into the given storage and is valid as long as that is. The letter may come in
// either case, but the stored letters are expected in upper case.
const Volume* FindVolume(const Storage& storage, wchar_t letter) {
  letter = static_cast<wchar_t>(std::towupper(letter));
  for (const Volume& v : storage.volumes) {
    if (v.letter == letter) return &v;
  }
  return nullptr;
}

// Null means the path is not a device and someone else may handle it; INVALID_HANDLE_VALUE means
// it is one but cannot be opened. The drive or volume is copied into the object, so
// DeviceIoControl keeps answering from the state at opening.
HANDLE OpenDevice(const WCHAR* path, DWORD) {
  long number = -1;
  wchar_t letter = 0;
  const bool drive = ParseDrivePath(path, number);
  if (!drive && !ParseVolumePath(path, letter)) return nullptr;  // not a drive or volume: not ours
  Storage storage;
  if (!plat::devices::ReadStorage(storage)) return INVALID_HANDLE_VALUE;
  auto object = std::make_shared<StorageObject>();
  if (drive) {
    const auto d = std::find_if(storage.disks.begin(), storage.disks.end(),
                                [number](const Disk& x) { return static_cast<long>(x.number) == number; });
    if (d == storage.disks.end()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    object->disk = *d;
  } else {
    const Volume* v = FindVolume(storage, letter);
    if (v == nullptr || !v->openable) {
      // A missing volume and one marked as not openable are told apart by the error alone.
      SetLastError(v == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    object->isVolume = true;
    object->volume = *v;
  }
  SetLastError(ERROR_SUCCESS);
  return plat::InsertHandle(object);
}

// Registers the opener of device paths when the library loads.
const bool g_registered = [] {
  // Runs as part of initializing the constant, so no caller has to set anything up before opening
  // a device path.
  plat::SetDeviceOpener(&OpenDevice);
  return true;
}();

// Copies a whole structure or nothing. memcpy is used because the caller's buffer need not be
// aligned for T.
template <typename T>
BOOL Answer(const T& value, void* out, DWORD outBytes, DWORD* returned) {
  if (out == nullptr || outBytes < sizeof(T)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, &value, sizeof(T));
  if (returned != nullptr) *returned = sizeof(T);
  return TRUE;
}

}  // namespace

extern "C" {

BOOL DeviceIoControl(HANDLE device, DWORD code, void*, DWORD, void* out, DWORD outBytes, DWORD* returned, void*) {
  // Cleared first so that each failure below reports 0 bytes; Answer sets the real count.
  if (returned != nullptr) *returned = 0;
  auto object = plat::LookupHandleAs<StorageObject>(device);
  if (!object) return FALSE;
  const bool volume = object->isVolume;
  // A drive without a medium still gives its device number, as that code is not in this test.
  if (!volume && object->disk.noMedium &&
      (code == IOCTL_DISK_GET_DRIVE_GEOMETRY || code == IOCTL_DISK_GET_PARTITION_INFO)) {
    return Fail(ERROR_NOT_READY);
  }
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      DISK_GEOMETRY g{};
      g.MediaType = volume ? object->volume.media : (object->disk.removable ? RemovableMedia : FixedMedia);
      g.BytesPerSector = 512;
      g.SectorsPerTrack = 63;
      g.TracksPerCylinder = 255;
      // One cylinder is 512 * 63 * 255 = 8225280 bytes. A disk of 128000000000 bytes gives 15561,
      // and the rest of 6417920 bytes is dropped, so the geometry can understate the size.
      // IOCTL_DISK_GET_PARTITION_INFO gives it exactly. A volume has no size here, hence 0.
      g.Cylinders.QuadPart = volume ? 0 : static_cast<LONGLONG>(object->disk.size / (512ull * 63 * 255));
      return Answer(g, out, outBytes, returned);
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (volume) return Fail(ERROR_INVALID_FUNCTION);
      PARTITION_INFORMATION p{};
      p.PartitionLength.QuadPart = static_cast<LONGLONG>(object->disk.size);
      return Answer(p, out, outBytes, returned);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      // The -1 of a volume on no disk must not reach the cast below, where it would become a huge
      // drive number.
      if (volume && object->volume.disk < 0) return Fail(ERROR_INVALID_FUNCTION);
      STORAGE_DEVICE_NUMBER n{};
      n.DeviceType = FILE_DEVICE_DISK;
      n.DeviceNumber = volume ? static_cast<DWORD>(object->volume.disk) : object->disk.number;
      // Partition 0 stands for the whole disk, and a volume is reported as the first partition.
      n.PartitionNumber = volume ? 1 : 0;
      return Answer(n, out, outBytes, returned);
    }
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
      if (!volume || object->volume.disk < 0) return Fail(ERROR_INVALID_FUNCTION);
      VOLUME_DISK_EXTENTS e{};
      // A volume lies on one disk in this model, so the single extent built into the structure is
      // enough.
      e.NumberOfDiskExtents = 1;
      e.Extents[0].DiskNumber = static_cast<DWORD>(object->volume.disk);
      return Answer(e, out, outBytes, returned);
    }
    default:
      return Fail(ERROR_INVALID_FUNCTION);
  }
}

DWORD GetLogicalDriveStringsW(DWORD bufferChars, WCHAR* buffer) {
  Storage storage;
  if (!plat::devices::ReadStorage(storage)) return 0;
  std::wstring list;
  for (const Volume& v : storage.volumes) {
    list += v.letter;
    list += L":\\";
    list += L'\0';
  }
  // A short buffer yields the size with the final terminator, a success the length without it. For
  // C and D that is 9 against 8, so a result above bufferChars means the buffer was too small.
  if (buffer == nullptr || bufferChars < list.size() + 1) return static_cast<DWORD>(list.size() + 1);
  std::wmemcpy(buffer, list.data(), list.size());
  buffer[list.size()] = L'\0';
  // With no volumes a successful call returns 0 as well, and the cleared error tells that from a
  // failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(list.size());
}

UINT GetDriveTypeW(const WCHAR* root) {
  Storage storage;
  // The order matters: root[1] may be read once root[0] is known not to be the terminator, and
  // storage is read just for a well-formed root. What follows the colon is ignored.
  if (root == nullptr || root[0] == L'\0' || root[1] != L':' || !plat::devices::ReadStorage(storage)) {
    return DRIVE_NO_ROOT_DIR;
  }
  const Volume* v = FindVolume(storage, root[0]);
  return v == nullptr ? DRIVE_NO_ROOT_DIR : v->driveType;
}

BOOL GetVolumeInformationW(const WCHAR* root, WCHAR* label, DWORD labelChars, DWORD* serial, DWORD* maxComponent,
                           DWORD* flags, WCHAR* fileSystem, DWORD fileSystemChars) {
  Storage storage;
  if (root == nullptr || root[0] == L'\0' || root[1] != L':') return Fail(ERROR_INVALID_NAME);
  if (!plat::devices::ReadStorage(storage)) return FALSE;
  const Volume* v = FindVolume(storage, root[0]);
  if (v == nullptr) return Fail(ERROR_PATH_NOT_FOUND);
  if (v->locked) return Fail(FVE_E_LOCKED_VOLUME);
  // All checks come before the first write, so a failure leaves the outputs untouched. The name
  // needs room for its terminator: "NTFS" fails with 4 characters and fits in 5.
  if (fileSystem != nullptr && fileSystemChars <= v->fileSystem.size()) return Fail(24);  // ERROR_BAD_LENGTH
  if (label != nullptr && labelChars > 0) label[0] = L'\0';
  // Derived from the letter, so it is the same on each call and differs between drives: C (0x43)
  // gives 0x1D2C3B09.
  if (serial != nullptr) *serial = 0x1D2C3B4Au ^ static_cast<DWORD>(v->letter);
  if (maxComponent != nullptr) *maxComponent = 255;
  if (flags != nullptr) *flags = 0x3;  // case-sensitive search, case-preserved names
  if (fileSystem != nullptr) std::wmemcpy(fileSystem, v->fileSystem.c_str(), v->fileSystem.size() + 1);
  return TRUE;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t total = 0;
  uint64_t available = 0;
  if (!plat::devices::ReadMemory(total, available)) return FALSE;
  status->ullTotalPhys = total;
  // Capped at the total, since a larger value would make the percentage below go under zero.
  status->ullAvailPhys = std::min(available, total);
  // The free share is rounded down, so the load is rounded up: 1 of 3 bytes free is 33 percent, a
  // load of 67. A total of 0 is taken apart to avoid dividing by it.
  status->dwMemoryLoad = total == 0 ? 0 : static_cast<DWORD>(100 - status->ullAvailPhys * 100 / total);
  // The page file figures repeat the physical ones, so swap space is not counted.
  status->ullTotalPageFile = total;
  status->ullAvailPageFile = status->ullAvailPhys;
  status->ullTotalVirtual = 0x7FFFFFFE0000ull;  // the user address space of a 64-bit process
  status->ullAvailVirtual = status->ullTotalVirtual;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}

}  // extern "C"
