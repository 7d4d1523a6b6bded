// The names by version: how each kind of name carries the version pair, and how the pair is read
// back out of a name. Pure text work; the version file is read by the callers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace editioninfo {

struct VersionPair {
  BYTE major;
  BYTE minor;
};

// True for the kinds 1 to 10 of NAME_BY_VERSION_KIND.
bool IsNameKind(WORD kind);

// Builds the name of a known `kind` into a text of at most `capacity` characters. False when a
// step does not fit; `name` then holds the cut text the caller's buffer is left with.
bool FormatName(WORD kind, std::wstring_view base, VersionPair version, size_t capacity, std::wstring& name);

// Reads the version pair out of a name of a known `kind`. False when the name does not carry one.
bool ParseName(WORD kind, std::wstring_view name, VersionPair& version);

}  // namespace editioninfo
