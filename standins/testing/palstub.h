// Test support: the stand-in of the protection feature's trust module (palstub.dll) in a product
// folder of a test's machine: what it is told to answer (palstub.ini) and what it was asked
// (palstub.log, the calls; palstub-interface.log, the interface taken and given back). Header-only
// over the test kits' file helpers.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "platform/testing/testkit.h"
#include "standins/testing/install.h"

namespace standins::testing {

class PalstubFolder {
 public:
  // The product folder as a host path.
  explicit PalstubFolder(std::string hostFolder) : folder_(std::move(hostFolder)) {}

  // Places the module in the folder.
  void Install() const { InstallModule(folder_, "palstub.dll"); }

  // Its answers from now on: keys of its [Palisor] section ("Supported=0\n", "TrustMeError=5\n";
  // none: supported, installed and trusting). The logs of earlier calls go.
  void Configure(const std::string& keys) const {
    plat::testing::WriteHostFile(Path("palstub.ini"), "[Palisor]\n" + keys);
    std::filesystem::remove(Path("palstub.log"));
    std::filesystem::remove(Path("palstub-interface.log"));
  }

  // The calls made since the last Configure ("trustme <pid>\n", ...; empty when none).
  std::string Calls() const { return Log("palstub.log"); }
  // The interface taken and given back ("load PL_TrustMe\nunload\n"; empty when none).
  std::string InterfaceCalls() const { return Log("palstub-interface.log"); }

 private:
  std::string Path(const char* name) const { return folder_ + "/" + name; }
  std::string Log(const char* name) const {
    return std::filesystem::exists(Path(name)) ? plat::testing::ReadHostFile(Path(name)) : std::string();
  }

  std::string folder_;
};

}  // namespace standins::testing
