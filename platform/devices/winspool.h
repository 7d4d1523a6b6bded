// The print spooler's printer list (EnumPrintersW, level 2) over the machine's print queues: the
// system root's fixture hardware/printers.json, else the CUPS scheduler's queues (none when no
// scheduler answers).
#pragma once

#include "platform/wintypes.h"

#define PRINTER_ENUM_LOCAL 0x2u
#define PRINTER_ENUM_CONNECTIONS 0x4u

struct PRINTER_INFO_2W {
  WCHAR* pServerName;
  WCHAR* pPrinterName;
  WCHAR* pShareName;
  WCHAR* pPortName;
  WCHAR* pDriverName;
  WCHAR* pComment;
  WCHAR* pLocation;
  void* pDevMode;
  WCHAR* pSepFile;
  WCHAR* pPrintProcessor;
  WCHAR* pDatatype;
  WCHAR* pParameters;
  void* pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
};

// Level 2 only (ERROR_INVALID_LEVEL otherwise). FALSE with ERROR_INSUFFICIENT_BUFFER and *needed set
// when the buffer is short; TRUE with *needed 0 and no entries when there are no printers.
extern "C" BOOL EnumPrintersW(DWORD flags, WCHAR* name, DWORD level, BYTE* buffer, DWORD bufferBytes, DWORD* needed,
                              DWORD* returned);
