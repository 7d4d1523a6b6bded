#include "platform/testing/testkit.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace plat::testing {

TempSysroot::TempSysroot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sysroot-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ + "/c");
  if (const char* prev = std::getenv("AGENT_SYSROOT")) {
    hadPrevious_ = true;
    previous_ = prev;
  }
  setenv("AGENT_SYSROOT", dir_.c_str(), 1);
}

TempSysroot::~TempSysroot() {
  if (hadPrevious_) {
    setenv("AGENT_SYSROOT", previous_.c_str(), 1);
  } else {
    unsetenv("AGENT_SYSROOT");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void WriteHostFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace plat::testing
