// Support for the fuzz targets.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzkit {

// A broken property: says which and stops the process, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

#define FUZZ_CHECK(condition, what)                                           \
  do {                                                                        \
    if (!(condition)) ::fuzzkit::Fail(__FILE__, __LINE__, std::string(what)); \
  } while (0)

// The simulated machine of this process: a fresh system root (drive C with a Windows folder) in
// a temporary folder ($TMPDIR), named by AGENT_SYSROOT, with C:\ as the current directory. Made
// on the first call (from LLVMFuzzerInitialize) and removed when the process exits normally.
const std::string& Sysroot();

// Host files of the machine.
std::string ReadHost(const std::string& path);
bool HostExists(const std::string& path);
void WriteHost(const std::string& path, const std::string& bytes);
// Makes the folder empty (creating it and its parents).
void ResetFolder(const std::string& path);

// While it lives, every change the platform makes to the host's files (opening for writing,
// creating, renaming, deleting, changing attributes) must lie below one of the allowed host folders
// or be one of the allowed files; anything else fails the run at once, before it happens.
class WriteFence {
 public:
  explicit WriteFence(std::vector<std::string> allowed);
  ~WriteFence();
  WriteFence(const WriteFence&) = delete;
  WriteFence& operator=(const WriteFence&) = delete;
};

// True when `path` (a host path) names `root` or something below it, without any "." or ".."
// component and without a zero byte.
bool IsBelow(const std::string& path, const std::string& root);

}  // namespace fuzzkit
