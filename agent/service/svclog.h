// The service program's log lines: module "agentsvc.exe", the function named as the class's own
// ("CNTService::Install"), the source unit and the line.
#pragma once

#include "support/tracelog/tracelog.h"

#define SVC_LOG(level, function, format, ...)                                                \
  WriteToLogExA((level), "agentsvc.exe", (function), TraceLogSourceName(__FILE__), __LINE__, \
                (format)__VA_OPT__(, ) __VA_ARGS__)
#define SVC_LOGW(level, function, format, ...)                                               \
  WriteToLogExW((level), "agentsvc.exe", (function), TraceLogSourceName(__FILE__), __LINE__, \
                (format)__VA_OPT__(, ) __VA_ARGS__)
