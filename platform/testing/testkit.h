// Test support: a fresh system root in a temporary folder for the lifetime of a test.
#pragma once

#include <string>

namespace plat::testing {

class TempSysroot {
 public:
  // Creates the folder with an empty drive C and points AGENT_SYSROOT at it; the previous value
  // comes back when the object goes away, and the folder is deleted.
  TempSysroot();
  ~TempSysroot();
  TempSysroot(const TempSysroot&) = delete;
  TempSysroot& operator=(const TempSysroot&) = delete;

  const std::string& dir() const { return dir_; }
  // Host path of a path below the root ("c/Windows/win.ini").
  std::string Host(const std::string& relative) const { return dir_ + "/" + relative; }

 private:
  std::string dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Writes a host file (creating its folders); reads one whole.
void WriteHostFile(const std::string& path, const std::string& bytes);
std::string ReadHostFile(const std::string& path);

}  // namespace plat::testing
