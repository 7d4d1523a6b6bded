/*
 * Reads an ELF64 file's section headers, picks the first symbol table of the wanted type and
 * gathers the names of its defined symbols into a sorted set. Both public readers share this one
 * walk and differ only in table type and in the predicate that accepts a symbol. Files that cannot
 * be read, are cut short or are not 64-bit ELF throw; a file without such a table gives an empty
 * set.
 */
#include "cmake/tests/elf_symbols.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace exportcheck {
namespace {

// Reads `size` bytes at `offset`; the files are build outputs (object files with debug information
// are large), so only the headers and the symbol tables are read.
std::vector<char> ReadAt(std::ifstream& in, uint64_t offset, uint64_t size, const std::string& path) {
  std::vector<char> bytes(size);
  if (!in.seekg(static_cast<std::streamoff>(offset)) || !in.read(bytes.data(), static_cast<std::streamsize>(size))) {
    throw std::runtime_error(path + ": truncated");
  }
  return bytes;
}

template <typename T>
T At(const std::vector<char>& bytes, size_t offset, const std::string& path) {
  // Compares what is left after the offset, since offset + sizeof(T) could wrap. With 64 bytes,
  // offset 60 leaves 4, too few for a 24-byte symbol, so it throws.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) throw std::runtime_error(path + ": truncated");
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The names of the symbols of the first section of `type` that `keep` accepts.
template <typename Keep>
std::set<std::string> Symbols(const std::string& path, Elf64_Word type, Keep keep) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  const auto header = At<Elf64_Ehdr>(ReadAt(in, 0, sizeof(Elf64_Ehdr), path), 0, path);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error(path + ": not a 64-bit ELF file");
  }
  const std::vector<char> sections = ReadAt(in, header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), path);
  // A section's sh_link also comes through here, so an index past the table throws instead of
  // reading beyond it.
  auto section = [&](size_t index) { return At<Elf64_Shdr>(sections, index * sizeof(Elf64_Shdr), path); };
  std::set<std::string> names;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr table = section(i);
    if (table.sh_type != type) continue;
    const std::vector<char> symbols = ReadAt(in, table.sh_offset, table.sh_size, path);
    const std::vector<char> strings =
        ReadAt(in, section(table.sh_link).sh_offset, section(table.sh_link).sh_size, path);
    // Entry 0 is the reserved null symbol, so a 72-byte table yields the entries at 24 and 48; a
    // partial last entry is ignored.
    for (size_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= symbols.size(); off += sizeof(Elf64_Sym)) {
      const auto sym = At<Elf64_Sym>(symbols, off, path);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.size() || !keep(sym)) continue;
      const char* name = strings.data() + sym.st_name;
      // The length is capped at the string table's end, in case the last name has no terminator.
      names.emplace(name, strnlen(name, strings.size() - sym.st_name));
    }
    break;
  }
  return names;
}

}  // namespace

std::set<std::string> DynamicSymbols(const std::string& path) {
  // Weak symbols pass here, as they too are visible to other modules.
  return Symbols(path, SHT_DYNSYM, [](const Elf64_Sym& s) { return ELF64_ST_BIND(s.st_info) != STB_LOCAL; });
}

std::set<std::string> MarkedSymbols(const std::string& path) {
  return Symbols(path, SHT_SYMTAB, [](const Elf64_Sym& s) {
    return ELF64_ST_BIND(s.st_info) == STB_GLOBAL && ELF64_ST_VISIBILITY(s.st_other) == STV_DEFAULT;
  });
}

bool IsToolchainSymbol(const std::string& name) {
  static const char* const kPrefixes[] = {"__asan_", "__odr_asan", "__ubsan_", "__lsan_", "__sanitizer_"};
  static const std::set<std::string> kNames = {"_init", "_fini", "_edata", "_end", "__bss_start"};
  for (const char* prefix : kPrefixes) {
    // Searching backwards from position 0 can match only at the start, making this a prefix test.
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return kNames.count(name) != 0;
}

}  // namespace exportcheck
