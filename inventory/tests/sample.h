// An inventory with a value in every field, for the change-set tests.
#pragma once

#include "inventory/records.h"

namespace inventory_test {

// Holds one program and one USB entry rather than lists, so a test can insert, change or remove a
// single record.
struct Sample {
  inventory::SystemRecord system;
  inventory::HardwareRecord hardware;
  inventory::ProgramEntry program;
  inventory::UsbEntry usb;
};

// Returns a fresh copy, so a test may alter its sample freely. The values are picked to be told
// apart and to reach edge cases, not to describe a real machine.
inline Sample MakeSample() {
  Sample s;
  s.system.strComputerName = "DESK-17";
  s.system.strDomainName = "WORKGROUP";
  s.system.OSName = "Windows 10 Pro";
  s.system.OSVersion = "10.0.19045";
  s.system.OSServicePack = 2;
  s.system.OSSystemType = "64 - Bit Operating System";
  s.system.OSManufacturer = "Microsoft Corporation";
  s.system.PlatformID = 7;
  s.system.OSID = 10;
  s.system.OSPartialKey = "a2V5";
  s.system.SystemStartTime = 1700000000000;
  s.system.SystemLastShutDownTime = 1690000000000;
  // The second name holds a two-byte UTF-8 letter. The escape ends before the "r" because that is
  // no hex digit.
  s.system.vtLocalUsers = {{"Administrator", 3, -1, 0, 500}, {"m\xc3\xa4rta", 2, 1700000123000, 1, 1001}};

  inventory::HardwareRecord& h = s.hardware;
  h.strDate = "20230115";
  h.strVersion = "F.21";
  h.strManufacturer = "Halvern";
  h.strSerialNumber = "SN-0001";
  h.vtPrinterInfo = {{"Office Laser", "2nd floor"}, {"PDF writer", ""}};
  h.ProcessorCoreCount = 8;
  h.ProcessorLogicalCoreCount = 16;
  h.ProcessorName = "Kestrel 9 7700";
  h.ProcessorFrequency = "3800";
  h.ProcessorManufacturer = "Kestrel";
  h.ProcessorVersion = "Family 25 Model 97";
  h.strSystemManufacturer = "Halvern";
  h.strSystemModel = "HX-500";
  h.strMBoardManufacturer = "Halvern Boards";
  h.strMBoardModel = "B650";
  h.strMBoardName = "Base Board";
  h.strMBoardSerial = "MB-42";
  h.vtVideoAdapter = {"Video One"};
  // This is 32 * 2^30, too large for 32 bits, so a narrowed field would show.
  h.PhysicalMemorySize = 34359738368ull;
  h.VirtualMemorySize = 0xFFFFFFFFFFFFull;
  // One disk with two partitions, the second with an empty file system name and a last figure of
  // 0.
  h.vtDisks = {{3, {{0, "C:", "NTFS", 12, 512110190592ull, 210000000000ull}, {1, "D:", "", 12, 1000, 0}}}};
  inventory::NetAdapterEntry net;
  net.strAdapterName = "{6B4E}";
  // The quotes inside the text have to be escaped wherever it is written as JSON.
  net.strAdapterDesc = "Ethernet \"wired\"";
  net.strMacAddresses = "00:1A:2B:3C:4D:5E";
  net.IsTunnelAdapter = 0;
  net.DHCPEnabled = 1;
  net.AutoConfigure = 1;
  net.NetBiosOverTcpip = 2;
  net.vtIPv4Address = {"192.168.1.20", "10.0.0.5"};
  net.vtIPv6Address = {"fe80::1"};
  // The masks run parallel to the IPv4 addresses: the second one belongs to 10.0.0.5.
  net.vtSubnetMask = {"255.255.255.0", "255.0.0.0"};
  net.vtIPv4GateWay = {"192.168.1.1"};
  net.vtIPv4DnsServer = {"192.168.1.1", "9.9.9.9"};
  net.vtWinsServer = {"192.168.1.2"};
  // The adapter is copied in here, so its fields have to be set before this line.
  h.vtAdapterInfo = {net};

  s.program.Name = "Tabula Office";
  s.program.Publisher = "Tabula";
  s.program.PartialKey = "X7Q2P";
  s.program.LicenseStatus = 1;
  s.program.InstalledDate = 1650000000000;
  // Exactly 2^32, which would turn into 0 in a 32-bit field.
  s.program.ProgramSize = 4294967296ull;
  s.program.Version1 = 16;
  s.program.Version2 = 0;
  // The program list uses -1 for an absent version part, so it must stay distinct from the 0
  // before it; the last part is the largest 32-bit signed value.
  s.program.Version3 = -1;
  s.program.Version4 = 2147483647;

  s.usb.DriveLetter = "E:";
  s.usb.SerialNumber = "AA55";
  s.usb.ProductName = "Stick";
  s.usb.VendorName = "Vendo";
  s.usb.VendorId = 0x0781;
  s.usb.ProductID = 0x5567;
  s.usb.StorageCapacity = -1;
  return s;
}

}  // namespace inventory_test
