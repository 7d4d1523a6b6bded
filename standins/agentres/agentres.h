// agentres.dll: the agent's message-text module. It holds numbered texts only; programs read them
// with LoadStringW / LoadStringA (platform/base/resources.h) and never call a function of it.
//
// This stand-in carries the texts of every number the agent and its installer-side programs read
// (kBuiltInTexts), worded as their built-in texts. A test or a machine
// changes them with the file "agentres.ini" beside the module, section [Strings], one key per
// number:
//
//   [Strings]
//   3001=Kestrix
//   107=
//
// A number listed there takes that text; an empty value means the module has no text of that
// number. Numbers not listed keep the built-in text, or have none.
#pragma once

#include "platform/wintypes.h"

namespace agentres {

// The numbers the agent's libraries read.
inline constexpr UINT kLanguageId = 107;  // the client's language id, as a decimal number
inline constexpr UINT kBrandName = 3001;  // the short brand name, also the data folder's name

inline constexpr const wchar_t* kSettingsFile = L"agentres.ini";
inline constexpr const wchar_t* kSection = L"Strings";

}  // namespace agentres
