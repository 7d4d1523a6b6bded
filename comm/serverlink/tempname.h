// Work names of the transfers: a new, empty file of a unique name in a folder (what the system's
// temporary-name service gives: prefix, four hexadecimal digits, ".tmp"), a fresh data GUID, and
// the work folder beside the host program where archives and parts are made.
#pragma once

#include <string>

namespace serverlink {

// Creates an empty file "<folder>\<first three characters of prefix>XXXX.tmp" that did not exist
// before and returns its path. False (with the system's last error) when the folder is missing or
// no free name was found.
bool MakeTempFile(const std::wstring& folder, const wchar_t* prefix, std::wstring& path);

// A new random GUID as 36 upper-case characters without braces.
std::string NewGuidText();

// "<drive and folder of the running program>temp": where the transfers make their work files.
std::wstring TransferWorkFolder();
// Tests put the work folder inside their own system root; empty restores the program's folder.
void SetTransferWorkFolderForTests(const std::wstring& folder);

}  // namespace serverlink
