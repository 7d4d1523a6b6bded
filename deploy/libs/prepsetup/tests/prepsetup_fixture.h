// An installed agent whose folder holds the test program under buildfetch.exe's name, and what it
// recorded of its arguments.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/module.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

namespace prepsetup_test {

// The library in the agent folder of the running test, loaded by path: it reads the installed
// version file beside it, as the agent's copy does.
HMODULE InstalledLibrary();

// An export of that library, bound by name.
template <class Fn>
Fn* Export(const char* name) {
  auto* fn = reinterpret_cast<Fn*>(GetProcAddress(InstalledLibrary(), name));
  if (fn == nullptr) throw std::runtime_error(std::string("no export ") + name);
  return fn;
}
#define PREPSETUP_EXPORT(name) ::prepsetup_test::Export<decltype(name)>(#name)

// A module of the installed agent folder that the library has loaded.
HMODULE LoadedModule(const char* name);

class InstalledAgent : public ::testing::Test {
 protected:
  void SetUp() override;

  // The arguments buildfetch.exe was started with, once it has recorded them (waits up to 10 s).
  std::optional<std::vector<std::string>> StartedWith(const std::string& program = "buildfetch.exe");
  // Whether the program recorded anything (no wait: for refusals, which start nothing at once).
  bool Started(const std::string& program = "buildfetch.exe") const;
  void Forget(const std::string& program = "buildfetch.exe") const;
  void TearDown() override;

  plat::testing::TempSysroot root_;
  agentkit::InstalledAgent agent_;
  HMODULE module_ = nullptr;
};

// A host file's whole text, empty when missing.
std::string ReadText(const std::string& path);

}  // namespace prepsetup_test
