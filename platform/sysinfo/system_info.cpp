// Processor architecture and the few machine facts the system answers outside the version record.
#include <unistd.h>

#include <cstring>

#include "platform/sysinfo/identity.h"
#include "platform/sysinfo/version.h"

extern "C" {

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  // Fields not set below stay zero, such as the processor type and level of an ARM64 machine.
  std::memset(info, 0, sizeof(*info));
  const WORD arch = plat::identity::ReadArchitecture();
  // Anything but x86 and ARM counts as 64-bit, which sets both the processor limit and the top of
  // the address range.
  const bool wide = arch != PROCESSOR_ARCHITECTURE_INTEL && arch != PROCESSOR_ARCHITECTURE_ARM;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const long limit = wide ? 64 : 32;
  // sysconf answers -1 on failure; the machine then has one processor, so the count and the mask
  // are never zero.
  if (cpus < 1) cpus = 1;
  if (cpus > limit) cpus = limit;
  info->wProcessorArchitecture = arch;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(wide ? static_cast<uintptr_t>(0x00007FFFFFFEFFFFull)
                                                                    : static_cast<uintptr_t>(0x7FFEFFFF));
  // One bit per processor: 4 give 0xF. At 64 the shift would be as wide as the type, which is
  // undefined, so the full mask is written directly.
  info->dwActiveProcessorMask = cpus >= 64 ? ~static_cast<DWORD_PTR>(0) : (static_cast<DWORD_PTR>(1) << cpus) - 1;
  info->dwNumberOfProcessors = static_cast<DWORD>(cpus);
  switch (arch) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      info->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
      info->wProcessorLevel = 6;
      break;
    case PROCESSOR_ARCHITECTURE_AMD64:
      info->dwProcessorType = PROCESSOR_AMD_X8664;
      info->wProcessorLevel = 6;
      break;
    case PROCESSOR_ARCHITECTURE_IA64:
      info->dwProcessorType = PROCESSOR_INTEL_IA64;
      info->wProcessorLevel = 1;
      break;
    default:
      break;
  }
  info->dwAllocationGranularity = 65536;
}

// The programs here run natively, so their view of the processor is the machine's own.
void GetSystemInfo(LPSYSTEM_INFO info) { GetNativeSystemInfo(info); }

BOOL IsWow64Process(HANDLE, LPBOOL wow64) {
  if (wow64 == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *wow64 = FALSE;
  return TRUE;
}

// Other indexes answer 0 without a registry read, since the index is tested first.
int GetSystemMetrics(int index) { return index == SM_SERVERR2 && plat::identity::ReadServerR2() ? 1 : 0; }

BOOL IsProcessorFeaturePresent(DWORD feature) {
  // The registry is read only for PF_PAE_ENABLED; other features are reported as absent.
  return feature == PF_PAE_ENABLED && plat::identity::ReadPae() ? TRUE : FALSE;
}

}  // extern "C"
