// hwinventory's one way to log: module "HWINVENTORY.DLL", the function's name followed by "()" as
// the caller gives it, the source file's name, the line.
#pragma once

#include "support/tracelog/tracelog.h"

#define INV_MODULE "HWINVENTORY.DLL"
// The source name of the log lines: the file's own name, unless a file that carries part of another
// one's functions names that one before including this header.
#ifndef INV_SOURCE
#define INV_SOURCE TraceLogSourceName(__FILE__)
#endif
#define INV_LOG(level, function, format, ...) \
  WriteToLogExW((level), INV_MODULE, (function), INV_SOURCE, __LINE__, (format)__VA_OPT__(, ) __VA_ARGS__)
#define INV_LOGA(level, function, format, ...) \
  WriteToLogExA((level), INV_MODULE, (function), INV_SOURCE, __LINE__, (format)__VA_OPT__(, ) __VA_ARGS__)
