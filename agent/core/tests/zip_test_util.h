// Shared pieces of the zip tests: a system root with a work folder, host tools (Info-ZIP's zip and
// unzip) run on host paths, and a reader of archives that goes straight to minizip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/testkit.h"

namespace ziptest {

// Runs a host program with its arguments (no shell) in `folder`; its exit code (-1 when it could
// not run) and, if asked, what it wrote to its standard output.
int Run(const std::vector<std::string>& argv, const std::string& folder = "", std::string* output = nullptr);

// Whether the Info-ZIP tools are on this host.
bool HaveInfoZip();

struct EntryFacts {
  std::string name;
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  unsigned long crc = 0;
  unsigned long dosDate = 0;
  int method = 0;
  std::string bytes;  // the entry's contents (left empty for entries larger than 64 MiB)
};

// Every entry of the archive at a host path, read with minizip's own file functions (entries up to
// 4 GiB: this minizip takes no sizes from a zip64 extra field).
bool ReadArchive(const std::string& hostPath, std::vector<EntryFacts>& entries);

// An entry as the central directory records it, its sizes taken from the zip64 extra field where
// the 32-bit fields are full; read without minizip.
struct CentralEntry {
  std::string name;
  uint16_t versionNeeded = 0;
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint32_t crc = 0;
  bool zip64Extra = false;
};
bool ReadCentralDirectory(const std::string& hostPath, std::vector<CentralEntry>& entries);

// Writes an archive whose entries carry exactly the given names and contents (stored, no checks),
// for names that the tools would refuse to write.
bool WriteRawArchive(const std::string& hostPath, const std::vector<std::pair<std::string, std::string>>& entries);

// Random bytes from a fixed seed.
std::string RandomBytes(size_t size, unsigned seed);

}  // namespace ziptest
