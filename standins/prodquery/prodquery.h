// prodquery.dll: the protection product's information module, loaded from the product folder.
// Its entries answer non-zero when they filled their outputs.
//
// This stand-in answers from the file "prodquery.ini" beside the module, section [ProductQuery]:
//
//   [ProductQuery]
//   Version=22.1.0.14        ; GSV: the product data (version) text
//   Company=Norvale          ; RPI: company name
//   Product=Norvale Total Security   ; RPI: product name
//   CopyType=2               ; GCT: the copy type, a number 0 to 255
//   AgentInfo=10.6.0.12      ; GAInfo: the leading text of the agent information record
//
// An entry whose keys are missing (or a missing file: no product installed) answers 0.
#pragma once

#include "platform/wintypes.h"

#define PRODQUERY_API extern "C" __attribute__((visibility("default")))

namespace prodquery {
inline constexpr const wchar_t* kSettingsFile = L"prodquery.ini";
inline constexpr const wchar_t* kSection = L"ProductQuery";
inline constexpr size_t kTextBytes = 260;
inline constexpr size_t kAgentInfoBytes = 224;
}  // namespace prodquery

// The product data text into `text` (260 bytes, zero-terminated). `detail` is the caller's record
// that the entry may fill; this stand-in leaves it alone.
PRODQUERY_API BOOL GSV(char* text, void* detail);
// The company and product names (260 bytes each, zero-terminated).
PRODQUERY_API BOOL RPI(char* company, char* product);
// The product's copy type.
PRODQUERY_API BOOL GCT(BYTE* copyType);
// The agent information record (224 bytes), its leading narrow text filled; 1 when it was, else 0
// with the record untouched.
PRODQUERY_API int GAInfo(void* info);
