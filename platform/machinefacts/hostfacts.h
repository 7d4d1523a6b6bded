// ROOT\CIMV2's machine-facts classes as rows of typed properties, as WMI types them: 64-bit numbers
// and dates are texts, counts and speeds 32-bit numbers, flags booleans, a missing fact null.
//   Win32_BIOS, Win32_ComputerSystem, Win32_BaseBoard  the host's DMI facts (/sys/class/dmi/id)
//   Win32_Processor       one row per processor package (/proc/cpuinfo, cpufreq)
//   Win32_PhysicalMemory  one row per fitted memory module (the DMI type-17 entries)
//   Win32_OperatingSystem the memory totals (/proc/meminfo)
//   SoftwareLicensingProduct, OfficeSoftwareProtectionProduct  fixtures only
// A fixture hardware/<class>.json in the system root replaces a class's rows (see ParseFixture).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/wmiprovider.h"

namespace plat::facts {

// The live rows, read below `host` ("" for the host itself, else a folder laid out as / is).
std::vector<wmi::Row> BiosRows(const std::string& host);
std::vector<wmi::Row> ComputerSystemRows(const std::string& host);
std::vector<wmi::Row> BaseBoardRows(const std::string& host);
std::vector<wmi::Row> ProcessorRows(const std::string& host);
std::vector<wmi::Row> PhysicalMemoryRows(const std::string& host);
std::vector<wmi::Row> OperatingSystemRows(const std::string& host);

// A fixture: a JSON array of objects, one per instance, each member a property. A text is a text (64-bit
// numbers and dates are written as texts, as WMI hands them out), true/false a boolean, a whole number a
// 32-bit number (signed when negative), null a null value, an array of texts a text array.
// WBEM_E_FAILED for anything else.
HRESULT ParseFixture(std::string_view json, const std::wstring& className, std::vector<wmi::Row>& rows);

// The rows of a class of this namespace: its fixture when the system root has one, else the live rows.
// WBEM_E_INVALID_CLASS for a class this layer does not serve (and for the Office licensing class
// without a fixture, as on a machine without Office).
HRESULT ClassRows(std::wstring_view className, std::vector<wmi::Row>& rows);

}  // namespace plat::facts
