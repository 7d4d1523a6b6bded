// The installed protection product as its own helpers see it: where it is and which generation and
// version, its removal through its uninstaller (in place, or for newer products through a copy in
// the temporary folder), the registration of its COM modules, and the installer checks around it
// (Windows Installer service, disk space). None of them logs. The product's file names are
// settings of this module (ProductFiles).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/font.h"
#include "platform/wintypes.h"

namespace buildfetch::product {

// The product's files. The defaults are the files the product installs.
struct ProductFiles {
  // The seven files of a complete product (relative to the product folder).
  std::vector<std::wstring> complete = {L"KXSCAN.DLL",  L"Scanner.exe",       L"KXREMOVE.EXE",       L"KXREMLIB.DLL",
                                        L"scanchk.dat", L"config\\KXSET.DAT", L"config\\KXRULES.DAT"};
  // The uninstaller the removal starts, in the product folder or in the copy.
  std::wstring uninstaller = L"KXREMOVE.EXE";
  // Copied into the temporary folder itself and deleted at the next restart.
  std::wstring mainProgram = L"KXUNMAIN.EXE";
  // The product name ReadProductInfo gives when prodquery.dll answers 0 (the company is "Norvale").
  std::wstring defaultProductName = L"Kestrix";
  // Copied into the copy's folder when the product has it.
  std::wstring optionalModule = L"KXSHELL.DLL";
  // The copy's files, in order.
  std::vector<std::wstring> copy = {L"KXREMOVE.EXE",
                                    L"KXREMLIB.DLL",
                                    L"KXCORE.DLL",
                                    L"palstub.dll",
                                    L"BCGPStyle2007Silver1210.dll",
                                    L"BCGCBPRO1210u90.dll",
                                    L"mfc90u.dll",
                                    L"msvcr90.dll",
                                    L"Microsoft.VC90.CRT.manifest",
                                    L"Microsoft.VC90.MFC.manifest",
                                    L"gdiplus.dll",
                                    L"msvcp90.dll",
                                    L"KXREMOVE.DAT",
                                    L"KXREMRES.DLL",
                                    L"KXREMLOC.DLL"};
};
const ProductFiles& Files();
// Tests set other names; null restores the defaults.
void SetFiles(const ProductFiles* files);

inline constexpr DWORD kCodeNoFreeSpace = 116;
inline constexpr DWORD kCodeTooLittleSpace = 125;
inline constexpr DWORD kCodeAlreadyInstalled = 109;

// Runs the product's uninstaller; true when it was started (and, but for "/uninstca" in `extra`,
// has ended). `process` receives the running uninstaller's handle in the "/uninstca" case.
bool LaunchUnInstall(bool silent, const WCHAR* settingsFile, const WCHAR* extra, HANDLE* process);
// Copies the uninstaller and its files into "VZUINST\" of the temporary folder.
bool BackupUinstFiles();
bool MoveToTemp(const WCHAR* sourceFolder, const WCHAR* targetFolder, DWORD chars, const WCHAR* fileName,
                bool deleteAtRestart);
// Version from scanchk.dat of the product folder (its 20-byte record at 318).
bool GetVZVersion(int16_t* major, int16_t* minor, WCHAR* folder, DWORD chars);

bool GetVZPath(WCHAR* folder, DWORD chars, bool view32);
bool CheckForOldVzInstalled();
bool CheckForNewVzInstalled();
// Code 109 when a product is installed; otherwise the clean-up tool runs and the answer is false.
bool CheckForVZAlreadyInstalled(DWORD* code);
bool IsWOW64RegistryKeyPresent(HKEY root, const WCHAR* keyPath);
bool Is64RegistryKeyPresent(HKEY root, const WCHAR* keyPath);

// Company and product names from prodquery.dll's "RPI" in the product folder; when it answers 0,
// "Norvale" and the default product name. False without the folder, the module or the entry.
bool ReadProductInfo(WCHAR* company, DWORD companyChars, WCHAR* product, DWORD productChars);
// The decimal text "Type" (at most five characters with its terminator) of HKLM\SOFTWARE\<company>\<product>.
bool GetCopyType(int16_t* copyType);
// The copy type prodquery.dll's "GCT" gives.
bool GetScanChkCopyType(BYTE* copyType);

bool RegisterComponent(const WCHAR* modulePath);
bool UnRegisterComponent(const WCHAR* modulePath);
bool RegisterComponentWOW(const WCHAR* modulePath);
bool UnRegisterComponentWOW(const WCHAR* modulePath);

bool IsMSIEngineReady();
bool IsMSIRunning();
// Whole free megabytes of the path's drive against the requirement; codes 116 and 125.
bool IsDiskSpaceAvailable(const WCHAR* path, DWORD megabytes, DWORD* code);

// Whether the calling thread's token (the process's when it impersonates nobody) holds the built-in
// administrators group enabled: an elevated administrator, not one whose token is filtered.
bool IsUserAdmin();

// Font records for the product's dialogs: the height as given, bold 700 else 400, antialiased;
// normal text is ClearType from Windows XP on (asked once per process). False for a null name or
// record, a record size below a LOGFONTW, or a face name longer than the record holds.
bool CreateFontForNormalText(const WCHAR* faceName, LONG height, bool bold, bool italic, LOGFONTW* font,
                             DWORD recordSize);
bool CreateFontForHeading(const WCHAR* faceName, LONG height, bool bold, LOGFONTW* font, DWORD recordSize);

}  // namespace buildfetch::product
