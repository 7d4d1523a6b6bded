// Texts of the message-text module agentres.dll in the root folder, loaded for one read and
// unloaded again.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace agentutil {

inline constexpr UINT kLanguageIdText = 107;
inline constexpr UINT kDataFolderText = 3001;

enum class ResourceText { kNoModule, kNoText, kFound };

// Text `id` (at most 259 characters). kNoModule when the root folder is unknown or the module does
// not load, kNoText when it has no text of that number.
ResourceText LoadAgentResText(UINT id, std::wstring& text);

}  // namespace agentutil
