// ROOT\CIMV2's machine-facts classes put in place in the WMI stand-in when it loads. They read files
// of the host and the system root only, so they answer at once.
#include "platform/machinefacts/hostfacts.h"

namespace plat::facts {
namespace {

constexpr const wchar_t* kNamespace = L"ROOT\\CIMV2";

wmi::Provider ServeClass(std::wstring className) {
  return [className](std::vector<wmi::Row>& rows) { return ClassRows(className, rows); };
}

#define CIMV2_CLASS(variable, name) \
  const wmi::ScopedProvider variable(kNamespace, name, ServeClass(name), wmi::Answers::kAtOnce)

CIMV2_CLASS(bios, L"Win32_BIOS");
CIMV2_CLASS(computerSystem, L"Win32_ComputerSystem");
CIMV2_CLASS(baseBoard, L"Win32_BaseBoard");
CIMV2_CLASS(processor, L"Win32_Processor");
CIMV2_CLASS(physicalMemory, L"Win32_PhysicalMemory");
CIMV2_CLASS(operatingSystem, L"Win32_OperatingSystem");
CIMV2_CLASS(softwareLicensing, L"SoftwareLicensingProduct");
CIMV2_CLASS(officeLicensing, L"OfficeSoftwareProtectionProduct");

}  // namespace
}  // namespace plat::facts
