// The symbols of an ELF file as the export checks need them: what a shared library offers other
// modules (its dynamic symbol table) and what an object file's code marks for export.
#pragma once

#include <set>
#include <string>

namespace exportcheck {

// The defined, non-local symbols of a shared library's dynamic symbol table. Throws
// std::runtime_error when the file is no readable 64-bit ELF file.
std::set<std::string> DynamicSymbols(const std::string& path);

// The defined symbols of an object file with strong global binding and default visibility: in
// code built with hidden visibility, those its sources mark for export (weak template copies and
// hidden symbols are left out). Throws as DynamicSymbols.
std::set<std::string> MarkedSymbols(const std::string& path);

// Whether the toolchain, not our code, put the symbol there (sanitizer runtime hooks, linker
// markers).
bool IsToolchainSymbol(const std::string& name);

}  // namespace exportcheck
