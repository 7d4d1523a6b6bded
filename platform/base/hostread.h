// Small host files read whole: the facts the layer takes from /sys and /proc and the fixture files
// that stand in for them.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// Such files are small; a larger one is refused rather than read into memory.
constexpr size_t kSmallHostFileBytes = 1 << 20;

// The bytes of a host file of at most kSmallHostFileBytes. False when it cannot be opened or read,
// or is larger.
bool ReadSmallHostFile(const std::string& path, std::string& bytes);

// The text without the white space at its ends.
std::string TrimBlanks(std::string text);

}  // namespace plat
